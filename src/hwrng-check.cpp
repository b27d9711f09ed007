#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "fault-line.h"
#include "rdrand-step.h"
#include "step-guard.h"

namespace {
constexpr int attempt_limit = 100;
constexpr int sample_count = 2000;
constexpr uint32_t all_ones = 0xffffffff;
// Neither verdict: without the guard a refused step would end the program.
constexpr int cannot_run = 2;

// The status is the verdict's; a line that could not be written is said
// where it may still be seen.
int verdict(int status)
{
	if (fflush(stdout) != 0 || ferror(stdout))
		fprintf(stderr, "hwrng-check: cannot write its line: %s\n", strerror(errno));
	return status;
}
} // namespace

int main()
{
	uint32_t value;

	// A reader that has gone makes a failed write, not the exit status.
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || !step_guard()) {
		perror("hwrng-check: cannot install its signal handlers");
		return cannot_run;
	}
	for (int i = 0; i < sample_count; ++i) {
		if (!rdrand_draw(attempt_limit, &value)) {
			put_fault_line("Failed to sample your RDRAND().");
			return verdict(1);
		}
		if (value != all_ones) {
			puts("Your RDRAND() does not have the AMD bug.");
			return verdict(0);
		}
	}
	put_fault_line("Your RDRAND() returns -1 every time, which means it has the AMD bug.");
	return verdict(1);
}
