#ifndef RDSEED64_STEP_H
#define RDSEED64_STEP_H

#include <stdint.h>

// One RDSEED with a 64-bit destination. Returns the carry flag; *value is
// meaningful only when it is true.
bool rdseed64_step(uint64_t *value);

#endif
