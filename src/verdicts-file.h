#ifndef VERDICTS_FILE_H
#define VERDICTS_FILE_H

#include <stddef.h>

// The file that the scan writes for its unit's gauge step, which reads
// nothing else of the run: written and read here alone, so that the two
// programs of a package agree on it.
// The scan's verdicts: a line per instruction and width, "RDSEED 32 -
// FAULT 2734112" (the form, "-" or "raw", after the width; the machine's
// values per second last), exactly the pairs that this architecture's scan
// writes, once each and in its order; then the kernel's device, "device
// virtio_rng.0 healthy" ("-" where there is none, a word more: unchecked);
// then how long the scan took, "seconds 12.345", to the millisecond.
struct verdict_pair {
	const char *instruction;
	int width;
	const char *form; // "" or "raw"
};
enum class verdict_word { healthy, inconclusive, fault, absent };
struct verdict {
	verdict_word word;
	unsigned long long values_per_second;
};
enum class device_verdict { healthy, inconclusive, fault, absent, unchecked };
struct device_line_verdict {
	char name[64]; // as a gauge's label carries it: [A-Za-z0-9_.:-], or "-"
	device_verdict word;
};
constexpr size_t most_verdict_bytes = 4096;
#include "verdict-pairs.h"
struct scan_verdicts {
	verdict pairs[verdict_count];
	device_line_verdict device;
	unsigned long long milliseconds;
};
// Whether bytes are exactly a file that format_verdicts writes, and what it
// says; nothing else is taken.
bool parse_verdicts(const char *bytes, size_t length, scan_verdicts *verdicts);
// The file for verdicts, whose device name may be anything: what a label
// cannot carry becomes '_', an empty one "unknown" (and "-" is an absent
// device's). The bytes written, or 0 where they do not fit in size.
size_t format_verdicts(const scan_verdicts &verdicts, char *out, size_t size);

#endif
