#ifndef SCAN_ARCH_H
#define SCAN_ARCH_H

// The seed CSR, 16 bits of entropy a read.
constexpr int pair_count = 1;
constexpr int instruction_count = 1;

#endif
