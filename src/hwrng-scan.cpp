#include <ctype.h>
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
#include <time.h>
#include <unistd.h>

#include "fault-line.h"
#include "scan-device.h"
#include "scan-json.h"
#include "scan-load.h"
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

// A line per instruction and width with the machine's values per second,
// "RDSEED 32 - FAULT 2734112", the kernel's device, "device virtio_rng.0
// healthy", then how long the scan took, for the unit's gauge step, which reads
// nothing else of the run.
bool write_verdicts(const char *path, const pair_decision *decisions, const device_outcome &device,
		    double seconds)
{
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
	if (file == nullptr) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	for (int pair = 0; pair < pair_count; ++pair)
		fprintf(file, "%s %d %s %s %.0f\n", scan_pairs[pair].mnemonic,
			scan_pairs[pair].width,
			*scan_pairs[pair].form != '\0' ? scan_pairs[pair].form + 1 : "-",
			decisions[pair].inconclusive ? "inconclusive"
						     : word_text(decisions[pair].word),
			decisions[pair].values_per_second);
	// The device by a name that a gauge's label can carry as it is.
	char name[sizeof device.current];
	snprintf(name, sizeof name, "%s", device.current[0] ? device.current : "-");
	for (char *c = name; *c != '\0'; ++c)
		if (!(isalnum(static_cast<unsigned char>(*c)) || strchr("_.:-", *c)))
			*c = '_';
	fprintf(file, "device %s %s\n", name, device_word_text(device.word));
	fprintf(file, "seconds %.3f\n", seconds);
	const bool written = !ferror(file);
	return fclose(file) == 0 && written;
}

template <typename T> T *allocate(size_t count)
{
	return static_cast<T *>(calloc(count, sizeof(T)));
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

// The highest CPU in the set, or -1.
int last_cpu(const cpu_set_t *set, size_t size)
{
	int cpu = static_cast<int>(size * 8) - 1;
	while (cpu >= 0 && !CPU_ISSET_S(static_cast<size_t>(cpu), size, set))
		--cpu;
	return cpu;
}

// A scan per CPU that the mask allows, with its buffers and what the kernel
// shows of it, read here once rather than by every thread; null where the
// memory is not there.
cpu_scan *cpus_to_scan(const cpu_set_t *allowed, size_t set_size, unsigned long seconds, int *count)
{
	*count = CPU_COUNT_S(set_size, allowed);
	auto *cpus = allocate<cpu_scan>(static_cast<size_t>(*count));
	size_t most_values = 0;
	for (const scan_pair &pair : scan_pairs)
		if (stuck_rule_for(pair.width).values > most_values)
			most_values = stuck_rule_for(pair.width).values;
	for (int cpu = 0, i = 0; cpus != nullptr && i < *count; ++cpu) {
		if (!CPU_ISSET_S(static_cast<size_t>(cpu), set_size, allowed))
			continue;
		cpus[i].cpu = cpu;
		cpus[i].seconds = seconds;
		cpus[i].buffer = allocate<uint64_t>(most_values);
		cpus[i].scratch = allocate<uint64_t>(most_values);
		if (!cpus[i].buffer || !cpus[i].scratch)
			return nullptr;
		arch_kernel_lists(cpu, cpus[i].kernel);
		cpus[i].microcode_known = arch_microcode(cpu, &cpus[i].microcode);
		arch_core_name(cpu, cpus[i].core, sizeof cpus[i].core);
		++i;
	}
	return cpus;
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

// The kernel's device, read beside the drawing threads: its reads wait on
// the device, not on a CPU.
device_outcome device, device_read;
bool device_drawn, device_done;
void *draw_device_thread(void *)
{
	device_drawn = draw_device(&device_read);
	__atomic_store_n(&device_done, true, __ATOMIC_RELEASE);
	return nullptr;
}

// Waits for the device's reader for as long as it may take and a second
// more, or half a second after a stop; a reader that is still blocked is
// left behind, and its device has given nothing.
bool take_device(pthread_t reader, double started)
{
	const timespec tick = {0, 10 * 1000 * 1000};
	double until = started + device_seconds + 1;
	while (!__atomic_load_n(&device_done, __ATOMIC_ACQUIRE)) {
		if (stop_was_requested() && until > clock_seconds(CLOCK_MONOTONIC) + 0.5)
			until = clock_seconds(CLOCK_MONOTONIC) + 0.5;
		if (clock_seconds(CLOCK_MONOTONIC) >= until) {
			pthread_detach(reader);
			device_stalled(&device, stop_was_requested());
			return true;
		}
		nanosleep(&tick, nullptr);
	}
	pthread_join(reader, nullptr);
	device = device_read;
	return device_drawn;
}

void on_sigint(int)
{
	request_stop();
}

// Under -t on a terminal: what loads the memory, then, each second until
// the threads are done, the time gone and left and the values drawn, on
// one line of standard error.
void report_progress(const cpu_scan *cpus, int count, const memory_load &load,
		     unsigned long seconds)
{
	if (load.streaming == 0)
		fputs("hwrng-scan: no memory load: no CPU has an SMT sibling that it may run on\n",
		      stderr);
	else
		fprintf(stderr, "hwrng-scan: loading %llu MiB of memory from %d SMT sibling%s\n",
			load.bytes >> 20, load.streaming, load.streaming == 1 ? "" : "s");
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

// The lines, document or plugin output of what the threads found, and the
// verdicts file; the status.
int report(const cpu_scan *cpus, int count)
{
	const options &o = given;
	int status = 0;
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
	text device_text;
	if (!device_line(device, &device_text))
		return cannot("out of memory");
	if (stop_was_requested())
		add(&device_text, "; stopped early (SIGINT)");
	if (device_text.lost)
		return cannot("out of memory");
	if (device.word == device_word::fault)
		status = fault_found;
	// A fault found before the stop is a fault; anything else is no whole
	// verdict.
	if (stop_was_requested() && status != fault_found)
		status = interrupted;
	// The verdict's status stands: the unit's gauge step sees a missing
	// file as no verdict, and the journal says why.
	if (o.verdicts != nullptr &&
	    !write_verdicts(o.verdicts, decisions, device, run_so_far().seconds))
		fprintf(stderr, "hwrng-scan: cannot write the verdicts to %s: %s\n", o.verdicts,
			strerror(errno));
	if (o.json)
		write_json(stdout, run_so_far(), machine, cpus, count, lines, decisions, device,
			   device_text.chars, status);
	if (o.nagios) {
		const int state = write_nagios(stdout, run_so_far(), cpus, count, lines, decisions,
					       device, device_text.chars);
		// A plugin stopped before a whole verdict knows nothing, but a fault.
		status = status == interrupted && state != plugin_critical ? plugin_unknown : state;
	}
	for (int pair = 0; pair < pair_count && !o.json && !o.nagios; ++pair) {
		if (decisions[pair].word == line_word::fault)
			put_fault_line(lines[pair]);
		else
			puts(lines[pair]);
	}
	if (!o.json && !o.nagios) {
		if (device.word == device_word::fault)
			put_fault_line(device_text.chars);
		else
			puts(device_text.chars);
	}
	// The status is the verdict's; lines that could not be written are said
	// where they may still be seen.
	if (fflush(stdout) != 0 || ferror(stdout))
		fprintf(stderr, "hwrng-scan: cannot write its lines: %s\n", strerror(errno));
	return status;
}

} // namespace

int main(int argc, char **argv)
{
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
	// Read once, before any thread asks of it, up to the last CPU that it
	// may run on; said once where the lines would speak of it. The probe,
	// at every boot, reads it only where it says what is listed.
	cpu_set_t *allowed = nullptr;
	if (!o.probe || arch_lists_from_cpuinfo) {
		allowed = allowed_cpus(&set_size);
		const int last = allowed != nullptr ? last_cpu(allowed, set_size) : -1;
		if (arch_kernel_flags[0] != nullptr && parsed && !o.probe)
			cpuinfo_readable(last);
		else
			load_cpuinfo(last);
	}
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
	if (allowed == nullptr && (allowed = allowed_cpus(&set_size)) == nullptr)
		return cannot("cannot read the CPUs it may run on: %s", strerror(errno));
	if (pthread_attr_init(&attributes) != 0 ||
	    pthread_attr_setstacksize(&attributes, thread_stack) != 0)
		return cannot("cannot set the threads' stacks");

	int count;
	cpu_scan *cpus = cpus_to_scan(allowed, set_size, o.seconds, &count);
	auto *drawers = allocate<pthread_t>(static_cast<size_t>(count));
	if (cpus == nullptr || drawers == nullptr)
		return cannot("%s", strerror(ENOMEM));

	char why[256];
	memory_load load = {};
	if (o.seconds && !start_memory_load(&load, cpus, count, allowed, set_size, o.memory_limit,
					    &attributes, why, sizeof why))
		return cannot("%s", why);
	pthread_t device_reader;
	describe_device(&device);
	device_read = device;
	const double device_started = clock_seconds(CLOCK_MONOTONIC);
	int error = pthread_create(&device_reader, &attributes, draw_device_thread, nullptr);
	if (error != 0)
		return cannot("cannot start the thread that reads /dev/hwrng: %s", strerror(error));
	start_turns(count);
	for (int i = 0; i < count; ++i) {
		error = pthread_create(&drawers[i], &attributes, scan_cpu, &cpus[i]);
		if (error != 0)
			return cannot("cannot start a thread for CPU %d: %s", cpus[i].cpu,
				      strerror(error));
	}
	if (o.seconds && isatty(STDERR_FILENO))
		report_progress(cpus, count, load, o.seconds);
	for (int i = 0; i < count; ++i)
		pthread_join(drawers[i], nullptr);
	if (o.seconds)
		stop_memory_load(load);
	if (!take_device(device_reader, device_started))
		return cannot("out of memory");
	for (int i = 0; i < count; ++i)
		if (!cpus[i].pinned)
			return cannot("cannot run on CPU %d: %s", cpus[i].cpu,
				      strerror(cpus[i].pin_error));

	return report(cpus, count);
}
