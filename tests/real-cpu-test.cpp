// The programs as built, on this machine's own processor, untraced.

#include "test-support.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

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
TEST(RealScan, EveryPairIsHealthy)
{
	harness::Options options;
	options.timeout_seconds = real_scan_seconds;
	harness::Run r = harness::run_plain(scan_path, options);
	ASSERT_EQ(r.signal, 0) << harness::describe(r);
	EXPECT_TRUE(std::regex_match(r.out, std::regex("(" + scan_healthy("RDRAND") + "){3}(" +
						       scan_healthy("RDSEED") + "){3}")))
		<< r.out;
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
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
};

void PrintTo(const Usage &c, std::ostream *os)
{
	*os << c.name;
}

class ScanUsage : public testing::TestWithParam<Usage> {};

// A usage error: the usage on stderr, nothing on stdout, status 2, and no
// scan.
TEST_P(ScanUsage, IsStatusTwo)
{
	harness::Options options;
	options.args = GetParam().args;
	harness::Run r = harness::run_plain(scan_path, options);
	EXPECT_EQ(r.signal, 0) << harness::describe(r);
	EXPECT_EQ(r.exit_status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_THAT(r.err,
		    testing::EndsWith("usage: hwrng-scan [-t seconds [-m bytes[K|M|G]]] | -p\n"));
}

const Usage usages[] = {
	{"UnknownOption", {"-x"}},
	{"Operand", {"now"}},
	{"ZeroSeconds", {"-t", "0"}},
	{"NegativeSeconds", {"-t", "-5"}},
	{"SecondsWithUnit", {"-t", "5s"}},
	{"SecondsOverAWeek", {"-t", "604801"}},
	{"SecondsMissing", {"-t"}},
	{"MemoryWithoutTime", {"-m", "1G"}},
	{"MemoryUnknownUnit", {"-t", "1", "-m", "1T"}},
	{"MemoryOverflow", {"-t", "1", "-m", "99999999999G"}},
	{"MemoryZero", {"-t", "1", "-m", "0"}},
};

INSTANTIATE_TEST_SUITE_P(Args, ScanUsage, testing::ValuesIn(usages), CaseName());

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
// The scan says on standard error that its lines were lost; the other two
// write nothing there.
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
