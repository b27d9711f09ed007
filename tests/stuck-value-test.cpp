// The stuck-value rule: its thresholds against the bounds they claim, and
// the arithmetic behind them against a seeded uniform source, at loosened
// thresholds where false alarms and misses are common enough to count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <vector>

#include "stuck-value.h"

namespace {

double log_choose(double n, double k)
{
	return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
}

double binomial_pmf(unsigned long n, unsigned long k, double p)
{
	return std::exp(log_choose(n, k) + k * std::log(p) + (n - k) * std::log1p(-p));
}

// P(Bin(n, p) >= k)
double tail_from(unsigned long n, unsigned long k, double p)
{
	double sum = 0;
	for (unsigned long j = k; j <= n && j < k + 400; ++j)
		sum += binomial_pmf(n, j, p);
	return sum;
}

// P(Bin(n, p) < k)
double below(unsigned long n, unsigned long k, double p)
{
	double sum = 0;
	for (unsigned long j = 0; j < k; ++j)
		sum += binomial_pmf(n, j, p);
	return sum;
}

// The bounds the scan promises for one (CPU, instruction, width): a false
// alarm at most 1e-18, so that a run stays below 1e-9 whatever the number
// of CPUs and rounds, and a fault in 1% of the draws missed at most 1e-9.
TEST(StuckRule, MeetsItsBounds)
{
	for (int width : {16, 32, 64}) {
		SCOPED_TRACE(std::to_string(width) + "-bit");
		const stuck_rule rule = stuck_rule_for(width);
		const double n = rule.values, k = rule.stuck_count;
		const double log2_false_alarm = log_choose(n, k) / std::log(2) - width * (k - 1);
		EXPECT_LT(log2_false_alarm, std::log2(1e-18));
		EXPECT_LT(below(rule.values, rule.stuck_count, 0.01), 1e-9);
	}
}

struct Loosened {
	const char *name;
	int width;
	unsigned long values;
	unsigned long stuck_count;
	int trials;
	double fault_fraction; // 0 for a healthy source
};

void PrintTo(const Loosened &c, std::ostream *os)
{
	*os << c.name;
}

class Arithmetic : public testing::TestWithParam<Loosened> {};

// The observed rate of alarms (healthy source) or misses (faulty source)
// must lie within five standard deviations of what the arithmetic says.
TEST_P(Arithmetic, MatchesTheObservedRate)
{
	const Loosened &c = GetParam();
	std::mt19937_64 random(20261222);
	const std::uint64_t mask = c.width == 64 ? ~0ull : (1ull << c.width) - 1;
	std::bernoulli_distribution stuck(c.fault_fraction);
	std::vector<std::uint64_t> values(c.values), scratch(c.values);
	int events = 0;
	for (int t = 0; t < c.trials; ++t) {
		for (std::uint64_t &v : values)
			v = c.fault_fraction > 0 && stuck(random) ? 0 : random() & mask;
		const bool alarm =
			most_common_value(values.data(), scratch.data(), values.size(), c.width)
				.count >= c.stuck_count;
		events += c.fault_fraction > 0 ? !alarm : alarm;
	}

	double p;
	if (c.fault_fraction > 0) {
		// The stuck value comes up with the fault's share plus the uniform one.
		const double share =
			c.fault_fraction + (1 - c.fault_fraction) * std::ldexp(1, -c.width);
		p = below(c.values, c.stuck_count, share);
	} else {
		// Counts of distinct values, taken as independent.
		const double one = tail_from(c.values, c.stuck_count, std::ldexp(1, -c.width));
		p = -std::expm1(std::ldexp(1, c.width) * std::log1p(-one));
	}
	const double expected = p * c.trials;
	const double spread = 5 * std::sqrt(c.trials * p * (1 - p));
	EXPECT_NEAR(events, expected, spread) << "rate " << p << " in " << c.trials << " trials";
}

const Loosened loosened[] = {
	// 16-bit, the scan's count of values at a threshold of 4: about 7.5%
	// false alarms; at 5 and 3 they would be 0.1% and 90%.
	{"FalseAlarms16", 16, 4800, 4, 3000, 0},
	// 32-bit, any repeat among 65536 values: the birthday bound, 39%.
	{"FalseAlarms32", 32, 65536, 2, 300, 0},
	// A zero in 1% of the draws, in too few values to be sure of it.
	{"Misses16", 16, 600, 6, 3000, 0.01},
	{"Misses32", 32, 400, 5, 3000, 0.01},
	{"Misses64", 64, 200, 3, 3000, 0.01},
};

// The most common value and its count, for values in any order, at each
// width, with the smallest value on a tie.
TEST(MostCommonValue, CountsEachValue)
{
	struct Row {
		int width;
		std::vector<std::uint64_t> values;
		std::uint64_t value;
		unsigned long count;
	};
	const Row rows[] = {
		{16, {0xffff, 3, 0xffff, 0x100, 3, 0xffff}, 0xffff, 3},
		{16, {7, 0x0700, 0x0007, 0x0700}, 7, 2},
		{32, {0x80000000, 1, 0x80000000, 0x00800000}, 0x80000000, 2},
		{64, {1ull << 63, 5, 1ull << 63, 1ull << 62, 1ull << 63}, 1ull << 63, 3},
		{64, {9, 8}, 8, 1},
		{32, {}, 0, 0},
	};
	for (const Row &row : rows) {
		std::vector<std::uint64_t> values = row.values, scratch(values.size());
		most_common found =
			most_common_value(values.data(), scratch.data(), values.size(), row.width);
		EXPECT_EQ(found.value, row.value) << row.width << "-bit";
		EXPECT_EQ(found.count, row.count) << row.width << "-bit";
	}
}

// Whole rounds against counting in a map: uniform values at each width, and
// ones where a value is stuck in a share of the draws, so that its bucket
// holds many.
TEST(MostCommonValue, MatchesACountOfWholeRounds)
{
	std::mt19937_64 random(7);
	for (int width : {16, 32, 64})
		for (double stuck : {0.0, 0.01, 0.3, 1.0}) {
			const unsigned long n = stuck_rule_for(width).values;
			const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
			std::vector<std::uint64_t> values(n), scratch(n);
			std::map<std::uint64_t, unsigned long> counts;
			for (std::uint64_t &v : values) {
				v = std::uniform_real_distribution<>()(random) < stuck
					    ? 0x1234 & mask
					    : random() & mask;
				++counts[v];
			}
			most_common expected = {0, 0};
			for (const auto &[value, count] : counts)
				if (count > expected.count)
					expected = {value, count};
			const most_common found =
				most_common_value(values.data(), scratch.data(), n, width);
			EXPECT_EQ(found.value, expected.value) << width << "-bit, " << stuck;
			EXPECT_EQ(found.count, expected.count) << width << "-bit, " << stuck;
		}
}

INSTANTIATE_TEST_SUITE_P(Loosened, Arithmetic, testing::ValuesIn(loosened),
			 [](const testing::TestParamInfo<Loosened> &info) {
				 return info.param.name;
			 });

} // namespace
