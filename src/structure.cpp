#include "structure.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// A uniform generator's values, and how the tests below bound what it
// gives. Each look at one CPU's counts, after each of its rounds, stays
// within cpu_budget (1e-22) per test: at the 5e10 looks that the stuck rule
// allows for (any number of CPUs, hours under load), 3 tests add 1.5e-11.
// The report looks once at the counts of every CPU together, within
// pooled_budget (1e-12) per test and pair: 2 tests and 6 pairs add 1.2e-11,
// and the shared streams' 4.2e-19 per pair less.
// The stuck rule's 9e-10 and these stay below 1e-9 per run.
//
// Bits. A bit's count of ones in n values is Bin(n, 1/2); by Hoeffding,
//   P(|ones - n/2| >= d) <= 2 exp(-2 d^2 / n),
// so over w bits a look stays within budget b at d = sqrt(n ln(2w/b) / 2):
//   one CPU, 16 bits, n = 4800: d = 360, a bit set in 57.5% or 42.5%
//   one CPU, 32 bits, n = 3200: d = 296, 59.3%;  64 bits, n = 2700: d = 274, 60.1%
//   2 CPUs together, 32 bits (n = 6400): d = 319, 55.0%;  64 bits (5400): 296, 55.5%
// A bit stuck at 0 or 1, values narrower than the width, or a bit set in
// 90% of values, is caught on one CPU in one round with P(miss) < 1e-30. A
// bit set in 60% of values is missed on one CPU in one round with
// P(Bin(n, 0.6) < n/2 + d) = 2.2e-4 at 16 bits, 0.20 at 32, 0.55 at 64; on
// 2 CPUs together with 1.8e-16 at 32 bits and 8.6e-12 at 64. Under load
// each round adds values: at 27000 on one CPU, d is 53.2%.
//
// Steps. Over a round of n values the differences d_i = v_{i+1} - v_i
// (mod 2^w) are independent and uniform, so k of the n - 2 equalities
// d_i = d_{i-1} hold with P <= C(n-2, k) 2^-wk, within b at
//   16 bits, n = 4800: k = 12 (4.9e-23);  32 bits, n = 3200: k = 4 (1.3e-26);
//   64 bits, n = 2700: k = 2 (1.1e-32).
// A counter, or any arithmetic progression, gives n - 2 in every round:
// never missed.
//
// Repeats. A value equal to an earlier one of its round: of N values in
// rounds of at most n, k such values need k indices each equal to one of
// fewer than n others, P <= C(N, k) (n 2^-w)^k, within b at
//   one CPU, 32 bits, N = n = 3200: k = 7;  64 bits, N = n = 2700: k = 2
//   2 CPUs together, 32 bits: k = 5;  64 bits: k = 1
// The most common value's own repeats are left to the stuck rule. A
// generator of 2^20 states, spread over the width, repeats about n^2/2^21
// values in a round: 4.9 at 32 bits, 3.5 at 64. Less the most common
// value's, it is missed on one CPU in one round with P = 0.88 at 32 bits and
// 0.33 at 64; on 2 CPUs together with 0.15 and 0.03. More CPUs or rounds
// under load catch it surely; so does 2^16 states in one round. At 16 bits
// 4800 values of 2^16 repeat anyway: the test does not apply.
//
// Shared streams. Each CPU keeps up to 32 windows of 64 bits (4, 2 or 1
// values) of its first rounds, those whose hash is 0 in its top 6 bits:
// sampled so by their own bits, two CPUs with the same stream keep the same
// windows. A CPU shares a stream where 2 of its windows that do not overlap
// equal windows of other CPUs. On a uniform generator a kept window is
// uniform over 2^58, so at C CPUs, by the union bound over CPUs and pairs of
// windows, P <= C C(32, 2) (32 C 2^-58)^2: 4.2e-19 at C = 4096, once per
// report and pair. Two CPUs with the same stream keep the same windows; the
// test misses only where fewer than 2 are kept, P(Bin(2697, 1/64) < 2) =
// 2.5e-17 at 64 bits, less at 32 and 16. A stream that one CPU begins
// later is found while the two overlap by more than about 2000 values.

namespace {

constexpr unsigned long table_size = 8192; // twice the most values of a chunk
constexpr unsigned long chunk = table_size / 2;

uint64_t mask_of(int width)
{
	return width == 64 ? ~0ull : (1ull << width) - 1;
}

// Counts the values of one chunk equal to an earlier one, in a table whose
// empty slots hold 0; a 0 is kept apart.
unsigned long count_repeats(const uint64_t *values, unsigned long count)
{
	uint64_t table[table_size];
	bool zero = false;
	unsigned long repeats = 0;

	memset(table, 0, sizeof table);
	for (unsigned long i = 0; i < count; ++i) {
		const uint64_t v = values[i];
		if (v == 0) {
			repeats += zero;
			zero = true;
			continue;
		}
		unsigned long slot = (v * 0x9e3779b97f4a7c15ull) >> 51;
		while (table[slot] != 0 && table[slot] != v)
			slot = (slot + 1) & (table_size - 1);
		repeats += table[slot] == v;
		table[slot] = v;
	}
	return repeats;
}

// log Γ(x), for x > 0: lgamma_r, since lgamma sets the global signgam,
// which the drawing threads would race on.
double log_gamma(double x)
{
	int sign;
	return lgamma_r(x, &sign);
}

// log C(n, k)
double log_choose(double n, double k)
{
	return log_gamma(n + 1) - log_gamma(k + 1) - log_gamma(n - k + 1);
}

} // namespace

double bit_margin(unsigned long n, int width, double budget)
{
	return sqrt(static_cast<double>(n) * log(2 * width / budget) / 2);
}

unsigned long step_threshold(unsigned long n, int width, double budget)
{
	if (n < 3)
		return 1;
	const double m = static_cast<double>(n - 2);
	unsigned long k = 1;
	while (k < n - 2 &&
	       log_choose(m, static_cast<double>(k)) - width * static_cast<double>(k) * M_LN2 >
		       log(budget))
		++k;
	return k;
}

unsigned long repeat_threshold(unsigned long values, unsigned long n, int width, double budget)
{
	const double log_p = log(static_cast<double>(n)) - width * M_LN2;
	unsigned long k = 1;
	while (k < values &&
	       log_choose(static_cast<double>(values), static_cast<double>(k)) + k * log_p >
		       log(budget))
		++k;
	return k;
}

void count_structure(const uint64_t *values, unsigned long count, int width, structure_counts *c)
{
	// Eight bits a byte apart at once, in bytes that hold up to 255.
	for (unsigned long start = 0; start < count; start += 255) {
		const unsigned long end = start + 255 < count ? start + 255 : count;
		uint64_t lanes[8] = {};
		for (unsigned long i = start; i < end; ++i)
			for (int j = 0; j < 8; ++j)
				lanes[j] += (values[i] >> j) & 0x0101010101010101ull;
		for (int j = 0; j < 8; ++j)
			for (int byte = 0; byte < 8; ++byte)
				c->ones[8 * byte + j] += (lanes[j] >> (8 * byte)) & 0xff;
	}
	c->values += count;

	const uint64_t mask = mask_of(width);
	unsigned long steps = 0;
	uint64_t step = 0;
	for (unsigned long i = 2; i < count; ++i) {
		const uint64_t d = (values[i] - values[i - 1]) & mask;
		if (d == ((values[i - 1] - values[i - 2]) & mask)) {
			step = steps++ == 0 ? d : step;
		}
	}
	// The round that shows the fault, once one has; else the most steps.
	const bool shown =
		c->steps > 0 && c->steps >= step_threshold(c->steps_of, width, cpu_budget);
	if (!shown && steps > 0 &&
	    (steps >= step_threshold(count, width, cpu_budget) || steps > c->steps)) {
		c->steps = steps;
		c->steps_of = count;
		c->step = step;
	}

	// The sample: windows of 64 bits at every position, in the order drawn.
	const int span = 64 / width;
	const unsigned long before = c->values - count; // of this CPU's earlier rounds
	for (unsigned long i = 0; c->windows_kept < window_room && i + span <= count; ++i) {
		uint64_t window = 0;
		for (int j = 0; j < span; ++j)
			window |= values[i + j] << (j * width);
		if (window_kept(window)) {
			c->windows[c->windows_kept] = window;
			c->window_at[c->windows_kept++] = static_cast<uint32_t>(before + i);
		}
	}

	if (width < 32)
		return;
	for (unsigned long start = 0; start < count; start += chunk) {
		const unsigned long n = count - start < chunk ? count - start : chunk;
		c->repeats += count_repeats(values + start, n);
		c->most_in_round = n > c->most_in_round ? n : c->most_in_round;
	}
}

structure_finding find_structure(const structure_counts &c, int width, double budget)
{
	structure_finding f = {structure_fault::none, 0, 0, c.values, 0};
	const unsigned long n = c.values;
	if (c.steps > 0 && c.steps >= step_threshold(c.steps_of, width, cpu_budget)) {
		f = {structure_fault::steps, 0, c.steps, c.steps_of, c.step};
		return f;
	}
	if (n == 0)
		return f;
	const double margin = bit_margin(n, width, budget);
	const double half = static_cast<double>(n) / 2;
	auto off = [&](int bit) { return fabs(static_cast<double>(c.ones[bit]) - half); };
	// The upper bits, all 0 or all 1 alike: values narrower than the width.
	int low = width;
	while (low > 0 && (c.ones[low - 1] == 0 || c.ones[low - 1] == n) &&
	       c.ones[low - 1] == c.ones[width - 1])
		--low;
	if (width - low >= 2 && half >= margin)
		return {structure_fault::narrow, low, c.ones[width - 1], n, 0};
	for (int bit = 0; bit < width; ++bit)
		if ((c.ones[bit] == 0 || c.ones[bit] == n) && half >= margin)
			return {structure_fault::bit_stuck, bit, c.ones[bit], n, 0};
	int worst = 0;
	for (int bit = 1; bit < width; ++bit)
		worst = off(bit) > off(worst) ? bit : worst;
	if (off(worst) >= margin)
		return {structure_fault::bit_biased, worst, c.ones[worst], n, 0};
	if (width >= 32 && c.repeats > 0 &&
	    c.repeats >= repeat_threshold(n, c.most_in_round, width, budget))
		return {structure_fault::repeats, 0, c.repeats, n, 0};
	return f;
}

namespace {

struct sampled {
	uint64_t window;
	int cpu;
	uint32_t at;
};

int by_window(const void *a, const void *b)
{
	const auto *x = static_cast<const sampled *>(a), *y = static_cast<const sampled *>(b);
	return x->window < y->window ? -1 : x->window > y->window ? 1 : x->cpu - y->cpu;
}

} // namespace

bool find_shared(const structure_counts *const *windows_of, int count, int width, int *shared_with)
{
	size_t total = 0;
	for (int i = 0; i < count; ++i)
		total += windows_of[i] ? windows_of[i]->windows_kept : 0;
	auto *all = static_cast<sampled *>(calloc(total + 1, sizeof(sampled)));
	// Per CPU: the windows matched so far, where they begin, and with whom.
	auto *matched = static_cast<uint32_t *>(calloc(total + 1, sizeof(uint32_t)));
	auto *first = static_cast<size_t *>(calloc(static_cast<size_t>(count) + 1, sizeof(size_t)));
	auto *found =
		static_cast<unsigned *>(calloc(static_cast<size_t>(count) + 1, sizeof(unsigned)));
	if (all == nullptr || matched == nullptr || first == nullptr || found == nullptr) {
		free(all);
		free(matched);
		free(first);
		free(found);
		return false;
	}
	size_t n = 0;
	for (int i = 0; i < count; ++i) {
		first[i] = n;
		shared_with[i] = -1;
		for (unsigned k = 0; windows_of[i] && k < windows_of[i]->windows_kept; ++k)
			all[n++] = {windows_of[i]->windows[k], i, windows_of[i]->window_at[k]};
	}
	// Sorted, equal windows of different CPUs sit together: O(N log N) over
	// every CPU's sample, not a comparison of each pair of CPUs.
	qsort(all, n, sizeof(sampled), by_window);
	const uint32_t span = static_cast<uint32_t>(64 / width);
	for (size_t i = 0, j; i < n; i = j) {
		for (j = i + 1; j < n && all[j].window == all[i].window;)
			++j;
		if (all[j - 1].cpu == all[i].cpu)
			continue; // one CPU's alone
		size_t second = i;
		while (all[second].cpu == all[i].cpu)
			++second;
		for (size_t k = i; k < j; ++k) {
			const int cpu = all[k].cpu;
			const int other = cpu == all[i].cpu ? all[second].cpu : all[i].cpu;
			// Windows that overlap in the CPU's values count once.
			bool apart = true;
			for (unsigned m = 0; m < found[cpu]; ++m) {
				const uint32_t was = matched[first[cpu] + m], at = all[k].at;
				apart = apart && (was > at ? was - at : at - was) >= span;
			}
			if (!apart)
				continue;
			matched[first[cpu] + found[cpu]++] = all[k].at;
			if (found[cpu] >= 2 && (shared_with[cpu] < 0 || other < shared_with[cpu]))
				shared_with[cpu] = other;
		}
	}
	free(all);
	free(matched);
	free(first);
	free(found);
	return true;
}
