#ifndef RDSEED16_STEP_H
#define RDSEED16_STEP_H

#include <stdint.h>

// One RDSEED with a 16-bit destination. Returns the carry flag; *value is
// meaningful only when it is true.
bool rdseed16_step(uint16_t *value);

#endif
