#include "rdrand-step.h"

#include "step-guard.h"

bool rdrand_step(uint32_t *value)
{
	bool ok;

	// volatile: each call is a fresh draw, never merged with another or dropped.
	asm volatile(GUARDED_STEP("rdrand") : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}

bool rdrand_draw(int attempt_limit, uint32_t *value)
{
	for (int attempt = 0; attempt < attempt_limit; ++attempt)
		if (rdrand_step(value))
			return true;
	return false;
}
