// hwrng-scan against fault models of each instruction, width and CPU, with
// every thread traced.

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <utility>

#include "test-support.h"

namespace {

using namespace test_support;
using harness::Answer;
using harness::Attempt;

// The CPUs the scan runs on here: the first two this process may use, or
// the one it has.
std::vector<int> scan_cpus()
{
	cpu_set_t set;
	std::vector<int> cpus;
	sched_getaffinity(0, sizeof set, &set);
	for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
		if (CPU_ISSET(cpu, &set))
			cpus.push_back(cpu);
	return cpus;
}

// "CPU 3", "CPUs 0-1" or "CPUs 0,2", as the scan names CPUs.
std::string cpu_names(const std::vector<int> &cpus)
{
	if (cpus.size() == 1)
		return "CPU " + std::to_string(cpus[0]);
	return "CPUs " + std::to_string(cpus[0]) + (cpus[1] == cpus[0] + 1 ? "-" : ",") +
	       std::to_string(cpus[1]);
}

std::uint64_t mix(std::uint64_t x)
{
	x += 0x9e3779b97f4a7c15ull;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return x ^ (x >> 31);
}

// A healthy generator: a different value for every attempt, never one of
// the values that the fault models below get stuck at, so that their counts
// are exact.
Answer uniform(const Attempt &a)
{
	const std::uint64_t mask = a.width == 64 ? ~0ull : (1ull << a.width) - 1;
	std::uint64_t x = (a.index << 24) ^ (std::uint64_t(a.width) << 16) ^
			  (std::uint64_t(a.seed) << 12) ^ std::uint64_t(a.cpu);
	for (;;) {
		x = mix(x);
		std::uint64_t v = x & mask;
		if (v != 0 && v != mask && v != 4 && v != 0x1234)
			return {Answer::ok, v};
	}
}

using Model = std::function<Answer(const Attempt &)>;

// The model `fault` for one instruction (seed) at the given widths; the
// healthy generator elsewhere.
Model only(bool seed, std::vector<int> widths, Model fault)
{
	return [=](const Attempt &a) {
		for (int width : widths)
			if (a.seed == seed && a.width == width)
				return fault(a);
		return uniform(a);
	};
}

Answer all_ones(const Attempt &a)
{
	return {Answer::ok, a.width == 64 ? ~0ull : (1ull << a.width) - 1};
}

Model constant(std::uint64_t value)
{
	return [=](const Attempt &) { return Answer{Answer::ok, value}; };
}

// The value `value` in one draw out of every `period`, the healthy
// generator in the others.
Model every(unsigned long period, std::uint64_t value)
{
	return [=](const Attempt &a) {
		return a.index % period == 0 ? Answer{Answer::ok, value} : uniform(a);
	};
}

// The value 0x1234 in the first `count` draws.
Model first_draws(unsigned long count)
{
	return [=](const Attempt &a) {
		return a.index < count ? Answer{Answer::ok, 0x1234} : uniform(a);
	};
}

Answer failing(const Attempt &)
{
	return {Answer::fail, 0};
}

Answer refusing(const Attempt &)
{
	return {Answer::refused, 0};
}

// The first `count` attempts fail.
Model failing_first(unsigned long count)
{
	return [=](const Attempt &a) { return a.index < count ? failing(a) : uniform(a); };
}

Machine no_flags()
{
	Machine machine;
	machine.flags = false;
	return machine;
}

struct ScanCase {
	const char *name;
	Model model;
	// The six lines; "{cpus}" stands for the CPUs scanned, "{last}" for the
	// last of them.
	std::vector<std::string> lines;
	int status;
	harness::Cpu cpuid = harness::Cpu::with_rdrand;
	bool hide_rdseed = false;
	// Attempts the scan must make, per instruction, width and CPU; 0 for
	// any number.
	std::map<std::pair<bool, int>, unsigned long> attempts = {};
	bool needs_two_cpus = false;
	// Scan only the first CPU, where a case is long under the tracer.
	bool one_cpu = false;
	// Options, such as -t; the lines are then regular expressions, as the
	// counts of values depend on how fast the tracer runs.
	std::vector<std::string> args = {};
	// The fault models' machine shows no flags, so that the lines say only
	// what the models make; the kernel's view has cases of its own.
	Machine machine = no_flags();
	// What the scan must say on standard error.
	std::string err = "";
	// The lines are regular expressions, as a fault model's counts are its
	// chance's.
	bool patterns = false;
	// The JSON document's kind of fault on some CPU, where not null.
	const char *kind = nullptr;
};

void PrintTo(const ScanCase &c, std::ostream *os)
{
	*os << c.name;
}

std::string healthy(const char *pair, unsigned long values)
{
	return std::string(pair) + ": healthy: " + std::to_string(values) +
	       " values on each of {cpus}, none stuck";
}

// The machines of the fault models have no hardware RNG device; the
// device's own cases are below.
const std::string no_device =
	"/dev/hwrng: absent: the kernel has no hardware random number generator";

const std::string rdrand16 = healthy("RDRAND 16-bit", 4800);
const std::string rdrand32 = healthy("RDRAND 32-bit", 3200);
const std::string rdrand64 = healthy("RDRAND 64-bit", 2700);
const std::string rdseed16 = healthy("RDSEED 16-bit", 4800);
const std::string rdseed32 = healthy("RDSEED 32-bit", 3200);
const std::string rdseed64 = healthy("RDSEED 64-bit", 2700);

// The exact draws of a healthy scan: the rule's count of values, no more.
const std::map<std::pair<bool, int>, unsigned long> exact_draws = {
	{{false, 16}, 4800}, {{false, 32}, 3200}, {{false, 64}, 2700},
	{{true, 16}, 4800},  {{true, 32}, 3200},  {{true, 64}, 2700},
};

// A machine of AMD's with the given CPUID signature and microcode, in
// /proc/cpuinfo and, where given, in sysfs; its kernel lists what CPUID
// lists.
Machine zen5(unsigned int signature, const std::string &microcode,
	     const std::string &sysfs_microcode = "", bool hypervisor = false)
{
	Machine m;
	m.vendor = "AuthenticAMD";
	m.signature = signature;
	m.hypervisor = hypervisor;
	m.model_name = "AMD EPYC 9005";
	m.microcode = microcode;
	m.sysfs_microcode = sysfs_microcode;
	return m;
}

Machine kernel_rdseed(int flag)
{
	Machine m;
	m.rdseed_flag = flag;
	return m;
}

// A flags line longer than any buffer of its own, more flags every
// generation, with RDRAND's and RDSEED's at its end.
Machine long_flags()
{
	Machine m;
	for (int i = 0; i < 400; ++i)
		m.more_flags += " flag" + std::to_string(i);
	return m;
}

Machine unreadable_cpuinfo()
{
	Machine m;
	m.cpuinfo = false;
	return m;
}

// The notes of the RDSEED lines at 16 and 32 bits on a Zen 5; none at 64.
std::vector<std::string> zen5_note(const std::string &revision, const std::string &verdict)
{
	const std::string note = "; microcode " + revision + ": " + verdict;
	return {note, note, ""};
}

// A machine under a hypervisor: named in CPUID leaf 0x40000000 where the
// processor says there is one, or by Linux's files alone.
Machine under(const std::string &signature,
	      const std::vector<std::pair<std::string, std::string>> &files = {})
{
	Machine m = no_flags();
	m.hypervisor = !signature.empty();
	m.hypervisor_name = signature;
	m.files = files;
	return m;
}

// RDRAND listed and trapped, under a hypervisor of that name: the lines
// name it.
ScanCase trapped_under(const char *name, const Machine &machine, const std::string &hypervisor)
{
	const std::string under = "; under the hypervisor " + hypervisor;
	return {name,
		only(false, {16, 32, 64}, refusing),
		{"RDRAND 16-bit: FAULT: refused (#UD), though CPUID lists it, on {cpus}" + under,
		 "RDRAND 32-bit: FAULT: refused (#UD), though CPUID lists it, on {cpus}" + under,
		 "RDRAND 64-bit: FAULT: refused (#UD), though CPUID lists it, on {cpus}" + under,
		 rdseed16, rdseed32, rdseed64},
		1,
		harness::Cpu::with_rdrand,
		false,
		{},
		false,
		true,
		{},
		machine};
}

// Healthy lines on one CPU where Linux says this of SRBDS and of the
// microcode's age, each line with the note.
ScanCase flaws_case(const char *name, const std::string &srbds, const std::string &old_microcode,
		    const std::string &note)
{
	Machine m = no_flags();
	m.files = {{"/sys/devices/system/cpu/vulnerabilities/srbds", srbds + "\n"},
		   {"/sys/devices/system/cpu/vulnerabilities/old_microcode", old_microcode + "\n"}};
	return {name,
		uniform,
		{rdrand16 + note, rdrand32 + note, rdrand64 + note, rdseed16 + note,
		 rdseed32 + note, rdseed64 + note},
		0,
		harness::Cpu::with_rdrand,
		false,
		{},
		false,
		true,
		{},
		m};
}

// Healthy lines on one CPU, with these notes after the RDSEED lines.
ScanCase facts_case(const char *name, const Machine &machine,
		    const std::vector<std::string> &rdseed_notes, bool hide_rdseed = false,
		    const std::string &err = "")
{
	return {name,
		uniform,
		{rdrand16, rdrand32, rdrand64, rdseed16 + rdseed_notes[0],
		 rdseed32 + rdseed_notes[1], rdseed64 + rdseed_notes[2]},
		0,
		harness::Cpu::with_rdrand,
		hide_rdseed,
		{},
		false,
		true,
		{},
		machine,
		err};
}

const ScanCase scan_cases[] = {
	{"Healthy",
	 uniform,
	 {rdrand16, rdrand32, rdrand64, rdseed16, rdseed32, rdseed64},
	 0,
	 harness::Cpu::with_rdrand,
	 false,
	 exact_draws},
	// AMD family 1Ah (Zen 5): RDSEED at 16 and 32 bits gives 0 in 10% of
	// its successful draws; 64 bits and RDRAND are sound.
	{"RdseedZeroInTenPercent",
	 only(true, {16, 32}, every(10, 0)),
	 {rdrand16, rdrand32, rdrand64,
	  "RDSEED 16-bit: FAULT: 0x0000 in 480 of 4800 values on {cpus}",
	  "RDSEED 32-bit: FAULT: 0x00000000 in 320 of 3200 values on {cpus}", rdseed64},
	 1},
	// The smallest fault that must be found: one value in 1% of draws.
	{"RdseedZeroInOnePercent",
	 only(true, {16, 32, 64}, every(100, 0)),
	 {rdrand16, rdrand32, rdrand64,
	  "RDSEED 16-bit: FAULT: 0x0000 in 48 of 4800 values on {cpus}",
	  "RDSEED 32-bit: FAULT: 0x00000000 in 32 of 3200 values on {cpus}",
	  "RDSEED 64-bit: FAULT: 0x0000000000000000 in 27 of 2700 values on {cpus}"},
	 1},
	// AMD family 15h and 16h after a resume, 17h with early firmware; Linux
	// hides RDRAND from CPUID there.
	{"RdrandAllOnesHidden",
	 only(false, {16, 32, 64}, all_ones),
	 {"RDRAND 16-bit: FAULT: 0xffff in 4800 of 4800 values on {cpus}; CPUID does not list "
	  "it, but it runs",
	  "RDRAND 32-bit: FAULT: 0xffffffff in 3200 of 3200 values on {cpus}; CPUID does not "
	  "list it, but it runs",
	  "RDRAND 64-bit: FAULT: 0xffffffffffffffff in 2700 of 2700 values on {cpus}; CPUID "
	  "does not list it, but it runs",
	  rdseed16, rdseed32, rdseed64},
	 1,
	 harness::Cpu::hidden_rdrand,
	 false,
	 exact_draws},
	// AMD family 17h model 47h: RDSEED always all ones, hidden by Linux.
	{"RdseedAllOnesHidden",
	 only(true, {16, 32, 64}, all_ones),
	 {rdrand16, rdrand32, rdrand64,
	  "RDSEED 16-bit: FAULT: 0xffff in 4800 of 4800 values on {cpus}; CPUID does not list "
	  "it, but it runs",
	  "RDSEED 32-bit: FAULT: 0xffffffff in 3200 of 3200 values on {cpus}; CPUID does not "
	  "list it, but it runs",
	  "RDSEED 64-bit: FAULT: 0xffffffffffffffff in 2700 of 2700 values on {cpus}; CPUID "
	  "does not list it, but it runs"},
	 1,
	 harness::Cpu::with_rdrand,
	 true},
	// Microcode that makes RDRAND return a constant.
	{"RdrandConstantFour",
	 only(false, {16, 32, 64}, constant(4)),
	 {"RDRAND 16-bit: FAULT: 0x0004 in 4800 of 4800 values on {cpus}",
	  "RDRAND 32-bit: FAULT: 0x00000004 in 3200 of 3200 values on {cpus}",
	  "RDRAND 64-bit: FAULT: 0x0000000000000004 in 2700 of 2700 values on {cpus}", rdseed16,
	  rdseed32, rdseed64},
	 1},
	// One value just below and at the count that makes it stuck.
	{"JustBelowStuckCount",
	 [](const Attempt &a) {
		 return first_draws(a.width == 16 ? 12 : a.width == 32 ? 4 : 2)(a);
	 },
	 {rdrand16, rdrand32, rdrand64, rdseed16, rdseed32, rdseed64},
	 0},
	{"AtStuckCount",
	 [](const Attempt &a) {
		 return a.seed ? uniform(a)
			       : first_draws(a.width == 16   ? 13
					     : a.width == 32 ? 5
							     : 3)(a);
	 },
	 {"RDRAND 16-bit: FAULT: 0x1234 in 13 of 4800 values on {cpus}",
	  "RDRAND 32-bit: FAULT: 0x00001234 in 5 of 3200 values on {cpus}",
	  "RDRAND 64-bit: FAULT: 0x0000000000001234 in 3 of 2700 values on {cpus}", rdseed16,
	  rdseed32, rdseed64},
	 1},
	// Nine failed attempts before a value are still a value; ten are not.
	{"RdrandNineFailedAttempts",
	 only(false, {16, 32, 64}, failing_first(9)),
	 {rdrand16 + "; 18 attempts failed", rdrand32 + "; 18 attempts failed",
	  rdrand64 + "; 18 attempts failed", rdseed16, rdseed32, rdseed64},
	 0},
	{"RdrandTenFailedAttempts",
	 only(false, {16, 32, 64}, failing_first(10)),
	 {"RDRAND 16-bit: FAULT: no value in 10 attempts on {cpus}; 20 attempts failed",
	  "RDRAND 32-bit: FAULT: no value in 10 attempts on {cpus}; 20 attempts failed",
	  "RDRAND 64-bit: FAULT: no value in 10 attempts on {cpus}; 20 attempts failed", rdseed16,
	  rdseed32, rdseed64},
	 1,
	 harness::Cpu::with_rdrand,
	 false,
	 {{{false, 16}, 10}, {{false, 32}, 10}, {{false, 64}, 10}}},
	// RDSEED fails often under contention, and is retried: healthy.
	{"RdseedFlaky",
	 only(true, {16, 32, 64},
	      [](const Attempt &a) { return a.index % 2 ? failing(a) : uniform(a); }),
	 {rdrand16, rdrand32, rdrand64, rdseed16 + "; 9598 attempts failed",
	  rdseed32 + "; 6398 attempts failed", rdseed64 + "; 5398 attempts failed"},
	 0},
	// An emulator whose RDSEED never gives a value: each width stops after
	// one draw's attempts.
	{"RdseedFailsEveryAttempt",
	 only(true, {16, 32, 64}, failing),
	 {rdrand16, rdrand32, rdrand64,
	  "RDSEED 16-bit: FAULT: no value in 65536 attempts on {cpus}; 65536 attempts failed",
	  "RDSEED 32-bit: FAULT: no value in 65536 attempts on {cpus}; 65536 attempts failed",
	  "RDSEED 64-bit: FAULT: no value in 65536 attempts on {cpus}; 65536 attempts failed"},
	 1,
	 harness::Cpu::with_rdrand,
	 false,
	 {{{true, 16}, 65536}, {{true, 32}, 65536}, {{true, 64}, 65536}},
	 false,
	 true},
	// A hypervisor that lists RDRAND in CPUID and traps it.
	{"RdrandRefusedThoughListed",
	 only(false, {16, 32, 64}, refusing),
	 {"RDRAND 16-bit: FAULT: refused (#UD), though CPUID lists it, on {cpus}",
	  "RDRAND 32-bit: FAULT: refused (#UD), though CPUID lists it, on {cpus}",
	  "RDRAND 64-bit: FAULT: refused (#UD), though CPUID lists it, on {cpus}", rdseed16,
	  rdseed32, rdseed64},
	 1},
	// The same, named by the hypervisor's CPUID leaf, by Xen's sysfs file,
	// by the device tree's hypervisor node or by s390x's control program,
	// whatever bytes each holds.
	trapped_under("RdrandTrappedUnderHyperV", under("Microsoft Hv"), "Microsoft Hv"),
	trapped_under("RdrandTrappedUnderUnprintableName", under(std::string("KVM\x01\xffKVM", 8)),
		      "KVM??KVM"),
	trapped_under("RdrandTrappedUnderXen", under("", {{"/sys/hypervisor/type", "xen\n"}}),
		      "xen"),
	trapped_under("RdrandTrappedUnderDeviceTreeHypervisor",
		      under("", {{"/proc/device-tree/hypervisor/compatible",
				  std::string("xen,xen-4.17\0xen,xen\0", 22)}}),
		      "xen,xen-4.17"),
	trapped_under("RdrandTrappedUnderZvm",
		      under("", {{"/proc/sysinfo", "Manufacturer:         IBM\nLPAR Name:   LP1\n"
						    "VM00 Name:            LINUX1\n"
						    "VM00 Control Program: z/VM    7.3.0\n"}}),
		      "z/VM 7.3.0"),
	// Trapped after some values.
	{"RdseedRefusedLater",
	 only(true, {64},
	      [](const Attempt &a) { return a.index < 100 ? uniform(a) : refusing(a); }),
	 {rdrand16, rdrand32, rdrand64, rdseed16, rdseed32,
	  "RDSEED 64-bit: FAULT: refused (#UD) after 100 values on {cpus}"},
	 1},
	// A processor with neither instruction: absent, not a fault.
	{"NeitherInstruction",
	 refusing,
	 {"RDRAND 16-bit: absent: the processor refuses it (#UD) on {cpus}, and CPUID does not "
	  "list it",
	  "RDRAND 32-bit: absent: the processor refuses it (#UD) on {cpus}, and CPUID does not "
	  "list it",
	  "RDRAND 64-bit: absent: the processor refuses it (#UD) on {cpus}, and CPUID does not "
	  "list it",
	  "RDSEED 16-bit: absent: the processor refuses it (#UD) on {cpus}, and CPUID does not "
	  "list it",
	  "RDSEED 32-bit: absent: the processor refuses it (#UD) on {cpus}, and CPUID does not "
	  "list it",
	  "RDSEED 64-bit: absent: the processor refuses it (#UD) on {cpus}, and CPUID does not "
	  "list it"},
	 0,
	 harness::Cpu::hidden_rdrand,
	 true},
	// Linux hides RDSEED on Zen 5 with old microcode: it runs all the same.
	{"RdseedHiddenHealthy",
	 uniform,
	 {rdrand16, rdrand32, rdrand64, rdseed16 + "; CPUID does not list it, but it runs",
	  rdseed32 + "; CPUID does not list it, but it runs",
	  rdseed64 + "; CPUID does not list it, but it runs"},
	 0,
	 harness::Cpu::with_rdrand,
	 true},
	// One faulty CPU among healthy ones is found, and named.
	{"OneCpuFaulty",
	 [](const Attempt &a) {
		 return a.seed && a.width == 32 && a.cpu == scan_cpus().back() ? every(20, 0)(a)
									       : uniform(a);
	 },
	 {rdrand16, rdrand32, rdrand64, rdseed16,
	  "RDSEED 32-bit: FAULT: 0x00000000 in 160 of 3200 values on {last}", rdseed64},
	 1,
	 harness::Cpu::with_rdrand,
	 false,
	 {},
	 true},
	// A busy RDSEED that runs out after 100 values is drawn again until it
	// has its 4800: judged on 100, its 2% of zeros would pass.
	{"BusyRdseedHidesNoStuckValue",
	 only(true, {16},
	      [](const Attempt &a) {
		      return a.index >= 100 && a.index < 100 + 65536 ? failing(a) : every(50, 0)(a);
	      }),
	 {rdrand16, rdrand32, rdrand64,
	  "RDSEED 16-bit: FAULT: 0x0000 in 96 of 4800 values on {cpus}; 65536 attempts failed",
	  rdseed32, rdseed64},
	 1,
	 harness::Cpu::with_rdrand,
	 false,
	 {},
	 false,
	 true},
	// With CPUID hiding RDRAND, one width refused while the others run is a
	// trap, not a missing instruction.
	{"RdrandRefusedAtOneWidth",
	 only(false, {16}, refusing),
	 {"RDRAND 16-bit: FAULT: refused (#UD), while it runs at another width, on {cpus}",
	  rdrand32 + "; CPUID does not list it, but it runs",
	  rdrand64 + "; CPUID does not list it, but it runs", rdseed16, rdseed32, rdseed64},
	 1,
	 harness::Cpu::hidden_rdrand},
	// Under load, a later round that gets no value at all is a fault, as in
	// a single scan, though earlier rounds gave values. The deadline leaves
	// a slow tracer time for that round's 65536 attempts.
	{"RdseedGivesNothingInALaterRound",
	 only(true, {64},
	      [](const Attempt &a) { return a.index < 2700 ? uniform(a) : failing(a); }),
	 {"RDRAND 16-bit: healthy: [0-9]+ values on CPU [0-9]+, none stuck",
	  "RDRAND 32-bit: healthy: [0-9]+ values on CPU [0-9]+, none stuck",
	  "RDRAND 64-bit: healthy: [0-9]+ values on CPU [0-9]+, none stuck",
	  "RDSEED 16-bit: healthy: [0-9]+ values on CPU [0-9]+, none stuck",
	  "RDSEED 32-bit: healthy: [0-9]+ values on CPU [0-9]+, none stuck",
	  "RDSEED 64-bit: FAULT: no value in 65536 attempts on CPU [0-9]+; 65536 attempts failed"},
	 1,
	 harness::Cpu::with_rdrand,
	 false,
	 {},
	 false,
	 true,
	 {"-t", "45"}},
	// Under load, the deadline ends a round that is short of values (at
	// most the 100 that the model gives): the line says how few, and the run
	// is not called faulty for it.
	{"RdseedShortAtTheDeadline",
	 only(true, {16}, [](const Attempt &a) { return a.index < 100 ? uniform(a) : failing(a); }),
	 {"RDRAND 16-bit: healthy: .*", "RDRAND 32-bit: healthy: .*", "RDRAND 64-bit: healthy: .*",
	  "RDSEED 16-bit: healthy: [0-9]+ values on CPU [0-9]+, none stuck; only [0-9]+ values on "
	  "CPU "
	  "[0-9]+, too few to rule out a value stuck in 1% of draws(; busy: 65536 attempts "
	  "without a value on CPU [0-9]+)?; [0-9]+ attempts failed",
	  "RDSEED 32-bit: healthy: .*", "RDSEED 64-bit: healthy: .*"},
	 0,
	 harness::Cpu::with_rdrand,
	 false,
	 {},
	 false,
	 true,
	 // Long enough for a tracer slowed by a sanitizer and a busy machine to
	 // reach the model's failures in the first round.
	 {"-t", "10"}},
	// What the kernel and the processor say, beside healthy lines: a Zen 5
	// with microcode older than AMD's fix for its RDSEED fault.
	facts_case("Zen5OldMicrocode", zen5(0x00b00f21, "0x0b002147"),
		   zen5_note("0x0b002147", "older than 0x0b00215a, the first with AMD's fix for "
					   "CVE-2025-62626 on family 1Ah model 02h stepping 1")),
	// The fix's own revision, from sysfs rather than /proc/cpuinfo.
	facts_case("Zen5FixedMicrocode", zen5(0x00b00f21, "0x0b002147", "0x0b00215a"),
		   zen5_note("0x0b00215a", "AMD's fix for CVE-2025-62626 is in it (0x0b00215a or "
					   "later on family 1Ah model 02h stepping 1)")),
	// A model of family 1Ah that the table does not know is never called
	// fixed.
	facts_case("Zen5UnknownModel", zen5(0x00b00f30, "0x0b300010"),
		   zen5_note("0x0b300010", "no revision with AMD's fix for CVE-2025-62626 is known "
					   "for family 1Ah model 03h stepping 0")),
	// Zen 6 shares family 1Ah, but not the fault: Linux checks no microcode
	// of its models for it.
	facts_case("Zen6", zen5(0x00b50f00, "0x0b500010"), {"", "", ""}),
	facts_case("LongFlagsLine", long_flags(), {"", "", ""}),
	// Under a hypervisor the revision is its word.
	facts_case(
		"Zen5UnderHypervisor", zen5(0x00b00f21, "0x01000065", "", true),
		zen5_note("0x01000065, as the hypervisor reports it",
			  "older than 0x0b00215a, the first with AMD's fix for CVE-2025-62626 on "
			  "family 1Ah model 02h stepping 1")),
	facts_case("Zen5UnderKvm",
		   [] {
			   Machine m = zen5(0x00b00f21, "0x01000065", "", true);
			   m.hypervisor_name = "KVMKVMKVM";
			   return m;
		   }(),
		   zen5_note("0x01000065, as the hypervisor (KVMKVMKVM) reports it",
			     "older than 0x0b00215a, the first with AMD's fix for CVE-2025-62626 on "
			     "family 1Ah model 02h stepping 1")),
	// What Linux says of SRBDS and of old microcode: its words and what they
	// mean for the values, on every line; nothing where it is not affected.
	flaws_case("SrbdsMitigated", "Mitigation: Microcode", "Not affected",
		   "; Linux says SRBDS \"Mitigation: Microcode\": the microcode serialises RDRAND "
		   "and RDSEED across CPUs, slower, not wrong"),
	flaws_case("SrbdsVulnerable", "Vulnerable: No microcode", "Not affected",
		   "; Linux says SRBDS \"Vulnerable: No microcode\": other CPUs may observe the "
		   "values drawn, which does not make them wrong"),
	flaws_case("SrbdsUnknownAndOldMicrocode", "Unknown: Dependent on hypervisor status",
		   "Vulnerable",
		   "; Linux says SRBDS \"Unknown: Dependent on hypervisor status\": a side "
		   "channel, which does not make the values wrong; Linux calls the microcode old "
		   "(old_microcode: Vulnerable): a newer revision has fixes"),
	flaws_case("NotAffected", "Not affected", "Not affected", ""),
	// Family 17h model 47h stepping 0, whose RDSEED gives all ones for good.
	facts_case("CyanSkillfish", zen5(0x00840f70, "0x08400105"),
		   {"; AMD family 17h model 47h stepping 0 (Cyan Skillfish), whose RDSEED is known "
		    "to return all ones, with no fixed microcode",
		    "; AMD family 17h model 47h stepping 0 (Cyan Skillfish), whose RDSEED is known "
		    "to return all ones, with no fixed microcode",
		    "; AMD family 17h model 47h stepping 0 (Cyan Skillfish), whose RDSEED is known "
		    "to return all ones, with no fixed microcode"}),
	// Linux has switched RDSEED off, though CPUID lists it and it runs.
	facts_case("KernelHidesRdseed", kernel_rdseed(0),
		   {"; Linux has disabled it (no rdseed in /proc/cpuinfo), though CPUID lists it "
		    "and it runs",
		    "; Linux has disabled it (no rdseed in /proc/cpuinfo), though CPUID lists it "
		    "and it runs",
		    "; Linux has disabled it (no rdseed in /proc/cpuinfo), though CPUID lists it "
		    "and it runs"}),
	// Linux lists RDSEED where CPUID does not.
	facts_case(
		"KernelListsHiddenRdseed", kernel_rdseed(1),
		{"; CPUID does not list it, but it runs; Linux lists it (rdseed in /proc/cpuinfo), "
		 "though CPUID does not",
		 "; CPUID does not list it, but it runs; Linux lists it (rdseed in /proc/cpuinfo), "
		 "though CPUID does not",
		 "; CPUID does not list it, but it runs; Linux lists it (rdseed in /proc/cpuinfo), "
		 "though CPUID does not"},
		true),
	// /proc/cpuinfo cannot be read: nothing of the kernel, and why, once.
	facts_case("CpuinfoUnreadable", unreadable_cpuinfo(), {"", "", ""}, false,
		   "hwrng-scan: cannot read /proc/cpuinfo, so the lines say nothing of what Linux "
		   "lists: No such file or directory\n"),
};

std::string expand(std::string line, const std::vector<int> &cpus)
{
	if (cpus.size() == 1 && line.find("each of {cpus}") != std::string::npos)
		line.replace(line.find("each of {cpus}"), 8, "");
	for (auto [key, value] : {std::pair<std::string, std::string>{"{cpus}", cpu_names(cpus)},
				  {"{last}", cpu_names({cpus.back()})}})
		for (size_t at; (at = line.find(key)) != std::string::npos;)
			line.replace(at, key.size(), value);
	return line;
}

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, LinesStatusAndDraws)
{
	SKIP_WITHOUT_PTRACE();
	const ScanCase &c = GetParam();
	std::vector<int> cpus = scan_cpus();
	if (c.needs_two_cpus && cpus.size() < 2)
		GTEST_SKIP() << "needs two CPUs";
	if (c.one_cpu)
		cpus.resize(1);
	harness::Script script;
	script.model = c.model;
	script.cpu = c.cpuid;
	script.hide_rdseed = c.hide_rdseed;
	c.machine.apply(&script);
	MachineRoot root(c.machine, cpus, c.cpuid == harness::Cpu::with_rdrand, !c.hide_rdseed);
	harness::Options options;
	options.cpus = cpus;
	options.args = c.args;
	options.timeout_seconds = 120;
	options.env = {root.env()};
	harness::Run run = harness::run_traced(scan_path, script, options);

	EXPECT_EQ(run.problem, "") << harness::describe(run);
	EXPECT_EQ(run.signal, 0) << harness::describe(run);
	if (c.args.empty() && !c.patterns) {
		std::string out;
		for (const std::string &line : c.lines)
			out += expand(line, cpus) + "\n";
		EXPECT_EQ(run.out, out + no_device + "\n");
	} else {
		std::string pattern;
		for (const std::string &line : c.lines)
			pattern += expand(line, cpus) + "\n";
		EXPECT_TRUE(std::regex_match(run.out, std::regex(pattern + no_device + "\n")))
			<< run.out;
	}
	EXPECT_EQ(run.exit_status, c.status) << harness::describe(run);
	EXPECT_EQ(run.err, c.err);
	// The same scan as one JSON document: valid by its schema, with the
	// same lines and status.
	if (c.args.empty()) {
		harness::Options json_options = options;
		json_options.args = {"-j"};
		harness::Run json = harness::run_traced(scan_path, script, json_options);
		EXPECT_EQ(json.exit_status, c.status) << harness::describe(json);
		EXPECT_EQ(schema_problems(json.out), "") << json.out;
		EXPECT_EQ(jq(json.out, ".results[].line, .device.line"), run.out);
		EXPECT_EQ(jq(json.out, ".status"), std::to_string(c.status) + "\n");
		if (c.kind != nullptr) {
			EXPECT_EQ(jq(json.out, "[.results[].cpus[].fault] | index(\"" +
						       std::string(c.kind) + "\") != null"),
				  "true\n")
				<< json.out;
		}
		// The hypervisor that a line names is the document's.
		std::smatch named;
		if (std::regex_search(run.out, named,
				      std::regex("under the hypervisor ([^;\n]*)"))) {
			EXPECT_EQ(jq(json.out, ".machine.hypervisor_name"), named[1].str() + "\n");
			EXPECT_EQ(jq(json.out, ".machine.hypervisor"), "true\n");
		}
		// A rate wherever values were drawn, and none elsewhere; the
		// machine's RDRAND is its CPUs' summed (each rounded to a whole
		// value), its shared RDSEED what they gave over the time they
		// spanned, which holds each one's drawing time: never above the
		// sum.
		EXPECT_EQ(jq(json.out,
			     "[.results[] | (.cpus | map((.values > 0) == (.values_per_second > "
			     "0)) | all) and (([.cpus[].values_per_second] | add) as $sum | "
			     "if .instruction == \"RDSEED\" then (.values_per_second > 0) == "
			     "($sum > 0) and .values_per_second <= $sum + (.cpus | length) else "
			     "(.values_per_second - $sum | fabs) <= (.cpus | length) end)] | all"),
			  "true\n")
			<< json.out;
		// So are Linux's words on SRBDS and on old microcode.
		std::smatch srbds;
		EXPECT_EQ(jq(json.out, ".machine.srbds"),
			  std::regex_search(run.out, srbds,
					    std::regex("Linux says SRBDS \"([^\"]*)\""))
				  ? srbds[1].str() + "\n"
				  : "null\n");
		EXPECT_EQ(jq(json.out, ".machine.old_microcode"),
			  run.out.find("old_microcode: Vulnerable") != std::string::npos
				  ? "true\n"
				  : "false\n");
		// And as a monitoring plugin: CRITICAL for a FAULT, WARNING for
		// too few values or an instruction that Linux disabled but runs,
		// else OK; the lines as its long output.
		harness::Options plugin_options = options;
		plugin_options.args = {"-n"};
		harness::Run plugin = harness::run_traced(scan_path, script, plugin_options);
		const bool warned =
			run.out.find("too few to rule out") != std::string::npos ||
			run.out.find("/dev/hwrng: unchecked: ") != std::string::npos ||
			std::regex_search(run.out,
					  std::regex("Linux has disabled it [^;\n]*and it runs"));
		const int state = c.status == 1 ? 2 : warned ? 1 : 0;
		const char *const names[] = {"OK", "WARNING", "CRITICAL"};
		EXPECT_EQ(plugin.exit_status, state) << plugin.out;
		EXPECT_THAT(plugin.out,
			    testing::StartsWith(std::string("HWRNG ") + names[state] + " - "));
		EXPECT_EQ(plugin.out.substr(plugin.out.find('\n') + 1), run.out);
		// One vocabulary: each result's verdict is its line's word, and
		// its CPUs' verdicts agree with it.
		EXPECT_EQ(jq(json.out,
			     "[.results[] | (.line | capture(\": (?<w>healthy|FAULT|absent)\").w | "
			     "ascii_downcase) == .verdict and ([.cpus[].verdict] as $v | "
			     "if .verdict == \"fault\" then ($v | index(\"fault\")) != null else "
			     "($v | all(. == \"fault\") | not) end)] | all"),
			  "true\n")
			<< json.out;
	}

	std::map<std::pair<bool, int>, std::map<int, unsigned long>> made;
	for (const Attempt &a : run.attempts)
		++made[{a.seed, a.width}][a.cpu];
	for (const auto &[pair, count] : c.attempts) {
		SCOPED_TRACE(std::string(pair.first ? "RDSEED " : "RDRAND ") +
			     std::to_string(pair.second) + "-bit");
		for (int cpu : cpus)
			EXPECT_EQ(made[pair][cpu], count) << "attempts on CPU " << cpu;
	}
	// Every attempt came from a thread pinned to one of the CPUs scanned.
	for (const Attempt &a : run.attempts)
		ASSERT_THAT(cpus, testing::Contains(a.cpu)) << "an attempt from an unpinned thread";
}

INSTANTIATE_TEST_SUITE_P(Model, Scan, testing::ValuesIn(scan_cases), CaseName());

std::uint64_t width_mask(int width)
{
	return width == 64 ? ~0ull : (1ull << width) - 1;
}

// The healthy generator with one bit forced to set (1) or clear (0).
Model bit_forced(int bit, bool set)
{
	return [=](const Attempt &a) {
		Answer answer = uniform(a);
		answer.value = set ? answer.value | 1ull << bit : answer.value & ~(1ull << bit);
		return answer;
	};
}

// The healthy generator with bit 3 set in `tenths` of every ten draws.
Model bit_in_tenths(unsigned long tenths)
{
	return [=](const Attempt &a) { return bit_forced(3, a.index % 10 < tenths)(a); };
}

// From start, each value step more than the last, at the destination's width.
Model progression(std::uint64_t start, std::uint64_t step)
{
	return [=](const Attempt &a) {
		return Answer{Answer::ok, (start + step * a.index) & width_mask(a.width)};
	};
}

// A generator of 2^20 states, each drawn by chance, their values spread
// over the whole width.
Answer few_states(const Attempt &a)
{
	const std::uint64_t state = mix(mix(a.index * 4 + std::uint64_t(a.cpu)) ^ 0x5eed) & 0xfffff;
	return {Answer::ok, mix(state + 0x9e3779b97f4a7c15ull) & width_mask(a.width)};
}

ScanCase structural(const char *name, Model model, std::vector<std::string> lines, const char *kind,
		    bool patterns = false)
{
	ScanCase c = {name, model, lines, 1};
	c.needs_two_cpus = true;
	c.kind = kind;
	c.patterns = patterns;
	return c;
}

// Faults that no one value shows, each on both CPUs: what the line names, and
// the JSON document's kind.
const std::vector<ScanCase> structure_cases = {
	structural("BitStuckAtZero", only(false, {16, 32, 64}, bit_forced(5, false)),
		   {"RDRAND 16-bit: FAULT: bit 5 is 0 in all 4800 values on {cpus}",
		    "RDRAND 32-bit: FAULT: bit 5 is 0 in all 3200 values on {cpus}",
		    "RDRAND 64-bit: FAULT: bit 5 is 0 in all 2700 values on {cpus}", rdseed16,
		    rdseed32, rdseed64},
		   "bit_stuck"),
	structural("BitStuckAtOne", only(true, {16, 32, 64}, bit_forced(9, true)),
		   {rdrand16, rdrand32, rdrand64,
		    "RDSEED 16-bit: FAULT: bit 9 is 1 in all 4800 values on {cpus}",
		    "RDSEED 32-bit: FAULT: bit 9 is 1 in all 3200 values on {cpus}",
		    "RDSEED 64-bit: FAULT: bit 9 is 1 in all 2700 values on {cpus}"},
		   "bit_stuck"),
	// An emulator or microcode that zero-extends a 32-bit value.
	structural("UpperHalfZero",
		   only(false, {64},
			[](const Attempt &a) {
				return Answer{Answer::ok, uniform(a).value & 0xffffffffull};
			}),
		   {rdrand16, rdrand32,
		    "RDRAND 64-bit: FAULT: the upper 32 bits are 0 in all 2700 values on {cpus}",
		    rdseed16, rdseed32, rdseed64},
		   "narrow"),
	structural("BitSetInNinetyPercent", only(false, {16, 32, 64}, bit_in_tenths(9)),
		   {"RDRAND 16-bit: FAULT: bit 3 is 1 in 4320 of 4800 values on {cpus}",
		    "RDRAND 32-bit: FAULT: bit 3 is 1 in 2880 of 3200 values on {cpus}",
		    "RDRAND 64-bit: FAULT: bit 3 is 1 in 2430 of 2700 values on {cpus}", rdseed16,
		    rdseed32, rdseed64},
		   "bit_biased"),
	// Too slight to show in 2700 values of one CPU: the two together show it.
	structural("BitSetInSixtyPercent", only(true, {16, 32, 64}, bit_in_tenths(6)),
		   {rdrand16, rdrand32, rdrand64,
		    "RDSEED 16-bit: FAULT: bit 3 is 1 in 2880 of 4800 values on {cpus}",
		    "RDSEED 32-bit: FAULT: bit 3 is 1 in 1920 of 3200 values on {cpus}",
		    "RDSEED 64-bit: FAULT: bit 3 is 1 in 3240 of 5400 values, counted together, on "
		    "{cpus}"},
		   "bit_biased"),
	structural("Counter", only(false, {16, 32, 64}, progression(0x1000, 1)),
		   {"RDRAND 16-bit: FAULT: values go up by 1 (4798 equal steps in 4800 values) on "
		    "{cpus}",
		    "RDRAND 32-bit: FAULT: values go up by 1 (3198 equal steps in 3200 values) on "
		    "{cpus}",
		    "RDRAND 64-bit: FAULT: values go up by 1 (2698 equal steps in 2700 values) on "
		    "{cpus}",
		    rdseed16, rdseed32, rdseed64},
		   "constant_step"),
	structural(
		"GoesDownByThree", only(true, {16, 32, 64}, progression(0xfedcba9876543210, -3ull)),
		{rdrand16, rdrand32, rdrand64,
		 "RDSEED 16-bit: FAULT: values go down by 3 (4798 equal steps in 4800 values) on "
		 "{cpus}",
		 "RDSEED 32-bit: FAULT: values go down by 3 (3198 equal steps in 3200 values) on "
		 "{cpus}",
		 "RDSEED 64-bit: FAULT: values go down by 3 (2698 equal steps in 2700 values) on "
		 "{cpus}"},
		"constant_step"),
	// Each CPU's values distinct, but the same on every CPU: as a seeded
	// qemu-user gives every thread.
	structural("SameStreamOnEveryCpu",
		   only(false, {16, 32, 64},
			[](const Attempt &a) {
				Attempt first_cpu = a;
				first_cpu.cpu = 0;
				return uniform(first_cpu);
			}),
		   {"RDRAND 16-bit: FAULT: the same values as CPU [0-9]+ on CPU [0-9]+; the same "
		    "values as CPU [0-9]+ on CPU [0-9]+",
		    "RDRAND 32-bit: FAULT: the same values as CPU [0-9]+ on CPU [0-9]+; the same "
		    "values as CPU [0-9]+ on CPU [0-9]+",
		    "RDRAND 64-bit: FAULT: the same values as CPU [0-9]+ on CPU [0-9]+; the same "
		    "values as CPU [0-9]+ on CPU [0-9]+",
		    rdseed16, rdseed32, rdseed64},
		   "shared_stream", true),
	// 4800 16-bit values of 2^20 states look like any others.
	structural("AMillionStates", only(false, {16, 32, 64}, few_states),
		   {rdrand16,
		    "RDRAND 32-bit: FAULT: [0-9]+ of [0-9]+ values repeat one before them, as from "
		    "too few states[^\n]*",
		    "RDRAND 64-bit: FAULT: [0-9]+ of [0-9]+ values repeat one before them, as from "
		    "too few states[^\n]*",
		    rdseed16, rdseed32, rdseed64},
		   "few_states", true),
};
INSTANTIATE_TEST_SUITE_P(Structure, Scan, testing::ValuesIn(structure_cases), CaseName());

// The kernel's hardware RNG, as its sysfs files and /dev/hwrng show it: here
// a FIFO that the test holds open for writing, so that what it wrote is all
// there is and a read finds nothing more rather than the end.
struct DeviceCase {
	const char *name;
	std::string current;   // rng_current; empty: no such file
	std::string available; // rng_available
	int fifo;	       // 1: /dev/hwrng is a FIFO; 0: there is none; -1: a directory
	std::string data;      // what the FIFO holds before the scan reads it
	std::string line;      // the device's line, a regular expression
	int status;
	int plugin;		// the monitoring plugin's status
	std::string verdict;	// in the JSON
	std::string verdicts;	// the verdicts file's line
	std::string later = {}; // rng_current once the scan has read half the data
};

void PrintTo(const DeviceCase &c, std::ostream *os)
{
	*os << c.name;
}

std::string words_of(size_t count, const std::function<uint32_t(size_t)> &word)
{
	std::string bytes(count * 4, '\0');
	for (size_t i = 0; i < count; ++i) {
		const uint32_t w = word(i);
		std::memcpy(&bytes[i * 4], &w, 4);
	}
	return bytes;
}

uint32_t mixed(size_t i)
{
	uint64_t x = (i + 1) * 0x9e3779b97f4a7c15ull;
	x ^= x >> 31;
	x *= 0xbf58476d1ce4e5b9ull;
	return static_cast<uint32_t>(x ^ (x >> 29));
}

const DeviceCase device_cases[] = {
	{"Healthy", "virtio_rng.0", "virtio_rng.0 none", 1, words_of(3200, mixed),
	 "/dev/hwrng: healthy: 3200 32-bit words from virtio_rng.0, none stuck; quality 1024 per "
	 "1024 bits",
	 0, 0, "healthy", "device virtio_rng.0 healthy"},
	{"AllZeros", "virtio_rng.0", "virtio_rng.0", 1, std::string(12800, '\0'),
	 "/dev/hwrng: FAULT: 0x00000000 in 3200 of 3200 32-bit words from virtio_rng.0; quality "
	 "1024 per 1024 bits",
	 1, 2, "fault", "device virtio_rng.0 FAULT"},
	// One word in 1% of draws, and another source that the kernel could use.
	{"ConstantInOnePercent", "tpm-rng-0", "tpm-rng-0 virtio_rng.0 none", 1,
	 words_of(3200, [](size_t i) { return i % 100 == 7 ? 0xdeadbeefu : mixed(i); }),
	 "/dev/hwrng: FAULT: 0xdeadbeef in 32 of 3200 32-bit words from tpm-rng-0; quality 1024 "
	 "per 1024 bits; the kernel also has virtio_rng.0",
	 1, 2, "fault", "device tpm-rng-0 FAULT"},
	{"FourTimesIsNoFault", "virtio_rng.0", "virtio_rng.0", 1,
	 words_of(3200, [](size_t i) { return i < 4 ? 0x01234567u : mixed(i); }),
	 "/dev/hwrng: healthy: 3200 32-bit words from virtio_rng.0, none stuck; quality 1024 per "
	 "1024 bits",
	 0, 0, "healthy", "device virtio_rng.0 healthy"},
	// Words that no one value shows at fault.
	{"TopBitZero", "virtio_rng.0", "virtio_rng.0", 1,
	 words_of(3200, [](size_t i) { return mixed(i) & 0x7fffffffu; }),
	 "/dev/hwrng: FAULT: bit 31 is 0 in all 3200 values from virtio_rng.0; quality 1024 per "
	 "1024 bits",
	 1, 2, "fault", "device virtio_rng.0 FAULT"},
	{"SixteenBitsWide", "virtio_rng.0", "virtio_rng.0", 1,
	 words_of(3200, [](size_t i) { return mixed(i) & 0xffffu; }),
	 "/dev/hwrng: FAULT: the upper 16 bits are 0 in all 3200 values from virtio_rng.0; "
	 "quality 1024 per 1024 bits",
	 1, 2, "fault", "device virtio_rng.0 FAULT"},
	{"Counter", "virtio_rng.0", "virtio_rng.0", 1,
	 words_of(3200, [](size_t i) { return static_cast<uint32_t>(0x80000000u + i * 5); }),
	 "/dev/hwrng: FAULT: values go up by 5 \\(3198 equal steps in 3200 values\\) from "
	 "virtio_rng.0; quality 1024 per 1024 bits",
	 1, 2, "fault", "device virtio_rng.0 FAULT"},
	// A source that gives nothing: a fault once the deadline passes.
	{"Nothing", "virtio_rng.0", "virtio_rng.0", 1, "",
	 "/dev/hwrng: FAULT: no data from virtio_rng.0 in 10 s; quality 1024 per 1024 bits", 1, 2,
	 "fault", "device virtio_rng.0 FAULT"},
	// A short burst, then nothing: judged on what came, and said to be few.
	{"BurstThenNothing", "virtio_rng.0", "virtio_rng.0", 1, words_of(100, mixed),
	 "/dev/hwrng: healthy: 100 32-bit words from virtio_rng.0, none stuck; only 100 in 10 s, "
	 "too few to rule out a value stuck in 1% of draws; quality 1024 per 1024 bits",
	 0, 1, "healthy", "device virtio_rng.0 inconclusive"},
	{"NoDevice", "none", "", 0, "",
	 "/dev/hwrng: absent: the kernel has no hardware random number generator", 0, 0, "absent",
	 "device - absent"},
	{"NoSysfs", "", "", 0, "",
	 "/dev/hwrng: absent: the kernel has no hardware random number generator", 0, 0, "absent",
	 "device - absent"},
	// A chroot or a container without /sys, but with the device: judged by
	// no name.
	{"NoSysfsButTheDevice", "", "", 1, words_of(3200, mixed),
	 "/dev/hwrng: healthy: 3200 32-bit words from an unnamed generator, none stuck; Linux does "
	 "not say which it is here \\(no /sys/class/misc/hw_random/rng_current\\)",
	 0, 0, "healthy", "device unknown healthy"},
	{"NoSysfsButAStuckDevice", "", "", 1, std::string(12800, '\0'),
	 "/dev/hwrng: FAULT: 0x00000000 in 3200 of 3200 32-bit words from an unnamed generator; "
	 "Linux does not say which it is here \\(no /sys/class/misc/hw_random/rng_current\\)",
	 1, 2, "fault", "device unknown FAULT"},
	// Linux has one, but it cannot be opened here (a sandbox without it).
	{"NotOpened", "virtio_rng.0", "virtio_rng.0", 0, "",
	 "/dev/hwrng: unchecked: cannot open it \\(No such file or directory\\), so virtio_rng.0 "
	 "is "
	 "not judged; quality 1024 per 1024 bits",
	 0, 1, "unchecked", "device virtio_rng.0 unchecked"},
	{"NotADevice", "virtio_rng.0", "virtio_rng.0", -1, "",
	 "/dev/hwrng: unchecked: cannot open it \\(No such device\\), so virtio_rng.0 is not "
	 "judged; quality 1024 per 1024 bits",
	 0, 1, "unchecked", "device virtio_rng.0 unchecked"},
	// The kernel takes another device, or has none, while the scan reads:
	// what was read is no one's to judge, stuck or not.
	{"Replaced", "virtio_rng.0", "virtio_rng.0 tpm-rng-0", 1, words_of(3200, mixed),
	 "/dev/hwrng: unchecked: the kernel changed from virtio_rng.0 to tpm-rng-0 while it was "
	 "read, so neither is judged; quality 1024 per 1024 bits; the kernel also has tpm-rng-0",
	 0, 1, "unchecked", "device virtio_rng.0 unchecked", "tpm-rng-0"},
	{"WentAway", "virtio_rng.0", "virtio_rng.0", 1, std::string(12800, '\0'),
	 "/dev/hwrng: unchecked: virtio_rng.0 went away while it was read, so it is not judged; "
	 "quality 1024 per 1024 bits",
	 0, 1, "unchecked", "device virtio_rng.0 unchecked", "none"},
};

class Device : public testing::TestWithParam<DeviceCase> {};

TEST_P(Device, LineVerdictAndStatus)
{
	const DeviceCase &c = GetParam();
	Machine machine;
	MachineRoot root(machine, scan_cpus(), true, true);
	namespace fs = std::filesystem;
	const std::string sysfs = root.dir + "/sys/class/misc/hw_random";
	fs::create_directories(sysfs);
	if (!c.current.empty()) {
		std::ofstream(sysfs + "/rng_current") << c.current << "\n";
		std::ofstream(sysfs + "/rng_available") << c.available << "\n";
		std::ofstream(sysfs + "/rng_quality") << "1024\n";
	}
	fs::create_directories(root.dir + "/dev");
	const std::string device = root.dir + "/dev/hwrng";
	if (c.fifo < 0)
		fs::create_directory(device);
	for (const std::string mode : {"", "-j", "-n", "-o"}) {
		SCOPED_TRACE(mode);
		int writer = -1;
		std::thread replacing;
		if (c.fifo > 0) {
			ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
			writer = open(device.c_str(), O_RDWR | O_NONBLOCK);
			ASSERT_GE(writer, 0);
			const size_t first = c.later.empty() ? c.data.size() : c.data.size() / 2;
			ASSERT_EQ(write(writer, c.data.data(), first), static_cast<ssize_t>(first));
			// A FIFO drained is a device opened, after rng_current was read.
			if (!c.later.empty()) {
				std::ofstream(sysfs + "/rng_current") << c.current << "\n";
				replacing = std::thread([&c, &sysfs, writer, first] {
					int queued = 1;
					for (int i = 0; i < 60000 && queued > 0; ++i) {
						usleep(1000);
						ioctl(writer, FIONREAD, &queued);
					}
					std::ofstream(sysfs + "/rng_current") << c.later << "\n";
					const size_t rest = c.data.size() - first;
					EXPECT_EQ(write(writer, c.data.data() + first, rest),
						  static_cast<ssize_t>(rest));
				});
			}
		}
		harness::Options options;
		const std::string verdicts = root.dir + "/verdicts";
		if (mode == "-o")
			options.args = {"-o", verdicts};
		else if (!mode.empty())
			options.args = {mode};
		options.env = {root.env()};
		options.timeout_seconds = 60;
		harness::Run run = harness::run_plain(scan_path, options);
		if (replacing.joinable())
			replacing.join();
		if (writer >= 0) {
			close(writer);
			unlink(device.c_str());
		}
		std::string line = run.out;
		if (mode == "-j") {
			EXPECT_EQ(schema_problems(run.out), "") << run.out;
			EXPECT_EQ(jq(run.out, ".device.verdict"), c.verdict + "\n");
			line = jq(run.out, ".device.line");
		}
		if (mode == "-n") {
			EXPECT_EQ(run.exit_status, c.plugin) << run.out;
			if (c.status == 1) {
				EXPECT_THAT(run.out,
					    testing::HasSubstr("/dev/hwrng (" +
							       (c.current.empty()
									? "an unnamed generator"
									: c.current) +
							       ")"));
			}
			// Not judged, and the first line says so: never a plain OK.
			const std::string first = run.out.substr(0, run.out.find(" | "));
			const std::string said = "; /dev/hwrng (" + c.current + ") not checked: ";
			EXPECT_EQ(first.find(said) != std::string::npos, c.verdict == "unchecked")
				<< first;
		} else {
			EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
		}
		if (mode == "-o") {
			std::ifstream file(verdicts);
			const std::string written((std::istreambuf_iterator<char>(file)),
						  std::istreambuf_iterator<char>());
			EXPECT_THAT(written, testing::HasSubstr("\n" + c.verdicts + "\nseconds "));
		}
		// The device's line comes last, after the instructions'.
		const size_t last = line.rfind('\n', line.size() - 2);
		const std::string device_line =
			line.substr(last == std::string::npos ? 0 : last + 1);
		EXPECT_TRUE(std::regex_match(device_line, std::regex(c.line + "\n")))
			<< device_line;
	}
}

INSTANTIATE_TEST_SUITE_P(Hwrng, Device, testing::ValuesIn(device_cases),
			 [](const testing::TestParamInfo<DeviceCase> &info) {
				 return std::string(info.param.name);
			 });

// Under -t on a terminal, rounds that end before the device's read say that
// the scan waits for it; a device that has given its words already needs no
// such line. The device's read began with the run, and keeps its 10 s.
struct DeviceWaitCase {
	const char *name;
	std::string data; // what the FIFO holds
	bool waits;
	std::string verdicts; // the verdicts file's line
};

void PrintTo(const DeviceWaitCase &c, std::ostream *os)
{
	*os << c.name;
}

class DeviceWait : public testing::TestWithParam<DeviceWaitCase> {};

TEST_P(DeviceWait, SaidOnATerminal)
{
	const DeviceWaitCase &c = GetParam();
	if (access("/usr/bin/script", X_OK) != 0)
		GTEST_SKIP() << "no script(1) to give the scan a terminal";
	Machine machine;
	MachineRoot root(machine, scan_cpus(), true, true);
	const std::string sysfs = root.dir + "/sys/class/misc/hw_random";
	std::filesystem::create_directories(sysfs);
	std::ofstream(sysfs + "/rng_current") << "virtio_rng.0\n";
	std::filesystem::create_directories(root.dir + "/dev");
	const std::string device = root.dir + "/dev/hwrng";
	ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
	const int writer = open(device.c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_GE(writer, 0);
	ASSERT_EQ(write(writer, c.data.data(), c.data.size()), static_cast<ssize_t>(c.data.size()));
	const std::string verdicts = root.dir + "/verdicts";
	harness::Options options;
	options.args = {"-qec", scan_path + " -t 1 -m 1M -o " + verdicts + " >/dev/null",
			"/dev/null"};
	options.env = {root.env()};
	options.timeout_seconds = 60;
	const harness::Run run = harness::run_plain("/usr/bin/script", options);
	close(writer);
	EXPECT_THAT(run.out, testing::HasSubstr("values drawn"));
	const std::regex waiting("hwrng-scan: waiting for /dev/hwrng, at most [0-9]+ s more");
	EXPECT_EQ(std::regex_search(run.out, waiting), c.waits) << run.out;
	std::ifstream file(verdicts);
	const std::string written((std::istreambuf_iterator<char>(file)),
				  std::istreambuf_iterator<char>());
	EXPECT_THAT(written, testing::HasSubstr("\n" + c.verdicts + "\n"));
}

const DeviceWaitCase device_wait_cases[] = {
	{"Stalled", "", true, "device virtio_rng.0 FAULT"},
	{"AlreadyRead", words_of(3200, mixed), false, "device virtio_rng.0 healthy"},
};

INSTANTIATE_TEST_SUITE_P(Hwrng, DeviceWait, testing::ValuesIn(device_wait_cases),
			 [](const testing::TestParamInfo<DeviceWaitCase> &info) {
				 return std::string(info.param.name);
			 });

struct ProbeCase {
	const char *name;
	harness::Cpu cpuid;
	Model model;
	std::vector<std::string> args;
	std::string out;
	std::string err;
	int status;
	std::vector<long> failing_syscalls = {};
};

void PrintTo(const ProbeCase &c, std::ostream *os)
{
	*os << c.name;
}

class ScanRun : public testing::TestWithParam<ProbeCase> {};

// The probe that decides whether the check's unit runs, and set-up that
// fails: exact output, status, and no line on the wrong stream.
TEST_P(ScanRun, OutputAndStatus)
{
	SKIP_WITHOUT_PTRACE();
	const ProbeCase &c = GetParam();
	harness::Script script;
	script.model = c.model;
	script.cpu = c.cpuid;
	const Machine machine;
	machine.apply(&script);
	MachineRoot root(machine, {scan_cpus()[0]}, c.cpuid == harness::Cpu::with_rdrand, true);
	harness::Options options;
	options.cpus = {scan_cpus()[0]};
	options.args = c.args;
	options.failing_syscalls = c.failing_syscalls;
	options.env = {root.env()};
	harness::Run run = harness::run_traced(scan_path, script, options);
	EXPECT_EQ(run.problem, "") << harness::describe(run);
	EXPECT_EQ(run.signal, 0) << harness::describe(run);
	EXPECT_EQ(run.out, c.out);
	// After getopt's own word on a bad option, where there is one.
	EXPECT_THAT(run.err, testing::EndsWith(c.err));
	EXPECT_EQ(c.err.empty(), run.err.empty()) << run.err;
	EXPECT_EQ(run.exit_status, c.status) << harness::describe(run);
}

const std::string usage =
	"usage: hwrng-scan [-j | -n] [-o file] [-t seconds [-m bytes[K|M|G]]] | -p\n"
	"Try 'hwrng-scan --help' for more information.\n";

const ProbeCase probe_cases[] = {
	{"ProbeFindsRdrand", harness::Cpu::with_rdrand, uniform, {"-p"}, "", "", 0},
	// A hypervisor that lists RDRAND and traps it: the check must run, and
	// fail, as the scan calls it a fault.
	{"ProbeRefusedThoughListed", harness::Cpu::with_rdrand, refusing, {"-p"}, "", "", 0},
	{"ProbeAbsent",
	 harness::Cpu::hidden_rdrand,
	 refusing,
	 {"-p"},
	 "RDRAND: absent: the processor refuses it (#UD), so there is no RDRAND to check\n",
	 "",
	 1},
	// systemd skips the unit on 1 to 254: a probe that cannot parse its
	// options must fail it instead.
	{"ProbeBadOptionAfter",
	 harness::Cpu::hidden_rdrand,
	 refusing,
	 {"-p", "-x"},
	 "",
	 usage,
	 255},
	{"ProbeBadOptionBefore",
	 harness::Cpu::hidden_rdrand,
	 refusing,
	 {"-x", "-p"},
	 "",
	 usage,
	 255},
	{"ProbeWithTime", harness::Cpu::hidden_rdrand, refusing, {"-p", "-t", "1"}, "", usage, 255},
	{"ProbeWithOperand", harness::Cpu::hidden_rdrand, refusing, {"-p", "now"}, "", usage, 255},
	{"LoadWithoutSysinfo",
	 harness::Cpu::with_rdrand,
	 uniform,
	 {"-t", "1"},
	 "",
	 "hwrng-scan: cannot read how much memory is free: Operation not permitted\n",
	 2,
	 {SYS_sysinfo}},
};

INSTANTIATE_TEST_SUITE_P(Args, ScanRun, testing::ValuesIn(probe_cases), CaseName());

struct StopCase {
	const char *name;
	int signal;
	const char *mode; // "" for the lines, with -o
	bool fault;	  // RDRAND gives no value at any width
	int status;	  // -1: killed by the signal
	// As the unit's filter refuses the calls that send a signal.
	std::vector<long> refused_calls = {};
};

void PrintTo(const StopCase &c, std::ostream *os)
{
	*os << c.name;
}

// A fault found before the stop keeps its status; otherwise SIGINT is no
// verdict (130, or UNKNOWN), and SIGTERM is died of, once all is printed.
const StopCase stop_cases[] = {
	{"InterruptedLines", SIGINT, "", false, 130},
	{"InterruptedLinesFault", SIGINT, "", true, 1},
	{"InterruptedJson", SIGINT, "-j", false, 130},
	{"InterruptedJsonFault", SIGINT, "-j", true, 1},
	{"InterruptedPlugin", SIGINT, "-n", false, 3},
	{"InterruptedPluginFault", SIGINT, "-n", true, 2},
	{"TerminatedLines", SIGTERM, "", false, -1},
	{"TerminatedLinesFault", SIGTERM, "", true, 1},
	{"TerminatedJson", SIGTERM, "-j", false, -1},
	{"TerminatedJsonFault", SIGTERM, "-j", true, 1},
	{"TerminatedPlugin", SIGTERM, "-n", false, -1},
	{"TerminatedPluginFault", SIGTERM, "-n", true, 2},
	{"TerminatedWithoutKill", SIGTERM, "", false, -1, {SYS_kill, SYS_tkill, SYS_tgkill}},
};

class Stopped : public testing::TestWithParam<StopCase> {};

// A signal partway through a long load, once some CPU has drawn 50 values
// of a pair (with the fault, of RDSEED, after every RDRAND round): every
// line, the document and the plugin's line say which signal stopped the
// scan, and the verdicts are written as after any scan.
TEST_P(Stopped, PrintsWhatRanAndEndsByItsStatus)
{
	SKIP_WITHOUT_PTRACE();
	const StopCase &c = GetParam();
	const std::vector<int> cpus = scan_cpus();
	Machine machine;
	MachineRoot root(machine, cpus, true, true);
	harness::Script script;
	script.model = c.fault ? only(false, {16, 32, 64}, failing) : Model(uniform);
	machine.apply(&script);
	harness::Options options;
	options.cpus = cpus;
	const std::string verdicts = root.dir + "/verdicts";
	options.args = {"-t", "30", *c.mode ? c.mode : "-o"};
	if (!*c.mode)
		options.args.push_back(verdicts);
	options.env = {root.env()};
	options.timeout_seconds = 60;
	options.send_signal = c.signal;
	options.send_when = [](const Attempt &a) { return a.index == 50; };
	options.failing_syscalls = c.refused_calls;
	harness::Run run = harness::run_traced(scan_path, script, options);

	EXPECT_EQ(run.problem, "") << harness::describe(run);
	if (c.status < 0) {
		EXPECT_EQ(run.signal, c.signal) << harness::describe(run);
	} else {
		EXPECT_EQ(run.signal, 0) << harness::describe(run);
		EXPECT_EQ(run.exit_status, c.status) << harness::describe(run);
	}
	const std::string name = c.signal == SIGTERM ? "SIGTERM" : "SIGINT";
	const std::string rdrand = c.fault ? "FAULT" : "healthy";
	const std::string stopped = "; stopped early \\(" + name + "\\) after [0-9]+ s\n";
	const std::string lines = "(RDRAND (16|32|64)-bit: " + rdrand + ": [^\n]*" + stopped +
				  "){3}(RDSEED (16|32|64)-bit: healthy: [^\n]*" + stopped + "){3}" +
				  no_device + stopped;
	std::string text = run.out;
	if (std::string(c.mode) == "-j") {
		EXPECT_EQ(schema_problems(run.out), "") << run.out;
		const int status = c.status < 0 ? 128 + c.signal : c.status;
		EXPECT_EQ(jq(run.out, "[.stopped_early, .stopped_by, .status] | @tsv"),
			  "true\t" + name + "\t" + std::to_string(status) + "\n");
		text = jq(run.out, ".results[].line, .device.line");
	}
	if (std::string(c.mode) == "-n") {
		// The first line's word is the status's, whatever ends the process.
		const std::string first =
			c.fault ? "HWRNG CRITICAL - FAULT: RDRAND 16-bit, RDRAND 32-bit, RDRAND "
				  "64-bit; stopped early \\(" +
					  name + "\\) \\|[^\n]*\n"
				: "HWRNG UNKNOWN - no fault: 6 healthy, 0 absent on [^\n]*; "
				  "/dev/hwrng absent; stopped early \\(" +
					  name + "\\) \\|[^\n]*\n";
		EXPECT_TRUE(std::regex_match(run.out, std::regex(first + lines))) << run.out;
	} else {
		EXPECT_TRUE(std::regex_match(text, std::regex(lines))) << text;
	}
	if (!*c.mode) {
		std::ifstream file(verdicts);
		const std::string written((std::istreambuf_iterator<char>(file)),
					  std::istreambuf_iterator<char>());
		EXPECT_TRUE(std::regex_match(
			written, std::regex(std::string("(RDRAND (16|32|64) - ") +
					    (c.fault ? "FAULT" : "(healthy|inconclusive)") +
					    " [0-9]+\n){3}(RDSEED (16|32|64) - "
					    "(healthy|inconclusive) [0-9]+\n){3}device - absent\n"
					    "seconds [0-9.]+\n")))
			<< written;
	}
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopped, testing::ValuesIn(stop_cases), CaseName());

// Text from outside, the kernel's model name, reaches the document escaped:
// quotes, backslashes and control characters, and a byte that is not UTF-8
// as U+FFFD; valid UTF-8 unchanged.
TEST(ScanJson, EscapesWhatComesFromOutside)
{
	SKIP_WITHOUT_PTRACE();
	Machine machine;
	machine.model_name = "A \"quoted\" \\ name\x01\x1f\x7f\tcaf\xc3\xa9 \xff end";
	const std::vector<int> cpus = {scan_cpus()[0]};
	MachineRoot root(machine, cpus, true, true);
	harness::Script script;
	script.model = uniform;
	machine.apply(&script);
	harness::Options options;
	options.cpus = cpus;
	options.args = {"-j"};
	options.env = {root.env()};
	options.timeout_seconds = 120;
	harness::Run run = harness::run_traced(scan_path, script, options);
	EXPECT_EQ(schema_problems(run.out), "") << run.out;
	EXPECT_EQ(jq(run.out, ".machine.model_name"),
		  "A \"quoted\" \\ name\x01\x1f\x7f\tcaf\xc3\xa9 \xef\xbf\xbd end\n");
	EXPECT_NE(run.out.find("\\u0001\\u001f\\u007f\\u0009"), std::string::npos) << run.out;
}

} // namespace
