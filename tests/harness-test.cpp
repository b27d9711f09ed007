// The harness catches what the programs' tests rely on it to catch.

#include "test-support.h"

#include <gtest/gtest-spi.h>

namespace {

using namespace test_support;

// Each test runs the fixture in one mode under a script of RDRAND steps, then checks both sides of
// the run: what the program printed or died of, and what the harness recorded of it. The script
// holds the steps and may choose the processor or a stray SIGILL, while the options hold the mode,
// the timeout and the signal state that the program starts with. An empty problem tells a
// program's own end from one that the harness forced.
const std::string fixture = HARNESS_FIXTURE;

harness::Options mode(const char *name, unsigned int timeout_seconds = 5)
{
	harness::Options options;
	options.args = {name};
	options.timeout_seconds = timeout_seconds;
	return options;
}

TEST(Harness, ReportsWideDestination)
{
	SKIP_WITHOUT_PTRACE();
	harness::Run run =
		harness::run_traced(fixture, {Steps().ok(0x89abcdef).steps}, mode("wide"));
	EXPECT_EQ(run.out, "1 0000000089abcdef\n");
	EXPECT_THAT(run.widths, testing::ElementsAre(64));
	// The run's own output is passed as the expected one, so that only the width can be at fault:
	// expect_run must fail exactly once, and say why.
	EXPECT_NONFATAL_FAILURE(expect_run(run, run.out, 0, 1, "wide"), "32-bit destination");
}

TEST(Harness, FailedStepClearsDestinationAndCarry)
{
	SKIP_WITHOUT_PTRACE();
	// The fixture leaves its destination uninitialised, so the zeros printed can come only from
	// the failed step.
	harness::Run run = harness::run_traced(fixture, {Steps().fail().steps}, mode("wide"));
	EXPECT_EQ(run.out, "0 0000000000000000\n") << harness::describe(run);
	EXPECT_EQ(run.exit_status, 0);
}

// Takes the steps into a script for the given processor; scripts built without it keep the default
// one.
harness::Script on(harness::Cpu cpu, Steps steps)
{
	harness::Script script{steps.steps};
	script.cpu = cpu;
	return script;
}

TEST(Harness, RaisesSigillWithoutRdrand)
{
	SKIP_WITHOUT_PTRACE();
	harness::Run run = harness::run_traced(
		fixture, on(harness::Cpu::without_rdrand, Steps().ok(1)), mode("unchecked"));
	EXPECT_EQ(run.signal, SIGILL) << harness::describe(run);
	EXPECT_EQ(run.problem, "");
	EXPECT_EQ(run.out, "");
	// A refused RDRAND still counts as an attempt, though it uses no value.
	EXPECT_EQ(run.widths.size(), 1u);
}

// A handler sees what the hardware would show it: the processor's code, the
// fault address, and the RDRAND's own bytes rather than a breakpoint. The
// second RDRAND at the same place is refused too.
TEST(Harness, RefusesRdrandAsTheProcessorDoes)
{
	SKIP_WITHOUT_PTRACE();
	harness::Run run = harness::run_traced(
		fixture, on(harness::Cpu::without_rdrand, Steps().ok(1, 3)), mode("guarded"));
	// Both draws read 0 although the script offers three good steps. Three bytes are printed: "0f
	// c7 f0" without a prefix, "41 0f c7" with one, hence the optional group and the loose tail.
	EXPECT_THAT(run.out, testing::MatchesRegex("ok 0 0\n"
						   "(code 2, at rip 1, (41 )?0f c7[^\n]*\n){2}"))
		<< harness::describe(run);
	EXPECT_EQ(run.exit_status, 0) << harness::describe(run);
	EXPECT_EQ(run.widths.size(), 2u);
}

struct ForcedCase {
	const char *name;
	const char *mode;
	harness::InheritedSigill sigill;
};

void PrintTo(const ForcedCase &c, std::ostream *os)
{
	*os << c.name;
}

class ForcedSigill : public testing::TestWithParam<ForcedCase> {};

// As the kernel forces a fault's signal: a program that blocks or ignores
// SIGILL at the #UD dies by it, handler or not.
TEST_P(ForcedSigill, EndsTheProgram)
{
	SKIP_WITHOUT_PTRACE();
	harness::Options options = mode(GetParam().mode);
	// Exec keeps a blocked or ignored signal as it was, and guarded's sigaction does not unblock
	// SIGILL, so its handler is installed yet cannot be reached.
	options.sigill = GetParam().sigill;
	harness::Run run = harness::run_traced(
		fixture, on(harness::Cpu::without_rdrand, Steps().ok(1, 3)), options);
	EXPECT_EQ(run.signal, SIGILL) << harness::describe(run);
	EXPECT_EQ(run.problem, "");
	EXPECT_EQ(run.out, "");
	EXPECT_EQ(run.widths.size(), 1u);
}

// An ignored SIGILL with a handler is not among these, since there the program survives:
// HandlerReplacesIgnoredSigill has it.
const ForcedCase forced_cases[] = {
	{"BlockedWithHandler", "guarded", harness::InheritedSigill::blocked},
	{"BlockedWithoutHandler", "unchecked", harness::InheritedSigill::blocked},
	{"IgnoredWithoutHandler", "unchecked", harness::InheritedSigill::ignored},
};

INSTANTIATE_TEST_SUITE_P(Kernel, ForcedSigill, testing::ValuesIn(forced_cases), CaseName());

// Installing a handler replaces an inherited SIG_IGN.
TEST(Harness, HandlerReplacesIgnoredSigill)
{
	SKIP_WITHOUT_PTRACE();
	harness::Options options = mode("guarded");
	options.sigill = harness::InheritedSigill::ignored;
	harness::Run run = harness::run_traced(
		fixture, on(harness::Cpu::without_rdrand, Steps().ok(1, 3)), options);
	EXPECT_THAT(run.out, testing::StartsWith("ok 0 0\n")) << harness::describe(run);
	EXPECT_EQ(run.exit_status, 0) << harness::describe(run);
}

// With VisibleRdrandShowsInCpuid, the same step and mode under the other processor: only the CPUID
// bit printed may differ, 0 here and 1 there.
TEST(Harness, HiddenRdrandStillAnswers)
{
	SKIP_WITHOUT_PTRACE();
	harness::Run run = harness::run_traced(
		fixture, on(harness::Cpu::hidden_rdrand, Steps().ok(0x00c0ffee)), mode("cpuid"));
	expect_run(run, "cpuid 0, rdrand 1 00c0ffee\n", 0, 1, "hidden RDRAND");
}

TEST(Harness, VisibleRdrandShowsInCpuid)
{
	SKIP_WITHOUT_PTRACE();
	harness::Run run = harness::run_traced(
		fixture, on(harness::Cpu::with_rdrand, Steps().ok(0x00c0ffee)), mode("cpuid"));
	expect_run(run, "cpuid 1, rdrand 1 00c0ffee\n", 0, 1, "visible RDRAND");
}

TEST(Harness, TurnsNextInstructionIntoUd2)
{
	SKIP_WITHOUT_PTRACE();
	harness::Script script{Steps().ok(1, 5).steps};
	script.stray = harness::StraySigill::ud2_after_first_step;
	harness::Run run = harness::run_traced(fixture, script, mode("five"));
	// The fixture prints only after all five draws, so one recorded width shows that it died
	// between the first and the second.
	EXPECT_EQ(run.signal, SIGILL) << harness::describe(run);
	EXPECT_EQ(run.problem, "");
	EXPECT_EQ(run.widths.size(), 1u);
}

// A sent SIGILL reaches the handler with a code of kill(2)'s, not ILL_ILLOPN.
TEST(Harness, SendsSigillAtFirstStep)
{
	SKIP_WITHOUT_PTRACE();
	harness::Script script{Steps().ok(1, 3).steps};
	script.stray = harness::StraySigill::sent_at_first_step;
	harness::Run run = harness::run_traced(fixture, script, mode("guarded"));
	// The signal arrives with RIP still at the first RDRAND, so the handler skips that draw as
	// failed and the second succeeds. The address is not RIP because a sent signal carries none.
	EXPECT_THAT(run.out, testing::MatchesRegex("ok 0 1\n"
						   "code 0, at rip 0, (41 )?0f c7[^\n]*\n"))
		<< harness::describe(run);
	EXPECT_EQ(run.widths.size(), 2u);
}

TEST(Harness, HandsRemainingStepsToProcessor)
{
	SKIP_WITHOUT_PTRACE();
	harness::Script script{Steps().fail(2).steps};
	script.then_real = true;
	harness::Run run = harness::run_traced(fixture, script, mode("five"));
	// Two scripted failures, then three draws from the processor itself, give 3 successes of 5;
	// all five are recorded. This needs a machine whose own RDRAND succeeds each time.
	expect_run(run, "3\n", 0, 5, "two failed steps, then the processor");
}

TEST(Harness, StopsStepsBeyondScript)
{
	SKIP_WITHOUT_PTRACE();
	harness::Run run = harness::run_traced(fixture, {Steps().ok(1, 3).steps}, mode("endless"));
	EXPECT_THAT(run.problem, testing::HasSubstr("beyond the script"));
	// The three scripted steps and the fourth, which found none left and had the program killed.
	EXPECT_EQ(run.widths.size(), 4u);
	EXPECT_EQ(run.signal, SIGKILL);
}

// A signal sent at a chosen step reaches the program before its next one.
TEST(Harness, SendsASignalAtAChosenStep)
{
	SKIP_WITHOUT_PTRACE();
	harness::Options options = mode("endless");
	options.send_signal = SIGTERM;
	// Indexes start at 0, so this is the third attempt and three widths are recorded. Two of the
	// five steps are left over, so the script's end cannot be what stops the endless loop.
	options.send_when = [](const harness::Attempt &a) { return a.index == 2; };
	harness::Run run = harness::run_traced(fixture, {Steps().ok(1, 5).steps}, options);
	EXPECT_EQ(run.problem, "");
	EXPECT_EQ(run.signal, SIGTERM) << harness::describe(run);
	EXPECT_EQ(run.widths.size(), 3u);
}

TEST(Harness, StopsRunPastTimeout)
{
	SKIP_WITHOUT_PTRACE();
	// Spin never draws, so an empty script is enough and only the one-second limit can end the
	// run.
	harness::Run run = harness::run_traced(fixture, {}, mode("spin", 1));
	EXPECT_EQ(run.problem, "timed out");
	EXPECT_NE(run.signal, 0);
}

// A plain run is not traced, so this test needs no ptrace and is not skipped without it.
TEST(Harness, PlainRunReportsTimeoutAsSignal)
{
	harness::Run run = harness::run_plain(fixture, mode("spin", 1));
	EXPECT_EQ(run.problem, "timed out");
	EXPECT_EQ(run.signal, SIGALRM);
}

} // namespace
