/*
 * Runs one guarded rdseed, its 32-bit register chosen by *value's type.
 */
#include "rdseed32-step.h"

#include "step-guard.h"

bool rdseed32_step(uint32_t *value)
{
	bool ok;

	asm volatile(GUARDED_STEP("rdseed") : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}
