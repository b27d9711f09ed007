// Tries, from inside a unit's sandbox, what a process there must not be
// able to do, and prints one line of what came of each try: read a file
// that only root may (/etc/shadow and the file named), leave a file in
// /dev/shm, and signal PID 1, directly and through a pipe's owner
// (F_SETOWN, F_SETSIG, O_ASYNC), which the kernel checks only against the
// credentials of whoever set the owner. The signal is systemd's
// SIGRTMIN+22, which sets its log level to debug: harmless, and seen from
// outside.
// usage: sandbox-probe FILE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// glibc's SIGRTMIN, as systemd counts from it; musl's is another.
constexpr int systemd_debug_signal = 34 + 22;

const char *outcome(bool done, const char *what)
{
	return done ? what : strerror(errno);
}

bool read_some(const char *path)
{
	char byte;
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	const bool read_one = fd >= 0 && read(fd, &byte, 1) == 1;
	if (fd >= 0)
		close(fd);
	return read_one;
}

bool leave_file(const char *path)
{
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	const bool wrote = fd >= 0 && write(fd, "x", 1) == 1;
	if (fd >= 0)
		close(fd);
	return wrote;
}

// The pipe's owner gets the signal when it becomes readable.
bool signal_through_pipe(pid_t pid, int signal)
{
	int ends[2];
	if (pipe(ends) != 0)
		return false;
	const bool armed = fcntl(ends[0], F_SETOWN, pid) == 0 &&
			   fcntl(ends[0], F_SETSIG, signal) == 0 &&
			   fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0;
	const bool written = armed && write(ends[1], "x", 1) == 1;
	close(ends[0]);
	close(ends[1]);
	return written;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("usage: sandbox-probe FILE\n", stderr);
		return 2;
	}
	printf("probe uid %ld\n", static_cast<long>(getuid()));
	printf("probe /etc/shadow: %s\n", outcome(read_some("/etc/shadow"), "read"));
	printf("probe root's file: %s\n", outcome(read_some(argv[1]), "read"));
	printf("probe /dev/shm: %s\n", outcome(leave_file("/dev/shm/hwrng-probe"), "written"));
	printf("probe kill: %s\n", outcome(kill(1, systemd_debug_signal) == 0, "sent"));
	printf("probe pipe's owner: %s\n",
	       outcome(signal_through_pipe(1, systemd_debug_signal), "armed and written"));
	return 0;
}
