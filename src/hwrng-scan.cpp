#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "fault-line.h"
#include "scan-json.h"
#include "scan.h"
#include "step-guard.h"

namespace {
constexpr int fault_found = 1;
constexpr int cannot_run = 2;
// systemd's ExecCondition= skips a unit on 1 to 254 and fails it on 255: a
// probe that cannot tell must not look like a processor without RDRAND.
constexpr int probe_refused = 1;
constexpr int probe_cannot_run = 255;
constexpr int probe_attempts = 10;
constexpr unsigned long longest_load_seconds = 7 * 24 * 3600;
constexpr unsigned long long unlimited = ~0ull;
const char usage[] = "usage: hwrng-scan [-j] [-o file] [-t seconds [-m bytes[K|M|G]]] | -p\n";

struct options {
	bool probe;
	bool json;
	const char *verdicts;  // the file to write them to, or null
	unsigned long seconds; // under load; 0 for the default scan
	unsigned long long memory_limit;
};

bool parse_number(const char *text, unsigned long long *number, bool with_unit)
{
	char *end;
	errno = 0;
	if (*text < '0' || *text > '9')
		return false;
	*number = strtoull(text, &end, 10);
	int shift = 0;
	if (with_unit && *end != '\0' && end[1] == '\0') {
		const char *units = "KMG";
		const char *unit = strchr(units, *end);
		if (unit == nullptr)
			return false;
		shift = 10 * static_cast<int>(unit - units + 1);
		++end;
	}
	if (errno != 0 || *end != '\0' || *number > (~0ull >> shift))
		return false;
	*number <<= shift;
	return true;
}

// Reads every option, even past a bad one, so that a probe asked for with
// bad options is known to be a probe.
bool parse(int argc, char **argv, options *o)
{
	unsigned long long number;
	bool memory = false, good = true;
	int c;

	*o = {false, false, nullptr, 0, 0};
	while ((c = getopt(argc, argv, "+jo:pt:m:")) != -1) {
		switch (c) {
		case 'p':
			o->probe = true;
			break;
		case 'j':
			o->json = true;
			break;
		case 'o':
			o->verdicts = optarg;
			break;
		case 't':
			if (!parse_number(optarg, &number, false) || number == 0 ||
			    number > longest_load_seconds)
				good = false;
			else
				o->seconds = static_cast<unsigned long>(number);
			break;
		case 'm':
			// No memory at all would be no load: -t alone is the way to
			// ask for the default.
			if (!parse_number(optarg, &o->memory_limit, true) || o->memory_limit == 0)
				good = false;
			memory = true;
			break;
		default:
			good = false;
			break;
		}
	}
	return good && optind == argc &&
	       !(o->probe && (o->seconds || memory || o->json || o->verdicts)) &&
	       (o->seconds || !memory);
}

// Whether there is an instruction to check (RDRAND on x86-64): 1 only where
// the processor refuses every attempt and nothing lists it, or, where only
// what is listed runs, where nothing lists it. A listed
// instruction that is refused is a trap for the check to fail on, not an
// absent instruction.
int probe()
{
	const scan_pair &pair = scan_pairs[probe_pair];
	uint64_t value;
	const unsigned long refusals = step_refusals();

	if (arch_runs_listed_only && !arch_lists(pair.instruction)) {
		printf("%s: absent: %s does not offer it, so there is no %s to check\n",
		       pair.mnemonic, arch_lister, pair.mnemonic);
		return probe_refused;
	}
	for (int i = 0; i < probe_attempts; ++i)
		pair.step(&value);
	if (step_refusals() - refusals < probe_attempts)
		return 0;
	if (arch_lists(pair.instruction))
		return 0;
	printf("%s: absent: the processor refuses it (%s), so there is no %s to check\n",
	       pair.mnemonic, arch_refusal, pair.mnemonic);
	return probe_refused;
}

// A line per instruction and width, "RDSEED 32 - FAULT", for the unit's
// gauge step, which reads nothing else of the run.
bool write_verdicts(const char *path, const pair_decision *decisions)
{
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
	if (file == nullptr) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	for (int pair = 0; pair < pair_count; ++pair)
		fprintf(file, "%s %d %s %s\n", scan_pairs[pair].mnemonic, scan_pairs[pair].width,
			*scan_pairs[pair].form != '\0' ? scan_pairs[pair].form + 1 : "-",
			decisions[pair].inconclusive ? "inconclusive"
						     : word_text(decisions[pair].word));
	const bool written = !ferror(file);
	return fclose(file) == 0 && written;
}

template <typename T> T *allocate(size_t count)
{
	return static_cast<T *>(calloc(count, sizeof(T)));
}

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
		for (;;) {
			const char *base = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
			snprintf(path, sizeof path, "%s%s/%s", base, group,
				 v2 ? "memory.max" : "memory.limit_in_bytes");
			unsigned long long limit = read_number(path);
			snprintf(path, sizeof path, "%s%s/%s", base, group,
				 v2 ? "memory.current" : "memory.usage_in_bytes");
			unsigned long long used = read_number(path);
			const unsigned long long left = used == unlimited ? limit
							: used < limit	  ? limit - used
									  : 0;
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
	if (sysinfo(&info) != 0) {
		perror("hwrng-scan: cannot read how much memory is free");
		return false;
	}
	unsigned long long room = static_cast<unsigned long long>(info.freeram) * info.mem_unit;
	const unsigned long long cgroup = cgroup_room(), address_space = address_space_room();
	if (cgroup < room)
		room = cgroup;
	if (address_space < room)
		room = address_space;
	*bytes = limit != 0 && limit < room / 2 ? limit : room / 2;
	return true;
}

// The first SMT sibling of cpu that the mask allows, or -1: Linux lists a
// CPU's siblings, itself included, as "0,8" or "0-1".
int sibling_of(int cpu, const cpu_set_t *allowed)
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
		for (long c = first; c <= last && sibling < 0; ++c)
			if (c >= 0 && c < CPU_SETSIZE && c != cpu && CPU_ISSET(c, allowed))
				sibling = static_cast<int>(c);
		if (*end != ',')
			break;
	}
	return sibling;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	cpu_set_t allowed;
	int status = 0;

	const bool parsed = parse(argc, argv, &o);
	// Under -p, anything but "refused" and "runs" must fail the unit, not
	// skip it.
	const int failed = o.probe ? probe_cannot_run : cannot_run;
	// A reader that has gone makes a failed write, not the exit status.
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || !step_guard()) {
		perror("hwrng-scan: cannot install its signal handlers");
		return failed;
	}
	if (!parsed) {
		fputs(usage, stderr);
		return failed;
	}
	if (o.probe)
		return probe();
	if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
		perror("hwrng-scan: cannot read the CPUs it may run on");
		return cannot_run;
	}

	// Said once, before the threads read it.
	if (arch_kernel_flags[0] != nullptr)
		cpuinfo_readable();
	const int count = CPU_COUNT(&allowed);
	const auto cpu_count = static_cast<size_t>(count);
	auto *cpus = allocate<cpu_scan>(cpu_count);
	auto *drawers = allocate<pthread_t>(cpu_count);
	auto *streamers = allocate<pthread_t>(cpu_count);
	auto *buffers = allocate<stream_buffer>(cpu_count);
	size_t most_values = 0;
	for (const scan_pair &pair : scan_pairs)
		if (stuck_rule_for(pair.width).values > most_values)
			most_values = stuck_rule_for(pair.width).values;
	if (!cpus || !drawers || !streamers || !buffers) {
		perror("hwrng-scan");
		return cannot_run;
	}
	for (int cpu = 0, i = 0; i < count; ++cpu) {
		if (!CPU_ISSET(cpu, &allowed))
			continue;
		cpus[i].cpu = cpu;
		cpus[i].seconds = o.seconds;
		cpus[i].buffer = allocate<uint64_t>(most_values);
		cpus[i].scratch = allocate<uint64_t>(most_values);
		if (!cpus[i].buffer || !cpus[i].scratch) {
			perror("hwrng-scan");
			return cannot_run;
		}
		++i;
	}

	// Under load, each drawing thread has one beside it, on its CPU's SMT
	// sibling, that streams through its share of the memory. A CPU with no
	// sibling in the mask has none: one on the drawing CPU itself would only
	// take turns with the drawing thread and halve its draws.
	int streaming = 0;
	unsigned long long memory = 0;
	if (o.seconds) {
		for (int i = 0; i < count; ++i) {
			buffers[i].cpu = sibling_of(cpus[i].cpu, &allowed);
			streaming += buffers[i].cpu >= 0;
		}
		if (!stream_memory_in_all(o.memory_limit, &memory))
			return cannot_run;
	}
	const size_t share = streaming ? memory / static_cast<unsigned long long>(streaming) : 0;
	for (int i = 0; streaming && i < count; ++i) {
		if (buffers[i].cpu < 0)
			continue;
		buffers[i].count = share / sizeof(uint64_t);
		buffers[i].words = static_cast<uint64_t *>(malloc(share ? share : 1));
		if (!buffers[i].words) {
			fprintf(stderr,
				"hwrng-scan: cannot allocate %zu bytes to load the memory "
				"beside CPU %d: %s\n",
				share, cpus[i].cpu, strerror(errno));
			return cannot_run;
		}
		if (pthread_create(&streamers[i], nullptr, stream_memory, &buffers[i]) != 0) {
			fprintf(stderr,
				"hwrng-scan: cannot start the thread that loads the memory on "
				"CPU %d\n",
				buffers[i].cpu);
			return cannot_run;
		}
	}
	for (int i = 0; i < count; ++i) {
		if (pthread_create(&drawers[i], nullptr, scan_cpu, &cpus[i]) != 0) {
			fprintf(stderr, "hwrng-scan: cannot start a thread for CPU %d\n",
				cpus[i].cpu);
			return cannot_run;
		}
	}
	for (int i = 0; i < count; ++i)
		pthread_join(drawers[i], nullptr);
	stop_streaming();
	for (int i = 0; i < count; ++i)
		if (buffers[i].words != nullptr)
			pthread_join(streamers[i], nullptr);
	for (int i = 0; i < count; ++i) {
		if (!cpus[i].pinned) {
			fprintf(stderr, "hwrng-scan: cannot run on CPU %d\n", cpus[i].cpu);
			return cannot_run;
		}
	}

	machine_facts machine;
	arch_machine(cpus[0].cpu, &machine);
	char *lines[pair_count];
	pair_decision decisions[pair_count];
	for (int pair = 0; pair < pair_count; ++pair) {
		text line;
		if (!pair_line(pair, machine, cpus, count, &line, &decisions[pair])) {
			fputs("hwrng-scan: out of memory\n", stderr);
			return cannot_run;
		}
		lines[pair] = line.chars;
		if (decisions[pair].word == line_word::fault)
			status = fault_found;
	}
	if (o.verdicts != nullptr && !write_verdicts(o.verdicts, decisions))
		fprintf(stderr, "hwrng-scan: cannot write the verdicts to %s: %s\n", o.verdicts,
			strerror(errno));
	if (o.json)
		write_json(stdout, machine, cpus, count, lines, decisions, status);
	for (int pair = 0; pair < pair_count && !o.json; ++pair) {
		if (decisions[pair].word == line_word::fault)
			put_fault_line(lines[pair]);
		else
			puts(lines[pair]);
	}
	// The status is the verdict's; lines that could not be written are said
	// where they may still be seen.
	if (fflush(stdout) != 0 || ferror(stdout))
		perror("hwrng-scan: cannot write its lines");
	return status;
}
