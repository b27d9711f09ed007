#ifndef STRUCTURE_H
#define STRUCTURE_H

#include <stdint.h>

// What a CPU's values of one width show beyond a stuck value, counted over
// every round: how often each bit is set, runs of one difference, and
// values that repeat an earlier one of their round.
constexpr unsigned window_room = 32;
struct structure_counts {
	unsigned long values;	// counted, over every round
	unsigned long ones[64]; // how many of them have each bit set
	// The round with the most steps of one difference after another: how
	// many, that difference, and the round's values.
	unsigned long steps, steps_of;
	uint64_t step;
	// Values equal to an earlier one of their round, over every round.
	unsigned long repeats;
	unsigned long most_in_round;
	// A sample of the first rounds' windows of 64 bits (four 16-bit values,
	// two 32-bit or one 64-bit), chosen by their own bits, so that CPUs
	// that give the same stream keep the same windows; and where each
	// begins in the CPU's values.
	uint64_t windows[window_room];
	uint32_t window_at[window_room];
	unsigned windows_kept;
};

// Adds one round of count values of the given width, in the order drawn.
void count_structure(const uint64_t *values, unsigned long count, int width, structure_counts *c);

// What the counts show, in the order that a line names it: the first that
// holds. A bit is named by its number; narrow by how many of the upper
// bits are constant.
enum class structure_fault { none, steps, narrow, bit_stuck, bit_biased, repeats };
struct structure_finding {
	structure_fault fault;
	int bit;	   // the bit, or the lowest of the constant upper bits
	unsigned long set; // values with that bit set
	unsigned long of;  // values counted
	uint64_t step;	   // of steps
};

// The false alarms that one look at one CPU's counts may give, and one
// look at the counts of every CPU together: see structure.cpp.
constexpr double cpu_budget = 1e-22;
constexpr double pooled_budget = 1e-12;

// The fault that c shows at the false-alarm budget, at the given width.
structure_finding find_structure(const structure_counts &c, int width, double budget);

// The smallest k with P(Bin(n, 1/2) >= n/2 + k) summed over both tails
// and width bits within budget, by Hoeffding's bound.
double bit_margin(unsigned long n, int width, double budget);
// The fewest steps of one difference in a round of n values of the width
// that a uniform generator gives within budget.
unsigned long step_threshold(unsigned long n, int width, double budget);
// The fewest repeats among values counted, in rounds of at most n, that a
// uniform generator gives within budget.
unsigned long repeat_threshold(unsigned long values, unsigned long n, int width, double budget);

// Whether a window is one that the sample keeps: one in 64.
inline bool window_kept(uint64_t window)
{
	return (window * 0x9e3779b97f4a7c15ull) >> 58 == 0;
}

// Of count CPUs' samples, which CPU each shares a stream with: the lowest
// other CPU whose sample holds two windows of its own that do not overlap,
// else -1. windows_of[i] is CPU i's counts, or null where it is not judged.
// False where memory ran out.
bool find_shared(const structure_counts *const *windows_of, int count, int width, int *shared_with);

#endif
