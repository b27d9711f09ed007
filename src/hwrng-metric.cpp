// Writes the outcome of a unit's run as gauges for the node exporter's
// textfile collector, from the result that systemd hands to ExecStopPost=,
// so that the verdict reaches the exporter without dbus and outlives
// systemctl reset-failed.
//
// It runs as root on a directory whose parents other accounts may own
// (Debian's /var/lib/prometheus is the prometheus user's), so it works
// through one descriptor of the directory, checked once: whatever happens
// to the names around it, it writes nothing but <program>.prom in a
// directory of its own user's that no one else can write.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int usage_error = 2;
constexpr int refused = 1;
constexpr mode_t readable_by_all = 0644;

const char usage[] = "usage: hwrng-metric hwrng-check|hwrng-scan DIRECTORY\n";

struct program {
	const char *name;
	const char *metric;
	const char *healthy_means;
};

const program programs[] = {
	{"hwrng-check", "hwrng_check",
	 "RDRAND was healthy (1), or had the all-ones fault or could not be judged (0)"},
	{"hwrng-scan", "hwrng_scan",
	 "no line said FAULT (1), or one did or the scan could not run (0)"},
};

bool equal(const char *a, const char *b)
{
	return a != nullptr && strcmp(a, b) == 0;
}

// The gauges for one result; false when they do not fit.
bool gauges(const program &p, const char *result, char *text, size_t room)
{
	// A check skipped by its condition met a processor that refuses RDRAND
	// outright: nothing to judge, which is neither healthy nor a fault.
	const bool skipped = equal(result, "exec-condition");
	const bool check = p.name == programs[0].name;
	size_t used = 0;
	int n = 0;

	if (!skipped) {
		n = snprintf(text, room,
			     "# HELP %1$s_healthy Whether the last run of %2$s found that %3$s.\n"
			     "# TYPE %1$s_healthy gauge\n"
			     "%1$s_healthy %4$d\n",
			     p.metric, p.name, p.healthy_means, equal(result, "success"));
		if (n < 0 || static_cast<size_t>(n) >= room)
			return false;
		used = static_cast<size_t>(n);
	}
	if (check) {
		n = snprintf(text + used, room - used,
			     "# HELP %1$s_rdrand_absent Whether the last run of %2$s was skipped "
			     "because the processor refuses RDRAND outright (1), so that there was "
			     "no RDRAND to judge.\n"
			     "# TYPE %1$s_rdrand_absent gauge\n"
			     "%1$s_rdrand_absent %3$d\n",
			     p.metric, p.name, skipped);
		if (n < 0 || static_cast<size_t>(n) >= room - used)
			return false;
		used += static_cast<size_t>(n);
	}
	n = snprintf(text + used, room - used,
		     "# HELP %1$s_last_run_timestamp_seconds When %2$s last ran, in seconds "
		     "since the Unix epoch.\n"
		     "# TYPE %1$s_last_run_timestamp_seconds gauge\n"
		     "%1$s_last_run_timestamp_seconds %3$lld\n",
		     p.metric, p.name, static_cast<long long>(time(nullptr)));
	return n >= 0 && static_cast<size_t>(n) < room - used;
}

bool write_all(int fd, const char *text, size_t length)
{
	while (length > 0) {
		ssize_t n = write(fd, text, length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		text += n;
		length -= static_cast<size_t>(n);
	}
	return true;
}

// Writes the gauges whole under a name of its own in the directory, then
// renames them into place: the exporter never reads half a file, and a link
// in the file's place is replaced, not followed. No other account can
// create or rename anything in the directory, so the names are ours.
bool replace(int dir, const char *name, const char *text)
{
	char temporary[64];
	snprintf(temporary, sizeof temporary, ".%s.%ld", name, static_cast<long>(getpid()));
	const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
	int fd = openat(dir, temporary, flags, 0600);
	if (fd < 0 && errno == EEXIST && unlinkat(dir, temporary, 0) == 0)
		fd = openat(dir, temporary, flags, 0600);
	if (fd < 0)
		return false;
	// The exporter reads it as its own user; the unit's umask is 077.
	bool ok = write_all(fd, text, strlen(text)) && fchmod(fd, readable_by_all) == 0 &&
		  fsync(fd) == 0;
	ok = close(fd) == 0 && ok;
	ok = ok && renameat(dir, temporary, dir, name) == 0;
	if (!ok) {
		const int saved = errno;
		unlinkat(dir, temporary, 0);
		errno = saved;
	}
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	const program *p = nullptr;
	char text[1024];
	char name[32];
	struct stat status;

	for (const program &candidate : programs)
		if (argc == 3 && equal(argv[1], candidate.name))
			p = &candidate;
	if (p == nullptr) {
		fputs(usage, stderr);
		return usage_error;
	}
	const char *path = argv[2];
	const char *result = getenv("SERVICE_RESULT");
	if (result == nullptr) {
		fputs("hwrng-metric: SERVICE_RESULT is not set: run it from ExecStopPost=\n",
		      stderr);
		return usage_error;
	}
	// systemctl stop, or a shutdown, ends the run with SIGTERM: no verdict,
	// so the last one's gauges stand, and the timestamp shows their age.
	if (equal(getenv("EXIT_CODE"), "killed") && equal(getenv("EXIT_STATUS"), "TERM")) {
		fprintf(stderr,
			"%s: the run was stopped before its verdict; the gauges keep the "
			"last verdict\n",
			p->name);
		return 0;
	}

	const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	// No exporter reads a directory that does not exist: nothing to do.
	if (dir < 0 && errno == ENOENT)
		return 0;
	if (dir < 0) {
		fprintf(stderr, "hwrng-metric: refusing %s: %s\n", path, strerror(errno));
		return refused;
	}
	if (fstat(dir, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
	    (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
		fprintf(stderr,
			"hwrng-metric: refusing %s: not a directory of uid %ld's own that no one "
			"else can write\n",
			path, static_cast<long>(geteuid()));
		return refused;
	}
	snprintf(name, sizeof name, "%s.prom", p->name);
	if (!gauges(*p, result, text, sizeof text) || !replace(dir, name, text)) {
		fprintf(stderr, "hwrng-metric: cannot write %s/%s: %s\n", path, name,
			strerror(errno));
		return refused;
	}
	return 0;
}
