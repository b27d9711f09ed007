#include <cpuid.h>
#include <stddef.h>

#include "archrandom.h"
#include "scan.h"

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

constexpr int rdrand_instruction = 0, rdseed_instruction = 1;
constexpr unsigned int rdrand_cpuid_bit = 1u << 30; // leaf 1, ECX
constexpr unsigned int rdseed_cpuid_bit = 1u << 18; // leaf 7, EBX

template <typename T, bool (*step)(T *)> step_result widened(uint64_t *value)
{
	T narrow;
	bool ok = step(&narrow);
	*value = narrow;
	return ok ? step_result::value : step_result::none;
}

} // namespace

const scan_pair scan_pairs[pair_count] = {
	{"RDRAND", 16, "", widened<uint16_t, rdrand>, rdrand_instruction, rdrand_attempts, false},
	{"RDRAND", 32, "", widened<uint32_t, rdrand>, rdrand_instruction, rdrand_attempts, false},
	{"RDRAND", 64, "", widened<uint64_t, rdrand>, rdrand_instruction, rdrand_attempts, false},
	{"RDSEED", 16, "", widened<uint16_t, rdseed>, rdseed_instruction, rdseed_attempts, true},
	{"RDSEED", 32, "", widened<uint32_t, rdseed>, rdseed_instruction, rdseed_attempts, true},
	{"RDSEED", 64, "", widened<uint64_t, rdseed>, rdseed_instruction, rdseed_attempts, true},
};

// RDRAND at 32 bits, as hwrng-check uses it.
const int probe_pair = 1;
const char arch_lister[] = "CPUID";
const char arch_refusal[] = "#UD";
const bool arch_runs_listed_only = false;
const char *const arch_refused_listed_note = nullptr;
const char arch_broken[] = "";

bool arch_lists(int instruction)
{
	unsigned int eax, ebx, ecx, edx;
	return instruction == rdseed_instruction
		       ? __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & rdseed_cpuid_bit)
		       : __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & rdrand_cpuid_bit);
}

void arch_core_name(int, char *name, size_t size)
{
	if (size > 0)
		name[0] = '\0';
}
