#include <cpuid.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "archrandom.h"
#include "host-facts.h"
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

// The first microcode revisions with AMD's fix for the RDSEED fault of
// family 1Ah (Zen 5), CVE-2025-62626, where 16- and 32-bit RDSEED return 0
// with CF set: AMD's bulletin AMD-SB-7055, as Linux carries them in its
// table of Zen 5 RDSEED fixes. A new model or revision is one line here.
struct fixed_microcode {
	int model, stepping;
	unsigned long long revision;
};
constexpr fixed_microcode zen5_rdseed_fixes[] = {
	{0x02, 1, 0x0b00215a}, {0x08, 1, 0x0b008121}, {0x11, 0, 0x0b101054},
	{0x24, 0, 0x0b204037}, {0x44, 0, 0x0b404035}, {0x44, 1, 0x0b404108},
	{0x60, 0, 0x0b600037}, {0x68, 0, 0x0b608038}, {0x70, 0, 0x0b700037},
};
constexpr int zen5_family = 0x1a;
// Family 1Ah is Zen 5 and Zen 6; Linux's Zen 5 models, whose RDSEED it
// checks against the table, are these.
struct model_range {
	int first, last;
};
constexpr model_range zen5_models[] = {{0x00, 0x2f}, {0x40, 0x4f}, {0x60, 0x7f}, {0xd0, 0xd7}};

bool is_zen5(const machine_facts &machine)
{
	for (const model_range &r : zen5_models)
		if (machine.family == zen5_family && machine.model >= r.first &&
		    machine.model <= r.last)
			return true;
	return false;
}
// Family 17h model 47h stepping 0, the Cyan Skillfish APU: its RDSEED
// returns all ones, and no microcode fixes it.
constexpr int cyan_skillfish_family = 0x17, cyan_skillfish_model = 0x47;

constexpr unsigned int hypervisor_cpuid_bit = 1u << 31; // leaf 1, ECX
constexpr unsigned int hypervisor_leaf = 0x40000000;
// Linux's words on the processor's known flaws.
constexpr char srbds_path[] = "/sys/devices/system/cpu/vulnerabilities/srbds";
constexpr char old_microcode_path[] = "/sys/devices/system/cpu/vulnerabilities/old_microcode";

bool starts_with(const char *text, const char *prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool is_amd(const machine_facts &machine)
{
	return strcmp(machine.vendor, "AuthenticAMD") == 0;
}

// "; microcode 0x0b002147 on CPUs 0-3, as the hypervisor reports it: older
// than 0x0b00215a, the first with AMD's fix for CVE-2025-62626 on family 1Ah
// model 02h stepping 1", a part for each revision.
void add_zen5_microcode(const machine_facts &machine, const cpu_scan *cpus, int count,
			bool *selected, text *line)
{
	const fixed_microcode *fix = nullptr;
	for (const fixed_microcode &f : zen5_rdseed_fixes)
		if (f.model == machine.model && f.stepping == machine.stepping)
			fix = &f;
	for (int i = 0; i < count; ++i) {
		if (!cpus[i].microcode_known)
			continue;
		bool seen = false;
		for (int j = 0; j < i; ++j)
			seen = seen ||
			       (cpus[j].microcode_known && cpus[j].microcode == cpus[i].microcode);
		if (seen)
			continue;
		int chosen = 0;
		for (int j = 0; j < count; ++j) {
			selected[j] =
				cpus[j].microcode_known && cpus[j].microcode == cpus[i].microcode;
			chosen += selected[j];
		}
		add(line, "; microcode 0x%08llx", cpus[i].microcode);
		if (chosen < count) {
			add(line, " on ");
			add_cpus(line, cpus, count, selected);
		}
		if (machine.hypervisor_name[0] != '\0')
			add(line, ", as the hypervisor (%s) reports it", machine.hypervisor_name);
		else if (machine.hypervisor)
			add(line, ", as the hypervisor reports it");
		if (fix == nullptr)
			add(line, ": no revision with AMD's fix for CVE-2025-62626 is known for ");
		else if (cpus[i].microcode < fix->revision)
			add(line,
			    ": older than 0x%08llx, the first with AMD's fix for CVE-2025-62626 "
			    "on ",
			    fix->revision);
		else
			add(line, ": AMD's fix for CVE-2025-62626 is in it (0x%08llx or later on ",
			    fix->revision);
		add(line, "family 1Ah model %02Xh stepping %d%s", machine.model, machine.stepping,
		    fix != nullptr && cpus[i].microcode >= fix->revision ? ")" : "");
	}
}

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
const bool arch_lists_from_cpuinfo = false;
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

const char *const arch_kernel_flags[instruction_count] = {"rdrand", "rdseed"};

void arch_kernel_lists(int cpu, signed char lists[instruction_count])
{
	const char *flags = nullptr;
	size_t length = 0;
	const bool shown = cpuinfo_value(cpu, "flags", &flags, &length);
	for (int i = 0; i < instruction_count; ++i)
		lists[i] = shown ? 0 : -1;
	// Bounded by the value's length alone: the text is the kernel's, but
	// a NUL in it must not end or stall the walk.
	for (const char *p = flags, *end = flags + length; shown && p < end;) {
		const char *stop = p;
		while (stop < end && *stop != ' ')
			++stop;
		const auto word = static_cast<size_t>(stop - p);
		for (int i = 0; i < instruction_count; ++i)
			if (word == strlen(arch_kernel_flags[i]) &&
			    memcmp(p, arch_kernel_flags[i], word) == 0)
				lists[i] = 1;
		for (p = stop; p < end && *p == ' '; ++p)
			;
	}
}

// The kernel's word, in sysfs or else in /proc/cpuinfo.
bool arch_microcode(int cpu, unsigned long long *revision)
{
	char path[96], text[32];
	snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/microcode/version", cpu);
	return read_hex_file(path, revision) ||
	       (cpuinfo_field(cpu, "microcode", text, sizeof text) && parse_hex(text, revision));
}

void arch_machine(int first_cpu, machine_facts *facts)
{
	unsigned int eax, ebx, ecx, edx;
	bool cpuid_says = false;

	machine_basics(first_cpu, facts);
	if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
		memcpy(facts->vendor, &ebx, 4);
		memcpy(facts->vendor + 4, &edx, 4);
		memcpy(facts->vendor + 8, &ecx, 4);
		facts->vendor[12] = '\0';
	}
	if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
		const int base_family = (eax >> 8) & 0xf, base_model = (eax >> 4) & 0xf;
		facts->family =
			base_family == 0xf ? base_family + ((eax >> 20) & 0xff) : base_family;
		facts->model = base_family == 0xf || base_family == 6
				       ? base_model | (((eax >> 16) & 0xf) << 4)
				       : base_model;
		facts->stepping = eax & 0xf;
		// Linux may name one whose processor does not say so (a Xen PV
		// guest): either is a hypervisor, on the lines and in the JSON.
		cpuid_says = (ecx & hypervisor_cpuid_bit) != 0;
		facts->hypervisor = facts->hypervisor || cpuid_says;
	}
	// The hypervisor's own name, "KVMKVMKVM" or "Microsoft Hv", in the
	// leaf that the hypervisors reserve; else what Linux shows.
	if (cpuid_says) {
		char name[13];
		__cpuid(hypervisor_leaf, eax, ebx, ecx, edx);
		memcpy(name, &ebx, 4);
		memcpy(name + 4, &ecx, 4);
		memcpy(name + 8, &edx, 4);
		name[12] = '\0';
		for (char *c = name; *c != '\0'; ++c)
			if (*c < ' ' || *c >= 127)
				*c = '?';
		if (name[0] != '\0')
			snprintf(facts->hypervisor_name, sizeof facts->hypervisor_name, "%s", name);
	}
	char state[32];
	if (!read_first_line(srbds_path, facts->srbds, sizeof facts->srbds) ||
	    strcmp(facts->srbds, "Not affected") == 0)
		facts->srbds[0] = '\0';
	facts->old_microcode = read_first_line(old_microcode_path, state, sizeof state) &&
			       starts_with(state, "Vulnerable");
}

void arch_line_notes(int pair, const machine_facts &machine, const cpu_scan *cpus, int count,
		     bool *selected, text *line)
{
	const scan_pair &p = scan_pairs[pair];
	if (machine.srbds[0] != '\0')
		add(line, "; Linux says SRBDS \"%s\": %s", machine.srbds,
		    starts_with(machine.srbds, "Mitigation: Microcode")
			    ? "the microcode serialises RDRAND and RDSEED across CPUs, slower, not "
			      "wrong"
		    : starts_with(machine.srbds, "Vulnerable")
			    ? "other CPUs may observe the values drawn, which does not make them "
			      "wrong"
			    : "a side channel, which does not make the values wrong");
	if (machine.old_microcode)
		add(line, "; Linux calls the microcode old (old_microcode: Vulnerable): a newer "
			  "revision has fixes");
	if (p.instruction != rdseed_instruction || !is_amd(machine))
		return;
	if (is_zen5(machine) && p.width != 64)
		add_zen5_microcode(machine, cpus, count, selected, line);
	if (machine.family == cyan_skillfish_family && machine.model == cyan_skillfish_model &&
	    machine.stepping == 0)
		add(line, "; AMD family 17h model 47h stepping 0 (Cyan Skillfish), whose RDSEED is "
			  "known to return all ones, with no fixed microcode");
}
