// The scan's reader of /proc/cpuinfo, with lines of any length: a value is
// always inside the text and on one line, and the kernel's flags read as
// listed, not listed or unknown.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "host-facts.h"
#include "scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!set_cpuinfo(reinterpret_cast<const char *>(data), size))
		return 0;
	const char *text = cpuinfo_text();
	for (int cpu : {0, 1, 3, 1023, 4095, -1}) {
		for (const char *key : {"flags", "microcode", "model name", "isa", ""}) {
			const char *value;
			size_t length;
			if (cpuinfo_value(cpu, key, &value, &length) &&
			    (value < text || value + length > text + size ||
			     memchr(value, '\n', length) != nullptr)) {
				fprintf(stderr, "a value outside its line\n");
				abort();
			}
			char copy[32];
			if (cpuinfo_field(cpu, key, copy, sizeof copy) &&
			    strlen(copy) >= sizeof copy)
				abort();
		}
		signed char lists[instruction_count];
		arch_kernel_lists(cpu, lists);
		for (signed char l : lists)
			if (l < -1 || l > 1)
				abort();
		unsigned long long number;
		char hex[32];
		if (cpuinfo_field(cpu, "microcode", hex, sizeof hex))
			parse_hex(hex, &number);
	}
	return 0;
}
