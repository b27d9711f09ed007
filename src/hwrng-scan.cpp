#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "rdrand-step.h"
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
const char usage[] = "usage: hwrng-scan [-t seconds [-m bytes[K|M|G]]] | -p\n";

struct options {
	bool probe;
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

bool parse(int argc, char **argv, options *o)
{
	unsigned long long number;
	bool memory = false;
	int c;

	*o = {false, 0, 0};
	while ((c = getopt(argc, argv, "+pt:m:")) != -1) {
		switch (c) {
		case 'p':
			o->probe = true;
			break;
		case 't':
			if (!parse_number(optarg, &number, false) || number == 0 ||
			    number > longest_load_seconds)
				return false;
			o->seconds = static_cast<unsigned long>(number);
			break;
		case 'm':
			if (!parse_number(optarg, &o->memory_limit, true))
				return false;
			memory = true;
			break;
		default:
			return false;
		}
	}
	return optind == argc && !(o->probe && (o->seconds || memory)) && (o->seconds || !memory);
}

// Whether RDRAND runs here at all: refused on every attempt, or not.
int probe()
{
	uint32_t value;
	const unsigned long refusals = step_refusals();

	for (int i = 0; i < probe_attempts; ++i)
		rdrand_step(&value);
	if (step_refusals() - refusals < probe_attempts)
		return 0;
	puts("RDRAND: absent: the processor refuses it (#UD), so there is no RDRAND to check");
	return probe_refused;
}

template <typename T> T *allocate(size_t count)
{
	return static_cast<T *>(calloc(count, sizeof(T)));
}

// Half of the memory that is free now, and no more than the limit, if any.
unsigned long long stream_memory_in_all(unsigned long long limit)
{
	struct sysinfo info;
	if (sysinfo(&info) != 0)
		return 0;
	unsigned long long half_free =
		static_cast<unsigned long long>(info.freeram) * info.mem_unit / 2;
	return limit != 0 && limit < half_free ? limit : half_free;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	cpu_set_t allowed;
	int status = 0;

	const bool parsed = parse(argc, argv, &o);
	const int failed = parsed && o.probe ? probe_cannot_run : cannot_run;
	// A reader that has gone makes a failed write, not the exit status.
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || !step_guard()) {
		perror("hwrng-scan: cannot install its signal handlers");
		return failed;
	}
	if (!parsed) {
		fputs(usage, stderr);
		return cannot_run;
	}
	if (o.probe)
		return probe();
	if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
		perror("hwrng-scan: cannot read the CPUs it may run on");
		return cannot_run;
	}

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

	// Under load, each drawing thread has one beside it that streams through
	// its share of the memory.
	if (o.seconds) {
		const size_t share = stream_memory_in_all(o.memory_limit) / cpu_count;
		for (int i = 0; i < count; ++i) {
			buffers[i].cpu = cpus[i].cpu;
			buffers[i].count = share / sizeof(uint64_t);
			buffers[i].words = static_cast<uint64_t *>(malloc(share ? share : 1));
			if (!buffers[i].words || pthread_create(&streamers[i], nullptr,
								stream_memory, &buffers[i]) != 0) {
				fputs("hwrng-scan: cannot start the threads that load the memory\n",
				      stderr);
				return cannot_run;
			}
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
	for (int i = 0; o.seconds && i < count; ++i)
		pthread_join(streamers[i], nullptr);
	for (int i = 0; i < count; ++i) {
		if (!cpus[i].pinned) {
			fprintf(stderr, "hwrng-scan: cannot run on CPU %d\n", cpus[i].cpu);
			return cannot_run;
		}
	}

	for (int pair = 0; pair < pair_count; ++pair) {
		int reported = report_pair(pair, cpus, count);
		if (reported < 0) {
			fputs("hwrng-scan: out of memory\n", stderr);
			return cannot_run;
		}
		if (reported > 0)
			status = fault_found;
	}
	return status;
}
