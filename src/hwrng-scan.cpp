#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include "fault-line.h"
#include "scan-json.h"
#include "scan-nagios.h"
#include "scan-options.h"
#include "scan.h"
#include "step-guard.h"

namespace {
constexpr int fault_found = 1;
constexpr int cannot_run = 2;
// Stopped by SIGINT before a whole verdict, as a shell reports it.
constexpr int interrupted = 128 + SIGINT;
// systemd's ExecCondition= skips a unit on 1 to 254 and fails it on 255: a
// probe that cannot tell must not look like a processor without RDRAND.
constexpr int probe_refused = 1;
constexpr int probe_cannot_run = 255;
constexpr int probe_attempts = 10;
constexpr unsigned long long unlimited = ~0ull;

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
	if (sysinfo(&info) != 0)
		return false;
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
			if (c >= 0 && static_cast<size_t>(c) < size * 8 && c != cpu &&
			    CPU_ISSET_S(static_cast<size_t>(c), size, allowed))
				sibling = static_cast<int>(c);
		if (*end != ',')
			break;
	}
	return sibling;
}

// The CPUs that the process may run on, in a set as large as the kernel's:
// a fixed cpu_set_t holds 1024, and the kernel refuses a set smaller than
// its count of possible CPUs.
cpu_set_t *allowed_cpus(size_t *size)
{
	for (int cpus = CPU_SETSIZE;; cpus *= 2) {
		cpu_set_t *set = CPU_ALLOC(cpus);
		if (set == nullptr)
			return nullptr;
		*size = CPU_ALLOC_SIZE(cpus);
		if (sched_getaffinity(0, *size, set) == 0)
			return set;
		CPU_FREE(set);
		if (errno != EINVAL || cpus >= (1 << 22))
			return nullptr;
	}
}

// The stacks that the threads need, set rather than left to the C library
// (glibc maps 8 MiB for each), so that a small address space still holds
// one thread per CPU beside the buffers.
constexpr size_t thread_stack = 256 * 1024;

options given;
scan_run run_of_scan;
double started_monotonic;

double clock_seconds(clockid_t clock)
{
	timespec t;
	clock_gettime(clock, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// How long the scan has taken so far, for the document.
const scan_run &run_so_far()
{
	run_of_scan.seconds = clock_seconds(CLOCK_MONOTONIC) - started_monotonic;
	run_of_scan.load_seconds = given.seconds;
	run_of_scan.memory_limit = given.memory_limit;
	run_of_scan.stopped_early = stop_was_requested();
	return run_of_scan;
}

// Under -j, a scan that cannot run still prints one document, which says
// why.
void put_error_document(const char *reason)
{
	if (!given.json)
		return;
	machine_facts machine;
	const int cpu = sched_getcpu();
	arch_machine(cpu >= 0 ? cpu : 0, &machine);
	write_json_error(stdout, run_so_far(), machine, cannot_run, reason);
	fflush(stdout);
}

// Says why the scan cannot run on standard error, and in the document; the
// status for it.
__attribute__((format(printf, 1, 2))) int cannot(const char *format, ...)
{
	char reason[512];
	va_list args;
	va_start(args, format);
	vsnprintf(reason, sizeof reason, format, args);
	va_end(args);
	fprintf(stderr, "hwrng-scan: %s\n", reason);
	if (given.nagios)
		return write_nagios_unknown(stdout, reason);
	put_error_document(reason);
	return cannot_run;
}

void on_sigint(int)
{
	request_stop();
}

// Under -t on a terminal: what loads the memory, then, each second until
// the threads are done, the time gone and left and the values drawn, on
// one line of standard error.
void report_progress(const cpu_scan *cpus, int count, const stream_buffer *buffers,
		     unsigned long long memory, unsigned long seconds)
{
	int streaming = 0;
	for (int i = 0; i < count; ++i)
		streaming += buffers[i].words != nullptr;
	if (streaming == 0)
		fputs("hwrng-scan: no memory load: no CPU has an SMT sibling that it may run on\n",
		      stderr);
	else
		fprintf(stderr, "hwrng-scan: loading %llu MiB of memory from %d SMT sibling%s\n",
			memory >> 20, streaming, streaming == 1 ? "" : "s");
	for (bool done = false; !done;) {
		const timespec second = {1, 0};
		nanosleep(&second, nullptr);
		unsigned long long drawn = 0;
		done = true;
		for (int i = 0; i < count; ++i) {
			done = done && __atomic_load_n(&cpus[i].finished, __ATOMIC_ACQUIRE);
			for (const pair_outcome &o : cpus[i].pairs)
				drawn += __atomic_load_n(&o.drawn, __ATOMIC_RELAXED);
		}
		const double gone = clock_seconds(CLOCK_MONOTONIC) - started_monotonic;
		fprintf(stderr, "\rhwrng-scan: %.0f s gone, %.0f s left, %llu values drawn ", gone,
			gone < static_cast<double>(seconds) ? static_cast<double>(seconds) - gone
							    : 0,
			drawn);
	}
	fputc('\n', stderr);
}

} // namespace

int main(int argc, char **argv)
{
	int status = 0;
	size_t set_size;
	pthread_attr_t attributes;

	run_of_scan = {HWRNG_VERSION, clock_seconds(CLOCK_REALTIME), 0, 0, 0, false};
	started_monotonic = clock_seconds(CLOCK_MONOTONIC);
	const bool parsed = parse(argc, argv, &given);
	const options &o = given;
	if (o.help) {
		put_help(stdout);
		return fflush(stdout) == 0 ? 0 : cannot_run;
	}
	if (o.version) {
		puts("hwrng-scan " HWRNG_VERSION);
		return fflush(stdout) == 0 ? 0 : cannot_run;
	}
	// Under -p, anything but "refused" and "runs" must fail the unit, not
	// skip it.
	const int failed = o.probe ? probe_cannot_run : cannot_run;
	// A reader that has gone makes a failed write, not the exit status.
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || !step_guard()) {
		const int error = errno;
		if (o.probe) {
			fprintf(stderr, "hwrng-scan: cannot install its signal handlers: %s\n",
				strerror(error));
			return failed;
		}
		return cannot("cannot install its signal handlers: %s", strerror(error));
	}
	// Read once, before any thread asks of it; said once where the lines
	// would speak of it.
	if (arch_kernel_flags[0] != nullptr && parsed && !o.probe)
		cpuinfo_readable();
	else
		load_cpuinfo();
	if (!parsed) {
		fprintf(stderr, "hwrng-scan: %s\n%sTry 'hwrng-scan --help' for more information.\n",
			o.error, usage);
		if (o.nagios && !o.probe)
			return write_nagios_unknown(stdout, o.error);
		if (!o.probe)
			put_error_document(o.error);
		return failed;
	}
	if (o.probe)
		return probe();
	// Ctrl-C ends the rounds and prints what ran so far.
	struct sigaction interrupt = {};
	interrupt.sa_handler = on_sigint;
	interrupt.sa_flags = SA_RESTART;
	if (sigaction(SIGINT, &interrupt, nullptr) != 0)
		return cannot("cannot install its signal handlers: %s", strerror(errno));
	cpu_set_t *allowed = allowed_cpus(&set_size);
	if (allowed == nullptr)
		return cannot("cannot read the CPUs it may run on: %s", strerror(errno));
	if (pthread_attr_init(&attributes) != 0 ||
	    pthread_attr_setstacksize(&attributes, thread_stack) != 0)
		return cannot("cannot set the threads' stacks");

	const int count = CPU_COUNT_S(set_size, allowed);
	const auto cpu_count = static_cast<size_t>(count);
	auto *cpus = allocate<cpu_scan>(cpu_count);
	auto *drawers = allocate<pthread_t>(cpu_count);
	auto *streamers = allocate<pthread_t>(cpu_count);
	auto *buffers = allocate<stream_buffer>(cpu_count);
	size_t most_values = 0;
	for (const scan_pair &pair : scan_pairs)
		if (stuck_rule_for(pair.width).values > most_values)
			most_values = stuck_rule_for(pair.width).values;
	if (!cpus || !drawers || !streamers || !buffers)
		return cannot("%s", strerror(ENOMEM));
	for (int cpu = 0, i = 0; i < count; ++cpu) {
		if (!CPU_ISSET_S(static_cast<size_t>(cpu), set_size, allowed))
			continue;
		cpus[i].cpu = cpu;
		cpus[i].seconds = o.seconds;
		cpus[i].buffer = allocate<uint64_t>(most_values);
		cpus[i].scratch = allocate<uint64_t>(most_values);
		if (!cpus[i].buffer || !cpus[i].scratch)
			return cannot("%s", strerror(ENOMEM));
		// What the kernel shows of each CPU, read here once rather than
		// by every thread.
		arch_kernel_lists(cpu, cpus[i].kernel);
		cpus[i].microcode_known = arch_microcode(cpu, &cpus[i].microcode);
		arch_core_name(cpu, cpus[i].core, sizeof cpus[i].core);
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
			buffers[i].cpu = sibling_of(cpus[i].cpu, allowed, set_size);
			streaming += buffers[i].cpu >= 0;
		}
		if (!stream_memory_in_all(o.memory_limit, &memory))
			return cannot("cannot read how much memory is free: %s", strerror(errno));
	}
	const size_t share = streaming ? memory / static_cast<unsigned long long>(streaming) : 0;
	for (int i = 0; streaming && i < count; ++i) {
		if (buffers[i].cpu < 0)
			continue;
		buffers[i].count = share / sizeof(uint64_t);
		buffers[i].words = static_cast<uint64_t *>(malloc(share ? share : 1));
		if (!buffers[i].words)
			return cannot(
				"cannot allocate %zu bytes to load the memory beside CPU %d: %s",
				share, cpus[i].cpu, strerror(errno));
		const int error =
			pthread_create(&streamers[i], &attributes, stream_memory, &buffers[i]);
		if (error != 0)
			return cannot("cannot start the thread that loads the memory on CPU %d: %s",
				      buffers[i].cpu, strerror(error));
	}
	for (int i = 0; i < count; ++i) {
		const int error = pthread_create(&drawers[i], &attributes, scan_cpu, &cpus[i]);
		if (error != 0)
			return cannot("cannot start a thread for CPU %d: %s", cpus[i].cpu,
				      strerror(error));
	}
	if (o.seconds && isatty(STDERR_FILENO))
		report_progress(cpus, count, buffers, memory, o.seconds);
	for (int i = 0; i < count; ++i)
		pthread_join(drawers[i], nullptr);
	stop_streaming();
	for (int i = 0; i < count; ++i)
		if (buffers[i].words != nullptr)
			pthread_join(streamers[i], nullptr);
	for (int i = 0; i < count; ++i)
		if (!cpus[i].pinned)
			return cannot("cannot run on CPU %d: %s", cpus[i].cpu,
				      strerror(cpus[i].pin_error));

	machine_facts machine;
	arch_machine(cpus[0].cpu, &machine);
	char *lines[pair_count];
	pair_decision decisions[pair_count];
	for (int pair = 0; pair < pair_count; ++pair) {
		text line;
		if (!pair_line(pair, machine, cpus, count, &line, &decisions[pair]))
			return cannot("out of memory");
		// A run stopped by SIGINT says so on each line, and what it found.
		if (stop_was_requested()) {
			add(&line, "; stopped early (SIGINT) after %.0f s",
			    clock_seconds(CLOCK_MONOTONIC) - started_monotonic);
			if (line.lost)
				return cannot("out of memory");
		}
		lines[pair] = line.chars;
		if (decisions[pair].word == line_word::fault)
			status = fault_found;
	}
	// A fault found before the stop is a fault; anything else is no whole
	// verdict.
	if (stop_was_requested() && status != fault_found)
		status = interrupted;
	// The verdict's status stands: the unit's gauge step sees a missing
	// file as no verdict, and the journal says why.
	if (o.verdicts != nullptr && !write_verdicts(o.verdicts, decisions))
		fprintf(stderr, "hwrng-scan: cannot write the verdicts to %s: %s\n", o.verdicts,
			strerror(errno));
	if (o.json)
		write_json(stdout, run_so_far(), machine, cpus, count, lines, decisions, status);
	if (o.nagios) {
		const int state = write_nagios(stdout, run_so_far(), cpus, count, lines, decisions);
		// A plugin stopped before a whole verdict knows nothing, but a fault.
		status = status == interrupted && state != plugin_critical ? plugin_unknown : state;
	}
	for (int pair = 0; pair < pair_count && !o.json && !o.nagios; ++pair) {
		if (decisions[pair].word == line_word::fault)
			put_fault_line(lines[pair]);
		else
			puts(lines[pair]);
	}
	// The status is the verdict's; lines that could not be written are said
	// where they may still be seen.
	if (fflush(stdout) != 0 || ferror(stdout))
		fprintf(stderr, "hwrng-scan: cannot write its lines: %s\n", strerror(errno));
	return status;
}
