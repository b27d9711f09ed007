// Runs a program under the trace harness on a simulated processor whose
// RDRAND has the all-ones fault: every attempt succeeds with every bit set.
// Passes the program's output and status on, so that a service can run it
// in place of the program. Static, so that it runs in a guest as it is.
// usage: simulate all-ones PROGRAM [ARG...]

#include "trace-harness.h"
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
	if (argc < 3 || strcmp(argv[1], "all-ones") != 0) {
		fputs("usage: simulate all-ones PROGRAM [ARG...]\n", stderr);
		return 2;
	}
	harness::Script script;
	script.model = [](const harness::Attempt &) {
		return harness::Answer{harness::Answer::ok, ~0ull};
	};
	harness::Options options;
	options.args.assign(argv + 3, argv + argc);
	// Under an emulator every attempt is slow: the limit only stops a hang.
	options.timeout_seconds = 120;
	const harness::Run run = harness::run_traced(argv[2], script, options);
	fwrite(run.out.data(), 1, run.out.size(), stdout);
	fwrite(run.err.data(), 1, run.err.size(), stderr);
	if (!run.problem.empty()) {
		fprintf(stderr, "simulate: %s\n", run.problem.c_str());
		return 125;
	}
	return run.signal ? 128 + run.signal : run.exit_status;
}
