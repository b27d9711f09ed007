// Starts a program the way a parent may leave it: with SIGILL blocked or
// ignored, blocked with one pending that was sent before exec, or with
// standard output a pipe whose reader has gone. Static, so that it runs in
// a bare initramfs.
// usage: launcher MODE PROGRAM [ARG...]
// MODE: plain, sigill-blocked, sigill-ignored, sigill-pending or reader-gone

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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
	} else if (strcmp(mode, "plain") != 0) {
		fprintf(stderr, "launcher: unknown mode %s\n", mode);
		return 2;
	}
	execv(argv[2], argv + 2);
	perror("launcher: execv");
	return 127;
}
