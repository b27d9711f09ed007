#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "rdrand-step.h"

namespace {
constexpr int attempt_limit = 100;
constexpr int sample_count = 2000;
constexpr uint32_t all_ones = 0xffffffff;
} // namespace

int main()
{
	uint32_t value;

	// A reader that has gone makes a failed write, not the exit status.
	signal(SIGPIPE, SIG_IGN);
	rdrand_guard();
	for (int i = 0; i < sample_count; ++i) {
		if (!rdrand_draw(attempt_limit, &value)) {
			puts("Failed to sample your RDRAND().");
			return 1;
		}
		if (value != all_ones) {
			puts("Your RDRAND() does not have the AMD bug.");
			return 0;
		}
	}
	puts("Your RDRAND() returns -1 every time, which means it has the AMD bug.");
	return 1;
}
