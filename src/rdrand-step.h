#ifndef RDRAND_STEP_H
#define RDRAND_STEP_H

#include <stdint.h>

// Makes a step that the processor refuses (#UD, delivered as SIGILL) a
// failed step instead of the end of the program, whatever mask, action or
// pending SIGILL the program inherited. CPUID is no guide: Linux hides
// RDRAND on processors that run it, and hypervisors may trap it where CPUID
// shows it. Call once, before the first step. Returns false, with errno
// set, when the handler cannot be installed; then a refused step would end
// the program.
bool rdrand_guard();

// One RDRAND with a 32-bit destination. Returns the carry flag; *value is
// meaningful only when it is true.
bool rdrand_step(uint32_t *value);

// Up to attempt_limit steps back to back, stopping at the first success.
bool rdrand_draw(int attempt_limit, uint32_t *value);

#endif
