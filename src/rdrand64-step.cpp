/*
 * Runs one guarded rdrand, its 64-bit register chosen by *value's type.
 */
#include "rdrand64-step.h"

#include "step-guard.h"

bool rdrand64_step(uint64_t *value)
{
	bool ok;

	asm volatile(GUARDED_STEP("rdrand") : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}
