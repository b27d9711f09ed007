#ifndef SCAN_ARCH_H
#define SCAN_ARCH_H

// PRNO's TRNG, judged as 64-bit values.
constexpr int pair_count = 1;
constexpr int instruction_count = 1;

#endif
