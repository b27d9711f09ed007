#include <cstdio>

#include "rdrand-step.h"

namespace {
constexpr int attempt_limit = 100;
constexpr int sample_count = 2000;
constexpr std::uint32_t all_ones = 0xffffffff;
} // namespace

int main()
{
	bool supported = rdrand_supported();
	std::uint32_t value;

	for (int i = 0; i < sample_count; ++i) {
		if (!supported || !rdrand_draw(attempt_limit, &value)) {
			std::puts("Failed to sample your RDRAND().");
			return 1;
		}
		if (value != all_ones) {
			std::puts("Your RDRAND() does not have the AMD bug.");
			return 0;
		}
	}
	std::puts("Your RDRAND() returns -1 every time, which means it has the AMD bug.");
	return 1;
}
