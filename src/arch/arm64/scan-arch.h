#ifndef SCAN_ARCH_H
#define SCAN_ARCH_H

// RNDR and RNDRRS, 64 bits each.
constexpr int pair_count = 2;
constexpr int instruction_count = 2;

#endif
