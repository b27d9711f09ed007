// The draws of hwrng-scan and nothing else: a thread pinned to each CPU of
// the affinity mask, all at once, each drawing every instruction at every
// width as many times as the scan does, in bare loops with no guard, no
// counting and no judging. With "device", the scan's reads of /dev/hwrng
// instead, alone.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "stuck-value.h"

namespace {

template <typename T> void rdrand(unsigned long values)
{
	for (unsigned long i = 0; i < values;) {
		T value;
		bool ok;
		asm volatile("rdrand %[out]" : [out] "=r"(value), "=@ccc"(ok));
		i += ok;
	}
}

template <typename T> void rdseed(unsigned long values)
{
	for (unsigned long i = 0; i < values;) {
		T value;
		bool ok;
		asm volatile("rdseed %[out]" : [out] "=r"(value), "=@ccc"(ok));
		if (ok)
			++i;
		else
			__builtin_ia32_pause();
	}
}

void *draw(void *cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(static_cast<int>(reinterpret_cast<intptr_t>(cpu)), &set);
	sched_setaffinity(0, sizeof set, &set);
	rdrand<uint16_t>(stuck_rule_for(16).values);
	rdrand<uint32_t>(stuck_rule_for(32).values);
	rdrand<uint64_t>(stuck_rule_for(64).values);
	rdseed<uint16_t>(stuck_rule_for(16).values);
	rdseed<uint32_t>(stuck_rule_for(32).values);
	rdseed<uint64_t>(stuck_rule_for(64).values);
	return nullptr;
}

// 3200 32-bit words, or what comes in 10 s, in blocking reads of 64 bytes.
void *read_device(void *)
{
	static unsigned char bytes[3200 * 4];
	const int fd = open("/dev/hwrng", O_RDONLY | O_CLOEXEC);
	timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (size_t got = 0; fd >= 0 && got < sizeof bytes;) {
		const ssize_t n = read(fd, bytes + got, 64);
		if (n <= 0)
			break;
		got += static_cast<size_t>(n);
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec - start.tv_sec >= 10)
			break;
	}
	if (fd >= 0)
		close(fd);
	return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	cpu_set_t allowed;
	pthread_t threads[CPU_SETSIZE];
	int count = 0;

	if (argc > 1 && strcmp(argv[1], "device") == 0) {
		read_device(nullptr);
		return 0;
	}
	sched_getaffinity(0, sizeof allowed, &allowed);
	for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
		if (CPU_ISSET(cpu, &allowed) &&
		    pthread_create(&threads[count], nullptr, draw,
				   reinterpret_cast<void *>(static_cast<intptr_t>(cpu))) == 0)
			++count;
	for (int i = 0; i < count; ++i)
		pthread_join(threads[i], nullptr);
}
