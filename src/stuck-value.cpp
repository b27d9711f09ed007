#include "stuck-value.h"

namespace {

// A uniform generator of w-bit values gives any one value X ~ Bin(n, 2^-w)
// times in n values. A value is stuck when it comes up k times or more.
//
// False alarm, by the union bound over the 2^w values:
//   P(any value >= k times) <= 2^w C(n,k) 2^-wk = C(n,k) 2^-w(k-1)
//   16 bits, n = 4800, k = 13: C(4800,13) 2^-192 = 1.8e-20
//   32 bits, n = 3200, k = 5:  C(3200,5)  2^-128 = 8.2e-24
//   64 bits, n = 2700, k = 3:  C(2700,3)  2^-128 = 9.6e-30
// so one run, at 6 tests per CPU and round, stays below 1e-9 up to 5e10
// tests: any number of CPUs, and hours under load.
//
// Detection: a fault that returns one value in a fraction p >= 1% of the
// successful draws gives it at least Bin(n, 0.01) times (the uniform share
// only adds to it), so it is missed with
//   P(Bin(n, 0.01) <= k-1)
//   16 bits: P(Bin(4800, 0.01) <= 12) = 5.1e-10
//   32 bits: P(Bin(3200, 0.01) <= 4)  = 5.6e-10
//   64 bits: P(Bin(2700, 0.01) <= 2)  = 6.6e-10
// each below 1e-9. The n are the smallest multiples of 100 that meet both
// bounds. The birthday bound is why k grows as w shrinks: among 3200 32-bit
// values some value repeats with probability 0.1%, so a repeat alone is no
// fault, while a given value, such as 0, repeats with probability 3e-13.
constexpr stuck_rule rule16 = {4800, 13};
constexpr stuck_rule rule32 = {3200, 5};
constexpr stuck_rule rule64 = {2700, 3};

} // namespace

stuck_rule stuck_rule_for(int width)
{
	return width == 16 ? rule16 : width == 32 ? rule32 : rule64;
}

most_common most_common_value(uint64_t *values, uint64_t *scratch, unsigned long count, int width)
{
	most_common best = {0, 0};
	uint64_t *from = values, *to = scratch;

	// A radix sort, a byte at a time from the lowest: a few passes over the
	// values, where qsort's calls to a comparison took as long as drawing
	// them. Every width has an even number of bytes, so the values end up
	// back in place.
	for (int shift = 0; shift < width; shift += 8) {
		unsigned long start[257] = {};
		for (unsigned long i = 0; i < count; ++i)
			++start[((from[i] >> shift) & 0xff) + 1];
		for (int digit = 0; digit < 256; ++digit)
			start[digit + 1] += start[digit];
		for (unsigned long i = 0; i < count; ++i)
			to[start[(from[i] >> shift) & 0xff]++] = from[i];
		uint64_t *sorted = to;
		to = from;
		from = sorted;
	}
	for (unsigned long i = 0, j; i < count; i = j) {
		for (j = i + 1; j < count && values[j] == values[i];)
			++j;
		if (j - i > best.count)
			best = {values[i], j - i};
	}
	return best;
}
