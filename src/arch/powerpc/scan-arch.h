#ifndef SCAN_ARCH_H
#define SCAN_ARCH_H

// DARN at 32 bits, at 64 bits and at 64 bits raw.
constexpr int pair_count = 3;
constexpr int instruction_count = 1;

#endif
