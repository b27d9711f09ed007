#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "fault-line.h"
#include "rdrand-step.h"
#include "step-guard.h"

namespace {
constexpr int attempt_limit = 10;
constexpr int value_count = 20;
// Neither outcome: without the guard a refused step would end the program.
constexpr int cannot_run = 2;
} // namespace

int main()
{
	uint32_t value;

	// A reader that has gone makes a failed write, not the exit status.
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || !step_guard()) {
		perror("hwrng-sample: cannot install its signal handlers");
		return cannot_run;
	}
	for (int i = 0; i < value_count; ++i) {
		if (!rdrand_draw(attempt_limit, &value)) {
			put_fault_line("RDRAND() = FAIL");
			return 1;
		}
		printf("RDRAND() = 0x%08x\n", static_cast<unsigned int>(value));
	}
	return 0;
}
