#ifndef RDSEED32_STEP_H
#define RDSEED32_STEP_H

#include <stdint.h>

// One RDSEED with a 32-bit destination. Returns the carry flag; *value is
// meaningful only when it is true.
bool rdseed32_step(uint32_t *value);

#endif
