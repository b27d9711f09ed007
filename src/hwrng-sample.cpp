#include <cstdio>

#include "rdrand-step.h"

namespace {
constexpr int attempt_limit = 10;
constexpr int value_count = 20;
} // namespace

int main()
{
	bool supported = rdrand_supported();
	std::uint32_t value;

	for (int i = 0; i < value_count; ++i) {
		if (!supported || !rdrand_draw(attempt_limit, &value)) {
			std::puts("RDRAND() = FAIL");
			return 1;
		}
		std::printf("RDRAND() = 0x%08x\n", static_cast<unsigned int>(value));
	}
	return 0;
}
