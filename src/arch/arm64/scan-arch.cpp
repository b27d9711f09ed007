#include <stdio.h>
#include <sys/auxv.h>

#include "archrandom.h"
#include "host-facts.h"
#include "scan.h"

namespace {

// RNDR gives a DRBG's output, reseeded at a rate of the implementation's
// choosing, and fails only when it "cannot return a genuine random number
// in a reasonable period of time": each failure is already a wait that
// timed out, so ten in a row are a broken generator, as for RDRAND.
constexpr unsigned long rndr_attempts = 10;
// RNDRRS reseeds from the true random source, which every CPU shares,
// before each read, and may fail under load by design: only a round that
// gets no value at all is faulty. Some cores (AmpereOne) fail a read that
// comes soon after another, so retries are paced by time, from 1 us to 1 ms
// apart: 1024 failures in a row, about a second of them, are a source that
// gives nothing, as on Qualcomm's Oryon cores, where every read fails.
constexpr unsigned long rndrrs_attempts = 1024;

constexpr int rndr_instruction = 0, rndrrs_instruction = 1;
// Both instructions come with FEAT_RNG.
constexpr unsigned long hwcap2_rng = 1ul << 16;

constexpr int feat_rng = 0;

template <uint64_t (*read)(uint64_t *)> step_result step(uint64_t *value)
{
	const uint64_t nzcv = read(value);
	return nzcv == nzcv_value  ? step_result::value
	       : nzcv == nzcv_none ? step_result::none
				   : step_result::broken;
}

} // namespace

const scan_pair scan_pairs[pair_count] = {
	{"RNDR", 64, "", step<rndr>, rndr_instruction, rndr_attempts, false, false, feat_rng},
	{"RNDRRS", 64, "", step<rndrrs>, rndrrs_instruction, rndrrs_attempts, true, true, feat_rng},
};

const int probe_pair = 0;
const char arch_lister[] = "AT_HWCAP2";
const char arch_refusal[] = "UNDEFINED";
const bool arch_runs_listed_only = false;
const bool arch_lists_from_cpuinfo = false;
const char *const arch_refused_listed_note = nullptr;
const char arch_broken[] = "NZCV neither 0000 (a value) nor 0100 (no value), which the "
			   "architecture never gives: an emulator's or a hypervisor's fault";

bool arch_lists(int)
{
	return (getauxval(AT_HWCAP2) & hwcap2_rng) != 0;
}

// Linux shows each CPU's MIDR_EL1 as "0x00000000410fd0c0": the implementer
// in bits 31:24, the part in bits 15:4.
void arch_core_name(int cpu, char *name, size_t size)
{
	char path[96];
	unsigned long long midr;

	snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/regs/identification/midr_el1",
		 cpu);
	if (!read_hex_file(path, &midr)) {
		if (size > 0)
			name[0] = '\0';
		return;
	}
	snprintf(name, size, "MIDR implementer 0x%02llx part 0x%03llx", (midr >> 24) & 0xff,
		 (midr >> 4) & 0xfff);
}
