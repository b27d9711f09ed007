#ifndef TRACE_HARNESS_H
#define TRACE_HARNESS_H

// Runs a statically linked program as a ptrace child, every thread of it,
// and answers its RDRAND and RDSEED (and, on request, CPUID) instructions
// from a script, so that faulty generators can be simulated on a healthy
// processor.

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harness {

struct Step {
	bool ok;
	std::uint64_t value;
};

// One RDRAND or RDSEED that the program reached.
struct Attempt {
	bool seed; // RDSEED, else RDRAND
	int width; // of the destination, in bits
	int cpu;   // the one CPU the thread may run on, or -1
	// Attempts of the same instruction, width and CPU before this one.
	unsigned long index;
};

// How the simulated processor answers one attempt.
struct Answer {
	enum Kind { ok, fail, refused } kind;
	std::uint64_t value; // for ok; cut to the destination's width
};

// What the simulated processor does with CPUID and RDRAND.
enum class Cpu {
	// CPUID shows RDRAND; each RDRAND takes the next step of the script.
	with_rdrand,
	// CPUID hides RDRAND, which works all the same, as Linux leaves it on
	// AMD family 15h and 16h: each RDRAND takes the next step of the script.
	hidden_rdrand,
	// CPUID hides RDRAND and each RDRAND raises #UD at the instruction, with
	// the text unchanged, as the hardware does, and the signal is delivered
	// as the kernel does: where the program has SIGILL blocked or ignored,
	// it is reset to its default action and unblocked, which ends the
	// program. Each refusal spends one step of the script, whatever the
	// step says.
	without_rdrand,
};

// A SIGILL that is not a refused RDRAND.
enum class StraySigill {
	none,
	// The instruction after the first answered RDRAND becomes ud2.
	ud2_after_first_step,
	// At the first RDRAND, before it executes, SIGILL arrives as if sent by
	// kill(2); the step spends one step of the script.
	sent_at_first_step,
};

struct Script {
	std::vector<Step> steps;
	// Where set, answers every attempt instead of steps (and of cpu, but for
	// CPUID): a refused answer raises #UD as without_rdrand does.
	std::function<Answer(const Attempt &)> model = nullptr;
	// CPUID leaf 7 hides RDSEED, which works all the same.
	bool hide_rdseed = false;
	// Once the scripted steps are used up, let the processor answer.
	bool then_real = false;
	Cpu cpu = Cpu::with_rdrand;
	StraySigill stray = StraySigill::none;
	// Where set, CPUID's vendor (leaf 0), signature (leaf 1, EAX) and
	// hypervisor bit (leaf 1, ECX bit 31) instead of this machine's; with
	// the bit set, the hypervisor's signature in leaf 0x40000000 (none
	// where empty).
	std::string vendor = "";
	unsigned int signature = 0;
	int hypervisor = -1;
	std::string hypervisor_name = "";
};

struct Run {
	std::string out;
	std::string err;
	int exit_status = -1;	       // -1 unless the program exited
	int signal = 0;		       // the signal that ended it, 0 if it exited
	std::vector<int> widths;       // destination width in bits of each RDRAND or RDSEED
	std::vector<Attempt> attempts; // each RDRAND and RDSEED, in the order reached
	std::string problem;	       // why the harness stopped the run, if it did
};

// What the program inherits for SIGILL across exec from its parent.
// pending: blocked, with a SIGILL pending for the process and one for the
// thread, sent before exec as kill(2) and raise(3) send them.
enum class InheritedSigill { default_action, blocked, ignored, pending };

// What JOURNAL_STREAM, which systemd sets where it connects a service's
// output to the journal, says of the program's standard output.
enum class JournalStream {
	unset,
	// It names the file that is standard output.
	is_stdout,
	// It names another file, as in a child of a service that sends its
	// output elsewhere.
	elsewhere,
};

struct Options {
	std::vector<std::string> args;
	bool close_stdin = false;
	std::string stdout_file; // instead of capturing stdout
	// Standard output is a pipe whose reader has already closed it.
	bool stdout_reader_gone = false;
	InheritedSigill sigill = InheritedSigill::default_action;
	JournalStream journal = JournalStream::unset;
	// System calls that a seccomp filter makes fail with EPERM, as a
	// sandbox may, from exec on.
	std::vector<long> failing_syscalls;
	// The CPUs the program may run on; empty leaves the harness's own.
	std::vector<int> cpus;
	unsigned int timeout_seconds = 5;
	// "NAME=value" set in the program's environment.
	std::vector<std::string> env;
	// Where set, sent to the program as kill(2) sends it, once, at the
	// first RDRAND or RDSEED for which send_when is true.
	int send_signal = 0;
	std::function<bool(const Attempt &)> send_when = nullptr;
};

// Empty when this process may trace a child, otherwise a one-line reason.
std::string ptrace_unavailable_reason();

Run run_traced(const std::string &path, const Script &script, const Options &options = {});

Run run_plain(const std::string &path, const Options &options = {});

// For failure messages: "ok 0x12345678 x3, fail x10, ...".
std::string describe(const std::vector<Step> &steps);
std::string describe(const Run &run);

} // namespace harness

#endif
