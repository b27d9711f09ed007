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

namespace {

// Sorts count values, a byte at a time from the lowest, through scratch:
// a few passes over the values, where qsort's calls to a comparison took as
// long as drawing them. Every width has an even number of bytes, so the
// values end up back in place.
void radix_sort(uint64_t *values, uint64_t *scratch, unsigned long count, int width)
{
	uint64_t *from = values, *to = scratch;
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
}

// The buckets that the values are spread over, by a hash of all their
// bits: about one value each in a round.
constexpr int bucket_bits = 12;
constexpr unsigned long buckets = 1ul << bucket_bits;
// A bucket of more is sorted rather than compared value by value.
constexpr unsigned long few = 8;

unsigned long bucket_of(uint64_t value)
{
	return static_cast<unsigned long>((value * 0x9e3779b97f4a7c15ull) >> (64 - bucket_bits));
}

void consider(most_common *best, uint64_t value, unsigned long count)
{
	if (count > best->count || (count == best->count && value < best->value))
		*best = {value, count};
}

} // namespace

most_common most_common_value(uint64_t *values, uint64_t *scratch, unsigned long count, int width)
{
	most_common best = {0, 0};

	// Equal values share a bucket: one pass to count them, one to spread
	// them into scratch, and each bucket's few values compared. Sorting
	// them all took a pass per byte, eight at 64 bits.
	uint32_t end[buckets + 1] = {};
	for (unsigned long i = 0; i < count; ++i)
		++end[bucket_of(values[i]) + 1];
	for (unsigned long b = 0; b < buckets; ++b)
		end[b + 1] += end[b];
	for (unsigned long i = 0; i < count; ++i)
		scratch[end[bucket_of(values[i])]++] = values[i];
	for (unsigned long b = 0, first = 0; b < buckets; first = end[b++]) {
		uint64_t *bucket = scratch + first;
		const unsigned long n = end[b] - first;
		if (n < 2) {
			if (n == 1 && best.count <= 1)
				consider(&best, bucket[0], 1);
			continue;
		}
		if (n > few) {
			// Many values, or one stuck value many times: the values'
			// own room, free by now, is the sort's.
			radix_sort(bucket, values + first, n, width);
			for (unsigned long i = 0, j; i < n; i = j) {
				for (j = i + 1; j < n && bucket[j] == bucket[i];)
					++j;
				consider(&best, bucket[i], j - i);
			}
			continue;
		}
		for (unsigned long i = 0; i < n; ++i) {
			unsigned long same = 0;
			for (unsigned long j = 0; j < n; ++j)
				same += bucket[j] == bucket[i];
			consider(&best, bucket[i], same);
		}
	}
	return best;
}
