// Random step scripts, each run checked against a reference model of the
// programs' documented behaviour. HWRNG_TEST_SEED=N replays a run.

#include "test-support.h"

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

// Takes one draw of up to `limit` steps from the script; false when all
// of them failed.
bool model_draw(const std::vector<Step> &script, size_t &next, int limit, std::uint32_t &value)
{
	for (int attempt = 0; attempt < limit; ++attempt) {
		const Step &step = script.at(next++);
		if (step.ok) {
			value = step.value;
			return true;
		}
	}
	return false;
}

Expected model_sample(const std::vector<Step> &script, int draws, int limit)
{
	Expected e{"", 0, 0};
	std::uint32_t value = 0;
	for (int i = 0; i < draws; ++i) {
		if (!model_draw(script, e.steps, limit, value)) {
			e.out += sample_fail;
			e.status = 1;
			return e;
		}
		char line[32];
		std::snprintf(line, sizeof line, "RDRAND() = 0x%08x\n", value);
		e.out += line;
	}
	return e;
}

Expected model_check(const std::vector<Step> &script, int draws, int limit)
{
	Expected e{"", 1, 0};
	std::uint32_t value = 0;
	for (int i = 0; i < draws; ++i) {
		if (!model_draw(script, e.steps, limit, value)) {
			e.out = check_failed;
			return e;
		}
		if (value != all_ones) {
			e.out = check_healthy;
			e.status = 0;
			return e;
		}
	}
	e.out = check_fault;
	return e;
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
