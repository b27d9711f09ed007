#ifndef SCAN_ARCH_H
#define SCAN_ARCH_H

// RDRAND and RDSEED, each at 16, 32 and 64 bits.
constexpr int pair_count = 6;
constexpr int instruction_count = 2;

#endif
