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
// every one of 64 CPUs a value every 25 us. Only a CPU that gets no value
// at all is faulty; one that runs out after some values is reported busy.
constexpr unsigned long rdseed_attempts = 65536;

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

// One round of one pair: up to the rule's count of values, ending early at
// a refused step or a draw that used all its attempts.
void draw_round(const scan_pair &pair, uint64_t *buffer, uint64_t *scratch, pair_outcome *outcome)
{
	const unsigned long wanted = stuck_rule_for(pair.width).values;
	const unsigned long limit = attempts_per_draw(pair);
	const unsigned long refusals = step_refusals();
	unsigned long values = 0;

	outcome->ran_out = false;
	while (values < wanted && !outcome->ran_out) {
		unsigned long attempt = 0;
		while (attempt < limit && !pair.step(&buffer[values])) {
			// #UD is no chance event: the next attempt is refused too.
			if (step_refusals() != refusals) {
				outcome->refused = true;
				break;
			}
			++attempt;
			++outcome->failed;
			if (pair.seed)
				__builtin_ia32_pause();
		}
		if (outcome->refused)
			break;
		if (attempt == limit)
			outcome->ran_out = true;
		else
			++values;
	}
	outcome->values += values;
	outcome->round_values = values;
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
	// RDSEED may run out when busy; only a CPU that got nothing is faulty.
	if (outcome.ran_out && (!pair.seed || outcome.values == 0))
		return pair_verdict::no_value;
	if (outcome.common.count >= stuck_rule_for(pair.width).stuck_count)
		return pair_verdict::stuck;
	return pair_verdict::healthy;
}

void *scan_cpu(void *argument)
{
	auto *scan = static_cast<cpu_scan *>(argument);
	const double deadline = now() + static_cast<double>(scan->seconds);
	unsigned int eax, ebx, ecx, edx;

	scan->pinned = pin(scan->cpu);
	if (!scan->pinned)
		return nullptr;
	scan->listed[0] = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & rdrand_cpuid_bit);
	scan->listed[1] =
		__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & rdseed_cpuid_bit);
	do {
		for (int i = 0; i < pair_count; ++i) {
			const scan_pair &pair = scan_pairs[i];
			pair_outcome &outcome = scan->pairs[i];
			const bool listed = scan->listed[pair.seed];
			if (outcome.faulty || (outcome.refused && !listed))
				continue;
			draw_round(pair, scan->buffer, scan->scratch, &outcome);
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
