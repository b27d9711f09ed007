#ifndef STUCK_VALUE_H
#define STUCK_VALUE_H

#include <stdint.h>

// How many values of one width a CPU is asked for, and how often one value
// may come up among them before it is stuck.
struct stuck_rule {
	unsigned long values;
	unsigned long stuck_count;
};

// For a destination width of 16, 32 or 64 bits.
stuck_rule stuck_rule_for(int width);

struct most_common {
	uint64_t value;
	unsigned long count;
};

// The value that comes up most often among count values of the given width
// (the smallest of them on a tie), and how often. Works in the values'
// room and in scratch, which has room for as many: neither holds the values
// in any given order after.
most_common most_common_value(uint64_t *values, uint64_t *scratch, unsigned long count, int width);

#endif
