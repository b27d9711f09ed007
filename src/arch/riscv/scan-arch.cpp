#include <sched.h>
#include <stdio.h>
#include <string.h>

#include "archrandom.h"
#include "host-facts.h"
#include "scan.h"

namespace {

// WAIT is the source's ordinary "not yet", and every hart may be polling the
// same source: it is read again with a pause between reads, and only a
// round that gets no value at all is faulty. 8192 reads in a row that give
// nothing are a source that gives nothing.
constexpr unsigned long seed_attempts = 8192;

step_result step(uint64_t *value)
{
	const uint64_t word = seed_read();
	switch ((word >> 30) & 3) {
	case seed_es16:
		*value = word & 0xffff;
		return step_result::value;
	case seed_dead:
		return step_result::broken;
	default:
		return step_result::none;
	}
}

// "zkr", or "zk", of which it is a part, as an extension of the ISA string:
// "rv64imafdc_zicsr_zkr".
bool lists_zkr(const char *isa)
{
	for (const char *p = strchr(isa, '_'); p != nullptr; p = strchr(p + 1, '_')) {
		const size_t length = strcspn(p + 1, "_");
		if ((length == 3 && strncmp(p + 1, "zkr", 3) == 0) ||
		    (length == 2 && strncmp(p + 1, "zk", 2) == 0))
			return true;
	}
	return false;
}

} // namespace

const scan_pair scan_pairs[pair_count] = {
	{"seed", 16, "", step, 0, seed_attempts, true},
};

const int probe_pair = 0;
const char arch_lister[] = "the ISA string";
const char arch_refusal[] = "illegal instruction";
const bool arch_runs_listed_only = false;
const bool arch_lists_from_cpuinfo = true;
// OpenSBI 1.4 and later let the kernel read seed but not user mode.
const char *const arch_refused_listed_note =
	"the ISA string lists zkr, but user mode may not read seed (the firmware leaves "
	"mseccfg.USEED clear)";
const char arch_broken[] = "the entropy source reports itself dead";

// Linux has no hwcap for Zkr: its ISA string in /proc/cpuinfo, per hart.
bool arch_lists(int)
{
	char isa[512];
	const int cpu = sched_getcpu();
	return cpu >= 0 && cpuinfo_field(cpu, "isa", isa, sizeof isa) && lists_zkr(isa);
}

// Linux shows each hart's vendor and architecture identifiers.
void arch_core_name(int cpu, char *name, size_t size)
{
	char vendor[32], architecture[32];

	if (size > 0)
		name[0] = '\0';
	if (cpuinfo_field(cpu, "mvendorid", vendor, sizeof vendor) &&
	    cpuinfo_field(cpu, "marchid", architecture, sizeof architecture))
		snprintf(name, size, "mvendorid %s marchid %s", vendor, architecture);
}
