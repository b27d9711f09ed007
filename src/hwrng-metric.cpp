// Writes the outcome of a unit's run as gauges for the node exporter's
// textfile collector, from the result that systemd hands to ExecStopPost=,
// so that the verdict reaches the exporter without dbus and outlives
// systemctl reset-failed; with --remove, removes what it wrote, for the
// package's removal. For the scan, it adds a gauge per instruction and width
// from the verdicts that the scan wrote in its runtime directory: written by
// the sandboxed program, they are untrusted, read through a checked
// descriptor, bounded and strictly parsed, and a malformed file is a
// missing verdict, never a healthy one.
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

const char usage[] = "usage: hwrng-metric hwrng-check|hwrng-scan DIRECTORY [VERDICTS]\n"
		     "       hwrng-metric --remove DIRECTORY\n";

// The verdicts file: a line per instruction and width, "RDSEED 32 - FAULT"
// (the form, "-" or "raw", after the width), and no more than this.
constexpr size_t most_verdict_bytes = 4096;
constexpr int most_verdicts = 16;

struct verdict {
	char instruction[17];
	int width;
	bool raw;
	bool fault;
	bool absent;
};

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
	char chars[8192];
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

// One line of the verdicts, without its newline; false where it is not
// exactly "INSTRUCTION WIDTH FORM VERDICT".
bool parse_verdict(const char *line, size_t length, verdict *v)
{
	char copy[64];
	if (length == 0 || length >= sizeof copy)
		return false;
	memcpy(copy, line, length);
	copy[length] = '\0';
	char *fields[4], *rest = copy;
	for (char *&field : fields) {
		field = rest;
		rest = strchr(rest, ' ');
		if (rest != nullptr)
			*rest++ = '\0';
		else if (&field != &fields[3])
			return false;
	}
	if (rest != nullptr)
		return false;
	const size_t name_length = strlen(fields[0]);
	if (name_length == 0 || name_length >= sizeof v->instruction ||
	    !((fields[0][0] >= 'A' && fields[0][0] <= 'Z') ||
	      (fields[0][0] >= 'a' && fields[0][0] <= 'z')) ||
	    strspn(fields[0], "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") !=
		    name_length)
		return false;
	memcpy(v->instruction, fields[0], name_length + 1);
	if (equal(fields[1], "16") || equal(fields[1], "32") || equal(fields[1], "64"))
		v->width = atoi(fields[1]);
	else
		return false;
	if (!equal(fields[2], "-") && !equal(fields[2], "raw"))
		return false;
	v->raw = equal(fields[2], "raw");
	v->fault = equal(fields[3], "FAULT");
	v->absent = equal(fields[3], "absent");
	return v->fault || v->absent || equal(fields[3], "healthy");
}

// The verdicts that the scan wrote at path, in a directory of the scan's
// own: the directory opened without following a link, the file opened in it
// through that descriptor without following one, and taken only where it is
// a regular file of the directory's owner with no other name (so not a file
// of another account's linked in), at most most_verdict_bytes of it. The
// number of them, or -1 where the file is missing or malformed.
int read_verdicts(const char *path, verdict *verdicts)
{
	char bytes[most_verdict_bytes + 1];
	char directory[512];
	struct stat dir_status, status;
	size_t length = 0;

	const char *slash = strrchr(path, '/');
	const char *base = slash != nullptr ? slash + 1 : path;
	const int kept = slash == nullptr ? 0 : slash == path ? 1 : static_cast<int>(slash - path);
	if (kept == 0)
		snprintf(directory, sizeof directory, ".");
	else if (snprintf(directory, sizeof directory, "%.*s", kept, path) >=
		 static_cast<int>(sizeof directory))
		return -1;
	const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dir < 0)
		return -1;
	const int fd = openat(dir, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	const bool checked = fd >= 0 && fstat(dir, &dir_status) == 0 && fstat(fd, &status) == 0 &&
			     S_ISREG(status.st_mode) && status.st_uid == dir_status.st_uid &&
			     status.st_nlink == 1 &&
			     status.st_size <= static_cast<off_t>(most_verdict_bytes);
	close(dir);
	if (!checked) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	for (ssize_t n; length < sizeof bytes; length += static_cast<size_t>(n)) {
		n = read(fd, bytes + length, sizeof bytes - length);
		if (n < 0 && errno == EINTR) {
			n = 0;
			continue;
		}
		if (n <= 0)
			break;
	}
	close(fd);
	if (length == 0 || length > most_verdict_bytes || bytes[length - 1] != '\n' ||
	    memchr(bytes, '\0', length) != nullptr)
		return -1;
	int count = 0;
	for (size_t start = 0; start < length;) {
		const char *end =
			static_cast<const char *>(memchr(bytes + start, '\n', length - start));
		if (count == most_verdicts ||
		    !parse_verdict(bytes + start, static_cast<size_t>(end - (bytes + start)),
				   &verdicts[count]))
			return -1;
		++count;
		start = static_cast<size_t>(end - bytes) + 1;
	}
	return count;
}

// The scan's gauges per instruction and width, each from its verdicts.
struct per_instruction {
	const char *name;
	const char *help;
	bool verdict::*value;
};
const per_instruction per_instruction_gauges[] = {
	{"fault", "Whether the last run's line for the instruction and width said FAULT.",
	 &verdict::fault},
	{"absent", "Whether the last run found the instruction absent at that width.",
	 &verdict::absent},
};

// The gauges for one result; false when they do not fit. With verdicts (the
// scan's), count of them, or -1 where they could not be read.
bool gauges(const program &p, const char *result, bool with_verdicts_file, const verdict *verdicts,
	    int count, text *t)
{
	// A check skipped by its condition met a processor that refuses RDRAND
	// outright: nothing to judge, which is neither healthy nor a fault.
	const bool skipped = equal(result, "exec-condition");
	// A run that ended with a verdict must agree with its lines: status 1
	// where one says FAULT, 0 where none does. Anything else is no verdict,
	// and success without one is not healthy.
	const bool judged = equal(result, "success") || equal(result, "exit-code");
	bool readable = count > 0, any_fault = false;
	for (int i = 0; i < count; ++i)
		any_fault = any_fault || verdicts[i].fault;
	readable = readable && any_fault == equal(result, "exit-code");
	const bool with_verdicts = with_verdicts_file && judged;

	*t = {{}, 0, true};
	if (!skipped && !(with_verdicts && !readable && equal(result, "success")))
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
	if (with_verdicts) {
		add(t,
		    "# HELP %1$s_verdicts_readable Whether the last run's verdicts per instruction "
		    "and width could be read (1), or were missing or malformed (0).\n"
		    "# TYPE %1$s_verdicts_readable gauge\n"
		    "%1$s_verdicts_readable %2$d\n",
		    p.metric, readable);
		for (const per_instruction &gauge : per_instruction_gauges) {
			if (!readable)
				break;
			add(t, "# HELP %1$s_%2$s %3$s\n# TYPE %1$s_%2$s gauge\n", p.metric,
			    gauge.name, gauge.help);
			for (int i = 0; i < count; ++i)
				add(t, "%s_%s{instruction=\"%s\",width=\"%d\"%s} %d\n", p.metric,
				    gauge.name, verdicts[i].instruction, verdicts[i].width,
				    verdicts[i].raw ? ",form=\"raw\"" : "",
				    verdicts[i].*gauge.value);
		}
	}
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
		if ((argc == 3 || (argc == 4 && !candidate.says_absent)) &&
		    equal(argv[1], candidate.name))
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
	verdict verdicts[most_verdicts];
	const int count = argc == 4 ? read_verdicts(argv[3], verdicts) : 0;
	if (!gauges(*p, result, argc == 4, verdicts, count, &gauge_text) ||
	    !replace(dir, name, gauge_text.chars)) {
		fprintf(stderr, "hwrng-metric: cannot write %s/%s: %s\n", path, name,
			strerror(errno));
		return refused;
	}
	return 0;
}
