#ifndef RDRAND_STEP_H
#define RDRAND_STEP_H

#include <stdint.h>

// One RDRAND with a 32-bit destination. Returns the carry flag; *value is
// meaningful only when it is true.
bool rdrand_step(uint32_t *value);

// Up to attempt_limit steps back to back, stopping at the first success.
bool rdrand_draw(int attempt_limit, uint32_t *value);

#endif
