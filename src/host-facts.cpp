#include "host-facts.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

FILE *open_host_file(const char *path)
{
	char prefixed[512];
	const char *root = getenv("HWRNG_TEST_ROOT");

	if (root == nullptr || *root == '\0')
		return fopen(path, "re");
	if (snprintf(prefixed, sizeof prefixed, "%s%s", root, path) >= int(sizeof prefixed)) {
		errno = ENAMETOOLONG;
		return nullptr;
	}
	return fopen(prefixed, "re");
}

bool cpuinfo_field(int cpu, const char *key, char *value, size_t size)
{
	char line[2048];
	int current = -1;
	bool found = false;
	const size_t key_length = strlen(key);

	FILE *file = open_host_file("/proc/cpuinfo");
	if (file == nullptr)
		return false;
	while (!found && fgets(line, sizeof line, file) != nullptr) {
		if (sscanf(line, "processor : %d", &current) == 1 || current != cpu ||
		    strncmp(line, key, key_length) != 0)
			continue;
		const char *p = line + key_length;
		while (*p == ' ' || *p == '\t')
			++p;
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

bool cpuinfo_readable()
{
	FILE *file = open_host_file("/proc/cpuinfo");
	if (file == nullptr) {
		fprintf(stderr,
			"hwrng-scan: cannot read /proc/cpuinfo, so the lines say nothing of what "
			"Linux lists: %s\n",
			strerror(errno));
		return false;
	}
	fclose(file);
	return true;
}

bool parse_hex(const char *text, unsigned long long *number)
{
	char *end;
	errno = 0;
	*number = strtoull(text, &end, 16);
	return end != text && errno == 0 && (*end == '\0' || (*end == '\n' && end[1] == '\0'));
}

bool read_hex_file(const char *path, unsigned long long *number)
{
	char text[32];
	FILE *file = open_host_file(path);
	if (file == nullptr)
		return false;
	const bool read = fgets(text, sizeof text, file) != nullptr;
	fclose(file);
	return read && parse_hex(text, number);
}

void machine_basics(int cpu, machine_facts *facts)
{
	struct utsname names;

	*facts = {};
	facts->family = facts->model = facts->stepping = -1;
	if (uname(&names) == 0) {
		snprintf(facts->architecture, sizeof facts->architecture, "%s", names.machine);
		snprintf(facts->kernel, sizeof facts->kernel, "%s", names.release);
	}
	if (!cpuinfo_field(cpu, "model name", facts->model_name, sizeof facts->model_name))
		facts->model_name[0] = '\0';
}
