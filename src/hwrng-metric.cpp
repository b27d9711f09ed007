// Writes the outcome of a unit's run as gauges for the node exporter's
// textfile collector, from the result that systemd hands to ExecStopPost=,
// so that the verdict reaches the exporter without dbus and outlives
// systemctl reset-failed; with --boot, this boot's identity, against which
// the rules tell a verdict of this boot from one of an earlier boot, however
// the clock was stepped; with --remove, removes what it wrote, for the
// package's removal. For the scan, it adds gauges per instruction and width
// from the verdicts that the scan wrote in its runtime directory: written by
// the sandboxed program, they are untrusted, read through a checked
// descriptor, bounded and strictly parsed, and a malformed file is a
// missing verdict, never a healthy one.
//
// It runs as root on a directory whose parents other accounts may own
// (Debian's /var/lib/prometheus is the prometheus user's), so it reaches
// the directory through descriptors alone, refusing a symbolic link at
// every step, and works through that one descriptor, checked once:
// whatever happens to the names around it, it writes or removes nothing but
// its own files in a directory of its own user's that no one else can
// write.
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

#include "metric-input.h"
#include "version-text.h"

namespace {

constexpr int usage_error = 2;
constexpr int refused = 1;
constexpr mode_t readable_by_all = 0644;

const char usage[] = "usage: hwrng-metric hwrng-check DIRECTORY\n"
		     "       hwrng-metric hwrng-scan DIRECTORY [VERDICTS [FEATURES]]\n"
		     "       hwrng-metric --boot DIRECTORY\n"
		     "       hwrng-metric --remove DIRECTORY [FEATURES]\n"
		     "       hwrng-metric --help | --version\n";
const char help[] = "Writes the gauges of a run of hwrng-check or hwrng-scan, from systemd's\n"
		    "ExecStopPost= variables and the scan's verdicts, into the node exporter's\n"
		    "textfile DIRECTORY, and the scan's node labels into Node Feature Discovery's\n"
		    "FEATURES directory; --boot writes this boot's identity there, --remove\n"
		    "removes what it wrote. See hwrng-metric(8).\n";
const char boot_file[] = "hwrng-boot.prom";
// Node Feature Discovery's local source reads every file of its directory:
// this one holds a label per instruction and width.
const char features_file[] = "hwrng";
// Labels of a machine whose units stopped go after this long: the timer's
// scan renews them daily, so two of its runs may be missed. Labels of a
// fault never expire: a fault must not turn into no label.
constexpr long features_last_seconds = 3 * 24 * 3600;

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
	char chars[16384];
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

// This boot's identity as journalctl --list-boots shows it, or false.
bool read_boot_id(char id[boot_id_size])
{
	char bytes[64];
	const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	const ssize_t n = read(fd, bytes, sizeof bytes - 1);
	close(fd);
	return n > 0 && parse_boot_id(bytes, static_cast<size_t>(n), id);
}

// The verdicts that the scan wrote at path, in a directory of the scan's
// own: the directory reached without following a link, the file opened in it
// through that descriptor without following one, and taken only where it is
// a regular file of the directory's owner with no other name (so not a file
// of another account's linked in), at most most_verdict_bytes of it. False
// where the file is missing or malformed.
bool read_verdicts(const char *path, scan_verdicts *verdicts)
{
	char bytes[most_verdict_bytes + 1];
	char directory[512];
	struct stat dir_status, status;
	size_t length = 0;

	const char *slash = strrchr(path, '/');
	const char *base = slash != nullptr ? slash + 1 : path;
	const int kept = slash == nullptr ? 0 : slash == path ? 1 : static_cast<int>(slash - path);
	if (*base == '\0' || equal(base, ".") || equal(base, ".."))
		return false;
	if (kept == 0)
		snprintf(directory, sizeof directory, ".");
	else if (snprintf(directory, sizeof directory, "%.*s", kept, path) >=
		 static_cast<int>(sizeof directory))
		return false;
	const char *link = nullptr;
	const int dir = open_without_links(directory, &link);
	if (dir < 0)
		return false;
	const int fd = openat(dir, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	const bool checked = fd >= 0 && fstat(dir, &dir_status) == 0 && fstat(fd, &status) == 0 &&
			     S_ISREG(status.st_mode) && status.st_uid == dir_status.st_uid &&
			     status.st_nlink == 1 &&
			     status.st_size <= static_cast<off_t>(most_verdict_bytes);
	close(dir);
	if (!checked) {
		if (fd >= 0)
			close(fd);
		return false;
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
	return parse_verdicts(bytes, length, verdicts);
}

// The scan's gauges per instruction and width, each from its verdict.
struct per_instruction {
	const char *name;
	const char *help;
	verdict_word word;
};
const per_instruction per_instruction_gauges[] = {
	{"fault", "Whether the last run's line for the instruction and width said FAULT.",
	 verdict_word::fault},
	{"absent", "Whether the last run found the instruction absent at that width.",
	 verdict_word::absent},
	{"inconclusive",
	 "Whether the last run's line for the instruction and width said healthy on too few "
	 "values to rule out a value stuck in 1% of draws.",
	 verdict_word::inconclusive},
};

// Whether the scan's verdicts were read and agree with its status: a FAULT
// where and only where it exited 1.
bool verdicts_agree(run_end end, bool read, const scan_verdicts &verdicts)
{
	bool any_fault = read && verdicts.device.word == device_verdict::fault;
	for (int i = 0; read && i < verdict_count; ++i)
		any_fault = any_fault || verdicts.pairs[i].word == verdict_word::fault;
	return read && any_fault == (end == run_end::fault);
}

// The gauges for one run; t->fits false when they do not fit. v are the scan's
// verdicts, read is whether they could be, boot is this boot's identity or
// empty.
void gauges(const program &p, run_end end, bool with_verdicts_file, bool read,
	    const scan_verdicts &v, const char *boot, text *t)
{
	const verdict *verdicts = v.pairs;
	const bool judged = end == run_end::healthy || end == run_end::fault;
	const bool readable = verdicts_agree(end, read, v);
	const bool with_verdicts = with_verdicts_file && judged;

	*t = {{}, 0, true};
	// A scan that exited 0 with verdicts that cannot be read is no healthy
	// verdict.
	if (end != run_end::skipped && !(with_verdicts && !readable && end == run_end::healthy))
		add(t,
		    "# HELP %1$s_healthy Whether the last run of %2$s found that %3$s.\n"
		    "# TYPE %1$s_healthy gauge\n"
		    "%1$s_healthy %4$d\n",
		    p.metric, p.name, p.healthy_means, end == run_end::healthy);
	add(t,
	    "# HELP %1$s_judged Whether the last run of %2$s came to a verdict (1), or could not "
	    "judge the processor (0): it could not run, or failed or was killed otherwise.\n"
	    "# TYPE %1$s_judged gauge\n"
	    "%1$s_judged %3$d\n",
	    p.metric, p.name, end != run_end::not_judged);
	if (p.says_absent)
		add(t,
		    "# HELP %1$s_rdrand_absent Whether the last run of %2$s was skipped because "
		    "the processor refuses RDRAND outright (1), so that there was no RDRAND to "
		    "judge.\n"
		    "# TYPE %1$s_rdrand_absent gauge\n"
		    "%1$s_rdrand_absent %3$d\n",
		    p.metric, p.name, end == run_end::skipped);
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
			for (int i = 0; i < verdict_count; ++i) {
				const verdict_pair &pair = verdict_pairs[i];
				add(t, "%s_%s{instruction=\"%s\",width=\"%d\"%s%s%s} %d\n",
				    p.metric, gauge.name, pair.instruction, pair.width,
				    pair.form[0] ? ",form=\"" : "", pair.form,
				    pair.form[0] ? "\"" : "", verdicts[i].word == gauge.word);
			}
		}
		if (readable) {
			add(t,
			    "# HELP %1$s_values_per_second The machine's values per second of the "
			    "instruction and width in the last run, over the time its CPUs drew: a "
			    "measurement, "
			    "no verdict.\n"
			    "# TYPE %1$s_values_per_second gauge\n",
			    p.metric);
			for (int i = 0; i < verdict_count; ++i) {
				const verdict_pair &pair = verdict_pairs[i];
				add(t,
				    "%s_values_per_second{instruction=\"%s\",width=\"%d\"%s%s%s} "
				    "%llu\n",
				    p.metric, pair.instruction, pair.width,
				    pair.form[0] ? ",form=\"" : "", pair.form,
				    pair.form[0] ? "\"" : "", verdicts[i].values_per_second);
			}
		}
		// The kernel's device, named as rng_current names it ("none").
		const struct {
			const char *name, *help;
			device_verdict word;
		} device_gauges[] = {
			{"fault", "said FAULT", device_verdict::fault},
			{"absent", "found no device", device_verdict::absent},
			{"inconclusive", "said healthy on too few words",
			 device_verdict::inconclusive},
			{"unchecked", "could not open it", device_verdict::unchecked},
		};
		const char *device =
			v.device.word == device_verdict::absent ? "none" : v.device.name;
		for (const auto &gauge : device_gauges) {
			if (!readable)
				break;
			add(t,
			    "# HELP %1$s_device_%2$s Whether the last run's line for the kernel's "
			    "hardware random number generator (/dev/hwrng) %3$s.\n"
			    "# TYPE %1$s_device_%2$s gauge\n"
			    "%1$s_device_%2$s{device=\"%4$s\"} %5$d\n",
			    p.metric, gauge.name, gauge.help, device, v.device.word == gauge.word);
		}
		if (readable)
			add(t,
			    "# HELP %1$s_last_run_duration_seconds How long the last run of %2$s "
			    "took.\n"
			    "# TYPE %1$s_last_run_duration_seconds gauge\n"
			    "%1$s_last_run_duration_seconds %3$llu.%4$03llu\n",
			    p.metric, p.name, v.milliseconds / 1000, v.milliseconds % 1000);
	}
	// As node_exporter_build_info: which version wrote the gauges. One HELP
	// for both programs' files, or the exporter takes the family from one.
	add(t,
	    "# HELP hwrng_build_info The version of the hwrng package whose program wrote the "
	    "gauges.\n"
	    "# TYPE hwrng_build_info gauge\n"
	    "hwrng_build_info{program=\"%1$s\",version=\"%2$s\"} 1\n",
	    p.name, HWRNG_VERSION);
	add(t,
	    "# HELP %1$s_last_run_timestamp_seconds When %2$s last ran, in seconds since the Unix "
	    "epoch.\n"
	    "# TYPE %1$s_last_run_timestamp_seconds gauge\n"
	    "%1$s_last_run_timestamp_seconds %3$lld\n",
	    p.metric, p.name, static_cast<long long>(time(nullptr)));
	if (boot[0] != '\0')
		add(t,
		    "# HELP %1$s_last_run_boot_info The boot in which %2$s last ran, as "
		    "journalctl --list-boots names it.\n"
		    "# TYPE %1$s_last_run_boot_info gauge\n"
		    "%1$s_last_run_boot_info{boot_id=\"%3$s\"} 1\n",
		    p.metric, p.name, boot);
}

// The scan's verdicts as Node Feature Discovery's local source reads them:
// "hwrng-rdseed-32=fault" in its default namespace, a label per
// instruction and width; verdicts null, a fault whose lines could not be
// read: every label "unknown". Without a fault, an expiry a few days on, so
// that a machine whose units stopped loses its labels; with one, none.
// Names and values keep to Kubernetes' label syntax: lower case letters,
// digits and dashes.
void features(const verdict *verdicts, text *t)
{
	char when[32];
	tm utc;
	const time_t expiry = time(nullptr) + features_last_seconds;
	bool any_fault = verdicts == nullptr;
	for (int i = 0; verdicts != nullptr && i < verdict_count; ++i)
		any_fault = any_fault || verdicts[i].word == verdict_word::fault;
	*t = {{}, 0, true};
	if (gmtime_r(&expiry, &utc) == nullptr ||
	    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
		t->fits = false;
		return;
	}
	add(t, "# The verdicts of hwrng-scan, per instruction and width.\n");
	if (any_fault)
		add(t, "# A fault: no expiry.\n");
	else
		add(t, "# +expiry-time=%s\n", when);
	const char *const values[] = {"healthy", "inconclusive", "fault", "absent"};
	for (int i = 0; i < verdict_count; ++i) {
		const verdict_pair &pair = verdict_pairs[i];
		char name[64];
		snprintf(name, sizeof name, "hwrng-%s-%d%s%s", pair.instruction, pair.width,
			 pair.form[0] ? "-" : "", pair.form);
		for (char *c = name; *c != '\0'; ++c)
			if (*c >= 'A' && *c <= 'Z')
				*c = static_cast<char>(*c - 'A' + 'a');
		add(t, "%s=%s\n", name,
		    verdicts == nullptr ? "unknown" : values[static_cast<int>(verdicts[i].word)]);
	}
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

// Writes name in the directory, or, where it cannot, removes the last one,
// so that no earlier verdict stands in for this run's: unlink works on a
// full file system. False, having said which, where it cannot write.
bool replace_or_remove(int dir, const char *path, const char *name, const text &t)
{
	errno = EOVERFLOW;
	if (t.fits && replace(dir, name, t.chars))
		return true;
	const int saved = errno;
	if (unlinkat(dir, name, 0) == 0 || errno == ENOENT)
		fprintf(stderr, "hwrng-metric: cannot write %s/%s: %s; the last one is removed\n",
			path, name, strerror(saved));
	else
		fprintf(stderr,
			"hwrng-metric: cannot write %s/%s: %s, nor remove the last one: it "
			"stands\n",
			path, name, strerror(saved));
	return false;
}

// The directory, reached without a link and checked: its descriptor, or -1
// with errno ENOENT where it does not exist, or -1 having said why it is
// refused.
int open_directory(const char *path)
{
	struct stat status;
	const char *link = nullptr;
	const int dir = open_without_links(path, &link);

	if (dir < 0 && link != nullptr)
		fprintf(stderr, "hwrng-metric: refusing %s: %s is a symbolic link\n", path, link);
	else if (dir < 0 && errno != ENOENT)
		fprintf(stderr, "hwrng-metric: refusing %s: %s\n", path, strerror(errno));
	if (dir < 0) {
		if (link != nullptr)
			errno = ELOOP;
		return -1;
	}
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

// One of the files that replace() leaves: <program>.prom, hwrng-boot.prom,
// or the temporary .<name>.<pid> of one of them.
bool is_ours(const char *entry)
{
	char name[32];
	for (int i = 0; i <= static_cast<int>(sizeof programs / sizeof programs[0]); ++i) {
		if (i < static_cast<int>(sizeof programs / sizeof programs[0]))
			snprintf(name, sizeof name, "%s.prom", programs[i].name);
		else
			snprintf(name, sizeof name, "%s", boot_file);
		const size_t length = strlen(name);
		if (strcmp(entry, name) == 0 ||
		    (entry[0] == '.' && strncmp(entry + 1, name, length) == 0 &&
		     entry[length + 1] == '.'))
			return true;
	}
	return false;
}

// The feature file, or a temporary of it.
bool is_features(const char *n)
{
	const size_t length = strlen(features_file);
	return strcmp(n, features_file) == 0 ||
	       (n[0] == '.' && strncmp(n + 1, features_file, length) == 0 && n[length + 1] == '.');
}

// Removes the files of the directory that ours picks: the gauges of both
// programs and the boot's, or the feature file, and any temporary left
// behind.
int remove_ours(const char *path, bool (*ours)(const char *name))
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
		if (ours(entry->d_name) && unlinkat(dir, entry->d_name, 0) != 0) {
			fprintf(stderr, "hwrng-metric: cannot remove %s/%s: %s\n", path,
				entry->d_name, strerror(errno));
			status = refused;
		}
	}
	closedir(entries);
	return status;
}

// This boot's identity, for the rules to tell which verdicts are of it.
int write_boot(const char *path)
{
	char boot[boot_id_size];
	text t = {{}, 0, true};

	if (!read_boot_id(boot)) {
		fputs("hwrng-metric: cannot read this boot's identity from "
		      "/proc/sys/kernel/random/boot_id\n",
		      stderr);
		return refused;
	}
	const int dir = open_directory(path);
	if (dir < 0)
		return errno == ENOENT ? 0 : refused;
	add(&t,
	    "# HELP hwrng_boot_info The boot that the machine runs, as journalctl --list-boots "
	    "names it.\n"
	    "# TYPE hwrng_boot_info gauge\n"
	    "hwrng_boot_info{boot_id=\"%s\"} 1\n",
	    boot);
	if (!replace(dir, boot_file, t.chars)) {
		fprintf(stderr, "hwrng-metric: cannot write %s/%s: %s\n", path, boot_file,
			strerror(errno));
		return refused;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const program *p = nullptr;
	text gauge_text;
	char name[32], boot[boot_id_size] = "";

	if (argc == 2 && (equal(argv[1], "--help") || equal(argv[1], "--version"))) {
		if (equal(argv[1], "--help"))
			fputs(usage, stdout), fputs(help, stdout);
		else
			put_version(stdout, "hwrng-metric");
		return fflush(stdout) == 0 ? 0 : usage_error;
	}
	if ((argc == 3 || argc == 4) && equal(argv[1], "--remove")) {
		const int gauges_removed = remove_ours(argv[2], is_ours);
		return argc == 4 && remove_ours(argv[3], is_features) != 0 ? refused
									   : gauges_removed;
	}
	if (argc == 3 && equal(argv[1], "--boot"))
		return write_boot(argv[2]);
	for (const program &candidate : programs)
		if ((argc == 3 || ((argc == 4 || argc == 5) && !candidate.says_absent)) &&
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
	const run_end end =
		end_of_run(result, getenv("EXIT_CODE"), getenv("EXIT_STATUS"), p->says_absent);
	if (end == run_end::stopped || end == run_end::not_started) {
		fprintf(stderr, "%s: %s; the gauges keep the last verdict\n", p->name,
			end == run_end::stopped ? "the run was stopped before its verdict"
						: "the run was stopped before the program started");
		return 0;
	}

	const int dir = open_directory(path);
	// No exporter reads a directory that does not exist: nothing to do.
	if (dir < 0)
		return errno == ENOENT ? 0 : refused;
	snprintf(name, sizeof name, "%s.prom", p->name);
	scan_verdicts verdicts = {};
	const bool read = argc >= 4 && read_verdicts(argv[3], &verdicts);
	if (!read_boot_id(boot))
		boot[0] = '\0';
	gauges(*p, end, argc >= 4, read, verdicts, boot, &gauge_text);
	bool written = replace_or_remove(dir, path, name, gauge_text);
	// Node labels from a verdict whose lines were read, and from a fault
	// whose lines were not, which no healthy label may outlive; otherwise
	// the last ones stand until they expire.
	const bool agree = verdicts_agree(end, read, verdicts);
	if (argc == 5 && ((end == run_end::healthy && agree) || end == run_end::fault)) {
		const int features_dir = open_directory(argv[4]);
		if (features_dir < 0)
			return errno == ENOENT && written ? 0 : refused;
		text feature_text;
		features(agree ? verdicts.pairs : nullptr, &feature_text);
		written = replace_or_remove(features_dir, argv[4], features_file, feature_text) &&
			  written;
	}
	return written ? 0 : refused;
}
