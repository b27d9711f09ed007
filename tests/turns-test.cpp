// The turns at a shared source, at native speed: CPUs in threads of their
// own take turns at x86-64's RDSEED pairs against a model of a source with a
// machine-wide rate, whose rounds take as long as the drawers at once
// share it. What is checked is who drew when, not how long anything took.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "scan.h"

namespace {

// x86-64's RDSEED at 16, 32 and 64 bits.
constexpr int shared_pairs[] = {3, 4, 5};

// What the model saw: the most drawers at once, and whether rounds of two
// pairs ever drew at once.
struct watch {
	std::mutex lock;
	int active = 0, most = 0, active_pair = -1;
	bool mixed = false;
	int turns = 0;
};

// How a CPU's round goes: how long it holds its turn, what it reports.
struct round_plan {
	double seconds;
	unsigned long values;
	bool short_of_values;
	bool skips_the_rest; // a fault or a refusal: no more rounds of the source
};

// The source serves 3 drawers at once: each round of rule values takes
// base_seconds alone, longer where more than 3 share it. Long enough that a
// busy machine's late wake-ups do not pass for a change of rate.
constexpr double base_seconds = 0.05;
round_plan saturating(int active)
{
	return {base_seconds * (active > 3 ? active / 3.0 : 1), 1000, false, false};
}

void sleep_for(double seconds)
{
	const timespec t = {static_cast<time_t>(seconds),
			    static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
	nanosleep(&t, nullptr);
}

void cpu(watch *w, int index,
	 const std::function<round_plan(int index, int pair, int active)> &plan)
{
	for (int pair : shared_pairs) {
		source_turn turn;
		take_turn(pair, &turn);
		int active;
		{
			std::lock_guard<std::mutex> hold(w->lock);
			active = ++w->active;
			w->most = std::max(w->most, active);
			w->mixed = w->mixed || (w->active_pair >= 0 && w->active_pair != pair);
			w->active_pair = pair;
			++w->turns;
		}
		const round_plan p = plan(index, pair, active);
		const auto started = std::chrono::steady_clock::now();
		sleep_for(p.seconds);
		const double seconds =
			std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
				.count();
		{
			std::lock_guard<std::mutex> hold(w->lock);
			if (--w->active == 0)
				w->active_pair = -1;
		}
		end_turn(pair, turn, p.values, seconds, p.short_of_values);
		if (p.skips_the_rest)
			return;
	}
}

// Every CPU's rounds, each in its thread; fails rather than hangs where a
// CPU never gets its turn.
void run(
	watch *w, int cpus, const std::function<round_plan(int, int, int)> &plan,
	const std::function<void()> &meanwhile = [] {})
{
	start_turns(cpus);
	auto all = std::async(std::launch::async, [&] {
		std::vector<std::thread> threads;
		for (int i = 0; i < cpus; ++i)
			threads.emplace_back(cpu, w, i, plan);
		meanwhile();
		for (std::thread &t : threads)
			t.join();
	});
	if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
		ADD_FAILURE() << "a CPU never got its turn: " << w->turns << " turns taken";
		std::_Exit(1);
	}
}

TEST(Turns, AsManyDrawAtOnceAsTheSourceServesAndEveryCpuGetsItsTurns)
{
	watch w;
	run(&w, 24, [](int, int, int active) { return saturating(active); });
	EXPECT_EQ(w.turns, 24 * 3);
	EXPECT_FALSE(w.mixed) << "two pairs of one source drew at once";
	// It grew from two while a drawer more gave more, and stopped where it
	// gave no more: far below every CPU at once.
	EXPECT_GE(w.most, 3);
	EXPECT_LE(w.most, 8);
}

TEST(Turns, CpusThatFaultOrAreRefusedLetTheOthersOn)
{
	watch w;
	// Every third CPU is refused at once, every third one after it finds
	// the source stuck: neither draws the source's other pairs.
	run(&w, 9, [](int index, int, int active) {
		round_plan p = saturating(active);
		if (index % 3 == 0)
			p = {0, 0, false, true};
		else if (index % 3 == 1)
			p.skips_the_rest = true;
		return p;
	});
	EXPECT_EQ(w.turns, 3 + 3 + 3 * 3);
	EXPECT_FALSE(w.mixed);
}

TEST(Turns, ARoundShortOfItsValuesOpensTheGateToEveryCpu)
{
	watch w;
	// The first round to end is short (a busy source): every CPU still
	// waiting then draws at once.
	std::once_flag first;
	run(&w, 8, [&](int, int, int active) {
		round_plan p = saturating(active);
		std::call_once(first, [&] { p = {0.001, 10, true, false}; });
		if (!p.short_of_values)
			p.seconds = 0.2;
		return p;
	});
	EXPECT_EQ(w.turns, 8 * 3);
	EXPECT_GE(w.most, 7);
}

TEST(Turns, AStopLetsEveryWaitingCpuEndAtOnce)
{
	watch w;
	const auto half_a_second = [](int, int, int) {
		return round_plan{0.5, 1000, false, false};
	};
	const auto stop_soon = [] {
		sleep_for(0.1);
		request_stop();
	};
	run(&w, 8, half_a_second, stop_soon);
	EXPECT_EQ(w.turns, 8 * 3);
	EXPECT_GE(w.most, 6);
}

} // namespace
