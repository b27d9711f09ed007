// The structural tests of a CPU's values: their thresholds against the
// bounds they claim, computed, and what they find in a seeded uniform source
// and in faulty ones.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "structure.h"

namespace {

double log_choose(double n, double k)
{
	return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
}

// P(Bin(n, p) < k)
double below(unsigned long n, unsigned long k, double p)
{
	double sum = 0;
	for (unsigned long j = 0; j < k; ++j)
		sum += std::exp(log_choose(n, j) + j * std::log(p) + (n - j) * std::log1p(-p));
	return sum;
}

// P(Poisson(mean) < k)
double poisson_below(double mean, unsigned long k)
{
	double sum = 0, term = std::exp(-mean);
	for (unsigned long j = 0; j < k; ++j, term *= mean / j)
		sum += term;
	return sum;
}

constexpr unsigned long values_of(int width)
{
	return width == 16 ? 4800 : width == 32 ? 3200 : 2700;
}

// Each threshold is the smallest that meets its budget, and each budget,
// at the looks a run may take, keeps the run's false alarms below 1e-9
// beside the stuck rule's 9e-10.
TEST(StructureBounds, ThresholdsMeetTheirBudgets)
{
	EXPECT_LT(5e10 * 3 * cpu_budget + 6 * 2 * pooled_budget + 9e-10, 1e-9);
	for (int width : {16, 32, 64}) {
		SCOPED_TRACE(std::to_string(width) + "-bit");
		const unsigned long n = values_of(width);
		for (double budget : {cpu_budget, pooled_budget}) {
			const double d = bit_margin(n, width, budget);
			EXPECT_LE(2 * width * std::exp(-2 * d * d / n), budget * 1.000001);
			const unsigned long k = step_threshold(n, width, budget);
			const auto steps = [&](double j) {
				return log_choose(n - 2, j) - width * j * std::log(2);
			};
			EXPECT_LE(steps(k), std::log(budget));
			EXPECT_GT(steps(k - 1), std::log(budget));
			const unsigned long r = repeat_threshold(n, n, width, budget);
			const auto repeats = [&](double j) {
				return log_choose(n, j) + j * (std::log(n) - width * std::log(2));
			};
			EXPECT_LE(repeats(r), std::log(budget));
			EXPECT_GT(repeats(r - 1), std::log(budget));
		}
	}
	EXPECT_EQ(step_threshold(4800, 16, cpu_budget), 12u);
	EXPECT_EQ(step_threshold(3200, 32, cpu_budget), 3u + 1);
	EXPECT_EQ(step_threshold(2700, 64, cpu_budget), 2u);
}

// What the comment beside the arithmetic says a fault is missed with.
TEST(StructureBounds, MissesAtTheStatedStrengths)
{
	const auto ones_needed = [](unsigned long n, int width, double budget) {
		return static_cast<unsigned long>(
			std::ceil(n / 2.0 + bit_margin(n, width, budget)));
	};
	// A bit set in 90% of values, on one CPU in one round.
	for (int width : {16, 32, 64})
		EXPECT_LT(below(values_of(width), ones_needed(values_of(width), width, cpu_budget),
				0.9),
			  1e-30);
	// In 60%: on one CPU at 16 bits; at 32 and 64 on two CPUs together.
	EXPECT_LT(below(4800, ones_needed(4800, 16, cpu_budget), 0.6), 3e-4);
	EXPECT_LT(below(6400, ones_needed(6400, 32, pooled_budget), 0.6), 1e-15);
	EXPECT_LT(below(5400, ones_needed(5400, 64, pooled_budget), 0.6), 1e-10);
	EXPECT_GT(below(2700, ones_needed(2700, 64, cpu_budget), 0.6), 0.4);
	// 2^20 states: about n^2 / 2^21 repeats in a round of n, less the most
	// common value's one, which the stuck rule judges.
	const double r64 = 2700.0 * 2700 / (1 << 21), r32 = 3200.0 * 3200 / (1 << 21);
	EXPECT_LT(poisson_below(r64, repeat_threshold(2700, 2700, 64, cpu_budget) + 1), 0.35);
	EXPECT_LT(poisson_below(2 * r64, repeat_threshold(5400, 2700, 64, pooled_budget) + 2),
		  0.04);
	EXPECT_LT(poisson_below(2 * r32, repeat_threshold(6400, 3200, 32, pooled_budget) + 2),
		  0.16);
}

using Source = std::function<std::uint64_t(unsigned long index, std::mt19937_64 &random)>;

structure_finding judge(const Source &source, int width, int rounds, double budget,
			std::uint64_t seed = 1)
{
	std::mt19937_64 random(seed);
	const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
	structure_counts counts = {};
	std::vector<std::uint64_t> values(values_of(width));
	unsigned long index = 0;
	for (int round = 0; round < rounds; ++round) {
		for (std::uint64_t &v : values)
			v = source(index++, random) & mask;
		count_structure(values.data(), values.size(), width, &counts);
	}
	return find_structure(counts, width, budget);
}

std::uint64_t uniform(unsigned long, std::mt19937_64 &random)
{
	return random();
}

// A seeded uniform source shows nothing, at one CPU's budget or all
// together's, in one round or many.
TEST(StructureFinds, NothingInUniformValues)
{
	for (int width : {16, 32, 64})
		for (int rounds : {1, 40})
			for (double budget : {cpu_budget, pooled_budget}) {
				SCOPED_TRACE(std::to_string(width) + "-bit, " +
					     std::to_string(rounds) + " rounds");
				EXPECT_EQ(judge(uniform, width, rounds, budget).fault,
					  structure_fault::none);
			}
}

// Loosened to a budget where false alarms are common enough to count, the
// bit test alarms no more often than its budget.
TEST(StructureFinds, BitAlarmsWithinALoosenedBudget)
{
	constexpr int trials = 2000;
	constexpr double budget = 0.05;
	int alarms = 0;
	for (int t = 0; t < trials; ++t)
		alarms += judge(uniform, 64, 1, budget, t + 1).fault != structure_fault::none;
	EXPECT_LE(alarms, trials * budget + 5 * std::sqrt(trials * budget));
}

struct Faulty {
	const char *name;
	Source source;
	structure_fault fault;
	int bit;
};

void PrintTo(const Faulty &c, std::ostream *os)
{
	*os << c.name;
}

class Finds : public testing::TestWithParam<Faulty> {};

// Each fault, at each width it applies to, on one CPU in one round.
TEST_P(Finds, TheFaultOnOneCpu)
{
	const Faulty &c = GetParam();
	for (int width : {16, 32, 64}) {
		if (c.fault == structure_fault::repeats && width == 16)
			continue;
		if (c.fault == structure_fault::narrow && width <= 32)
			continue;
		SCOPED_TRACE(std::to_string(width) + "-bit");
		const structure_finding f = judge(c.source, width, 1, cpu_budget);
		EXPECT_EQ(f.fault, c.fault);
		if (c.bit >= 0) {
			EXPECT_EQ(f.bit, c.bit);
		}
	}
}

const Faulty faulty[] = {
	{"BitStuckAtZero", [](unsigned long, std::mt19937_64 &r) { return r() & ~(1ull << 7); },
	 structure_fault::bit_stuck, 7},
	{"BitStuckAtOne", [](unsigned long, std::mt19937_64 &r) { return r() | 1ull << 12; },
	 structure_fault::bit_stuck, 12},
	{"UpperHalfZero", [](unsigned long, std::mt19937_64 &r) { return r() & 0xffffffffull; },
	 structure_fault::narrow, 32},
	{"BitInNinetyPercent",
	 [](unsigned long, std::mt19937_64 &r) {
		 const std::uint64_t v = r();
		 return r() % 10 ? v | 1 : v & ~1ull;
	 },
	 structure_fault::bit_biased, 0},
	{"Counter", [](unsigned long i, std::mt19937_64 &) { return 0x4000 + i; },
	 structure_fault::steps, -1},
	{"GoesDownBySeven", [](unsigned long i, std::mt19937_64 &) { return ~0ull - 7 * i; },
	 structure_fault::steps, -1},
	// 2^16 states: sure in one round; 2^20 needs more values, or CPUs.
	{"FewStates",
	 [](unsigned long, std::mt19937_64 &r) { return (r() & 0xffff) * 0x9e3779b97f4a7c15ull; },
	 structure_fault::repeats, -1},
};

INSTANTIATE_TEST_SUITE_P(Structure, Finds, testing::ValuesIn(faulty),
			 [](const testing::TestParamInfo<Faulty> &i) { return i.param.name; });

// A counter's line names the difference; a fault stays found through the
// rounds after it.
TEST(StructureFinds, StepsAreNamedAndKept)
{
	const Source down = [](unsigned long i, std::mt19937_64 &) { return 1000 - 3 * i; };
	const structure_finding f = judge(down, 32, 1, cpu_budget);
	EXPECT_EQ(f.step, (0ull - 3) & 0xffffffff);
	EXPECT_EQ(f.set, 3198u);
	EXPECT_EQ(f.of, 3200u);
	// A counter in the first round, then healthy values for many.
	const Source first_counter = [](unsigned long i, std::mt19937_64 &r) {
		return i < 2700 ? i : r();
	};
	EXPECT_EQ(judge(first_counter, 64, 50, cpu_budget).fault, structure_fault::steps);
}

// Each CPU's sample of windows, from rounds of a source per CPU.
std::vector<structure_counts>
samples(int cpus, int width, const std::function<std::uint64_t(int cpu, unsigned long i)> &value)
{
	const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
	std::vector<structure_counts> counts(static_cast<size_t>(cpus));
	std::vector<std::uint64_t> values(values_of(width));
	for (int cpu = 0; cpu < cpus; ++cpu) {
		for (unsigned long i = 0; i < values.size(); ++i)
			values[i] = value(cpu, i) & mask;
		count_structure(values.data(), values.size(), width, &counts[cpu]);
	}
	return counts;
}

std::vector<int> shared(const std::vector<structure_counts> &counts, int width)
{
	std::vector<const structure_counts *> of;
	for (const structure_counts &c : counts)
		of.push_back(&c);
	std::vector<int> with(counts.size());
	EXPECT_TRUE(find_shared(of.data(), static_cast<int>(of.size()), width, with.data()));
	return with;
}

std::uint64_t mixed(std::uint64_t x)
{
	x = (x + 1) * 0x9e3779b97f4a7c15ull;
	x ^= x >> 31;
	x *= 0xbf58476d1ce4e5b9ull;
	return x ^ (x >> 29);
}

// Many CPUs of a uniform source share nothing; two of the same stream, even
// one that starts later in it, are named for each other, whatever the
// width.
TEST(StructureFinds, SharedStreams)
{
	for (int width : {16, 32, 64}) {
		SCOPED_TRACE(std::to_string(width) + "-bit");
		const auto independent = samples(1024, width, [](int cpu, unsigned long i) {
			return mixed(std::uint64_t(cpu) << 32 | i);
		});
		for (int with : shared(independent, width))
			EXPECT_EQ(with, -1);
		const auto two_alike = samples(16, width, [](int cpu, unsigned long i) {
			return cpu == 3	  ? mixed(i)
			       : cpu == 7 ? mixed(i + 100)
					  : mixed(std::uint64_t(cpu + 1) << 32 | i);
		});
		const std::vector<int> with = shared(two_alike, width);
		for (int cpu = 0; cpu < 16; ++cpu)
			EXPECT_EQ(with[cpu], cpu == 3 ? 7 : cpu == 7 ? 3 : -1) << "CPU " << cpu;
	}
}

} // namespace
