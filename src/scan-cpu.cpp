#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include "archrandom.h"
#include "scan.h"
#include "step-guard.h"

namespace {

// A CPU whose shared source runs out after some values keeps drawing for up
// to this long, per width, to get the rule's count of values: where the
// whole host shares a slow RDSEED, one CPU may get a few thousand values a
// second.
constexpr double busy_seconds = 30;

bool streaming_stopped;
bool stop_requested;
// Streaming threads look at the flag once per this many words (1 MiB).
constexpr size_t stream_chunk = 131072;

bool stopping()
{
	return __atomic_load_n(&stop_requested, __ATOMIC_RELAXED);
}

// Until the deadline, or a stop asked for, which it sees within a tenth of
// a second.
void sleep_until(double deadline)
{
	constexpr long tenth_ns = 100000000;
	while (!stopping() && monotonic_seconds() < deadline) {
		const double left = deadline - monotonic_seconds();
		const timespec t = {0, left < 0.1 ? static_cast<long>(left * 1e9) : tenth_ns};
		nanosleep(&t, nullptr);
	}
}

// A set of its own size: CPU numbers may pass CPU_SETSIZE.
bool pin(int cpu)
{
	const size_t size = CPU_ALLOC_SIZE(cpu + 1);
	cpu_set_t *set = CPU_ALLOC(cpu + 1);
	if (set == nullptr)
		return false;
	CPU_ZERO_S(size, set);
	CPU_SET_S(static_cast<size_t>(cpu), size, set);
	const bool pinned = sched_setaffinity(0, size, set) == 0;
	const int error = errno;
	CPU_FREE(set);
	errno = error;
	return pinned;
}

// A paced source waits this long after its first failure, twice as long
// after each one after, up to the longest: 1024 failures take about a
// second.
constexpr long first_pause_ns = 1000, longest_pause_ns = 1000000;

void pause_for(long nanoseconds)
{
	const timespec t = {0, nanoseconds};
	nanosleep(&t, nullptr);
}

// How often a round looks at the clock: every so many values, and every so
// many failed attempts within a draw, whose attempts at a shared source may
// take tens of milliseconds.
constexpr unsigned long values_per_look = 64;
constexpr unsigned long attempts_per_look = 1024;

} // namespace

// One round of one pair: the rule's count of values, ending early at a
// refused step, at a draw that used all its attempts (at a shared source,
// only before any value of the round), or at the cutoff. A busy shared
// source that runs out after some values is drawn again, since a stuck
// value can hide in the values that are missing, until the cutoff or a stop.
void draw_round(const scan_pair &pair, uint64_t *buffer, uint64_t *scratch, pair_outcome *outcome,
		double cutoff)
{
	const unsigned long wanted = stuck_rule_for(pair.width).values;
	const unsigned long limit = pair.attempts;
	const unsigned long refusals = step_refusals();
	const double started = monotonic_seconds();
	unsigned long values = 0;
	bool cut = false;

	while (values < wanted && !cut) {
		unsigned long attempt = 0;
		long pause = first_pause_ns;
		step_result result;
		while ((result = pair.step(&buffer[values])) != step_result::value) {
			// A refusal is no chance event: the next attempt is refused
			// too; nor is a source's word that it is broken.
			if (step_refusals() != refusals) {
				outcome->refused = true;
				break;
			}
			if (result == step_result::broken) {
				outcome->broken = true;
				break;
			}
			++outcome->failed;
			if (++attempt == limit)
				break;
			if (attempt % attempts_per_look == 0 &&
			    (monotonic_seconds() >= cutoff || stopping())) {
				cut = true;
				break;
			}
			if (pair.paced) {
				pause_for(pause);
				pause = pause * 2 < longest_pause_ns ? pause * 2 : longest_pause_ns;
			} else if (pair.shared) {
				arch_relax();
			}
		}
		if (outcome->refused || outcome->broken || cut)
			break;
		if (attempt == limit) {
			outcome->ran_out = true;
			if (!pair.shared || values == 0) {
				outcome->empty_round = outcome->empty_round || values == 0;
				break;
			}
			// The draw's own look at the clock may not have come before
			// its last attempt.
			cut = monotonic_seconds() >= cutoff || stopping();
			continue;
		}
		++values;
		cut = values % values_per_look == 0 &&
		      (monotonic_seconds() >= cutoff || stopping());
	}
	outcome->values += values;
	outcome->seconds += monotonic_seconds() - started;
	__atomic_add_fetch(&outcome->drawn, values, __ATOMIC_RELAXED);
	outcome->round_values = values;
	if (values > outcome->most_in_round)
		outcome->most_in_round = values;
	// In the order drawn, before the stuck rule's count reorders them.
	count_structure(buffer, values, pair.width, &outcome->structure);
	outcome->common = most_common_value(buffer, scratch, values, pair.width);
	// The most common value's own repeats are the stuck rule's, at its bound.
	if (pair.width >= 32 && outcome->common.count > 1)
		outcome->structure.repeats -= outcome->common.count - 1;
	++outcome->rounds;
}

pair_verdict verdict_of(const scan_pair &pair, const pair_outcome &outcome, bool listed)
{
	// Refused everywhere it is not listed: the processor lacks it.
	if (outcome.not_executed)
		return pair_verdict::absent;
	if (outcome.broken)
		return pair_verdict::broken;
	if (outcome.refused)
		return outcome.values > 0		     ? pair_verdict::refused_later
		       : listed && !arch_refused_listed_note ? pair_verdict::refused_listed
							     : pair_verdict::absent;
	// A shared source may run out when busy; only a round that got
	// nothing is faulty.
	if (outcome.empty_round || (outcome.ran_out && !pair.shared))
		return pair_verdict::no_value;
	if (outcome.common.count >= stuck_rule_for(pair.width).stuck_count)
		return pair_verdict::stuck;
	switch (find_structure(outcome.structure, pair.width, cpu_budget).fault) {
	case structure_fault::steps:
		return pair_verdict::steps;
	case structure_fault::narrow:
		return pair_verdict::narrow;
	case structure_fault::bit_stuck:
		return pair_verdict::bit_stuck;
	case structure_fault::bit_biased:
		return pair_verdict::bit_biased;
	case structure_fault::repeats:
		return pair_verdict::repeats;
	default:
		return pair_verdict::healthy;
	}
}

void *scan_cpu(void *argument)
{
	auto *scan = static_cast<cpu_scan *>(argument);
	const double deadline = monotonic_seconds() + static_cast<double>(scan->seconds);

	scan->pinned = pin(scan->cpu);
	if (!scan->pinned) {
		scan->pin_error = errno;
		__atomic_store_n(&scan->finished, true, __ATOMIC_RELEASE);
		return nullptr;
	}
	for (int i = 0; i < instruction_count; ++i)
		scan->listed[i] = arch_lists(i);
	for (bool drew = true; drew;) {
		drew = false;
		for (int i = 0; i < pair_count; ++i) {
			const scan_pair &pair = scan_pairs[i];
			pair_outcome &outcome = scan->pairs[i];
			const bool listed = scan->listed[pair.instruction];
			// A fault and a refusal are final for the run: the next
			// attempt is refused too.
			if (outcome.faulty || outcome.refused || outcome.not_executed)
				continue;
			if (!listed && arch_runs_listed_only) {
				outcome.not_executed = true;
				continue;
			}
			// Under load every round ends by the deadline, so that the
			// scan ends within a second of it.
			const double cutoff =
				scan->seconds ? deadline : monotonic_seconds() + busy_seconds;
			draw_round(pair, scan->buffer, scan->scratch, &outcome, cutoff);
			outcome.faulty = is_fault(verdict_of(pair, outcome, listed));
			drew = true;
		}
		if (monotonic_seconds() >= deadline || stopping())
			break;
		// Nothing is left to draw on this CPU: it waits for the others
		// rather than spin.
		if (!drew)
			sleep_until(deadline);
	}
	__atomic_store_n(&scan->finished, true, __ATOMIC_RELEASE);
	return nullptr;
}

void *stream_memory(void *argument)
{
	auto *buffer = static_cast<stream_buffer *>(argument);

	if (!pin(buffer->cpu))
		return nullptr;
	// Eight words make a cache line: each pass writes every line once.
	for (size_t start = 0; !__atomic_load_n(&streaming_stopped, __ATOMIC_RELAXED);
	     start = start + stream_chunk < buffer->count ? start + stream_chunk : 0) {
		size_t end =
			start + stream_chunk < buffer->count ? start + stream_chunk : buffer->count;
		for (size_t i = start; i < end; i += 8)
			buffer->words[i] = buffer->words[i] + 1;
	}
	return nullptr;
}

double monotonic_seconds()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void request_stop()
{
	__atomic_store_n(&stop_requested, true, __ATOMIC_RELAXED);
}

bool stop_was_requested()
{
	return stopping();
}

void stop_streaming()
{
	__atomic_store_n(&streaming_stopped, true, __ATOMIC_RELAXED);
}
