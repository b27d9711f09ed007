// What the machine's RDRAND and RDSEED give at each width with every CPU of
// the affinity mask drawing at once: a thread pinned to each, drawing in a
// bare loop for a fixed time; values per second over all of them, a line
// per instruction and width, "RDSEED 64 1350000", as the scan's verdicts
// file writes its rates.

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {

double now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct drawer {
	int cpu;
	int kind; // 0..5: RDRAND 16, 32, 64, RDSEED 16, 32, 64
	double until;
	unsigned long values;
};

template <typename T, bool seed> unsigned long draw_until(double until)
{
	// Keeps each width's own instruction: unused values let the compiler
	// merge the loops.
	volatile T sink = 0;
	unsigned long values = 0;
	for (;;) {
		for (int i = 0; i < 256; ++i) {
			T value;
			bool ok;
			if (seed)
				asm volatile("rdseed %[out]" : [out] "=r"(value), "=@ccc"(ok));
			else
				asm volatile("rdrand %[out]" : [out] "=r"(value), "=@ccc"(ok));
			values += ok;
			sink = sink + value;
			if (seed && !ok)
				__builtin_ia32_pause();
		}
		if (now() >= until)
			return values;
	}
}

bool go;

void *draw(void *argument)
{
	auto *d = static_cast<drawer *>(argument);
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(d->cpu, &set);
	sched_setaffinity(0, sizeof set, &set);
	while (!__atomic_load_n(&go, __ATOMIC_ACQUIRE))
		;
	unsigned long (*const loops[])(double) = {
		draw_until<uint16_t, false>, draw_until<uint32_t, false>,
		draw_until<uint64_t, false>, draw_until<uint16_t, true>,
		draw_until<uint32_t, true>,  draw_until<uint64_t, true>,
	};
	d->values = loops[d->kind](d->until);
	return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	// How long each instruction and width is drawn, in seconds.
	const double seconds = argc > 1 ? atof(argv[1]) : 0.2;
	const char *names[] = {"RDRAND", "RDRAND", "RDRAND", "RDSEED", "RDSEED", "RDSEED"};
	const int widths[] = {16, 32, 64, 16, 32, 64};
	cpu_set_t allowed;
	static drawer drawers[CPU_SETSIZE];
	static pthread_t threads[CPU_SETSIZE];

	sched_getaffinity(0, sizeof allowed, &allowed);
	for (int kind = 0; kind < 6; ++kind) {
		int count = 0;
		__atomic_store_n(&go, false, __ATOMIC_RELEASE);
		const double until = now() + 0.01 + seconds;
		for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
			if (!CPU_ISSET(cpu, &allowed))
				continue;
			drawers[count] = {cpu, kind, until, 0};
			if (pthread_create(&threads[count], nullptr, draw, &drawers[count]) == 0)
				++count;
		}
		const double start = now();
		__atomic_store_n(&go, true, __ATOMIC_RELEASE);
		unsigned long values = 0;
		for (int i = 0; i < count; ++i) {
			pthread_join(threads[i], nullptr);
			values += drawers[i].values;
		}
		printf("%s %d %.0f\n", names[kind], widths[kind],
		       static_cast<double>(values) / (now() - start));
	}
}
