/*
 * Draws 32-bit values by rdrand, retrying without pause; a limit of zero makes no attempt.
 */
#include "rdrand-step.h"

#include "archrandom.h"

bool rdrand_step(uint32_t *value)
{
	return rdrand(value);
}

bool rdrand_draw(int attempt_limit, uint32_t *value)
{
	for (int attempt = 0; attempt < attempt_limit; ++attempt)
		if (rdrand_step(value))
			return true;
	return false;
}
