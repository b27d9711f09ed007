#ifndef RDRAND_STEP_H
#define RDRAND_STEP_H

#include <cstdint>

// True when the processor implements RDRAND; callers must check this
// before the first step, since RDRAND raises #UD on processors without it.
bool rdrand_supported();

// One RDRAND with a 32-bit destination. Returns the carry flag; *value is
// meaningful only when it is true.
bool rdrand_step(std::uint32_t *value);

// Up to attempt_limit steps back to back, stopping at the first success.
bool rdrand_draw(int attempt_limit, std::uint32_t *value);

#endif
