/*
 * Runs one guarded rdseed, its 16-bit register chosen by *value's type.
 */
#include "rdseed16-step.h"

#include "step-guard.h"

bool rdseed16_step(uint16_t *value)
{
	bool ok;

	asm volatile(GUARDED_STEP("rdseed") : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}
