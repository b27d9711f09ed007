#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>

#include "archrandom.h"
#include "host-facts.h"
#include "scan.h"
#include "step-guard.h"

namespace {

// Condition code 3 is the machine stopping a long operation for a while,
// having stored part of it: 8 bytes take one execution or a few. 256 in a
// row that do not finish are a TRNG that never does.
constexpr unsigned long trng_attempts = 256;
constexpr unsigned long hwcap_stfle = 4; // HWCAP_S390_STFLE
constexpr int msa5_facility = 57;	 // PRNO
constexpr int trng_query_bit = 114;	 // in PRNO's query mask

// A value in the making: where a PRNO that stopped short goes on.
struct pending_value {
	uint64_t value;
	prno_operands operands;
};
thread_local pending_value pending;

// Only the conditioned output is asked for. The raw output is the noise
// source's bits before conditioning, biased by design: the stuck-value
// rule does not fit them, and asking for them doubles the TRNG's work.
step_result step(uint64_t *value)
{
	if (pending.operands.conditioned_length == 0)
		pending.operands = {nullptr, 0, reinterpret_cast<uint8_t *>(&pending.value),
				    sizeof pending.value};
	if (prno(prno_trng, nullptr, &pending.operands) != 0 ||
	    pending.operands.conditioned_length != 0)
		return step_result::none;
	*value = pending.value;
	return step_result::value;
}

bool has_facility(int bit)
{
	register uint64_t gr0 asm("0") = 0; // one doubleword
	uint64_t list = 0;

	if ((getauxval(AT_HWCAP) & hwcap_stfle) == 0)
		return false;
	asm volatile(".insn s, 0xb2b00000, %[list]" : [list] "=Q"(list), "+d"(gr0) : : "cc");
	return bit < 64 && (list >> (63 - bit)) & 1;
}

} // namespace

const scan_pair scan_pairs[pair_count] = {
	{"PRNO-TRNG", 64, "", step, 0, trng_attempts, false},
};

const int probe_pair = 0;
const char arch_lister[] = "PRNO's query";
const char arch_refusal[] = "program interruption";
// A function that the query does not offer ends in a program interruption
// by the architecture's own rule: it is not tried.
const bool arch_runs_listed_only = true;
const bool arch_lists_from_cpuinfo = false;
const char *const arch_refused_listed_note = nullptr;
const char arch_broken[] = "";

// PRNO where the facility list has extension 5, and TRNG where PRNO's own
// query (function 0, a mask of 128 bits) offers function 114.
bool arch_lists(int)
{
	uint8_t mask[16] = {};
	prno_operands none = {nullptr, 0, nullptr, 0};
	const unsigned long refusals = step_refusals();

	if (!has_facility(msa5_facility))
		return false;
	return prno(prno_query, mask, &none) == 0 && step_refusals() == refusals &&
	       (mask[trng_query_bit / 8] & (0x80 >> (trng_query_bit % 8))) != 0;
}

// Linux shows the machine type in /proc/cpuinfo, as
// "processor 0: version = FF,  identification = 0ABCDE,  machine = 3906".
void arch_core_name(int cpu, char *name, size_t size)
{
	int number;
	unsigned int machine;

	if (size > 0)
		name[0] = '\0';
	for (const char *line = cpuinfo_text(); line != nullptr && *line != '\0';) {
		if (sscanf(line, "processor %d: version = %*x, identification = %*x, machine = %x",
			   &number, &machine) == 2 &&
		    number == cpu) {
			snprintf(name, size, "machine type %04x", machine);
			break;
		}
		line = strchr(line, '\n');
		line = line != nullptr ? line + 1 : nullptr;
	}
}
