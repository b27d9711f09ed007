// A shared source that needs time between reads, as AmpereOne's RNDRRS
// does, at native speed: paced retries give it that time in every round,
// where retries back to back would find a round empty and call it a fault.
#include <gtest/gtest.h>
#include <time.h>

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

// Fails a read that comes within gap_seconds of the one before it; else a
// new value (splitmix64).
step_result needs_time(uint64_t *value)
{
	static uint64_t state = 1;
	const double now = seconds_now();
	const bool ready = last_read < 0 || now - last_read >= gap_seconds;
	last_read = now;
	uint64_t z = (state += 0x9e3779b97f4a7c15ull);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	*value = z ^ (z >> 31);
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

} // namespace
