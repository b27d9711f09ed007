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
#include "verdicts-file.h"
#include "version-text.h"

namespace {
constexpr int fault_found = 1;
constexpr int cannot_run = 2;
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

// The verdicts file, for the unit's gauge step, which reads nothing else of
// the run.
bool write_verdicts(const char *path, const pair_decision *decisions, const device_outcome &device,
		    double seconds)
{
	static_assert(verdict_count == pair_count, "the verdicts file names the scan's pairs");
	scan_verdicts v = {};
	for (int pair = 0; pair < pair_count; ++pair) {
		const pair_decision &d = decisions[pair];
		v.pairs[pair].word = d.inconclusive		   ? verdict_word::inconclusive
				     : d.word == line_word::fault  ? verdict_word::fault
				     : d.word == line_word::absent ? verdict_word::absent
								   : verdict_word::healthy;
		v.pairs[pair].values_per_second =
			static_cast<unsigned long long>(d.values_per_second + 0.5);
	}
	snprintf(v.device.name, sizeof v.device.name, "%s", device.current);
	const device_verdict device_verdicts[] = {
		device_verdict::healthy, device_verdict::inconclusive, device_verdict::fault,
		device_verdict::absent, device_verdict::unchecked};
	v.device.word = device_verdicts[static_cast<int>(device.word)];
	v.milliseconds = static_cast<unsigned long long>(seconds * 1000 + 0.5);

	char bytes[most_verdict_bytes];
	const size_t length = format_verdicts(v, bytes, sizeof bytes);
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	const bool written = length > 0 && write(fd, bytes, length) == static_cast<ssize_t>(length);
	const int error = length == 0 ? ENOBUFS : errno;
	const bool closed = close(fd) == 0;
	if (!written)
		errno = error;
	return written && closed;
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

// The signals that asked the rounds to stop, a bit for each.
unsigned stop_signals;

// The signal that stopped the scan, or 0: SIGTERM where both came, since
// whoever sent it, systemd say, is to see the program end by it.
int stop_signal()
{
	const unsigned signals = __atomic_load_n(&stop_signals, __ATOMIC_RELAXED);
	return signals & 2 ? SIGTERM : signals & 1 ? SIGINT : 0;
}

const char *signal_name(int signal)
{
	return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : nullptr;
}

// How long the scan has taken so far, for the document.
const scan_run &run_so_far()
{
	run_of_scan.seconds = clock_seconds(CLOCK_MONOTONIC) - started_monotonic;
	run_of_scan.load_seconds = given.seconds;
	run_of_scan.memory_limit = given.memory_limit;
	run_of_scan.stopped_by = signal_name(stop_signal());
	run_of_scan.stopped_early = run_of_scan.stopped_by != nullptr;
	return run_of_scan;
}

// Ends the process by the signal's own action, as if it had never been
// caught, so that its parent sees it killed by that signal; 128 + signal,
// as a shell would say it, where that cannot be.
int die_of(int signal)
{
	fflush(stdout);
	fflush(stderr);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, signal);
	if (::signal(signal, SIG_DFL) == SIG_ERR ||
	    pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0)
		return 128 + signal;
	raise(signal);
	// The unit's filter refuses the calls that send a signal: a timer of
	// the kernel's sends it instead.
	sigevent event = {};
	event.sigev_notify = SIGEV_SIGNAL;
	event.sigev_signo = signal;
	timer_t timer;
	const itimerspec at_once = {{0, 0}, {0, 1}};
	if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0 &&
	    timer_settime(timer, 0, &at_once, nullptr) == 0) {
		const timespec second = {1, 0};
		nanosleep(&second, nullptr);
	}
	return 128 + signal;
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
device_outcome device;
device_reading reading;
double device_deadline;
void *draw_device_thread(void *)
{
	read_device(&reading, device_deadline);
	return nullptr;
}

// Waits for the device's reader until its deadline, or half a second after
// a stop; a reader that is still blocked is left behind, and what it had
// read by then is judged.
bool take_device()
{
	const timespec tick = {0, 10 * 1000 * 1000};
	double until = device_deadline;
	if (!__atomic_load_n(&reading.done, __ATOMIC_ACQUIRE) && given.seconds &&
	    isatty(STDERR_FILENO))
		fprintf(stderr, "hwrng-scan: waiting for /dev/hwrng, at most %.0f s more\n",
			until - clock_seconds(CLOCK_MONOTONIC) + 0.5);
	while (!__atomic_load_n(&reading.done, __ATOMIC_ACQUIRE)) {
		if (stop_was_requested() && until > clock_seconds(CLOCK_MONOTONIC) + 0.5)
			until = clock_seconds(CLOCK_MONOTONIC) + 0.5;
		if (clock_seconds(CLOCK_MONOTONIC) >= until)
			break;
		nanosleep(&tick, nullptr);
	}
	return judge_device(&device, &reading,
			    clock_seconds(CLOCK_MONOTONIC) - (device_deadline - device_seconds));
}

void on_stop(int signal)
{
	__atomic_fetch_or(&stop_signals, signal == SIGTERM ? 2u : 1u, __ATOMIC_RELAXED);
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
// verdicts file; the status, or, stopped by SIGTERM before a fault was
// found, no return.
int report(const cpu_scan *cpus, int count)
{
	const options &o = given;
	int status = 0;
	// One word of the stop for every line, whenever a signal comes.
	const int stop = stop_signal();
	scan_run run = run_so_far();
	run.stopped_by = signal_name(stop);
	run.stopped_early = stop != 0;
	machine_facts machine;
	arch_machine(cpus[0].cpu, &machine);
	char *lines[pair_count];
	pair_decision decisions[pair_count];
	for (int pair = 0; pair < pair_count; ++pair) {
		text line;
		if (!pair_line(pair, machine, cpus, count, &line, &decisions[pair]))
			return cannot("out of memory");
		// A run stopped by a signal says so on each line, and what it
		// found.
		if (stop) {
			add(&line, "; stopped early (%s) after %.0f s", run.stopped_by,
			    run.seconds);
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
	if (stop)
		add(&device_text, "; stopped early (%s) after %.0f s", run.stopped_by, run.seconds);
	if (device_text.lost)
		return cannot("out of memory");
	if (device.word == device_word::fault)
		status = fault_found;
	// A fault found before the stop is a fault; anything else is no whole
	// verdict, as a shell says a stop by the signal.
	const bool fault = status == fault_found;
	if (stop && !fault)
		status = 128 + stop;
	// The verdict's status stands: the unit's gauge step sees a missing
	// file as no verdict, and the journal says why.
	if (o.verdicts != nullptr && !write_verdicts(o.verdicts, decisions, device, run.seconds))
		fprintf(stderr, "hwrng-scan: cannot write the verdicts to %s: %s\n", o.verdicts,
			strerror(errno));
	if (o.json)
		write_json(stdout, run, machine, cpus, count, lines, decisions, device,
			   device_text.chars, status);
	if (o.nagios)
		status = write_nagios(stdout, run, cpus, count, lines, decisions, device,
				      device_text.chars);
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
	// systemd's stop, with no fault to keep, is seen as one: the unit
	// takes it for no verdict and no failure.
	if (stop == SIGTERM && !fault)
		return die_of(SIGTERM);
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	size_t set_size;
	pthread_attr_t attributes;

	run_of_scan = {HWRNG_VERSION, clock_seconds(CLOCK_REALTIME), 0, 0, 0, false, nullptr};
	started_monotonic = clock_seconds(CLOCK_MONOTONIC);
	const bool parsed = parse(argc, argv, &given);
	const options &o = given;
	if (o.help) {
		put_help(stdout);
		return fflush(stdout) == 0 ? 0 : cannot_run;
	}
	if (o.version) {
		put_version(stdout, "hwrng-scan");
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
		// -j always prints a document, with -n too.
		if (o.nagios && !o.json && !o.probe)
			return write_nagios_unknown(stdout, o.error);
		if (!o.probe)
			put_error_document(o.error);
		return failed;
	}
	if (o.probe)
		return probe();
	// Ctrl-C and systemd's stop end the rounds and print what ran so far.
	struct sigaction stop = {};
	stop.sa_handler = on_stop;
	stop.sa_flags = SA_RESTART;
	sigemptyset(&stop.sa_mask);
	sigaddset(&stop.sa_mask, SIGINT);
	sigaddset(&stop.sa_mask, SIGTERM);
	if (sigaction(SIGINT, &stop, nullptr) != 0 || sigaction(SIGTERM, &stop, nullptr) != 0)
		return cannot("cannot install its signal handlers: %s", strerror(errno));
	if (allowed == nullptr && (allowed = allowed_cpus(&set_size)) == nullptr)
		return cannot("cannot read the CPUs it may run on: %s", strerror(errno));
	if (pthread_attr_init(&attributes) != 0 ||
	    pthread_attr_setstacksize(&attributes, thread_stack) != 0)
		return cannot("cannot set the threads' stacks");
	// The device's 10 s run from the start, beside all else; its reader
	// may be left blocked, so no one waits for it to end.
	pthread_t device_reader;
	describe_device(&device);
	if (!open_device(&device, &reading))
		return cannot("out of memory");
	device_deadline = clock_seconds(CLOCK_MONOTONIC) + device_seconds;
	int error = pthread_create(&device_reader, &attributes, draw_device_thread, nullptr);
	if (error != 0)
		return cannot("cannot start the thread that reads /dev/hwrng: %s", strerror(error));
	pthread_detach(device_reader);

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
	if (!take_device())
		return cannot("out of memory");
	for (int i = 0; i < count; ++i)
		if (!cpus[i].pinned)
			return cannot("cannot run on CPU %d: %s", cpus[i].cpu,
				      strerror(cpus[i].pin_error));

	return report(cpus, count);
}
