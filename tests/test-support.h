#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

} // namespace test_support

#endif
