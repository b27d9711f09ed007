#include <cpuid.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "rdrand-step.h"
#include "rdrand16-step.h"
#include "rdrand64-step.h"
#include "rdseed16-step.h"
#include "rdseed32-step.h"
#include "rdseed64-step.h"
#include "scan.h"
#include "step-guard.h"

namespace {

// Intel's guidance: a healthy RDRAND that fails ten times in a row is
// broken. Measured on an AMD EPYC: no failure in about 9e10 attempts.
constexpr unsigned long rdrand_attempts = 10;
// RDSEED may fail under contention by design, and is retried with a pause
// between attempts. At about 550 ns an attempt (1.1 us at 64 bits), 65536
// attempts are 40 to 80 ms of nothing but failures on one CPU, while the
// whole machine's RDSEED, at about 2.7 million values a second, would give
// every one of 64 CPUs a value every 25 us. Only a round that gets no value
// at all is faulty; one that runs out after some values is reported busy.
constexpr unsigned long rdseed_attempts = 65536;
// A CPU whose RDSEED runs out after some values keeps drawing for up to this
// long, per width, to get the rule's count of values: where the whole host
// shares a slow RDSEED, one CPU may get a few thousand values a second.
constexpr double busy_seconds = 30;

constexpr unsigned int rdrand_cpuid_bit = 1u << 30; // leaf 1, ECX
constexpr unsigned int rdseed_cpuid_bit = 1u << 18; // leaf 7, EBX

template <typename T, bool (*step)(T *)> bool widened(uint64_t *value)
{
	T narrow;
	bool ok = step(&narrow);
	*value = narrow;
	return ok;
}

bool streaming_stopped;
// Streaming threads look at the flag once per this many words (1 MiB).
constexpr size_t stream_chunk = 131072;

double now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return sched_setaffinity(0, sizeof set, &set) == 0;
}

// How often a round looks at the clock: every so many values, and every so
// many failed attempts within a draw, whose 65536 RDSEED attempts may take
// tens of milliseconds.
constexpr unsigned long values_per_look = 64;
constexpr unsigned long attempts_per_look = 1024;

// One round of one pair: the rule's count of values, ending early at a
// refused step, at a draw that used all its attempts (RDRAND's, or RDSEED's
// before any value of the round), or at the cutoff. A busy RDSEED that runs
// out after some values is drawn again, since a stuck value can hide in the
// values that are missing.
void draw_round(const scan_pair &pair, uint64_t *buffer, uint64_t *scratch, pair_outcome *outcome,
		double cutoff)
{
	const unsigned long wanted = stuck_rule_for(pair.width).values;
	const unsigned long limit = attempts_per_draw(pair);
	const unsigned long refusals = step_refusals();
	unsigned long values = 0;
	bool cut = false;

	while (values < wanted && !cut) {
		unsigned long attempt = 0;
		while (!pair.step(&buffer[values])) {
			// #UD is no chance event: the next attempt is refused too.
			if (step_refusals() != refusals) {
				outcome->refused = true;
				break;
			}
			++outcome->failed;
			if (++attempt == limit)
				break;
			if (attempt % attempts_per_look == 0 && now() >= cutoff) {
				cut = true;
				break;
			}
			if (pair.seed)
				__builtin_ia32_pause();
		}
		if (outcome->refused || cut)
			break;
		if (attempt == limit) {
			outcome->ran_out = true;
			if (!pair.seed || values == 0) {
				outcome->empty_round = outcome->empty_round || values == 0;
				break;
			}
			continue;
		}
		++values;
		cut = values % values_per_look == 0 && now() >= cutoff;
	}
	outcome->values += values;
	outcome->round_values = values;
	if (values > outcome->most_in_round)
		outcome->most_in_round = values;
	outcome->common = most_common_value(buffer, scratch, values, pair.width);
	++outcome->rounds;
}

} // namespace

const scan_pair scan_pairs[pair_count] = {
	{"RDRAND", 16, widened<uint16_t, rdrand16_step>, false},
	{"RDRAND", 32, widened<uint32_t, rdrand_step>, false},
	{"RDRAND", 64, widened<uint64_t, rdrand64_step>, false},
	{"RDSEED", 16, widened<uint16_t, rdseed16_step>, true},
	{"RDSEED", 32, widened<uint32_t, rdseed32_step>, true},
	{"RDSEED", 64, widened<uint64_t, rdseed64_step>, true},
};

bool cpuid_lists(bool seed)
{
	unsigned int eax, ebx, ecx, edx;
	return seed ? __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & rdseed_cpuid_bit)
		    : __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & rdrand_cpuid_bit);
}

unsigned long attempts_per_draw(const scan_pair &pair)
{
	return pair.seed ? rdseed_attempts : rdrand_attempts;
}

pair_verdict verdict_of(const scan_pair &pair, const pair_outcome &outcome, bool listed)
{
	// Refused everywhere it is not listed: the processor lacks it.
	if (outcome.refused)
		return outcome.values > 0 ? pair_verdict::refused_later
		       : listed		  ? pair_verdict::refused_listed
					  : pair_verdict::absent;
	// RDSEED may run out when busy; only a round that got nothing is
	// faulty.
	if (outcome.empty_round || (outcome.ran_out && !pair.seed))
		return pair_verdict::no_value;
	if (outcome.common.count >= stuck_rule_for(pair.width).stuck_count)
		return pair_verdict::stuck;
	return pair_verdict::healthy;
}

void *scan_cpu(void *argument)
{
	auto *scan = static_cast<cpu_scan *>(argument);
	const double deadline = now() + static_cast<double>(scan->seconds);

	scan->pinned = pin(scan->cpu);
	if (!scan->pinned)
		return nullptr;
	scan->listed[0] = cpuid_lists(false);
	scan->listed[1] = cpuid_lists(true);
	do {
		for (int i = 0; i < pair_count; ++i) {
			const scan_pair &pair = scan_pairs[i];
			pair_outcome &outcome = scan->pairs[i];
			const bool listed = scan->listed[pair.seed];
			if (outcome.faulty || (outcome.refused && !listed))
				continue;
			// Under load every round ends by the deadline, so that the
			// scan ends within a second of it.
			const double cutoff = scan->seconds ? deadline : now() + busy_seconds;
			draw_round(pair, scan->buffer, scan->scratch, &outcome, cutoff);
			outcome.faulty = is_fault(verdict_of(pair, outcome, listed));
		}
	} while (now() < deadline);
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

void stop_streaming()
{
	__atomic_store_n(&streaming_stopped, true, __ATOMIC_RELAXED);
}
