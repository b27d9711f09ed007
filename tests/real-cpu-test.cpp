// The programs as built, on this machine's own processor, untraced.

#include "test-support.h"

#include <cpuid.h>
#include <elf.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace {

using namespace test_support;

struct Invocation {
	const char *name;
	std::vector<std::string> args;
	bool close_stdin;
};

const Invocation invocations[] = {
	{"NoArguments", {}, false},
	{"Arguments", {"-h", "--help", "1", ""}, false},
	{"StdinClosed", {}, true},
};

void PrintTo(const Invocation &c, std::ostream *os)
{
	*os << c.name;
}

class RealProcessor : public testing::TestWithParam<Invocation> {
protected:
	harness::Run run(const std::string &path)
	{
		harness::Options options;
		options.args = GetParam().args;
		options.close_stdin = GetParam().close_stdin;
		return harness::run_plain(path, options);
	}
};

TEST_P(RealProcessor, SamplePrintsTwentyValues)
{
	harness::Run r = run(sample_path);
	ASSERT_EQ(r.signal, 0) << harness::describe(r);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	std::regex value_line("RDRAND\\(\\) = 0x[0-9a-f]{8}\n");
	std::sregex_iterator begin(r.out.begin(), r.out.end(), value_line);
	EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 20) << r.out;
	EXPECT_TRUE(std::regex_match(r.out, std::regex(sample_values))) << r.out;
}

TEST_P(RealProcessor, CheckFindsNoBug)
{
	harness::Run r = run(check_path);
	ASSERT_EQ(r.signal, 0) << harness::describe(r);
	EXPECT_EQ(r.out, check_healthy);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Run, RealProcessor, testing::ValuesIn(invocations), CaseName());

// Where other processes on the host use RDSEED, the whole machine may get
// tens of thousands of values a second, and a scan takes seconds; it may
// keep drawing for 30 s per width.
constexpr unsigned int real_scan_seconds = 300;

// This machine's generator is healthy at every width on every CPU, and its
// CPUID lists both instructions.
// What this machine's kernel and processor say, read here rather than by
// the program: CPUID's signature and lists, and /proc/cpuinfo's flags and
// microcode for CPU 0.
struct Facts {
	bool amd = false, hypervisor = false, cpuid_rdseed = false;
	std::string hypervisor_name; // CPUID leaf 0x40000000's signature
	unsigned int family = 0, model = 0, stepping = 0;
	std::string flags, microcode;
};

Facts this_machine()
{
	Facts f;
	unsigned int a, b, c, d;
	__get_cpuid(0, &a, &b, &c, &d);
	f.amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163; // "AuthenticAMD"
	__get_cpuid(1, &a, &b, &c, &d);
	f.family = ((a >> 8) & 0xf) + ((a >> 8 & 0xf) == 0xf ? (a >> 20) & 0xff : 0);
	f.model = ((a >> 4) & 0xf) | ((a >> 16) & 0xf) << 4;
	f.stepping = a & 0xf;
	f.hypervisor = (c >> 31) & 1;
	if (f.hypervisor) {
		char name[13] = {};
		__cpuid(0x40000000, a, b, c, d);
		memcpy(name, &b, 4);
		memcpy(name + 4, &c, 4);
		memcpy(name + 8, &d, 4);
		f.hypervisor_name = name;
	}
	__get_cpuid_count(7, 0, &a, &b, &c, &d);
	f.cpuid_rdseed = (b >> 18) & 1;
	std::ifstream cpuinfo("/proc/cpuinfo");
	int processors = 0;
	for (std::string line; std::getline(cpuinfo, line);) {
		if (line.rfind("processor", 0) == 0 && ++processors > 1)
			break;
		if (line.rfind("flags", 0) == 0)
			f.flags = " " + line.substr(line.find(':') + 1) + " ";
		if (line.rfind("microcode", 0) == 0)
			f.microcode = line.substr(line.find(':') + 2);
	}
	return f;
}

TEST(RealScan, EveryPairIsHealthy)
{
	harness::Options options;
	options.timeout_seconds = real_scan_seconds;
	harness::Run r = harness::run_plain(scan_path, options);
	ASSERT_EQ(r.signal, 0) << harness::describe(r);
	// Any notes of the kernel's view and the microcode: the next test's.
	const std::string notes = "(; (Linux|microcode|AMD family)[^;\n]*)*";
	EXPECT_TRUE(std::regex_match(
		r.out, std::regex("(" + scan_healthy("RDRAND", notes) + "){3}(" +
				  scan_healthy("RDSEED", notes) +
				  "){3}/dev/hwrng: (healthy|absent|unchecked): [^\n]*\n")))
		<< r.out;
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
}

// On a Zen 5 whose kernel has switched RDSEED off while CPUID lists it, as
// this machine's does: the lines say so, and the 16- and 32-bit lines put
// the microcode beside the first fixed revision of model 02h stepping 1.
TEST(RealScan, KernelViewAndMicrocode)
{
	const Facts f = this_machine();
	if (!f.amd || f.family != 0x1a || f.model != 0x02 || f.stepping != 1)
		GTEST_SKIP()
			<< "not an AMD family 1Ah model 02h stepping 1, whose lines this knows";
	if (!f.cpuid_rdseed || f.flags.find(" rdseed ") != std::string::npos)
		GTEST_SKIP() << "the kernel has not switched off an RDSEED that CPUID lists";
	const unsigned long long revision = std::stoull(f.microcode, nullptr, 16);
	if (revision >= 0x0b00215a)
		GTEST_SKIP() << "the microcode has the fix";
	harness::Options options;
	options.timeout_seconds = real_scan_seconds;
	harness::Run r = harness::run_plain(scan_path, options);
	char microcode[200];
	snprintf(microcode, sizeof microcode,
		 "; microcode 0x%08llx%s: older than 0x0b00215a, the first with AMD's fix for "
		 "CVE-2025-62626 on family 1Ah model 02h stepping 1",
		 revision,
		 !f.hypervisor ? ""
		 : f.hypervisor_name.empty()
			 ? ", as the hypervisor reports it"
			 : (", as the hypervisor (" + f.hypervisor_name + ") reports it").c_str());
	const std::string disabled = "; Linux has disabled it (no rdseed in /proc/cpuinfo), though "
				     "CPUID lists it and it runs";
	std::istringstream lines(r.out);
	std::string line;
	for (int width : {16, 32, 64}) {
		while (std::getline(lines, line) && line.rfind("RDSEED", 0) != 0)
			;
		SCOPED_TRACE(line);
		EXPECT_EQ(line.rfind("RDSEED " + std::to_string(width) + "-bit: healthy: ", 0), 0u);
		EXPECT_NE(line.find(disabled), std::string::npos);
		EXPECT_EQ(line.find(microcode) != std::string::npos, width != 64);
	}
}

// The document of a real scan: valid by its schema, the machine's own
// facts, six healthy results over every CPU, and the microcode and the
// kernel's flags as /proc/cpuinfo shows them here.
TEST(RealScan, JsonDocument)
{
	harness::Options options;
	options.args = {"-j"};
	options.timeout_seconds = real_scan_seconds;
	harness::Run r = harness::run_plain(scan_path, options);
	ASSERT_EQ(r.signal, 0) << harness::describe(r);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(schema_problems(r.out), "") << r.out;
	const Facts f = this_machine();
	EXPECT_EQ(jq(r.out, ".machine | [.architecture, .family, .model, .stepping] | @tsv"),
		  "x86_64\t" + std::to_string(f.family) + "\t" + std::to_string(f.model) + "\t" +
			  std::to_string(f.stepping) + "\n");
	EXPECT_EQ(jq(r.out,
		     "[.results[] | \"\\(.instruction) \\(.width) \\(.verdict)\"] | join(\",\")"),
		  "RDRAND 16 healthy,RDRAND 32 healthy,RDRAND 64 healthy,RDSEED 16 healthy,"
		  "RDSEED 32 healthy,RDSEED 64 healthy\n");
	EXPECT_EQ(jq(r.out, "[.format, .program, .version, .parameters.seconds] | @tsv"),
		  "2\thwrng-scan\t" HWRNG_VERSION "\t\n");
	cpu_set_t set;
	sched_getaffinity(0, sizeof set, &set);
	EXPECT_EQ(jq(r.out, "[.results[] | .cpus | length] | unique | .[]"),
		  std::to_string(CPU_COUNT(&set)) + "\n");
	const std::string first = ".results[3].cpus[0]";
	EXPECT_EQ(jq(r.out, first + ".kernel_lists"),
		  f.flags.find(" rdseed ") != std::string::npos ? "true\n" : "false\n");
	if (!f.microcode.empty()) {
		EXPECT_EQ(std::stoull(jq(r.out, first + ".microcode"), nullptr, 16),
			  std::stoull(f.microcode, nullptr, 16));
	}
}

// The output and status of the scan with args, sent the signal after a
// second; a negative status is the signal that ended it.
std::pair<std::string, int> interrupted_scan(std::vector<std::string> args, int signal = SIGINT)
{
	int out[2];
	if (pipe(out) != 0)
		return {"", -1};
	const pid_t child = fork();
	if (child == 0) {
		dup2(out[1], STDOUT_FILENO);
		close(out[0]);
		close(out[1]);
		std::vector<char *> argv = {const_cast<char *>(scan_path.c_str())};
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		execv(scan_path.c_str(), argv.data());
		_exit(127);
	}
	close(out[1]);
	sleep(1);
	kill(child, signal);
	std::string text;
	char chunk[4096];
	for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
		text.append(chunk, static_cast<size_t>(n));
	close(out[0]);
	int status = 0;
	waitpid(child, &status, 0);
	return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)};
}

// Ctrl-C under a long load ends the rounds within moments and prints the
// lines of what ran, each saying that the scan stopped early; with no fault
// found, the status is a shell's for SIGINT, not a healthy verdict.
TEST(RealScan, InterruptedPrintsWhatRan)
{
	const auto [lines, status] = interrupted_scan({"-t", "600"});
	EXPECT_EQ(status, 128 + SIGINT);
	EXPECT_TRUE(std::regex_match(
		lines,
		std::regex(
			"(RD(RAND|SEED) (16|32|64)-bit: healthy: [^\n]*; stopped early "
			"\\(SIGINT\\) after [0-9]+ s\n){6}/dev/hwrng: (healthy|absent|unchecked): "
			"[^\n]*; stopped early \\(SIGINT\\) after [0-9]+ s\n")))
		<< lines;
	const auto [document, json_status] = interrupted_scan({"-j", "-t", "600"});
	EXPECT_EQ(json_status, 128 + SIGINT);
	EXPECT_EQ(schema_problems(document), "") << document;
	EXPECT_EQ(
		jq(document, "[.stopped_early, .stopped_by, .status, .parameters.seconds] | @tsv"),
		"true\tSIGINT\t130\t600\n");
}

// systemd's stop likewise, but the process then dies of SIGTERM, as systemd
// expects of a stop.
TEST(RealScan, TerminatedPrintsWhatRanAndDiesOfIt)
{
	const auto [document, status] = interrupted_scan({"-j", "-t", "600"}, SIGTERM);
	EXPECT_EQ(status, -SIGTERM);
	EXPECT_EQ(schema_problems(document), "") << document;
	EXPECT_EQ(jq(document, "[.stopped_early, .stopped_by, .status] | @tsv"),
		  "true\tSIGTERM\t143\n");
	EXPECT_EQ(jq(document, "[.results[].line, .device.line | test(\"; stopped early "
			       "\\\\(SIGTERM\\\\) after [0-9]+ s$\")] | all"),
		  "true\n")
		<< document;
}

// The probe finds RDRAND here, and says nothing.
TEST(RealScan, ProbeFindsRdrand)
{
	harness::Options options;
	options.args = {"-p"};
	harness::Run r = harness::run_plain(scan_path, options);
	EXPECT_EQ(r.signal, 0) << harness::describe(r);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
}

struct Usage {
	const char *name;
	std::vector<std::string> args;
	std::string says;
};

void PrintTo(const Usage &c, std::ostream *os)
{
	*os << c.name;
}

class ScanUsage : public testing::TestWithParam<Usage> {};

// A usage error: what is wrong, with the program's name and not argv[0],
// then the usage and where to read more, on stderr; nothing on stdout,
// status 2, and no scan.
TEST_P(ScanUsage, SaysWhatIsWrong)
{
	harness::Options options;
	options.args = GetParam().args;
	harness::Run r = harness::run_plain(scan_path, options);
	EXPECT_EQ(r.signal, 0) << harness::describe(r);
	EXPECT_EQ(r.exit_status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "hwrng-scan: " + GetParam().says +
				 "\nusage: hwrng-scan [-j | -n] [-o file] [-t seconds [-m "
				 "bytes[K|M|G]]] | -p\n"
				 "Try 'hwrng-scan --help' for more information.\n");
}

const std::string seconds_range = ": seconds must be 1 to 604800";
const std::string memory_form =
	": memory must be a count of bytes above 0, with K, M or G after it or not";
const Usage usages[] = {
	{"UnknownOption", {"-x"}, "unknown option -x"},
	{"UnknownLongOption", {"--bogus"}, "unknown option --bogus"},
	{"Operand", {"now"}, "now: the scan takes no operand"},
	{"ZeroSeconds", {"-t", "0"}, "-t 0" + seconds_range},
	{"NegativeSeconds", {"-t", "-5"}, "-t -5" + seconds_range},
	{"SecondsWithUnit", {"-t", "5s"}, "-t 5s" + seconds_range},
	{"FractionOfASecond", {"--seconds=1.5"}, "--seconds=1.5" + seconds_range},
	{"AbbreviatedSeconds", {"--sec", "abc"}, "--sec abc" + seconds_range},
	{"ValueForAFlag", {"--json=foo"}, "--json=foo: --json takes no value"},
	{"SecondsOverAWeek", {"-t", "604801"}, "-t 604801" + seconds_range},
	{"SecondsMissing", {"-t"}, "-t needs a value"},
	{"LongSecondsMissing", {"--seconds"}, "--seconds needs a value"},
	{"MemoryWithoutTime", {"-m", "1G"}, "-m needs -t: memory is loaded only under -t"},
	{"MemoryUnknownUnit", {"-t", "1", "-m", "1T"}, "-m 1T" + memory_form},
	{"MemoryOverflow", {"-t", "1", "-m", "99999999999G"}, "-m 99999999999G" + memory_form},
	{"MemoryZero", {"--seconds", "1", "--memory", "0"}, "--memory 0" + memory_form},
};

INSTANTIATE_TEST_SUITE_P(Args, ScanUsage, testing::ValuesIn(usages), CaseName());

// -j always prints a document: with -n too, which is a usage error, the
// document says so, in either order.
TEST(ScanUsageDocument, JsonAndPlugin)
{
	for (const std::vector<std::string> &args :
	     std::vector<std::vector<std::string>>{{"-j", "-n"}, {"--nagios", "--json"}}) {
		harness::Options options;
		options.args = args;
		harness::Run r = harness::run_plain(scan_path, options);
		EXPECT_EQ(r.signal, 0) << harness::describe(r);
		EXPECT_EQ(r.exit_status, 2) << args[0];
		EXPECT_EQ(schema_problems(r.out), "") << r.out;
		EXPECT_EQ(jq(r.out, "[.status, .error, (.results | length)] | @tsv"),
			  "2\t-j and -n are two outputs: take one\t0\n");
		EXPECT_EQ(r.err, "hwrng-scan: -j and -n are two outputs: take one\n"
				 "usage: hwrng-scan [-j | -n] [-o file] [-t seconds [-m "
				 "bytes[K|M|G]]] | -p\n"
				 "Try 'hwrng-scan --help' for more information.\n");
	}
}

// --help and --version, on standard output with status 0, as the
// ecosystem's tools have them; short and long forms alike.
TEST(ScanHelp, HelpAndVersion)
{
	for (const std::vector<std::string> &args :
	     std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-t", "0", "--help"}}) {
		harness::Options options;
		options.args = args;
		harness::Run r = harness::run_plain(scan_path, options);
		EXPECT_EQ(r.exit_status, 0) << args[0];
		EXPECT_THAT(r.out, testing::StartsWith("usage: hwrng-scan "));
		for (const char *option : {"--json", "--verdicts=FILE", "--seconds=SECONDS",
					   "--memory=BYTES", "--probe", "--help", "--version"})
			EXPECT_THAT(r.out, testing::HasSubstr(option));
		EXPECT_EQ(r.err, "");
	}
	for (const char *option : {"--version", "-V"}) {
		harness::Options options;
		options.args = {option};
		harness::Run r = harness::run_plain(scan_path, options);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, "hwrng-scan " HWRNG_VERSION "\n"
				 "Copyright (c) 2026 the hwrng authors\n"
				 "License MIT: <https://opensource.org/licenses/MIT>\n"
				 "This is free software: you are free to change and redistribute "
				 "it.\n"
				 "There is NO WARRANTY, to the extent permitted by law.\n");
	}
}

struct Binary {
	const char *name;
	const std::string &path;
};

const Binary binaries[] = {
	{"Sample", sample_path},
	{"Check", check_path},
	{"Scan", scan_path},
};

void PrintTo(const Binary &c, std::ostream *os)
{
	*os << c.name;
}

class Program : public testing::TestWithParam<Binary> {};

// Output errors are not the generator's: the status reports only the draws.
// The scan and the check say on standard error that their lines were lost;
// the sampler, which has a line per value, writes nothing there.
TEST_P(Program, FailedWritesLeaveStatusAlone)
{
	harness::Options options;
	options.stdout_file = "/dev/full";
	options.timeout_seconds = real_scan_seconds;
	harness::Run r = harness::run_plain(GetParam().path, options);
	EXPECT_EQ(r.signal, 0) << harness::describe(r);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, &GetParam().path == &scan_path
				 ? "hwrng-scan: cannot write its lines: No space left on device\n"
			 : &GetParam().path == &check_path
				 ? "hwrng-check: cannot write its line: No space left on device\n"
				 : "");
}

// The file's bytes and its program headers.
struct ElfFile {
	std::vector<char> image;
	std::vector<Elf64_Phdr> segments;

	explicit ElfFile(const std::string &path)
	{
		std::ifstream file(path, std::ios::binary);
		image.assign(std::istreambuf_iterator<char>(file),
			     std::istreambuf_iterator<char>());
		if (image.size() < sizeof(Elf64_Ehdr))
			return;
		Elf64_Ehdr header;
		std::memcpy(&header, image.data(), sizeof header);
		if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
		    header.e_ident[EI_CLASS] != ELFCLASS64)
			return;
		for (int i = 0; i < header.e_phnum; ++i) {
			size_t at = header.e_phoff + i * size_t{header.e_phentsize};
			if (at + sizeof(Elf64_Phdr) > image.size())
				return;
			segments.emplace_back();
			std::memcpy(&segments.back(), image.data() + at, sizeof(Elf64_Phdr));
		}
	}

	// The segment's bytes, empty where they lie outside the file.
	std::string contents(const Elf64_Phdr &segment) const
	{
		if (segment.p_offset + segment.p_filesz > image.size())
			return "";
		return std::string(image.data() + segment.p_offset, segment.p_filesz);
	}
};

TEST_P(Program, IsStaticallyLinked)
{
	ElfFile elf(GetParam().path);
	ASSERT_FALSE(elf.segments.empty()) << "not a 64-bit ELF file with program headers";
	for (const Elf64_Phdr &segment : elf.segments) {
		EXPECT_NE(segment.p_type, PT_INTERP) << "has a program interpreter";
		if (segment.p_type != PT_DYNAMIC)
			continue;
		std::string dynamic = elf.contents(segment);
		for (size_t d = 0; d + sizeof(Elf64_Dyn) <= dynamic.size();
		     d += sizeof(Elf64_Dyn)) {
			Elf64_Dyn entry;
			std::memcpy(&entry, dynamic.data() + d, sizeof entry);
			EXPECT_NE(entry.d_tag, DT_NEEDED) << "needs a shared library";
		}
	}
}

// glibc's start-up files carry a GNU ABI tag note; musl's carry none.
TEST_P(Program, IsLinkedAgainstTheConfiguredCLibrary)
{
	ElfFile elf(GetParam().path);
	ASSERT_FALSE(elf.segments.empty()) << "not a 64-bit ELF file with program headers";
	bool abi_tag = false;
	for (const Elf64_Phdr &segment : elf.segments) {
		if (segment.p_type != PT_NOTE)
			continue;
		std::string notes = elf.contents(segment);
		size_t align = segment.p_align > 4 ? segment.p_align : 4;
		auto padded = [align](size_t n) { return (n + align - 1) / align * align; };
		for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
			Elf64_Nhdr note;
			std::memcpy(&note, notes.data() + at, sizeof note);
			size_t name = at + sizeof note;
			if (note.n_type == NT_GNU_ABI_TAG && note.n_namesz == sizeof ELF_NOTE_GNU &&
			    notes.compare(name, sizeof ELF_NOTE_GNU, ELF_NOTE_GNU,
					  sizeof ELF_NOTE_GNU) == 0)
				abi_tag = true;
			at = name + padded(note.n_namesz) + padded(note.n_descsz);
		}
	}
	EXPECT_EQ(abi_tag, std::string(HWRNG_LIBC) == "glibc")
		<< "built for " << HWRNG_LIBC << (abi_tag ? ", but has" : ", but lacks")
		<< " glibc's ABI tag note";
}

INSTANTIATE_TEST_SUITE_P(Binary, Program, testing::ValuesIn(binaries), CaseName());

} // namespace
