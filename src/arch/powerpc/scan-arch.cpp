#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>

#include "archrandom.h"
#include "host-facts.h"
#include "scan.h"

namespace {

// The Power ISA has software try DARN again on its error value, up to ten
// times, before it gives up: ten in a row are a broken generator.
constexpr unsigned long darn_attempts = 10;
constexpr unsigned long hwcap2_darn = 0x00200000; // PPC_FEATURE2_DARN

template <int L, int width> step_result step(uint64_t *value)
{
	const uint64_t read = darn<L>();
	if (read == darn_error)
		return step_result::none;
	*value = width == 32 ? read & 0xffffffffu : read;
	return step_result::value;
}

} // namespace

const scan_pair scan_pairs[pair_count] = {
	{"DARN", 32, "", step<0, 32>, 0, darn_attempts, false},
	{"DARN", 64, "", step<1, 64>, 0, darn_attempts, false},
	{"DARN", 64, " raw", step<2, 64>, 0, darn_attempts, false},
};

const int probe_pair = 1;
const char arch_lister[] = "AT_HWCAP2";
const char arch_refusal[] = "illegal instruction";
const bool arch_runs_listed_only = false;
const bool arch_lists_from_cpuinfo = false;
const char *const arch_refused_listed_note = nullptr;
const char arch_broken[] = "";

// Firmware before 2018 could leave the bit clear on processors that run
// DARN: the processor decides, and the line says so.
bool arch_lists(int)
{
	return (getauxval(AT_HWCAP2) & hwcap2_darn) != 0;
}

// Linux shows each CPU's processor version in /proc/cpuinfo, as
// "revision : 2.2 (pvr 004e 1202)".
void arch_core_name(int cpu, char *name, size_t size)
{
	char revision[128];
	unsigned int version, release;
	const char *pvr;

	if (size > 0)
		name[0] = '\0';
	if (cpuinfo_field(cpu, "revision", revision, sizeof revision) &&
	    (pvr = strstr(revision, "(pvr ")) != nullptr &&
	    sscanf(pvr, "(pvr %x %x)", &version, &release) == 2)
		snprintf(name, size, "PVR 0x%04x%04x", version, release);
}
