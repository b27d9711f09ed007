/*
 * Scans /proc/cpuinfo afresh on each call, keeping no copy, and stops at the first line of the
 * CPU's block whose key matches and whose value fits.
 */
#include "cpuinfo.h"

#include <stdio.h>
#include <string.h>

bool cpuinfo_field(int cpu, const char *key, char *value, size_t size)
{
	char line[1024];
	int current = -1;
	bool found = false;
	const size_t key_length = strlen(key);

	FILE *file = fopen("/proc/cpuinfo", "re");
	if (file == nullptr)
		return false;
	while (!found && fgets(line, sizeof line, file) != nullptr) {
		if (sscanf(line, "processor : %d", &current) == 1 || current != cpu ||
		    strncmp(line, key, key_length) != 0)
			continue;
		const char *p = line + key_length;
		while (*p == ' ' || *p == '\t')
			++p;
		// A colon must follow the key and its blanks, so "model" does not match "model name".
		if (*p != ':')
			continue;
		p += strspn(p + 1, " \t") + 1;
		const size_t length = strcspn(p, "\n");
		if (length < size) {
			memcpy(value, p, length);
			value[length] = '\0';
			found = true;
		}
	}
	fclose(file);
	return found;
}
