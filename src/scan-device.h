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
	bool went_away;		     // the device had gone by the end of the read
	bool unnamed;		     // Linux does not show it (no /sys), but it is there
	char changed_to[64];	     // rng_current then, where another took its place
};

// A read of the device in progress, which its caller may take at any time:
// bytes[0, got) have come, and no more are written there.
struct device_reading {
	int fd;
	unsigned char *bytes;
	size_t size;
	size_t got;	// atomic
	int error;	// of a read that failed, else 0
	double seconds; // spent reading, once done
	bool done;	// atomic: the reader has returned
};

// At most this long for the rule's words: a source that gives nothing in
// that time is a FAULT; one that gives fewer is judged on what it gave.
constexpr double device_seconds = 10;
constexpr int device_width = 32;

// What Linux says of its device (rng_current, rng_available, rng_quality):
// absent where it has none.
void describe_device(device_outcome *outcome);
// Opens /dev/hwrng for the device described, or takes standard input
// where that is the device; unchecked where it cannot be had. False where
// there is no memory.
bool open_device(device_outcome *outcome, device_reading *reading);
// Reads the device, blocking, a few words a read, until it has the rule's
// words, fails, ends, the deadline passes or a stop is asked. Each read
// can still block past the deadline, where another reader holds a stalled
// device: the caller waits no longer than that, and takes what has come.
void read_device(device_reading *reading, double deadline);
// Judges what has come so far, in so many seconds; a reader that has not
// returned keeps its bytes and its descriptor.
bool judge_device(device_outcome *outcome, device_reading *reading, double seconds);

// The line: "/dev/hwrng: healthy: 3200 32-bit words from virtio_rng.0, none
// stuck"; the word as the verdicts file and gauges have it.
struct text;
bool device_line(const device_outcome &outcome, text *line);
const char *device_word_text(device_word word);
// The device's name as the lines give it: rng_current's, or what says that
// Linux shows none.
const char *device_name(const device_outcome &outcome);

#endif
