#ifndef RDRAND16_STEP_H
#define RDRAND16_STEP_H

#include <stdint.h>

// One RDRAND with a 16-bit destination. Returns the carry flag; *value is
// meaningful only when it is true.
bool rdrand16_step(uint16_t *value);

#endif
