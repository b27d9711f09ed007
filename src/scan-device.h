#ifndef SCAN_DEVICE_H
#define SCAN_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#include "structure.h"
#include "stuck-value.h"

// The kernel's hardware random number generator, /dev/hwrng (virtio-rng, a
// TPM, a board's random block): the one that Linux has chosen, drawn as
// 32-bit words under the instructions' stuck-value rule.
enum class device_word { healthy, inconclusive, fault, absent, unchecked };

struct device_outcome {
	device_word word;
	char current[64];    // rng_current; empty where there is none
	char available[256]; // rng_available
	int quality;	     // rng_quality; -1 where Linux gives none
	unsigned long words; // 32-bit words drawn
	double seconds;	     // spent drawing them
	most_common common;
	structure_finding structure; // what the words show beyond a stuck one
	int error;		     // of the open or the read that failed, else 0
	bool open_failed;	     // the device could not be opened
	bool read_failed;	     // a read failed
	bool out_of_time;	     // the deadline came before the rule's words
	bool stopped;		     // a stop was asked before them
};

// At most this long for the rule's words: a source that gives nothing in
// that time is a FAULT; one that gives fewer is judged on what it gave.
constexpr double device_seconds = 10;
constexpr int device_width = 32;

// What Linux says of its device (rng_current, rng_available, rng_quality):
// absent where it has none.
void describe_device(device_outcome *outcome);
// Draws from /dev/hwrng for the device described, for at most
// device_seconds, unless a stop is asked. A read can still block, where
// the kernel's own reader holds the device: the caller waits no longer
// than that, and takes device_stalled. False where there is no memory.
bool draw_device(device_outcome *outcome);
// The outcome of a device whose read did not return in time: no data, or
// too few words where a stop came first.
void device_stalled(device_outcome *outcome, bool stopped);

// The line: "/dev/hwrng: healthy: 3200 32-bit words from virtio_rng.0, none
// stuck"; the word as the verdicts file and gauges have it.
struct text;
bool device_line(const device_outcome &outcome, text *line);
const char *device_word_text(device_word word);

#endif
