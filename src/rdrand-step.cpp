#include "rdrand-step.h"

#include <cpuid.h>

namespace {
constexpr unsigned int cpuid_feature_leaf = 1;
constexpr unsigned int cpuid_rdrand_bit = bit_RDRND; // ECX bit 30
} // namespace

bool rdrand_supported()
{
	unsigned int eax, ebx, ecx, edx;

	if (!__get_cpuid(cpuid_feature_leaf, &eax, &ebx, &ecx, &edx))
		return false;
	return (ecx & cpuid_rdrand_bit) != 0;
}

bool rdrand_step(std::uint32_t *value)
{
	bool ok;

	// volatile: each call is a fresh draw, never merged with another or dropped.
	asm volatile("rdrand %[out]" : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}

bool rdrand_draw(int attempt_limit, std::uint32_t *value)
{
	for (int attempt = 0; attempt < attempt_limit; ++attempt)
		if (rdrand_step(value))
			return true;
	return false;
}
