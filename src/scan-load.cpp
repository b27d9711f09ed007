/*
 * Sizes and runs the memory traffic beside the drawing threads. start_memory_load finds an allowed
 * SMT sibling for each drawing CPU, takes half of the tightest of free memory, cgroup room and
 * address space, splits it evenly among the siblings found and starts a stream_memory thread on
 * each share. stop_memory_load asks them all to stop, then joins them. The two agree through the
 * buffers: words that are not null mean that a thread was started for that entry.
 */
#include "scan-load.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

// The largest value there is, so that taking the least of several limits passes over it.
constexpr unsigned long long unlimited = ~0ull;

// A file that cannot be opened and one that holds no number both count as no limit.
unsigned long long read_number(const char *path)
{
	unsigned long long number;
	FILE *file = fopen(path, "re");
	if (file == nullptr)
		return unlimited;
	// "max" in cgroup v2, a number otherwise.
	if (fscanf(file, "%llu", &number) != 1)
		number = unlimited;
	fclose(file);
	return number;
}

// The memory that the cgroups of this process leave it, the least over the
// cgroup and each of its parents (v2), or in its memory controller's cgroup
// (v1); unlimited where none limits it or none can be read.
unsigned long long cgroup_room()
{
	char line[4096], path[4200];
	unsigned long long room = unlimited;
	FILE *file = fopen("/proc/self/cgroup", "re");

	if (file == nullptr)
		return room;
	while (fgets(line, sizeof line, file) != nullptr) {
		line[strcspn(line, "\n")] = '\0';
		// Each line reads "id:controllers:path". In v2 the middle field is empty ("0::/a/b"); in
		// v1 it is a list such as "cpu,memory", of which only the line naming memory matters.
		char *controllers = strchr(line, ':');
		char *group = controllers ? strchr(controllers + 1, ':') : nullptr;
		if (group == nullptr)
			continue;
		*group++ = '\0';
		++controllers;
		const bool v2 = *controllers == '\0';
		bool memory = false;
		for (char *c = strtok(controllers, ","); c != nullptr; c = strtok(nullptr, ","))
			memory = memory || strcmp(c, "memory") == 0;
		if (!v2 && !memory)
			continue;
		// Climbs from the group to the root, since a parent's limit binds its children too:
		// "/a/b", then "/a", then "/", where it stops.
		for (;;) {
			const char *base = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
			snprintf(path, sizeof path, "%s%s/%s", base, group,
				 v2 ? "memory.max" : "memory.limit_in_bytes");
			unsigned long long limit = read_number(path);
			snprintf(path, sizeof path, "%s%s/%s", base, group,
				 v2 ? "memory.current" : "memory.usage_in_bytes");
			unsigned long long used = read_number(path);
			// Usage that cannot be read leaves the whole limit. Usage at or above the limit gives
			// 0, where an unsigned subtraction would wrap round to a huge number.
			const unsigned long long left = used == unlimited ? limit
							: used < limit	  ? limit - used
									  : 0;
			// A group without a limit has to be skipped: unlimited less its usage would look like
			// a real figure.
			if (limit != unlimited && left < room)
				room = left;
			char *slash = strrchr(group, '/');
			if (slash == nullptr || strcmp(group, "/") == 0)
				break;
			if (slash == group)
				group[1] = '\0';
			else
				*slash = '\0';
		}
	}
	fclose(file);
	return room;
}

// The address space that RLIMIT_AS leaves, less what the process maps now.
unsigned long long address_space_room()
{
	struct rlimit limit;
	unsigned long long pages;

	if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
		return unlimited;
	// The first field of statm is the process's total mapped size in pages. If it cannot be read,
	// nothing is subtracted.
	FILE *file = fopen("/proc/self/statm", "re");
	if (file == nullptr || fscanf(file, "%llu", &pages) != 1)
		pages = 0;
	if (file != nullptr)
		fclose(file);
	const unsigned long long mapped = pages * static_cast<unsigned long long>(getpagesize());
	return mapped < limit.rlim_cur ? limit.rlim_cur - mapped : 0;
}

// Half of the memory there is now for this process, the least of what is
// free, what its cgroups leave and what RLIMIT_AS leaves, and no more than
// the limit, if any.
bool stream_memory_in_all(unsigned long long limit, unsigned long long *bytes)
{
	struct sysinfo info;
	if (sysinfo(&info) != 0)
		return false;
	// Widened before the multiplication, which could overflow where unsigned long has 32 bits.
	unsigned long long room = static_cast<unsigned long long>(info.freeram) * info.mem_unit;
	const unsigned long long cgroup = cgroup_room(), address_space = address_space_room();
	// With 8 GiB free, 2 GiB left by the cgroups and no RLIMIT_AS, room is 2 GiB and the result 1
	// GiB. A limit of 512 MiB would lower that to 512 MiB; one of 3 GiB would change nothing.
	if (cgroup < room)
		room = cgroup;
	if (address_space < room)
		room = address_space;
	*bytes = limit != 0 && limit < room / 2 ? limit : room / 2;
	return true;
}

// The first SMT sibling of cpu that the mask allows, or -1: Linux lists a
// CPU's siblings, itself included, as "0,8" or "0-1".
int sibling_of(int cpu, const cpu_set_t *allowed, size_t size)
{
	char path[96], list[256];
	int sibling = -1;

	snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/thread_siblings_list",
		 cpu);
	FILE *file = fopen(path, "re");
	if (file == nullptr)
		return -1;
	const bool read = fgets(list, sizeof list, file) != nullptr;
	fclose(file);
	// Takes one number or range a turn and stops at the first sibling found, at text that is no
	// number or after the last comma. For CPU 0, "0,8" passes over 0 itself and gives 8 if the
	// mask allows it.
	for (char *p = list, *end; read && sibling < 0; p = end + 1) {
		long first = strtol(p, &end, 10), last = first;
		if (end == p)
			break;
		if (*end == '-') {
			p = end + 1;
			last = strtol(p, &end, 10);
			if (end == p)
				break;
		}
		// size is in bytes, so size * 8 is the number of CPUs the mask can hold; a number beyond
		// it is never looked up.
		for (long c = first; c <= last && sibling < 0; ++c)
			if (c >= 0 && static_cast<size_t>(c) < size * 8 && c != cpu &&
			    CPU_ISSET_S(static_cast<size_t>(c), size, allowed))
				sibling = static_cast<int>(c);
		if (*end != ',')
			break;
	}
	return sibling;
}

} // namespace

// A false return undoes nothing: threads started before the failure go on running, and load still
// records them.
bool start_memory_load(memory_load *load, const cpu_scan *cpus, int count, const cpu_set_t *allowed,
		       size_t set_size, unsigned long long limit, const pthread_attr_t *attributes,
		       char *why, size_t why_size)
{
	const auto cpu_count = static_cast<size_t>(count);
	*load = {static_cast<stream_buffer *>(calloc(cpu_count, sizeof(stream_buffer))),
		 static_cast<pthread_t *>(calloc(cpu_count, sizeof(pthread_t))), count, 0, 0};
	if (load->buffers == nullptr || load->threads == nullptr) {
		snprintf(why, why_size, "%s", strerror(ENOMEM));
		return false;
	}
	// The siblings are all found before any memory is shared out, because each share depends on
	// how many threads will stream. The buffer's cpu is the sibling, not the drawing CPU.
	for (int i = 0; i < count; ++i) {
		load->buffers[i].cpu = sibling_of(cpus[i].cpu, allowed, set_size);
		load->streaming += load->buffers[i].cpu >= 0;
	}
	if (!stream_memory_in_all(limit, &load->bytes)) {
		snprintf(why, why_size, "cannot read how much memory is free: %s", strerror(errno));
		return false;
	}
	// 6 GiB over three siblings is 2 GiB each; with no sibling the share is 0 and the division is
	// skipped.
	const size_t share =
		load->streaming ? load->bytes / static_cast<unsigned long long>(load->streaming)
				: 0;
	for (int i = 0; load->streaming && i < count; ++i) {
		stream_buffer &buffer = load->buffers[i];
		if (buffer.cpu < 0)
			continue;
		buffer.count = share / sizeof(uint64_t);
		// malloc(0) may return null, which would pass for a failure, so an empty share still asks
		// for one byte.
		buffer.words = static_cast<uint64_t *>(malloc(share ? share : 1));
		if (buffer.words == nullptr) {
			snprintf(why, why_size,
				 "cannot allocate %zu bytes to load the memory beside CPU %d: %s",
				 share, cpus[i].cpu, strerror(errno));
			return false;
		}
		// pthread_create returns its error and need not set errno, hence strerror(error) below.
		const int error =
			pthread_create(&load->threads[i], attributes, stream_memory, &buffer);
		if (error != 0) {
			snprintf(why, why_size,
				 "cannot start the thread that loads the memory on CPU %d: %s",
				 buffer.cpu, strerror(error));
			// No thread exists for this entry, and null words keep stop_memory_load from joining
			// one.
			buffer.words = nullptr;
			return false;
		}
	}
	return true;
}

void stop_memory_load(const memory_load &load)
{
	// Asked to stop before the first join, since each join waits until its thread returns.
	stop_streaming();
	for (int i = 0; i < load.count; ++i)
		if (load.buffers[i].words != nullptr)
			pthread_join(load.threads[i], nullptr);
}
