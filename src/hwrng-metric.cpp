// Writes the outcome of a unit's run as gauges for the node exporter's
// textfile collector, from the result that systemd hands to ExecStopPost=,
// so that the verdict reaches the exporter without dbus and outlives
// systemctl reset-failed; with --remove, removes what it wrote, for the
// package's removal.
//
// It runs as root on a directory whose parents other accounts may own
// (Debian's /var/lib/prometheus is the prometheus user's), so it works
// through one descriptor of the directory, checked once: whatever happens
// to the names around it, it writes or removes nothing but its own files in
// a directory of its own user's that no one else can write.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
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

const char usage[] = "usage: hwrng-metric hwrng-check|hwrng-scan DIRECTORY\n"
		     "       hwrng-metric --remove DIRECTORY\n";

struct program {
	const char *name;
	const char *metric;
	const char *healthy_means;
	bool says_absent; // the check's unit is skipped where RDRAND is absent
};

const program programs[] = {
	{"hwrng-check", "hwrng_check",
	 "RDRAND was healthy (1), or had the all-ones fault or could not be judged (0)", true},
	{"hwrng-scan", "hwrng_scan",
	 "no line said FAULT (1), or one did or the scan could not run (0)", false},
};

bool equal(const char *a, const char *b)
{
	return a != nullptr && strcmp(a, b) == 0;
}

// A text that grows as it is written, in room of a fixed size.
struct text {
	char chars[1024];
	size_t used;
	bool fits;
};

__attribute__((format(printf, 2, 3))) void add(text *t, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	const int n = vsnprintf(t->chars + t->used, sizeof t->chars - t->used, format, args);
	va_end(args);
	t->fits = t->fits && n >= 0 && static_cast<size_t>(n) < sizeof t->chars - t->used;
	if (t->fits)
		t->used += static_cast<size_t>(n);
}

// The gauges for one result; false when they do not fit.
bool gauges(const program &p, const char *result, text *t)
{
	// A check skipped by its condition met a processor that refuses RDRAND
	// outright: nothing to judge, which is neither healthy nor a fault.
	const bool skipped = equal(result, "exec-condition");

	*t = {{}, 0, true};
	if (!skipped)
		add(t,
		    "# HELP %1$s_healthy Whether the last run of %2$s found that %3$s.\n"
		    "# TYPE %1$s_healthy gauge\n"
		    "%1$s_healthy %4$d\n",
		    p.metric, p.name, p.healthy_means, equal(result, "success"));
	if (p.says_absent)
		add(t,
		    "# HELP %1$s_rdrand_absent Whether the last run of %2$s was skipped because "
		    "the "
		    "processor refuses RDRAND outright (1), so that there was no RDRAND to judge.\n"
		    "# TYPE %1$s_rdrand_absent gauge\n"
		    "%1$s_rdrand_absent %3$d\n",
		    p.metric, p.name, skipped);
	add(t,
	    "# HELP %1$s_last_run_timestamp_seconds When %2$s last ran, in seconds since the Unix "
	    "epoch.\n"
	    "# TYPE %1$s_last_run_timestamp_seconds gauge\n"
	    "%1$s_last_run_timestamp_seconds %3$lld\n",
	    p.metric, p.name, static_cast<long long>(time(nullptr)));
	return t->fits;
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

// The directory, opened once and checked: its descriptor, or -1 with errno
// ENOENT where it does not exist, or -1 having said why it is refused.
int open_directory(const char *path)
{
	struct stat status;
	const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

	if (dir < 0 && errno != ENOENT)
		fprintf(stderr, "hwrng-metric: refusing %s: %s\n", path, strerror(errno));
	if (dir < 0)
		return -1;
	if (fstat(dir, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
	    (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
		fprintf(stderr,
			"hwrng-metric: refusing %s: not a directory of uid %ld's own that no one "
			"else can write\n",
			path, static_cast<long>(geteuid()));
		close(dir);
		errno = EPERM;
		return -1;
	}
	return dir;
}

// One of the files that replace() leaves: <program>.prom, or its
// temporary .<program>.prom.<pid>.
bool is_ours(const char *entry)
{
	char name[32];
	for (const program &p : programs) {
		snprintf(name, sizeof name, "%s.prom", p.name);
		const size_t length = strlen(name);
		if (strcmp(entry, name) == 0 ||
		    (entry[0] == '.' && strncmp(entry + 1, name, length) == 0 &&
		     entry[length + 1] == '.'))
			return true;
	}
	return false;
}

// Removes the gauges of both programs and any temporary left behind.
int remove_gauges(const char *path)
{
	const int dir = open_directory(path);
	if (dir < 0)
		return errno == ENOENT ? 0 : refused;
	DIR *entries = fdopendir(dir);
	if (entries == nullptr) {
		fprintf(stderr, "hwrng-metric: cannot list %s: %s\n", path, strerror(errno));
		return refused;
	}
	int status = 0;
	for (const dirent *entry; (entry = readdir(entries)) != nullptr;) {
		if (is_ours(entry->d_name) && unlinkat(dir, entry->d_name, 0) != 0) {
			fprintf(stderr, "hwrng-metric: cannot remove %s/%s: %s\n", path,
				entry->d_name, strerror(errno));
			status = refused;
		}
	}
	closedir(entries);
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	const program *p = nullptr;
	text gauge_text;
	char name[32];

	if (argc == 3 && equal(argv[1], "--remove"))
		return remove_gauges(argv[2]);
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

	const int dir = open_directory(path);
	// No exporter reads a directory that does not exist: nothing to do.
	if (dir < 0)
		return errno == ENOENT ? 0 : refused;
	snprintf(name, sizeof name, "%s.prom", p->name);
	if (!gauges(*p, result, &gauge_text) || !replace(dir, name, gauge_text.chars)) {
		fprintf(stderr, "hwrng-metric: cannot write %s/%s: %s\n", path, name,
			strerror(errno));
		return refused;
	}
	return 0;
}
