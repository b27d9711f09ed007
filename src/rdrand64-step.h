#ifndef RDRAND64_STEP_H
#define RDRAND64_STEP_H

#include <stdint.h>

// One RDRAND with a 64-bit destination. Returns the carry flag; *value is
// meaningful only when it is true.
bool rdrand64_step(uint64_t *value);

#endif
