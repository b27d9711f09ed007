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
	EXPECT_TRUE(std::regex_match(r.out, std::regex(sample_values)))
		<< r.out;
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

struct Binary {
	const char *name;
	const std::string &path;
};

const Binary binaries[] = {
	{"Sample", sample_path},
	{"Check", check_path},
};

void PrintTo(const Binary &c, std::ostream *os)
{
	*os << c.name;
}

class Program : public testing::TestWithParam<Binary> {};

// Output errors are not the generator's: the status reports only the draws.
TEST_P(Program, FailedWritesLeaveStatusAlone)
{
	harness::Options options;
	options.stdout_file = "/dev/full";
	harness::Run r = harness::run_plain(GetParam().path, options);
	EXPECT_EQ(r.signal, 0) << harness::describe(r);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
}

TEST_P(Program, IsStaticallyLinked)
{
	std::ifstream file(GetParam().path, std::ios::binary);
	std::vector<char> image((std::istreambuf_iterator<char>(file)),
				std::istreambuf_iterator<char>());
	ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
	Elf64_Ehdr header;
	std::memcpy(&header, image.data(), sizeof header);
	ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
	ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);

	for (int i = 0; i < header.e_phnum; ++i) {
		Elf64_Phdr segment;
		size_t at = header.e_phoff + i * size_t{header.e_phentsize};
		ASSERT_LE(at + sizeof segment, image.size());
		std::memcpy(&segment, image.data() + at, sizeof segment);
		EXPECT_NE(segment.p_type, PT_INTERP) << "has a program interpreter";
		if (segment.p_type != PT_DYNAMIC)
			continue;
		for (size_t d = 0; d + sizeof(Elf64_Dyn) <= segment.p_filesz;
		     d += sizeof(Elf64_Dyn)) {
			Elf64_Dyn entry;
			ASSERT_LE(segment.p_offset + d + sizeof entry, image.size());
			std::memcpy(&entry, image.data() + segment.p_offset + d, sizeof entry);
			EXPECT_NE(entry.d_tag, DT_NEEDED) << "needs a shared library";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Binary, Program, testing::ValuesIn(binaries), CaseName());

} // namespace
