// Random step scripts, each run checked against a reference model of the
// programs' documented behaviour. HWRNG_TEST_SEED=N replays a run.

#include "test-support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>

namespace {

using namespace test_support;
using harness::Step;

constexpr int scripts_per_program = 150;
constexpr std::uint32_t all_ones = 0xffffffff;

struct Expected {
	std::string out;
	int status;
	size_t steps;
};

// The outcome follows from where things first happen in the script, not
// from replaying the programs' loops. A draw fails exactly when `limit`
// failed steps come in a row: every run of failed steps lies within one
// draw, since a success ends the draw.

constexpr size_t never = SIZE_MAX;

// Where the first run of at least `limit` failed steps begins.
size_t first_failed_run(const std::vector<Step> &script, int limit)
{
	size_t run = 0;
	for (size_t i = 0; i < script.size(); ++i) {
		run = script[i].ok ? 0 : run + 1;
		if (run == static_cast<size_t>(limit))
			return i + 1 - run;
	}
	return never;
}

// Where the nth successful step is (n counts from 1).
size_t nth_success(const std::vector<Step> &script, int n)
{
	for (size_t i = 0; i < script.size(); ++i)
		if (script[i].ok && --n == 0)
			return i;
	return never;
}

// The sampler prints every value drawn before its first failed draw, and at
// most `draws` of them.
Expected model_sample(const std::vector<Step> &script, int draws, int limit)
{
	const size_t failed_run = first_failed_run(script, limit);
	const size_t last = nth_success(script, draws);
	const size_t end = last < failed_run ? last + 1 : failed_run;
	Expected e{"", last < failed_run ? 0 : 1,
		   last < failed_run ? last + 1 : failed_run + limit};
	for (size_t i = 0; i < end; ++i) {
		if (!script[i].ok)
			continue;
		char line[32];
		std::snprintf(line, sizeof line, "RDRAND() = 0x%08x\n",
			      static_cast<unsigned int>(script[i].value));
		e.out += line;
	}
	if (e.status == 1)
		e.out += sample_fail;
	return e;
}

// The checker's verdict is whichever comes first: a value other than all
// ones, the start of a failed draw, or the last of `draws` values, all of
// them all ones.
Expected model_check(const std::vector<Step> &script, int draws, int limit)
{
	size_t healthy = never;
	for (size_t i = 0; i < script.size() && healthy == never; ++i)
		if (script[i].ok && script[i].value != all_ones)
			healthy = i;
	const size_t failed_run = first_failed_run(script, limit);
	const size_t fault = nth_success(script, draws);
	if (fault < healthy && fault < failed_run)
		return {check_fault, 1, fault + 1};
	if (healthy < failed_run)
		return {check_healthy, 0, healthy + 1};
	return {check_failed, 1, failed_run + limit};
}

// Each script mixes runs of failed steps at and near the limit with
// all-ones and other values, in proportions drawn once per script so that
// every outcome, the all-ones verdict included, comes up.
std::vector<Step> random_script(std::mt19937_64 &random, int draws, int limit)
{
	const double fail_rates[] = {0.0, 0.002, 0.05, 0.5};
	const double all_ones_rates[] = {0.0, 0.5, 0.995, 1.0};
	std::uniform_int_distribution<int> pick(0, 3);
	std::uniform_real_distribution<double> chance(0.0, 1.0);
	std::uniform_int_distribution<std::uint32_t> any_value;
	std::uniform_int_distribution<int> any_bit(0, 31);
	double fail_rate = fail_rates[pick(random)];
	double all_ones_rate = all_ones_rates[pick(random)];
	const int fail_runs[] = {1, 2, limit - 1, limit};

	Steps steps;
	for (int draw = 0; draw <= draws; ++draw) {
		if (chance(random) < fail_rate)
			steps.fail(static_cast<size_t>(fail_runs[pick(random)]));
		if (chance(random) < all_ones_rate)
			steps.ok(all_ones);
		else if (chance(random) < 0.3)
			steps.ok(all_ones & ~(1u << any_bit(random)));
		else if (chance(random) < 0.1)
			steps.ok(0);
		else
			steps.ok(any_value(random));
	}
	return steps.steps;
}

std::uint64_t seed()
{
	const char *text = std::getenv("HWRNG_TEST_SEED");
	if (text != nullptr && *text != '\0')
		return std::strtoull(text, nullptr, 10);
	return std::random_device()();
}

struct Program {
	const char *name;
	const std::string &path;
	int draws;
	int limit;
	Expected (*model)(const std::vector<Step> &, int draws, int limit);
};

void PrintTo(const Program &c, std::ostream *os)
{
	*os << c.name;
}

class RandomScripts : public testing::TestWithParam<Program> {};

TEST_P(RandomScripts, MatchModel)
{
	SKIP_WITHOUT_PTRACE();
	const Program &program = GetParam();
	std::uint64_t run_seed = seed();
	std::cout << "seed " << run_seed << " (HWRNG_TEST_SEED=" << run_seed << " replays it)\n";
	std::mt19937_64 random(run_seed);

	for (int i = 0; i < scripts_per_program; ++i) {
		harness::Script script{random_script(random, program.draws, program.limit)};
		// A third of the scripts run where CPUID hides RDRAND.
		bool hidden = i % 3 == 2;
		if (hidden)
			script.cpu = harness::Cpu::hidden_rdrand;
		Expected expected = program.model(script.steps, program.draws, program.limit);
		harness::Run run = harness::run_traced(program.path, script);
		expect_run(run, expected.out, expected.status, expected.steps,
			   "seed " + std::to_string(run_seed) + ", script " + std::to_string(i) +
				   (hidden ? " (CPUID hides RDRAND)" : "") + ": " +
				   harness::describe(script.steps));
		if (HasFailure())
			return;
	}
}

const Program programs[] = {
	{"Sample", sample_path, 20, 10, model_sample},
	{"Check", check_path, 2000, 100, model_check},
};

INSTANTIATE_TEST_SUITE_P(Model, RandomScripts, testing::ValuesIn(programs), CaseName());

} // namespace
