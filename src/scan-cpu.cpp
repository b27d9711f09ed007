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

// Turns at a shared source. The machine's rate of such a source is its
// own, whatever the number of CPUs that ask: each CPU beyond what it
// serves only spins on failures. So a scan lets two CPUs draw a shared
// source at once, and one more while the values that the machine gives per
// second still grow by a part in turn_gain, as measured at one width; once
// they did not, one fewer. The pairs of a source are drawn one after
// another, a lower pair's rounds first, so that the machine's rate of
// each is its own; the others sleep until their turn. A round that ends
// short of its values (a busy source, or the clock) opens the gate: turns
// then only make the scan longer.
constexpr int first_limit = 2;
constexpr double turn_gain = 0.05;
struct source_gate {
	pthread_mutex_t lock;
	pthread_cond_t turn[pair_count]; // a pair's waiters
	int limit;			 // drawers at once
	int active;
	int active_pair; // of the rounds drawing, where any is
	int waiting[pair_count];
	bool open;
	unsigned epoch; // changes of the limit so far
	// Of each pair: the limit that its rounds were last measured under,
	// how many were, the most values per second that the machine gave
	// then, and at one fewer (0 where none was measured).
	int level[pair_count];
	int samples[pair_count];
	double best[pair_count], below[pair_count];
	bool settled; // one more drawer gave no more
};
source_gate gates[instruction_count];
pthread_once_t gates_made = PTHREAD_ONCE_INIT;

void make_gates()
{
	pthread_condattr_t clock;
	pthread_condattr_init(&clock);
	pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
	for (source_gate &gate : gates) {
		pthread_mutex_init(&gate.lock, nullptr);
		for (pthread_cond_t &turn : gate.turn)
			pthread_cond_init(&turn, &clock);
	}
	pthread_condattr_destroy(&clock);
}

// How many of pair's rounds may draw at once: the limit, or one more
// where that is every one left, so that a pair does not end on one CPU
// alone, which a shared source serves more slowly.
int room(const source_gate &gate, int pair)
{
	const int left = gate.waiting[pair] + gate.active;
	return left == gate.limit + 1 ? left : gate.limit;
}

// Whether a round of pair may start now: the gate's lock held.
bool may_draw(const source_gate &gate, int pair)
{
	if (gate.open || stopping())
		return true;
	if (gate.active >= room(gate, pair) || (gate.active > 0 && gate.active_pair != pair))
		return false;
	for (int lower = 0; lower < pair; ++lower)
		if (gate.waiting[lower] > 0)
			return false;
	return true;
}

// Wakes those that may draw now: the lowest pair's waiters, as many as
// there is room for, or everyone once the gate is open.
void wake(source_gate &gate)
{
	for (int pair = 0; pair < pair_count; ++pair) {
		if (gate.waiting[pair] == 0)
			continue;
		if (gate.open)
			pthread_cond_broadcast(&gate.turn[pair]);
		else if (may_draw(gate, pair))
			for (int free = room(gate, pair) - gate.active; free > 0; --free)
				pthread_cond_signal(&gate.turn[pair]);
		if (!gate.open)
			return;
	}
}

// What a finished round says of the machine's rate at the limit it was
// drawn under: one more drawer as soon as a round shows the rate grown,
// one fewer once two did not. A round that waited to run on a busy CPU
// only looks slower, so the best of them counts.
constexpr int samples_per_limit = 2;
void measure(source_gate &gate, int pair, double machine)
{
	if (gate.settled)
		return;
	if (gate.level[pair] != gate.limit) {
		gate.below[pair] = gate.level[pair] == gate.limit - 1 ? gate.best[pair] : 0;
		gate.level[pair] = gate.limit;
		gate.samples[pair] = 0;
		gate.best[pair] = 0;
	}
	gate.best[pair] = machine > gate.best[pair] ? machine : gate.best[pair];
	const bool grown = gate.best[pair] > gate.below[pair] * (1 + turn_gain);
	if (!grown && ++gate.samples[pair] < samples_per_limit)
		return;
	if (!grown) {
		gate.settled = true;
		--gate.limit;
		++gate.epoch;
		return;
	}
	int waiting = 0;
	for (int w : gate.waiting)
		waiting += w;
	if (waiting > 0) {
		++gate.limit;
		++gate.epoch;
	}
}

// The start line: every drawing thread begins its first round once all
// are ready, so that the CPUs draw their own sources at once and the
// machine's rate is what they gave together. They sleep, not spin: on a
// busy machine a CPU's thread may wait long for its turn to run.
pthread_mutex_t line_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t line_ready = PTHREAD_COND_INITIALIZER;
int line_threads, line_arrived;

void wait_at_line()
{
	pthread_mutex_lock(&line_lock);
	if (++line_arrived == line_threads)
		pthread_cond_broadcast(&line_ready);
	while (line_arrived < line_threads)
		pthread_cond_wait(&line_ready, &line_lock);
	pthread_mutex_unlock(&line_lock);
}

} // namespace

void start_turns(int threads)
{
	pthread_mutex_lock(&line_lock);
	line_threads = threads;
	line_arrived = 0;
	pthread_mutex_unlock(&line_lock);
	pthread_once(&gates_made, make_gates);
	for (source_gate &gate : gates) {
		pthread_mutex_lock(&gate.lock);
		gate.limit = first_limit;
		gate.active = 0;
		gate.active_pair = -1;
		for (int pair = 0; pair < pair_count; ++pair) {
			gate.waiting[pair] = 0;
			gate.level[pair] = 0;
			gate.best[pair] = 0;
		}
		gate.open = false;
		gate.epoch = 0;
		gate.settled = false;
		pthread_mutex_unlock(&gate.lock);
	}
}

void take_turn(int pair, source_turn *turn)
{
	source_gate &gate = gates[scan_pairs[pair].instruction];
	pthread_mutex_lock(&gate.lock);
	++gate.waiting[pair];
	while (!may_draw(gate, pair)) {
		// A stop, asked for in a signal handler, cannot signal the
		// condition: it is seen within a tenth of a second.
		timespec tick;
		clock_gettime(CLOCK_MONOTONIC, &tick);
		tick.tv_nsec += 100000000;
		if (tick.tv_nsec >= 1000000000) {
			tick.tv_nsec -= 1000000000;
			++tick.tv_sec;
		}
		pthread_cond_timedwait(&gate.turn[pair], &gate.lock, &tick);
	}
	--gate.waiting[pair];
	++gate.active;
	gate.active_pair = pair;
	turn->epoch = gate.epoch;
	turn->drawers = gate.active;
	turn->full = gate.active >= gate.limit;
	pthread_mutex_unlock(&gate.lock);
}

void end_turn(int pair, const source_turn &turn, unsigned long values, double seconds,
	      bool short_of_values)
{
	source_gate &gate = gates[scan_pairs[pair].instruction];
	pthread_mutex_lock(&gate.lock);
	--gate.active;
	if (short_of_values)
		gate.open = true;
	else if (!gate.open && turn.full && turn.epoch == gate.epoch && values > 0 && seconds > 0)
		measure(gate, pair, static_cast<double>(values) / seconds * turn.drawers);
	wake(gate);
	pthread_mutex_unlock(&gate.lock);
}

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
		wait_at_line();
		__atomic_store_n(&scan->finished, true, __ATOMIC_RELEASE);
		return nullptr;
	}
	for (int i = 0; i < instruction_count; ++i)
		scan->listed[i] = arch_lists(i);
	wait_at_line();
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
			// Under load every CPU draws at once, as the load is meant to.
			const bool in_turn = pair.shared && scan->seconds == 0;
			source_turn turn = {};
			if (in_turn)
				take_turn(i, &turn);
			// Under load every round ends by the deadline, so that the
			// scan ends within a second of it.
			const double cutoff =
				scan->seconds ? deadline : monotonic_seconds() + busy_seconds;
			const double drawn = outcome.seconds;
			if (outcome.rounds == 0)
				outcome.began = monotonic_seconds();
			draw_round(pair, scan->buffer, scan->scratch, &outcome, cutoff);
			outcome.ended = monotonic_seconds();
			if (in_turn)
				end_turn(i, turn, outcome.round_values, outcome.seconds - drawn,
					 outcome.round_values < stuck_rule_for(pair.width).values &&
						 !outcome.refused && !outcome.broken);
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
