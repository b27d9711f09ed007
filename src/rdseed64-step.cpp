/*
 * Runs one guarded rdseed, its 64-bit register chosen by *value's type.
 */
#include "rdseed64-step.h"

#include "step-guard.h"

bool rdseed64_step(uint64_t *value)
{
	bool ok;

	asm volatile(GUARDED_STEP("rdseed") : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}
