/*
 * Runs one guarded rdrand, its 16-bit register chosen by *value's type.
 */
#include "rdrand16-step.h"

#include "step-guard.h"

bool rdrand16_step(uint16_t *value)
{
	bool ok;

	asm volatile(GUARDED_STEP("rdrand") : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}
