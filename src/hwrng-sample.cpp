#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "rdrand-step.h"

namespace {
constexpr int attempt_limit = 10;
constexpr int value_count = 20;
} // namespace

int main()
{
	uint32_t value;

	// A reader that has gone makes a failed write, not the exit status.
	signal(SIGPIPE, SIG_IGN);
	rdrand_guard();
	for (int i = 0; i < value_count; ++i) {
		if (!rdrand_draw(attempt_limit, &value)) {
			puts("RDRAND() = FAIL");
			return 1;
		}
		printf("RDRAND() = 0x%08x\n", static_cast<unsigned int>(value));
	}
	return 0;
}
