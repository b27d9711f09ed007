// The programs' retry and verdict logic against scripted RDRAND outcomes.

#include <sys/syscall.h>

#include "test-support.h"

namespace {

using namespace test_support;

// Runs two programs under ptrace against scripted RDRAND outcomes and compares output, ending and
// number of steps made. A table row feeds a parameterised test, which builds a script and options,
// hands them to harness::run_traced and checks the returned run. The rows pin two policies: the
// sampler prints twenty values and allows ten attempts per draw, while the check allows a hundred
// attempts per draw and stops at the first value that is not all ones, or reports a fault after
// 2000 that are. Later tables keep those limits and vary the surroundings: no RDRAND, inherited or
// stray SIGILL, a closed pipe, the journal, refused system calls.
struct Case {
	const char *name;
	const std::string &program;
	Steps steps;
	std::string out;
	int status;
	// Counts failed steps as well as successful ones, so it shows how often the program retried,
	// which its output alone cannot.
	size_t steps_made;
	// The rows are positional, so one that sets sigill has to spell out cpu first, even when it
	// keeps the default.
	harness::Cpu cpu = harness::Cpu::with_rdrand;
	harness::InheritedSigill sigill = harness::InheritedSigill::default_action;
};

// The digits are text, not a number to format, so the expectation does not depend on the same kind
// of conversion that the program is tested for. Callers pass the eight padded lower-case digits
// themselves.
std::string value_line(const char *hex)
{
	return std::string("RDRAND() = 0x") + hex + "\n";
}

constexpr harness::Cpu hidden = harness::Cpu::hidden_rdrand;
constexpr harness::Cpu with = harness::Cpu::with_rdrand;
// Blocked, ignored and pending are the signal states that survive exec; an installed handler does
// not, so a parent cannot leave one behind.
constexpr auto blocked = harness::InheritedSigill::blocked;
constexpr auto ignored = harness::InheritedSigill::ignored;
constexpr auto pending = harness::InheritedSigill::pending;

// Twenty values, printed in order, exactly as drawn.
const Steps formatting_steps = Steps().ok(0x00000000)
				       .ok(0x00000001)
				       .ok(0x00abcdef)
				       .ok(0xdeadbeef)
				       .ok(0xffffffff)
				       .ok(0x80000000)
				       .ok(0x0000f00d)
				       .ok(0x7fffffff)
				       .ok(0x0a0b0c0d, 12);
// Has to match formatting_steps line for line: eight distinct values, then twelve repeats, which
// makes the twenty lines of one sampler run.
const std::string formatting_out = "RDRAND() = 0x00000000\n"
				   "RDRAND() = 0x00000001\n"
				   "RDRAND() = 0x00abcdef\n"
				   "RDRAND() = 0xdeadbeef\n"
				   "RDRAND() = 0xffffffff\n"
				   "RDRAND() = 0x80000000\n"
				   "RDRAND() = 0x0000f00d\n"
				   "RDRAND() = 0x7fffffff\n" +
				   repeat(value_line("0a0b0c0d"), 12);

// The last number in a row is the sum of its steps up to where the program should stop.
// SampleSeventhDrawFails makes 6 good draws and 10 failed attempts, so 16; CheckLastDrawFails
// makes 1999 + 100 = 2099. Many scripts hold a further outcome after that point, so a program that
// goes on too long gets a value and shows up in the count or the output. Rows that extend
// formatting_steps copy it first, because ok() changes the object it is called on.
const Case cases[] = {
	// hwrng-sample
	{"SampleFormatsTwentyValues", sample_path, Steps(formatting_steps).ok(0x11111111),
	 formatting_out, 0, 20},
	{"SampleAllOnesIsNotJudged", sample_path, Steps().ok(0xffffffff, 21),
	 repeat(value_line("ffffffff"), 20), 0, 20},
	{"SampleFirstDrawFailsAfterTenSteps", sample_path, Steps().fail(10).ok(0x12345678),
	 sample_fail, 1, 10},
	{"SampleSeventhDrawFails", sample_path, Steps().ok(0x00000006, 6).fail(10).ok(0x12345678),
	 repeat(value_line("00000006"), 6) + sample_fail, 1, 16},
	{"SampleLastDrawFails", sample_path, Steps().ok(0x0000abcd, 19).fail(10),
	 repeat(value_line("0000abcd"), 19) + sample_fail, 1, 29},
	{"SampleNinthRetrySucceeds", sample_path, Steps().fail(9).ok(0x00c0ffee).fail(10),
	 value_line("00c0ffee") + sample_fail, 1, 20},
	{"SampleEachDrawHasTenAttempts", sample_path,
	 [] {
		 // A repeat count applies to a single outcome, not to a pair, so the alternation needs a
		 // loop. Nine failures and a success, twenty times, make 200 steps; an attempt budget
		 // shared between draws would run out long before that.
		 Steps steps;
		 for (int i = 0; i < 20; ++i)
			 steps.fail(9).ok(0xfeedface);
		 return steps;
	 }(),
	 repeat(value_line("feedface"), 20), 0, 200},
	{"SampleFailedStepsThenZero", sample_path, Steps().fail(1).ok(0).ok(0x10, 19),
	 value_line("00000000") + repeat(value_line("00000010"), 19), 0, 21},

	// hwrng-check
	{"CheckHealthyFirstValue", check_path, Steps().ok(0x12345678).ok(0), check_healthy, 0, 1},
	{"CheckZeroIsHealthy", check_path, Steps().ok(0).ok(0), check_healthy, 0, 1},
	{"CheckLowBitClearIsHealthy", check_path, Steps().ok(0xfffffffe), check_healthy, 0, 1},
	{"CheckHighBitClearIsHealthy", check_path, Steps().ok(0x7fffffff), check_healthy, 0, 1},
	{"CheckAllOnesOnceThenHealthy", check_path, Steps().ok(0xffffffff).ok(0xffefffff),
	 check_healthy, 0, 2},
	{"CheckHealthyOnLastSample", check_path, Steps().ok(0xffffffff, 1999).ok(0xfffffffd).ok(0),
	 check_healthy, 0, 2000},
	{"CheckAllOnesFault", check_path, Steps().ok(0xffffffff, 2000).ok(0x12345678), check_fault,
	 1, 2000},
	{"CheckFirstDrawFailsAfterHundredSteps", check_path, Steps().fail(100).ok(0x12345678),
	 check_failed, 1, 100},
	{"CheckNinetyNineFailedStepsPerDraw", check_path,
	 Steps().fail(99).ok(0xffffffff).fail(99).ok(0x00000001), check_healthy, 0, 200},
	{"CheckLastDrawFails", check_path, Steps().ok(0xffffffff, 1999).fail(100).ok(0),
	 check_failed, 1, 2099},
	{"CheckDrawFailsAfterSomeAllOnes", check_path,
	 Steps().ok(0xffffffff, 5).fail(3).ok(0xffffffff).fail(100), check_failed, 1, 109},

	// CPUID hides RDRAND, which works: the processor decides, not CPUID.
	{"HiddenSampleFormatsTwentyValues", sample_path, Steps(formatting_steps).ok(0x11111111),
	 formatting_out, 0, 20, hidden},
	{"HiddenSampleSeventhDrawFails", sample_path,
	 Steps().ok(0x00000006, 6).fail(10).ok(0x12345678),
	 repeat(value_line("00000006"), 6) + sample_fail, 1, 16, hidden},
	{"HiddenCheckHealthy", check_path, Steps().fail(3).ok(0x12345678).ok(0), check_healthy, 0,
	 4, hidden},
	{"HiddenCheckAllOnesFault", check_path, Steps().ok(0xffffffff, 2000).ok(0x12345678),
	 check_fault, 1, 2000, hidden},
	{"HiddenCheckDrawFailsAfterSomeAllOnes", check_path,
	 Steps().ok(0xffffffff, 7).fail(100).ok(0), check_failed, 1, 107, hidden},

	// The parent sent SIGILL to the program it was before exec, with SIGILL
	// blocked: that signal is not this program's to die of.
	{"SampleSigillPending", sample_path, Steps(formatting_steps).ok(0x11111111), formatting_out,
	 0, 20, with, pending},
	{"CheckSigillPending", check_path, Steps().ok(0xffffffff).ok(0x12345678), check_healthy, 0,
	 2, with, pending},
	{"CheckSigillPendingAllOnesFault", check_path, Steps().ok(0xffffffff, 2000), check_fault, 1,
	 2000, with, pending},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class Scripted : public testing::TestWithParam<Case> {};

TEST_P(Scripted, OutputStatusAndSteps)
{
	SKIP_WITHOUT_PTRACE();
	const Case &c = GetParam();
	harness::Script script{c.steps.steps};
	script.cpu = c.cpu;
	harness::Options options;
	options.sigill = c.sigill;
	harness::Run run = harness::run_traced(c.program, script, options);
	// The script goes into the failure message because the case name alone does not show which
	// outcomes the program was given.
	expect_run(run, c.out, c.status, c.steps_made,
		   "script: " + harness::describe(c.steps.steps));
}

// CaseName() supplies the test names, which GoogleTest requires to be unique within a suite.
// CheckSigillPending can appear in two tables only because they feed different suites.
INSTANTIATE_TEST_SUITE_P(Steps, Scripted, testing::ValuesIn(cases), CaseName());

// Has no status or step count: a run without RDRAND has to end with status 1 after exactly
// attempt_limit steps.
struct WithoutRdrandCase {
	const char *name;
	const std::string &program;
	std::string out;
	size_t attempt_limit;
	harness::InheritedSigill sigill = harness::InheritedSigill::default_action;
};

void PrintTo(const WithoutRdrandCase &c, std::ostream *os)
{
	*os << c.name;
}

class WithoutRdrand : public testing::TestWithParam<WithoutRdrandCase> {};

// Every RDRAND raises #UD: each is a failed step, and one draw's attempts
// end the run with the failure line, not with SIGILL, whatever the parent
// left SIGILL as.
TEST_P(WithoutRdrand, RefusedStepsAreFailedSteps)
{
	SKIP_WITHOUT_PTRACE();
	const WithoutRdrandCase &c = GetParam();
	// The scripted outcomes are successes, one more than the limit: 11 for the sampler, 101 for
	// the check. If the refusal were not applied, or the program made an extra attempt, the run
	// would differ from the expected failure.
	harness::Script script{Steps().ok(0x12345678, c.attempt_limit + 1).steps};
	script.cpu = harness::Cpu::without_rdrand;
	harness::Options options;
	options.sigill = c.sigill;
	harness::Run run = harness::run_traced(c.program, script, options);
	// The step count equals the limit of one draw, so a program that gave up on a draw and began
	// another would be caught: the sampler would reach 20 instead of 10.
	expect_run(run, c.out, 1, c.attempt_limit, "processor without RDRAND");
}

// Linux kills a process whose own instruction raises SIGILL while that signal is blocked or
// ignored, even if a handler is installed for the blocked one. The blocked and ignored rows
// therefore pass only if the program undoes what it inherited before its first RDRAND.
const WithoutRdrandCase without_rdrand_cases[] = {
	{"Sample", sample_path, sample_fail, 10},
	{"Check", check_path, check_failed, 100},
	{"SampleSigillBlocked", sample_path, sample_fail, 10, blocked},
	{"CheckSigillBlocked", check_path, check_failed, 100, blocked},
	{"SampleSigillIgnored", sample_path, sample_fail, 10, ignored},
	{"CheckSigillIgnored", check_path, check_failed, 100, ignored},
	{"SampleSigillPending", sample_path, sample_fail, 10, pending},
	{"CheckSigillPending", check_path, check_failed, 100, pending},
};

INSTANTIATE_TEST_SUITE_P(Processor, WithoutRdrand, testing::ValuesIn(without_rdrand_cases),
			 CaseName());

struct StrayCase {
	const char *name;
	const std::string &program;
	harness::StraySigill stray;
	harness::InheritedSigill sigill = harness::InheritedSigill::default_action;
};

void PrintTo(const StrayCase &c, std::ostream *os)
{
	*os << c.name;
}

class StraySigill : public testing::TestWithParam<StrayCase> {};

// Only a refused RDRAND is forgiven: any other SIGILL ends the program, at
// once and by the signal.
TEST_P(StraySigill, EndsTheProgram)
{
	SKIP_WITHOUT_PTRACE();
	// Three good values leave the program something to continue with, so that surviving the stray
	// signal would be visible.
	harness::Script script{Steps().ok(0x12345678, 3).steps};
	script.stray = GetParam().stray;
	harness::Options options;
	options.sigill = GetParam().sigill;
	harness::Run run = harness::run_traced(GetParam().program, script, options);
	// For the check this is the expectation that decides: 0x12345678 is healthy, so a check that
	// swallowed the signal would also stop after one step, but with an exit status instead of a
	// signal.
	EXPECT_EQ(run.signal, SIGILL) << harness::describe(run);
	EXPECT_EQ(run.problem, "") << harness::describe(run);
	EXPECT_EQ(run.widths.size(), 1u) << harness::describe(run);
	EXPECT_EQ(run.err, "");
}

// The two kinds differ in what a handler could mistake. One SIGILL comes from another instruction,
// the other is sent while the program stands at RDRAND, so looking at the instruction alone would
// wrongly forgive the second.
const StrayCase stray_cases[] = {
	{"SampleUd2", sample_path, harness::StraySigill::ud2_after_first_step},
	{"CheckUd2", check_path, harness::StraySigill::ud2_after_first_step},
	{"SampleSentAtRdrand", sample_path, harness::StraySigill::sent_at_first_step},
	{"CheckSentAtRdrand", check_path, harness::StraySigill::sent_at_first_step},
	{"SampleUd2SigillBlocked", sample_path, harness::StraySigill::ud2_after_first_step,
	 blocked},
	{"CheckUd2SigillBlocked", check_path, harness::StraySigill::ud2_after_first_step, blocked},
};

INSTANTIATE_TEST_SUITE_P(Signal, StraySigill, testing::ValuesIn(stray_cases), CaseName());

struct ReaderGoneCase {
	const char *name;
	// Has to refer to check_path itself, not to an equal string, because the test compares
	// addresses to choose the expected error text. Copying a row keeps the reference, so the
	// comparison still holds for GoogleTest's parameters.
	const std::string &program;
	Steps steps;
	int status;
	size_t steps_made;
};

void PrintTo(const ReaderGoneCase &c, std::ostream *os)
{
	*os << c.name;
}

class ReaderGone : public testing::TestWithParam<ReaderGoneCase> {};

// A pipe whose reader has gone fails the writes; the status still reports
// the generator, and SIGPIPE does not end the program.
TEST_P(ReaderGone, StatusIsTheVerdicts)
{
	SKIP_WITHOUT_PTRACE();
	const ReaderGoneCase &c = GetParam();
	harness::Options options;
	options.stdout_reader_gone = true;
	harness::Run run = harness::run_traced(c.program, {c.steps.steps}, options);
	// SIGPIPE kills by default, so zero here means that the program outlived its failed write and
	// ended by exiting.
	EXPECT_EQ(run.signal, 0) << harness::describe(run);
	EXPECT_EQ(run.problem, "") << harness::describe(run);
	EXPECT_EQ(run.exit_status, c.status) << harness::describe(run);
	// The sampler has to finish its draws even though nobody reads them: stopping at the first
	// failed write would hide a generator failure that comes later.
	EXPECT_EQ(run.widths.size(), c.steps_made) << harness::describe(run);
	// The check says that its line was lost; the sampler is silent.
	EXPECT_EQ(run.err, &c.program == &check_path
				   ? "hwrng-check: cannot write its line: Broken pipe\n"
				   : "");
}

// Each script runs one step past the expected end. SampleFails makes 3 draws and 10 failed
// attempts, so 13, with an eleventh failure left unused.
const ReaderGoneCase reader_gone_cases[] = {
	{"SampleHealthy", sample_path, Steps().ok(0x12345678, 21), 0, 20},
	{"SampleFails", sample_path, Steps().ok(0x12345678, 3).fail(11), 1, 13},
	{"CheckHealthy", check_path, Steps().ok(0x12345678, 2), 0, 1},
	{"CheckAllOnesFault", check_path, Steps().ok(0xffffffff, 2001), 1, 2000},
};

INSTANTIATE_TEST_SUITE_P(Pipe, ReaderGone, testing::ValuesIn(reader_gone_cases), CaseName());

struct JournalCase {
	const char *name;
	const std::string &program;
	Steps steps;
	// Says whether the program should find that its standard output is the journal or that the
	// journal is some other stream.
	harness::JournalStream journal;
	std::string out;
	int status;
	size_t steps_made;
};

void PrintTo(const JournalCase &c, std::ostream *os)
{
	*os << c.name;
}

class Journal : public testing::TestWithParam<JournalCase> {};

// The fault and failure lines reach the journal at error priority; the
// healthy lines, and every line that goes anywhere else, stay as they are.
TEST_P(Journal, FaultLinesHaveErrorPriority)
{
	SKIP_WITHOUT_PTRACE();
	const JournalCase &c = GetParam();
	harness::Options options;
	options.journal = c.journal;
	harness::Run run = harness::run_traced(c.program, {c.steps.steps}, options);
	expect_run(run, c.out, c.status, c.steps_made,
		   "script: " + harness::describe(c.steps.steps));
}

constexpr auto journal = harness::JournalStream::is_stdout;
constexpr auto elsewhere = harness::JournalStream::elsewhere;

// The prefix belongs at the start of the failure line alone, since the journal reads a priority
// line by line. In SampleFails two plain value lines come first, then the marked line, after 2 +
// 10 = 12 steps. The last two rows repeat failing runs with the journal elsewhere and expect no
// prefix.
const JournalCase journal_cases[] = {
	{"SampleFails", sample_path, Steps().ok(6, 2).fail(10), journal,
	 repeat(value_line("00000006"), 2) + "<3>" + sample_fail, 1, 12},
	{"SampleHealthy", sample_path, Steps().ok(6, 20), journal,
	 repeat(value_line("00000006"), 20), 0, 20},
	{"CheckFails", check_path, Steps().fail(100), journal, "<3>" + check_failed, 1, 100},
	{"CheckAllOnesFault", check_path, Steps().ok(0xffffffff, 2000), journal,
	 "<3>" + check_fault, 1, 2000},
	{"CheckHealthy", check_path, Steps().ok(5), journal, check_healthy, 0, 1},
	{"SampleFailsElsewhere", sample_path, Steps().fail(10), elsewhere, sample_fail, 1, 10},
	{"CheckAllOnesFaultElsewhere", check_path, Steps().ok(0xffffffff, 2000), elsewhere,
	 check_fault, 1, 2000},
};

INSTANTIATE_TEST_SUITE_P(Stream, Journal, testing::ValuesIn(journal_cases), CaseName());

struct SetupFailsCase {
	const char *name;
	const std::string &program;
	// The kernel's call number, not the library function's name: the C library's sigaction(), for
	// one, enters the kernel through rt_sigaction.
	long syscall;
	std::string err;
};

void PrintTo(const SetupFailsCase &c, std::ostream *os)
{
	*os << c.name;
}

class SetupFails : public testing::TestWithParam<SetupFailsCase> {};

// A sandbox that refuses the signal set-up: the program says so and gives
// a status of its own before it executes RDRAND, never a verdict and never
// death by SIGILL or SIGPIPE. The processor here refuses RDRAND, so a
// program that went on without its handler would die.
TEST_P(SetupFails, SaysSoAndGivesNoVerdict)
{
	SKIP_WITHOUT_PTRACE();
	const SetupFailsCase &c = GetParam();
	// One outcome more than the check's hundred attempts, so even a program that wrongly went on
	// to draw would not run out of script.
	harness::Script script{Steps().ok(0x12345678, 101).steps};
	script.cpu = harness::Cpu::without_rdrand;
	harness::Options options;
	options.failing_syscalls = {c.syscall};
	// With the reader gone, a program that wrote to standard output before dealing with SIGPIPE
	// would die of it, and the signal expectation below would fail.
	options.stdout_reader_gone = true;
	harness::Run run = harness::run_traced(c.program, script, options);
	EXPECT_EQ(run.problem, "") << harness::describe(run);
	EXPECT_EQ(run.signal, 0) << harness::describe(run);
	// Kept apart from 0 and 1, which report on the generator, so that a caller can tell a check
	// that never ran from a verdict.
	EXPECT_EQ(run.exit_status, 2) << harness::describe(run);
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.widths.size(), 0u) << harness::describe(run);
}

// These strings stand before the table because objects in one source file are initialised in order
// and the rows copy them. The ending is the C library's text for EPERM.
const std::string sample_setup_failed =
	"hwrng-sample: cannot install its signal handlers: Operation not permitted\n";
const std::string check_setup_failed =
	"hwrng-check: cannot install its signal handlers: Operation not permitted\n";

// Both programs are tried with one call refused at a time, so a set-up that ignored the result of
// any of the three would be noticed. rt_sigtimedwait can take a pending signal off the queue
// without delivering it, which matters for a SIGILL left by the parent.
const SetupFailsCase setup_fails_cases[] = {
	{"SampleSigaction", sample_path, SYS_rt_sigaction, sample_setup_failed},
	{"CheckSigaction", check_path, SYS_rt_sigaction, check_setup_failed},
	{"SampleSigprocmask", sample_path, SYS_rt_sigprocmask, sample_setup_failed},
	{"CheckSigprocmask", check_path, SYS_rt_sigprocmask, check_setup_failed},
	{"SampleSigtimedwait", sample_path, SYS_rt_sigtimedwait, sample_setup_failed},
	{"CheckSigtimedwait", check_path, SYS_rt_sigtimedwait, check_setup_failed},
};

INSTANTIATE_TEST_SUITE_P(Seccomp, SetupFails, testing::ValuesIn(setup_fails_cases), CaseName());

} // namespace
