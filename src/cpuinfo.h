#ifndef CPUINFO_H
#define CPUINFO_H

#include <stddef.h>

// The value of "key : value" in the block of /proc/cpuinfo that begins
// with "processor : cpu", without the newline. False where the file, the
// block or the key is not there, or the value does not fit.
bool cpuinfo_field(int cpu, const char *key, char *value, size_t size);

#endif
