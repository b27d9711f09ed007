#include "trace-harness.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace harness {
namespace {

constexpr unsigned char int3 = 0xcc;
constexpr unsigned char ud2[] = {0x0f, 0x0b};
constexpr unsigned long long rdrand_cpuid_bit = 1ull << 30; // leaf 1, ECX
constexpr unsigned long long rdseed_cpuid_bit = 1ull << 18; // leaf 7, EBX
constexpr unsigned long long status_flags = 0x8d5;	    // CF PF AF ZF SF OF
constexpr unsigned long long carry_flag = 0x1;
constexpr unsigned char syscall_insn[] = {0x0f, 0x05};
constexpr unsigned long long sigill_bit = 1ull << (SIGILL - 1);

enum class Kind { rdrand, rdseed, cpuid };

struct Site {
	Kind kind;
	unsigned long long address; // as linked; add the load bias
	int length = 0;		    // instruction length in bytes
	int width = 0;		    // destination width in bits (RDRAND, RDSEED)
	int reg = 0;		    // destination register number (RDRAND, RDSEED)
	unsigned char original = 0;
};

// Decodes RDRAND, "0f c7 /6", or RDSEED, "0f c7 /7", with a register
// operand, with the optional operand size prefix and REX prefix in front.
bool decode_random(const std::vector<unsigned char> &bytes, Site &site)
{
	size_t i = 0;
	bool opsize16 = false;
	unsigned char rex = 0;

	if (i < bytes.size() && bytes[i] == 0x66) {
		opsize16 = true;
		++i;
	}
	if (i < bytes.size() && (bytes[i] & 0xf0) == 0x40)
		rex = bytes[i++];
	if (bytes.size() != i + 3 || bytes[i] != 0x0f || bytes[i + 1] != 0xc7)
		return false;
	unsigned char modrm = bytes[i + 2];
	const int operation = site.kind == Kind::rdseed ? 7 : 6;
	if ((modrm >> 6) != 3 || ((modrm >> 3) & 7) != operation)
		return false;
	site.reg = (modrm & 7) | ((rex & 1) << 3);
	site.width = (rex & 8) ? 64 : opsize16 ? 16 : 32;
	site.length = static_cast<int>(bytes.size());
	return true;
}

std::string read_fd(int fd)
{
	std::string text;
	char buffer[65536];
	ssize_t n;

	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<size_t>(n));
	return text;
}

// objdump's output of the program, to find every RDRAND and CPUID in it.
std::string disassemble(const std::string &path, std::string &problem)
{
	int out = memfd_create("objdump", MFD_CLOEXEC);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out, STDOUT_FILENO);
		execlp("objdump", "objdump", "-d", "-w", path.c_str(),
		       static_cast<char *>(nullptr));
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	std::string text = read_fd(out);
	close(out);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		problem = "objdump -d " + path + " failed";
	return text;
}

std::vector<Site> find_sites(const std::string &path, std::string &problem)
{
	static std::map<std::string, std::vector<Site>> cache;
	auto cached = cache.find(path);
	if (cached != cache.end())
		return cached->second;

	std::vector<Site> sites;
	const std::string text = disassemble(path, problem);
	// Only the few lines naming RDRAND, RDSEED or CPUID matter: find those
	// first.
	for (const char *mnemonic : {"\trdrand ", "\trdseed ", "\tcpuid"}) {
		for (size_t at = text.find(mnemonic); at != std::string::npos;
		     at = text.find(mnemonic, at + 1)) {
			size_t start = text.rfind('\n', at) + 1; // npos + 1 is 0
			std::string line = text.substr(start, text.find('\n', at) - start);
			// "  401a2b:\t0f c7 f0             \trdrand %eax"
			size_t colon = line.find(":\t");
			size_t tab = line.find('\t', colon + 2);
			if (colon == std::string::npos || tab == std::string::npos)
				continue;
			Site site{};
			site.kind = mnemonic[3] == 'r'	 ? Kind::rdrand
				    : mnemonic[3] == 's' ? Kind::rdseed
							 : Kind::cpuid;
			site.address = std::stoull(line.substr(0, colon), nullptr, 16);
			std::istringstream hex(line.substr(colon + 2, tab - colon - 2));
			std::vector<unsigned char> bytes;
			unsigned int byte;
			while (hex >> std::hex >> byte)
				bytes.push_back(static_cast<unsigned char>(byte));
			if (site.kind == Kind::cpuid)
				site.length = static_cast<int>(bytes.size());
			else if (!decode_random(bytes, site)) {
				problem = "cannot decode: " + line;
				return {};
			}
			sites.push_back(site);
		}
	}
	cache[path] = sites;
	return sites;
}

unsigned long long elf_entry(const std::string &path)
{
	Elf64_Ehdr header{};
	std::ifstream file(path, std::ios::binary);
	file.read(reinterpret_cast<char *>(&header), sizeof header);
	return header.e_entry;
}

// Zero for a fixed-address executable; the load bias for a static PIE.
unsigned long long load_bias(pid_t pid, const std::string &path)
{
	std::ifstream auxv("/proc/" + std::to_string(pid) + "/auxv", std::ios::binary);
	Elf64_auxv_t entry;
	while (auxv.read(reinterpret_cast<char *>(&entry), sizeof entry))
		if (entry.a_type == AT_ENTRY)
			return entry.a_un.a_val - elf_entry(path);
	return 0;
}

unsigned long long *register_slot(user_regs_struct &regs, int number)
{
	unsigned long long *slots[] = {
		&regs.rax, &regs.rcx, &regs.rdx, &regs.rbx, &regs.rsp, &regs.rbp,
		&regs.rsi, &regs.rdi, &regs.r8,	 &regs.r9,  &regs.r10, &regs.r11,
		&regs.r12, &regs.r13, &regs.r14, &regs.r15,
	};
	return slots[number];
}

// Writes one byte of the child's text, returning the byte it replaced.
unsigned char poke_byte(pid_t pid, unsigned long long address, unsigned char byte)
{
	unsigned long long word_address = address & ~7ull;
	int shift = static_cast<int>(address - word_address) * 8;
	long word = ptrace(PTRACE_PEEKTEXT, pid, word_address, nullptr);
	auto bits = static_cast<unsigned long long>(word);
	auto old = static_cast<unsigned char>(bits >> shift);
	bits = (bits & ~(0xffull << shift)) | (static_cast<unsigned long long>(byte) << shift);
	ptrace(PTRACE_POKETEXT, pid, word_address, bits);
	return old;
}

// CPUID as this machine answers it, for the program's leaf and subleaf,
// with RDRAND or RDSEED hidden where the script says so. Executed here
// rather than single-stepped in the child: while a thread steps over the
// original byte, the others could run through it.
void answer_cpuid(const Site &site, unsigned long long address, const Script &script,
		  user_regs_struct &regs)
{
	unsigned int leaf = static_cast<unsigned int>(regs.rax);
	unsigned int subleaf = static_cast<unsigned int>(regs.rcx);
	unsigned int a, b, c, d;
	__cpuid_count(leaf, subleaf, a, b, c, d);
	if (leaf == 1 && script.cpu != Cpu::with_rdrand)
		c &= ~static_cast<unsigned int>(rdrand_cpuid_bit);
	if (leaf == 7 && subleaf == 0 && script.hide_rdseed)
		b &= ~static_cast<unsigned int>(rdseed_cpuid_bit);
	if (leaf == 0 && script.vendor.size() == 12) {
		std::memcpy(&b, script.vendor.data(), 4);
		std::memcpy(&d, script.vendor.data() + 4, 4);
		std::memcpy(&c, script.vendor.data() + 8, 4);
	}
	if (leaf == 1 && script.signature != 0)
		a = script.signature;
	if (leaf == 1 && script.hypervisor >= 0)
		c = (c & ~(1u << 31)) | (script.hypervisor ? 1u << 31 : 0);
	if (leaf == 0x40000000 && script.hypervisor >= 0) {
		char name[12] = {};
		std::memcpy(name, script.hypervisor_name.data(),
			    std::min(script.hypervisor_name.size(), sizeof name));
		a = 0x40000001;
		std::memcpy(&b, name, 4);
		std::memcpy(&c, name + 4, 4);
		std::memcpy(&d, name + 8, 4);
	}
	regs.rax = a;
	regs.rbx = b;
	regs.rcx = c;
	regs.rdx = d;
	regs.rip = address + static_cast<unsigned long long>(site.length);
}

// The step as this machine's own processor makes it.
Step real_step(const Site &site)
{
	unsigned long long value = 0;
	bool ok;
	if (site.kind == Kind::rdseed)
		asm volatile("rdseed %[out]" : [out] "=r"(value), "=@ccc"(ok));
	else
		asm volatile("rdrand %[out]" : [out] "=r"(value), "=@ccc"(ok));
	return Step{ok, value};
}

void answer_rdrand(const Site &site, unsigned long long address, const Step &step,
		   user_regs_struct &regs)
{
	unsigned long long *slot = register_slot(regs, site.reg);
	unsigned long long value = step.ok ? step.value : 0;
	if (site.width == 16)
		*slot = (*slot & ~0xffffull) | (value & 0xffff);
	else if (site.width == 32)
		*slot = value & 0xffffffff; // a 32-bit write clears the upper half
	else
		*slot = value;
	regs.eflags &= ~status_flags;
	if (step.ok)
		regs.eflags |= carry_flag;
	regs.rip = address + static_cast<unsigned long long>(site.length);
}

// A signal mask line of /proc/PID/status, such as "SigBlk:".
unsigned long long signal_set(pid_t pid, const std::string &field)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(status, line))
		if (line.compare(0, field.size(), field) == 0)
			return std::stoull(line.substr(field.size()), nullptr, 16);
	return 0;
}

// Makes the stopped child run one system call at `address` in its text,
// with `regs` otherwise, and puts its text and registers back.
void inject_syscall(pid_t pid, unsigned long long address, const user_regs_struct &regs,
		    long number, unsigned long long arg1, unsigned long long arg2,
		    unsigned long long arg3, unsigned long long arg4)
{
	unsigned char saved[sizeof syscall_insn];
	for (size_t i = 0; i < sizeof syscall_insn; ++i)
		saved[i] = poke_byte(pid, address + i, syscall_insn[i]);
	user_regs_struct call = regs;
	call.rip = address;
	call.rax = static_cast<unsigned long long>(number);
	call.rdi = arg1;
	call.rsi = arg2;
	call.rdx = arg3;
	call.r10 = arg4;
	ptrace(PTRACE_SETREGS, pid, nullptr, &call);
	ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr);
	int status = 0;
	waitpid(pid, &status, 0);
	for (size_t i = 0; i < sizeof syscall_insn; ++i)
		poke_byte(pid, address + i, saved[i]);
	ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
}

// What the kernel does before it forces a fault's signal on a program that
// blocks or ignores it: the action goes back to the default, and the signal
// is unblocked.
void force_sigill_default(pid_t pid, unsigned long long address, const user_regs_struct &regs)
{
	const bool blocked = (signal_set(pid, "SigBlk:") & sigill_bit) != 0;
	const bool ignored = (signal_set(pid, "SigIgn:") & sigill_bit) != 0;
	if (!blocked && !ignored)
		return;
	// A default kernel sigaction, all zeros, below the red zone.
	unsigned long long action = (regs.rsp - 512) & ~15ull;
	for (unsigned long long at = action; at < action + 32; at += 8)
		ptrace(PTRACE_POKEDATA, pid, at, 0);
	inject_syscall(pid, address, regs, SYS_rt_sigaction, SIGILL, action, 0, 8);
	if (blocked) {
		unsigned long long mask = signal_set(pid, "SigBlk:") & ~sigill_bit;
		ptrace(PTRACE_SETSIGMASK, pid, sizeof mask, &mask);
	}
}

// SIGILL at the RDRAND at `address`, before it executes and with the
// original byte in place: as the processor raises it for #UD when
// `from_processor`, else as kill(2) sends it. Single-steps through any
// handler until the stack pointer is back where it was, then puts the
// breakpoint back. Returns the wait status of the last stop.
int deliver_sigill(pid_t pid, const Site &site, unsigned long long address, user_regs_struct &regs,
		   bool from_processor)
{
	const unsigned long long stack = regs.rsp;
	regs.rip = address;
	// A fault leaves the flags as they were, which could be anything: set
	// the carry, so that a handler that does not clear it is caught.
	regs.eflags |= carry_flag;
	ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
	poke_byte(pid, address, site.original);
	if (from_processor) {
		force_sigill_default(pid, address, regs);
		siginfo_t info{};
		info.si_signo = SIGILL;
		info.si_code = ILL_ILLOPN;
		info.si_addr = reinterpret_cast<void *>(address);
		ptrace(PTRACE_SETSIGINFO, pid, nullptr, &info);
	} // else the kernel records it as sent by this process
	int signal = SIGILL;
	int status = 0;
	for (;;) {
		ptrace(PTRACE_SINGLESTEP, pid, nullptr, signal);
		waitpid(pid, &status, __WALL);
		if (!WIFSTOPPED(status) || WSTOPSIG(status) == SIGALRM)
			return status;
		signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
		ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
		if (signal == 0 && regs.rsp == stack)
			break;
	}
	poke_byte(pid, address, int3);
	return status;
}

// A seccomp filter under which each of `numbers` fails with EPERM.
bool deny_syscalls(const std::vector<long> &numbers)
{
	std::vector<sock_filter> code;
	code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
	for (long number : numbers) {
		code.push_back(
			BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1));
		code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
	}
	code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct Child {
	pid_t pid = -1;
	int out = -1;
	int err = -1;
};

Child start(const std::string &path, const Options &options, bool traced)
{
	Child child;
	child.out = memfd_create("stdout", MFD_CLOEXEC);
	child.err = memfd_create("stderr", MFD_CLOEXEC);
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(path.c_str()));
	for (const std::string &arg : options.args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	child.pid = fork();
	if (child.pid == 0) {
		if (options.close_stdin) {
			close(STDIN_FILENO);
		} else {
			int null = open("/dev/null", O_RDONLY);
			dup2(null, STDIN_FILENO);
		}
		int reader_gone[2];
		if (options.stdout_reader_gone && pipe(reader_gone) == 0) {
			close(reader_gone[0]);
			dup2(reader_gone[1], STDOUT_FILENO);
		} else if (options.stdout_file.empty()) {
			dup2(child.out, STDOUT_FILENO);
		} else {
			dup2(open(options.stdout_file.c_str(), O_WRONLY), STDOUT_FILENO);
		}
		if (options.sigill == InheritedSigill::ignored) {
			signal(SIGILL, SIG_IGN);
		} else if (options.sigill != InheritedSigill::default_action) {
			sigset_t sigill;
			sigemptyset(&sigill);
			sigaddset(&sigill, SIGILL);
			sigprocmask(SIG_BLOCK, &sigill, nullptr);
			if (options.sigill == InheritedSigill::pending) {
				kill(getpid(), SIGILL);
				raise(SIGILL);
			}
		}
		dup2(child.err, STDERR_FILENO);
		unsetenv("JOURNAL_STREAM");
		if (options.journal != JournalStream::unset) {
			struct stat named {};
			fstat(options.journal == JournalStream::is_stdout ? STDOUT_FILENO
									  : STDERR_FILENO,
			      &named);
			std::string stream =
				std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino);
			setenv("JOURNAL_STREAM", stream.c_str(), 1);
		}
		for (const std::string &variable : options.env)
			putenv(const_cast<char *>(variable.c_str()));
		rlimit no_core{0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1)
			_exit(125);
		alarm(options.timeout_seconds); // survives exec
		if (!options.cpus.empty()) {
			cpu_set_t set;
			CPU_ZERO(&set);
			for (int cpu : options.cpus)
				CPU_SET(cpu, &set);
			if (sched_setaffinity(0, sizeof set, &set) != 0)
				_exit(124);
		}
		if (!options.failing_syscalls.empty() && !deny_syscalls(options.failing_syscalls))
			_exit(126);
		execv(path.c_str(), argv.data());
		_exit(127);
	}
	return child;
}

void finish(Child &child, int status, Run &run)
{
	if (WIFEXITED(status))
		run.exit_status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		run.signal = WTERMSIG(status);
	run.out = read_fd(child.out);
	run.err = read_fd(child.err);
	close(child.out);
	close(child.err);
}

// The one CPU that a thread may run on, as the scan pins its threads, or -1.
int cpu_of(pid_t tid)
{
	cpu_set_t set;
	if (sched_getaffinity(tid, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1)
		return -1;
	for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
		if (CPU_ISSET(cpu, &set))
			return cpu;
	return -1;
}

// Kills the child and reaps every traced thread: the leader's end is
// reported only once the others are gone.
void stop(Child &child, Run &run, const std::string &why)
{
	int status = 0;
	run.problem = why;
	kill(child.pid, SIGKILL);
	for (pid_t tid; (tid = waitpid(-1, &status, __WALL)) != -1;)
		if (tid == child.pid && (WIFEXITED(status) || WIFSIGNALED(status)))
			break;
	finish(child, status, run);
}

// True when the run is over: the child has ended, or has run out of time
// and is stopped.
bool ended(Child &child, int status, Run &run)
{
	if (WIFEXITED(status) || WIFSIGNALED(status)) {
		finish(child, status, run);
		return true;
	}
	if (WSTOPSIG(status) == SIGALRM) {
		stop(child, run, "timed out");
		return true;
	}
	return false;
}

} // namespace

std::string ptrace_unavailable_reason()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1)
			_exit(1);
		raise(SIGSTOP);
		_exit(0);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	if (WIFSTOPPED(status)) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		return "";
	}
	return "ptrace is not permitted here (PTRACE_TRACEME refused)";
}

Run run_plain(const std::string &path, const Options &options)
{
	Run run;
	Child child = start(path, options, false);
	int status = 0;
	waitpid(child.pid, &status, 0);
	finish(child, status, run);
	if (run.signal == SIGALRM)
		run.problem = "timed out";
	return run;
}

Run run_traced(const std::string &path, const Script &script, const Options &options)
{
	Run run;
	std::vector<Site> sites = find_sites(path, run.problem);
	if (!run.problem.empty())
		return run;

	Child child = start(path, options, true);
	int status = 0;
	waitpid(child.pid, &status, 0);
	if (!WIFSTOPPED(status)) {
		finish(child, status, run);
		run.problem = run.exit_status == 125 ? "PTRACE_TRACEME refused" : "did not start";
		return run;
	}
	ptrace(PTRACE_SETOPTIONS, child.pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);

	unsigned long long bias = load_bias(child.pid, path);
	std::map<unsigned long long, Site> by_address;
	for (Site &site : sites) {
		site.original = poke_byte(child.pid, site.address + bias, int3);
		by_address[site.address + bias] = site;
	}

	std::set<pid_t> threads{child.pid};
	std::map<std::tuple<bool, int, int>, unsigned long> attempts_of;
	size_t next_step = 0;
	pid_t tid = child.pid;
	int signal = 0;
	bool signal_sent = false;
	for (;;) {
		if (tid != -1)
			ptrace(PTRACE_CONT, tid, nullptr, signal);
		signal = 0;
		tid = waitpid(-1, &status, __WALL);
		if (tid == -1) {
			stop(child, run, "lost the child");
			return run;
		}
		if (WIFEXITED(status) || WIFSIGNALED(status)) {
			if (tid == child.pid) {
				finish(child, status, run);
				return run;
			}
			threads.erase(tid);
			tid = -1;
			continue;
		}
		if (WSTOPSIG(status) == SIGALRM) {
			stop(child, run, "timed out");
			return run;
		}
		// A new thread starts with SIGSTOP, its creator stops at the clone.
		if (status >> 16 != 0 || threads.insert(tid).second)
			continue;
		int stop_signal = WSTOPSIG(status);
		user_regs_struct regs{};
		ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
		auto hit = by_address.find(regs.rip - 1);
		if (stop_signal != SIGTRAP || hit == by_address.end()) {
			signal = stop_signal;
			continue;
		}
		unsigned long long address = hit->first;
		const Site &site = hit->second;

		if (site.kind == Kind::cpuid) {
			answer_cpuid(site, address, script, regs);
			ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
			continue;
		}

		Attempt attempt{site.kind == Kind::rdseed, site.width, cpu_of(tid), 0};
		attempt.index = attempts_of[{attempt.seed, attempt.width, attempt.cpu}]++;
		run.widths.push_back(site.width);
		run.attempts.push_back(attempt);
		if (options.send_signal != 0 && !signal_sent && options.send_when(attempt)) {
			kill(child.pid, options.send_signal);
			signal_sent = true;
		}
		const bool first = run.widths.size() == 1;
		Step step{};
		bool refused = false;
		bool sent = false;
		if (script.model) {
			Answer answer = script.model(attempt);
			refused = answer.kind == Answer::refused;
			step = Step{answer.kind == Answer::ok, answer.value};
		} else if (next_step < script.steps.size()) {
			step = script.steps[next_step++];
			refused = script.cpu == Cpu::without_rdrand;
			sent = first && script.stray == StraySigill::sent_at_first_step;
		} else if (script.then_real) {
			step = real_step(site);
		} else {
			stop(child, run,
			     "step " + std::to_string(run.widths.size()) +
				     " is beyond the script's " +
				     std::to_string(script.steps.size()));
			return run;
		}
		if ((refused || sent) && threads.size() > 1) {
			// With the breakpoint left in place: another thread must not run
			// through the original byte meanwhile.
			regs.rip = address;
			regs.eflags |= carry_flag;
			ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
			if (!sent) {
				siginfo_t info{};
				info.si_signo = SIGILL;
				info.si_code = ILL_ILLOPN;
				info.si_addr = reinterpret_cast<void *>(address);
				ptrace(PTRACE_SETSIGINFO, tid, nullptr, &info);
			}
			signal = SIGILL;
			continue;
		}
		if (refused || sent) {
			status = deliver_sigill(tid, site, address, regs, !sent);
			if (ended(child, status, run))
				return run;
			continue;
		}
		answer_rdrand(site, address, step, regs);
		ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
		if (first && script.stray == StraySigill::ud2_after_first_step)
			for (size_t i = 0; i < sizeof ud2; ++i)
				poke_byte(tid, regs.rip + i, ud2[i]);
	}
}

std::string describe(const std::vector<Step> &steps)
{
	std::ostringstream text;
	for (size_t i = 0; i < steps.size();) {
		size_t j = i;
		while (j < steps.size() && steps[j].ok == steps[i].ok &&
		       (!steps[i].ok || steps[j].value == steps[i].value))
			++j;
		if (i > 0)
			text << ", ";
		if (steps[i].ok) {
			char value[24];
			std::snprintf(value, sizeof value, "0x%08llx",
				      static_cast<unsigned long long>(steps[i].value));
			text << "ok " << value;
		} else {
			text << "fail";
		}
		if (j - i > 1)
			text << " x" << (j - i);
		i = j;
	}
	return text.str();
}

std::string describe(const Run &run)
{
	std::ostringstream text;
	if (run.signal != 0)
		text << "killed by signal " << run.signal << " (" << strsignal(run.signal) << ")";
	else
		text << "exit status " << run.exit_status;
	text << ", " << run.widths.size() << " RDRAND steps";
	if (!run.problem.empty())
		text << ", harness stopped it: " << run.problem;
	if (!run.err.empty())
		text << ", stderr: " << run.err;
	return text.str();
}

} // namespace harness
