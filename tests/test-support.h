#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "trace-harness.h"

namespace test_support {

inline const std::string sample_path = HWRNG_SAMPLE;
inline const std::string check_path = HWRNG_CHECK;
inline const std::string scan_path = HWRNG_SCAN;

inline const std::string sample_fail = "RDRAND() = FAIL\n";
inline const std::string check_healthy = "Your RDRAND() does not have the AMD bug.\n";
inline const std::string check_fault =
	"Your RDRAND() returns -1 every time, which means it has the AMD bug.\n";
inline const std::string check_failed = "Failed to sample your RDRAND().\n";
// What a working generator makes hwrng-sample print, as a regular expression.
inline const std::string sample_values = "(RDRAND\\(\\) = 0x[0-9a-f]{8}\n){20}";

// What hwrng-scan prints for one instruction and width that is healthy, as
// a regular expression: "RDRAND" or "RDSEED", then any note after the
// count of values, and the notes of a busy RDSEED; the CPUs are those of the
// test's own affinity.
inline std::string scan_healthy(const std::string &mnemonic, const std::string &note = "")
{
	return mnemonic +
	       " (16|32|64)-bit: healthy: (4800|3200|2700) values on (each of )?CPUs? "
	       "[0-9,-]+, none stuck" +
	       note +
	       "(; busy: [0-9]+ attempts without a value on CPUs? [0-9,-]+)?(; [0-9]+ attempts? "
	       "failed)?\n";
}

// Builds step scripts as runs: Steps().fail(9).ok(0x1234).
struct Steps {
	std::vector<harness::Step> steps;

	Steps &fail(size_t count = 1)
	{
		steps.insert(steps.end(), count, harness::Step{false, 0});
		return *this;
	}
	Steps &ok(std::uint32_t value, size_t count = 1)
	{
		steps.insert(steps.end(), count, harness::Step{true, value});
		return *this;
	}
};

inline std::string repeat(const std::string &line, size_t count)
{
	std::string text;
	for (size_t i = 0; i < count; ++i)
		text += line;
	return text;
}

// Names each parameterized test after its case's `name`.
struct CaseName {
	template <typename Param>
	std::string operator()(const testing::TestParamInfo<Param> &info) const
	{
		return info.param.name;
	}
};

// Skips the test, with the reason, where this process may not trace.
#define SKIP_WITHOUT_PTRACE()                                                                      \
	do {                                                                                       \
		std::string why = harness::ptrace_unavailable_reason();                            \
		if (!why.empty())                                                                  \
			GTEST_SKIP() << why;                                                       \
	} while (0)

// A run that the program ended itself, with this output, status and number
// of 32-bit RDRAND steps, and nothing on stderr.
inline void expect_run(const harness::Run &run, const std::string &out, int status, size_t steps,
		       const std::string &context)
{
	SCOPED_TRACE(context);
	EXPECT_EQ(run.problem, "") << harness::describe(run);
	EXPECT_EQ(run.signal, 0) << harness::describe(run);
	EXPECT_EQ(run.out, out);
	EXPECT_EQ(run.exit_status, status) << harness::describe(run);
	EXPECT_EQ(run.widths.size(), steps) << harness::describe(run);
	EXPECT_THAT(run.widths, testing::Each(32)) << "every RDRAND must have a 32-bit destination";
	for (const harness::Attempt &attempt : run.attempts)
		EXPECT_FALSE(attempt.seed) << "an RDSEED where only RDRAND belongs";
	EXPECT_EQ(run.err, "");
}

// What COMMAND writes on standard output, given input on standard input,
// and its exit status.
inline std::pair<std::string, int> filter(const std::string &command, const std::string &input)
{
	char name[] = "/tmp/hwrng-input.XXXXXX";
	const int fd = mkstemp(name);
	if (fd < 0)
		return {"", -1};
	std::ofstream(name) << input;
	close(fd);
	std::string output;
	FILE *pipe = popen((command + " <" + name).c_str(), "r");
	char buffer[4096];
	for (size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
		output.append(buffer, n);
	const int status = pipe != nullptr ? pclose(pipe) : -1;
	unlink(name);
	return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Why the scan's JSON document is not valid by its schema, as Debian's
// python3-jsonschema judges it; empty where it is.
inline std::string schema_problems(const std::string &json)
{
	auto [out, status] = filter(
		std::string("/usr/bin/python3 ") + HWRNG_VALIDATOR + " " + HWRNG_SCHEMA, json);
	return status == 0 ? "" : out.empty() ? "the validator failed" : out;
}

// jq's answer to a filter over the document.
inline std::string jq(const std::string &json, const std::string &program)
{
	return filter("jq -r '" + program + "'", json).first;
}

// A processor as CPUID, /proc/cpuinfo and sysfs show it to the scan. By
// default an Intel Xeon on bare metal whose kernel lists what CPUID lists,
// of which the scan has nothing to say beyond its verdicts.
struct Machine {
	std::string vendor = "GenuineIntel";
	unsigned int signature = 0x00050654; // family 6 model 55h stepping 4
	bool hypervisor = false;
	std::string hypervisor_name; // its signature in CPUID leaf 0x40000000
	std::string model_name = "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz";
	// The kernel's flags: 1 or 0, or -1 for what CPUID lists.
	int rdrand_flag = -1, rdseed_flag = -1;
	std::string microcode = "0x2006e05"; // in /proc/cpuinfo; empty for none
	std::string sysfs_microcode;	     // in sysfs, where set
	bool cpuinfo = true;		     // false: /proc/cpuinfo cannot be read
	bool flags = true;		     // false: it shows no flags
	std::string more_flags;		     // before rdrand and rdseed
	// More of the kernel's files: a path under / and what it holds.
	std::vector<std::pair<std::string, std::string>> files;

	void apply(harness::Script *script) const
	{
		script->vendor = vendor;
		script->signature = signature;
		script->hypervisor = hypervisor;
		script->hypervisor_name = hypervisor_name;
	}
};

// The machine's files in a folder of their own, which the scan reads in
// place of / through HWRNG_TEST_ROOT; removed with the object.
class MachineRoot {
public:
	MachineRoot(const Machine &machine, const std::vector<int> &cpus, bool rdrand_listed,
		    bool rdseed_listed)
	{
		char name[] = "/tmp/hwrng-machine.XXXXXX";
		dir = mkdtemp(name) ? name : "";
		namespace fs = std::filesystem;
		fs::create_directories(dir + "/proc");
		std::string cpuinfo;
		for (int cpu : cpus) {
			const bool rdrand =
				machine.rdrand_flag < 0 ? rdrand_listed : machine.rdrand_flag;
			const bool rdseed =
				machine.rdseed_flag < 0 ? rdseed_listed : machine.rdseed_flag;
			cpuinfo += "processor\t: " + std::to_string(cpu) +
				   "\nvendor_id\t: " + machine.vendor +
				   "\nmodel name\t: " + machine.model_name + "\n";
			if (!machine.microcode.empty())
				cpuinfo += "microcode\t: " + machine.microcode + "\n";
			if (machine.flags)
				cpuinfo += std::string("flags\t\t: fpu sse2") + machine.more_flags +
					   (rdrand ? " rdrand" : "") + (rdseed ? " rdseed" : "") +
					   " adx\n";
			cpuinfo += "\n";
			if (!machine.sysfs_microcode.empty()) {
				std::string cpu_dir = dir + "/sys/devices/system/cpu/cpu" +
						      std::to_string(cpu) + "/microcode";
				fs::create_directories(cpu_dir);
				std::ofstream(cpu_dir + "/version")
					<< machine.sysfs_microcode << "\n";
			}
		}
		if (machine.cpuinfo)
			std::ofstream(dir + "/proc/cpuinfo") << cpuinfo;
		for (const auto &[path, content] : machine.files) {
			fs::create_directories(fs::path(dir + path).parent_path());
			std::ofstream(dir + path, std::ios::binary) << content;
		}
	}
	~MachineRoot()
	{
		std::error_code ignored;
		if (!dir.empty())
			std::filesystem::remove_all(dir, ignored);
	}
	MachineRoot(const MachineRoot &) = delete;
	MachineRoot &operator=(const MachineRoot &) = delete;
	std::string env() const
	{
		return "HWRNG_TEST_ROOT=" + dir;
	}

	std::string dir;
};

} // namespace test_support

#endif
