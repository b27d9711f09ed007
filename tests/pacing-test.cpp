// A shared source that needs time between reads, as AmpereOne's RNDRRS
// does, at native speed: paced retries give it that time in every round,
// where retries back to back would find a round empty and call it a fault.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "scan.h"

namespace {

constexpr double gap_seconds = 200e-6;
double last_read = -1;

double seconds_now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

uint64_t splitmix64()
{
	static uint64_t state = 1;
	uint64_t z = (state += 0x9e3779b97f4a7c15ull);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

// Fails a read that comes within gap_seconds of the one before it; else a
// new value.
step_result needs_time(uint64_t *value)
{
	const double now = seconds_now();
	const bool ready = last_read < 0 || now - last_read >= gap_seconds;
	last_read = now;
	*value = splitmix64();
	return ready ? step_result::value : step_result::none;
}

// Rounds of a paced shared source, back to back: each begins right after
// the last read of the one before.
pair_outcome paced_rounds(step_result (*step)(uint64_t *), int rounds, scan_pair *pair)
{
	*pair = {"PACED", 64, "", step, 0, 1024, true};
	pair->paced = true;
	const unsigned long wanted = stuck_rule_for(64).values;
	std::vector<uint64_t> buffer(wanted), scratch(wanted);
	pair_outcome outcome = {};
	for (int round = 0; round < rounds; ++round)
		draw_round(*pair, buffer.data(), scratch.data(), &outcome, seconds_now() + 120);
	return outcome;
}

TEST(Pacing, ASourceThatNeedsTimeBetweenReadsIsHealthyInEveryRound)
{
	scan_pair pair;
	const pair_outcome outcome = paced_rounds(needs_time, 2, &pair);
	const unsigned long wanted = stuck_rule_for(64).values;
	EXPECT_EQ(outcome.rounds, 2u);
	EXPECT_EQ(outcome.values, 2 * wanted);
	EXPECT_FALSE(outcome.empty_round);
	EXPECT_FALSE(outcome.ran_out);
	EXPECT_GT(outcome.failed, 0u) << "the model never made a read wait";
	EXPECT_EQ(verdict_of(pair, outcome, true), pair_verdict::healthy);
}

// A source that never succeeds is still a fault, within about a second of
// paced attempts.
step_result never(uint64_t *value)
{
	*value = 0;
	return step_result::none;
}

TEST(Pacing, ASourceThatNeverSucceedsIsAFaultAfterItsAttempts)
{
	scan_pair pair;
	const pair_outcome outcome = paced_rounds(never, 1, &pair);
	EXPECT_EQ(outcome.failed, 1024u);
	EXPECT_TRUE(outcome.empty_round);
	EXPECT_EQ(verdict_of(pair, outcome, true), pair_verdict::no_value);
}

// A source that the whole host drains: 500 values, then none ever again.
constexpr unsigned long values_before_dry = 500;
step_result runs_dry(uint64_t *value)
{
	static unsigned long given = 0;
	*value = splitmix64();
	return given < values_before_dry ? (++given, step_result::value) : step_result::none;
}

step_result never_dry(uint64_t *value)
{
	*value = splitmix64();
	return step_result::value;
}

enum class source { shared_paced, shared, not_shared };
enum class end { cutoff, stop };

struct Round {
	const char *name;
	source kind;
	unsigned long attempts;
	step_result (*step)(uint64_t *);
	end by;
	unsigned long values; // 0: the rule's count
	bool ran_out;
	pair_verdict verdict;
};

void PrintTo(const Round &r, std::ostream *os)
{
	*os << r.name;
}

// RNDRRS draws 1024 attempts at a time, RDSEED 65536, RDRAND 10.
const Round rounds[] = {
	{"PacedDryByCutoff", source::shared_paced, 1024, runs_dry, end::cutoff, values_before_dry,
	 true, pair_verdict::healthy},
	{"PacedDryByStop", source::shared_paced, 1024, runs_dry, end::stop, values_before_dry, true,
	 pair_verdict::healthy},
	{"SharedDryByCutoff", source::shared, 1024, runs_dry, end::cutoff, values_before_dry, true,
	 pair_verdict::healthy},
	{"SharedDryByStop", source::shared, 1024, runs_dry, end::stop, values_before_dry, true,
	 pair_verdict::healthy},
	{"LongDrawsDryByCutoff", source::shared, 65536, runs_dry, end::cutoff, values_before_dry,
	 true, pair_verdict::healthy},
	{"LongDrawsDryByStop", source::shared, 65536, runs_dry, end::stop, values_before_dry, true,
	 pair_verdict::healthy},
	{"NotSharedDry", source::not_shared, 10, runs_dry, end::cutoff, values_before_dry, true,
	 pair_verdict::no_value},
	{"PacedNeverDry", source::shared_paced, 1024, never_dry, end::cutoff, 0, false,
	 pair_verdict::healthy},
	{"SharedNeverDry", source::shared, 1024, never_dry, end::cutoff, 0, false,
	 pair_verdict::healthy},
	{"NotSharedNeverDry", source::not_shared, 10, never_dry, end::cutoff, 0, false,
	 pair_verdict::healthy},
};

class RoundEnds : public testing::TestWithParam<Round> {};

// One round, in a process of its own, since a stop request is for the
// whole process: ended by its cutoff half a second on, or by a stop that
// another thread requests while the cutoff is ten minutes away. That it
// ends at all is the test's timeout.
TEST_P(RoundEnds, WithWhatTheSourceGave)
{
	const Round &r = GetParam();
	scan_pair pair = {"MODEL", 64, "", r.step, 0, r.attempts, r.kind != source::not_shared};
	pair.paced = r.kind == source::shared_paced;
	int channel[2];
	ASSERT_EQ(pipe(channel), 0);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		const unsigned long wanted = stuck_rule_for(64).values;
		std::vector<uint64_t> buffer(wanted), scratch(wanted);
		pair_outcome outcome = {};
		std::thread stopper([&r] {
			if (r.by == end::stop) {
				const timespec fifth = {0, 200 * 1000 * 1000};
				nanosleep(&fifth, nullptr);
				request_stop();
			}
		});
		const double cutoff = seconds_now() + (r.by == end::cutoff ? 0.5 : 600);
		draw_round(pair, buffer.data(), scratch.data(), &outcome, cutoff);
		stopper.join();
		_exit(write(channel[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 1);
	}
	close(channel[1]);
	pair_outcome outcome = {};
	const ssize_t got = read(channel[0], &outcome, sizeof outcome);
	close(channel[0]);
	int status = 0;
	waitpid(child, &status, 0);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	ASSERT_EQ(got, static_cast<ssize_t>(sizeof outcome));
	const unsigned long values = r.values ? r.values : stuck_rule_for(64).values;
	EXPECT_EQ(outcome.rounds, 1u);
	EXPECT_EQ(outcome.values, values);
	EXPECT_EQ(outcome.round_values, values);
	EXPECT_EQ(outcome.drawn, values);
	EXPECT_EQ(outcome.ran_out, r.ran_out);
	EXPECT_FALSE(outcome.empty_round);
	EXPECT_EQ(verdict_of(pair, outcome, true), r.verdict);
	// Unpaced, a draw that runs dry takes far less than the round: a shared
	// source is drawn again until the round's end.
	if (r.ran_out && r.kind == source::shared) {
		EXPECT_GT(outcome.failed, r.attempts);
	}
}

INSTANTIATE_TEST_SUITE_P(Pacing, RoundEnds, testing::ValuesIn(rounds),
			 [](const testing::TestParamInfo<Round> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
