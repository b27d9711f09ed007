// Starts a program the way a parent may leave it: with SIGILL blocked or
// ignored, blocked with one pending that was sent before exec, or with
// standard output a pipe whose reader has gone; or under a kernel of 4096
// possible CPUs, as a system call filter answers sched_getaffinity(2) for
// one: EINVAL for a set of fewer than 4096 bits. Static, so that it runs in
// a bare initramfs.
// usage: launcher MODE PROGRAM [ARG...]
// MODE: plain, sigill-blocked, sigill-ignored, sigill-pending, reader-gone
// or many-cpus

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool as_if_4096_cpus()
{
	constexpr unsigned int bytes_of_4096_cpus = 512;
	sock_filter program[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_getaffinity, 0, 3),
		// The length's low half: a set is never 4 GiB.
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
		BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, bytes_of_4096_cpus, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]),
			     program};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("usage: launcher MODE PROGRAM [ARG...]\n", stderr);
		return 2;
	}
	const char *mode = argv[1];
	if (strcmp(mode, "sigill-blocked") == 0 || strcmp(mode, "sigill-pending") == 0) {
		sigset_t sigill;
		sigemptyset(&sigill);
		sigaddset(&sigill, SIGILL);
		sigprocmask(SIG_BLOCK, &sigill, nullptr);
		if (strcmp(mode, "sigill-pending") == 0) {
			kill(getpid(), SIGILL);
			raise(SIGILL);
		}
	} else if (strcmp(mode, "sigill-ignored") == 0) {
		signal(SIGILL, SIG_IGN);
	} else if (strcmp(mode, "reader-gone") == 0) {
		int ends[2];
		if (pipe(ends) != 0) {
			perror("launcher: pipe");
			return 2;
		}
		close(ends[0]);
		dup2(ends[1], STDOUT_FILENO);
		close(ends[1]);
	} else if (strcmp(mode, "many-cpus") == 0) {
		if (!as_if_4096_cpus()) {
			perror("launcher: seccomp");
			return 2;
		}
	} else if (strcmp(mode, "plain") != 0) {
		fprintf(stderr, "launcher: unknown mode %s\n", mode);
		return 2;
	}
	execv(argv[2], argv + 2);
	perror("launcher: execv");
	return 127;
}
