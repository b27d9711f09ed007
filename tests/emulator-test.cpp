// The programs on processors emulated by qemu-user, which nobody here wrote:
// its older models have no RDRAND at all and raise #UD for it.

#include "test-support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace {

using namespace test_support;

// The full path of qemu-x86_64 on PATH, or empty.
std::string find_qemu()
{
	const char *path = std::getenv("PATH");
	std::string dirs = path != nullptr ? path : "";
	for (size_t start = 0; start <= dirs.size();) {
		size_t end = dirs.find(':', start);
		if (end == std::string::npos)
			end = dirs.size();
		std::string candidate = dirs.substr(start, end - start) + "/qemu-x86_64";
		if (end > start && access(candidate.c_str(), X_OK) == 0)
			return candidate;
		start = end + 1;
	}
	return "";
}

struct Emulated {
	const char *name;
	const char *cpu;
	const std::string &program;
	std::string out; // a regular expression
	int status;
};

void PrintTo(const Emulated &c, std::ostream *os)
{
	*os << c.name;
}

// The kernel's device, as this machine has it: the emulator passes its reads
// through.
const std::string device_line = "/dev/hwrng: (healthy|absent|unchecked): [^\n]*\n";

std::string literal(const std::string &text)
{
	return std::regex_replace(text, std::regex("[().]"), "\\$&");
}

const Emulated emulated[] = {
	{"SampleQemu64", "qemu64", sample_path, literal(sample_fail), 1},
	{"CheckQemu64", "qemu64", check_path, literal(check_failed), 1},
	{"SampleWestmere", "Westmere", sample_path, literal(sample_fail), 1},
	{"CheckWestmere", "Westmere", check_path, literal(check_failed), 1},
	{"SampleMax", "max", sample_path, sample_values, 0},
	{"CheckMax", "max", check_path, literal(check_healthy), 0},
	// Every instruction at every width refused, and not listed: absent,
	// under QEMU's emulator, which names itself in CPUID leaf 0x40000000.
	{"ScanQemu64", "qemu64", scan_path,
	 "((RDRAND|RDSEED) (16|32|64)-bit: absent: the processor refuses it \\(#UD\\) on "
	 "CPUs? [0-9,-]+, and CPUID does not list it; under the hypervisor TCGTCGTCGTCG\n){6}" +
		 device_line,
	 0},
	// CPUID lists RDRAND but not RDSEED, which runs all the same.
	{"ScanMax", "max", scan_path,
	 "(" + scan_healthy("RDRAND") + "){3}(" +
		 scan_healthy("RDSEED", "; CPUID does not list it, but it runs; under the "
					"hypervisor TCGTCGTCGTCG") +
		 "){3}" + device_line,
	 0},
};

class Emulator : public testing::TestWithParam<Emulated> {};

TEST_P(Emulator, OutputAndStatus)
{
	const Emulated &c = GetParam();
	std::string qemu = find_qemu();
	if (qemu.empty())
		GTEST_SKIP() << "qemu-x86_64 is not on PATH (Debian package qemu-user)";
	// qemu-user shows the programs this machine's /proc/cpuinfo, whose
	// flags are not the emulated processor's: one that shows none.
	Machine machine;
	machine.flags = false;
	machine.microcode.clear();
	MachineRoot root(machine, {0}, false, false);
	harness::Options options;
	options.args = {"-cpu", c.cpu, c.program};
	options.timeout_seconds = 20;
	options.env = {root.env()};
	harness::Run run = harness::run_plain(qemu, options);
	EXPECT_EQ(run.signal, 0) << harness::describe(run);
	EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
	EXPECT_EQ(run.exit_status, c.status) << harness::describe(run);
	EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cpu, Emulator, testing::ValuesIn(emulated), CaseName());

// Under load, a CPU with nothing left to draw waits for the deadline rather
// than spin: on a processor without either instruction, every thread is
// done at once, and -t 3 costs next to no processor time, where threads
// that spun would burn 3 seconds on every CPU.
TEST(EmulatorLoad, NothingToDrawSleepsToTheDeadline)
{
	std::string qemu = find_qemu();
	if (qemu.empty())
		GTEST_SKIP() << "qemu-x86_64 is not on PATH (Debian package qemu-user)";
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		execl(qemu.c_str(), qemu.c_str(), "-cpu", "qemu64", scan_path.c_str(), "-t", "3",
		      "-m", "1M", static_cast<char *>(nullptr));
		_exit(127);
	}
	int status;
	rusage usage;
	ASSERT_EQ(wait4(child, &status, 0, &usage), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	const double cpu_seconds =
		static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
		static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
	EXPECT_LT(cpu_seconds, 1.5) << "on " << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs";
}

} // namespace
