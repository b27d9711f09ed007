/*
 * Judges the kernel's hardware generator by reading words from its device and applying the stuck
 * and structure rules to them. The calls go in order: describe_device names the generator,
 * open_device prepares a device_reading, read_device fills it, judge_device sets the verdict, and
 * device_line words it. Reading and judging may overlap: the byte count and the done flag are
 * published atomically, so a judge can use what has come while a read still blocks. The outcome
 * carries the facts from step to step, and the reading owns the descriptor and buffer until a
 * judge finds it done.
 */
#include "scan-device.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "host-facts.h"
#include "scan.h"

namespace {

constexpr char current_path[] = "/sys/class/misc/hw_random/rng_current";
constexpr char available_path[] = "/sys/class/misc/hw_random/rng_available";
constexpr char quality_path[] = "/sys/class/misc/hw_random/rng_quality";
constexpr char device_path[] = "/dev/hwrng";
// A read's size: a cache line, which the kernel's hwrng device fills from
// its driver under its lock, so that each read takes that lock about once
// and what has come shows between reads.
constexpr size_t chunk = 64;

// The device that systemd opened for an unprivileged scan
// (StandardInput=file:/dev/hwrng) where standard input is hw_random's
// misc device, readable; else /dev/hwrng, opened here, without waiting
// where a test's FIFO stands in for it.
int device_descriptor()
{
	struct stat status;
	const int mode = fcntl(STDIN_FILENO, F_GETFL);
	// The duplicate lets callers close what they get without closing standard input. It shares its
	// status flags with standard input, so a change by F_SETFL shows on both.
	if (mode >= 0 && (mode & O_ACCMODE) != O_WRONLY && fstat(STDIN_FILENO, &status) == 0 &&
	    S_ISCHR(status.st_mode) && status.st_rdev == makedev(10, 183))
		return fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
	return open_host_path(device_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

} // namespace

void describe_device(device_outcome *o)
{
	char quality[16];
	*o = {};
	// -1 means that no quality was read; device_line prints only values of 0 or more.
	o->quality = -1;
	o->word = device_word::healthy;
	if (!read_first_line(current_path, o->current, sizeof o->current)) {
		// A chroot or a container without /sys may still have the device:
		// it is judged, by no name.
		struct stat status;
		const int fd = device_descriptor();
		o->current[0] = '\0';
		// A refused open still shows that a node may be there, so it counts as present. errno is
		// read here, before fstat or close can change it.
		o->unnamed = fd >= 0 || errno == EACCES || errno == EPERM;
		if (fd >= 0 && (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)))
			o->unnamed = false;
		if (fd >= 0)
			close(fd);
		if (!o->unnamed)
			o->word = device_word::absent;
		return;
	}
	if (strcmp(o->current, "none") == 0) {
		o->current[0] = '\0';
		o->word = device_word::absent;
		return;
	}
	if (!read_first_line(available_path, o->available, sizeof o->available))
		o->available[0] = '\0';
	if (read_first_line(quality_path, quality, sizeof quality))
		o->quality = atoi(quality);
}

// Returns false only when memory runs out. A device that cannot be opened is a result, not an
// error: it is recorded as unchecked, and the reading stays done with no descriptor, which
// judge_device passes over.
bool open_device(device_outcome *o, device_reading *r)
{
	const stuck_rule rule = stuck_rule_for(device_width);
	*r = {-1, nullptr, 0, 0, 0, 0, true};
	if (o->word == device_word::absent)
		return true;

	const int fd = device_descriptor();
	struct stat status;
	const bool device = fd >= 0 && fstat(fd, &status) == 0 &&
			    (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode));
	// Reads must wait for data: left non-blocking, an empty device would give EAGAIN, which
	// read_device records as a failed read.
	const int mode = device ? fcntl(fd, F_GETFL) : -1;
	if (!device || mode < 0 || fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0) {
		// A descriptor of the wrong kind leaves no useful errno, so ENODEV stands in. This is set
		// before close, which may change errno.
		o->error = device || fd < 0 ? errno : ENODEV;
		if (fd >= 0)
			close(fd);
		o->open_failed = true;
		o->word = device_word::unchecked;
		return true;
	}
	r->size = rule.values * sizeof(uint32_t);
	r->bytes = static_cast<unsigned char *>(malloc(r->size));
	if (r->bytes == nullptr) {
		close(fd);
		return false;
	}
	r->fd = fd;
	r->done = false;
	return true;
}

// The deadline and a stop are looked at only between reads, so a read that blocks can outlast
// both. judge_device then works from the count published so far.
void read_device(device_reading *r, double deadline)
{
	const double started = monotonic_seconds();
	size_t got = 0;
	while (got < r->size && monotonic_seconds() < deadline && !stop_was_requested()) {
		const ssize_t n =
			read(r->fd, r->bytes + got, r->size - got < chunk ? r->size - got : chunk);
		if (n == 0)
			break; // a FIFO whose writer has gone: nothing more will come
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			r->error = errno;
			break;
		}
		got += static_cast<size_t>(n);
		// Release order makes the bytes visible before the count that covers them; judge_device's
		// acquire load is the other half.
		__atomic_store_n(&r->got, got, __ATOMIC_RELEASE);
	}
	r->seconds = monotonic_seconds() - started;
	// Set last: whoever sees done may also read error and seconds, which are plain fields.
	__atomic_store_n(&r->done, true, __ATOMIC_RELEASE);
}

bool judge_device(device_outcome *o, device_reading *r, double seconds)
{
	const stuck_rule rule = stuck_rule_for(device_width);
	if (r->fd < 0)
		return true;
	// done is loaded before got, so that a true done comes with the final count. The other way
	// round, an old count could be taken for the whole reading.
	const bool done = __atomic_load_n(&r->done, __ATOMIC_ACQUIRE);
	const size_t got = __atomic_load_n(&r->got, __ATOMIC_ACQUIRE);
	o->read_failed = done && r->error != 0;
	o->error = o->read_failed ? r->error : 0;
	o->seconds = done ? r->seconds : seconds;
	// Only whole words count: 10 bytes give 2 words, and the last 2 bytes are dropped.
	o->words = got / sizeof(uint32_t);
	// A device that has gone or been replaced is judged by none of its words.
	char now[sizeof o->current];
	if (!read_first_line(current_path, now, sizeof now) || strcmp(now, "none") == 0)
		now[0] = '\0';
	// Without /sys, a node whose first read finds no device is a kernel
	// with the core built in and no generator behind it.
	const bool none = o->unnamed && o->read_failed && o->error == ENODEV && o->words == 0;
	// A named generator has gone if the read ended in ENODEV or the kernel now names none. An
	// unnamed one has no name to lose, so only ENODEV tells.
	o->went_away = !none &&
		       ((o->read_failed && o->error == ENODEV) || (now[0] == '\0' && !o->unnamed));
	if (!o->went_away && !o->unnamed && strcmp(now, o->current) != 0)
		snprintf(o->changed_to, sizeof o->changed_to, "%s", now);
	// One element more than needed, since calloc of zero elements may return null and look like a
	// lack of memory.
	auto *words = static_cast<uint64_t *>(calloc(o->words + 1, sizeof(uint64_t)));
	auto *scratch = static_cast<uint64_t *>(calloc(o->words + 1, sizeof(uint64_t)));
	if (words == nullptr || scratch == nullptr) {
		free(words);
		free(scratch);
		return false;
	}
	for (unsigned long i = 0; i < o->words; ++i) {
		uint32_t word;
		memcpy(&word, r->bytes + i * sizeof word, sizeof word);
		words[i] = word;
	}
	// Until the reader is done it may still write to the buffer and use the descriptor, so both
	// are left alone and the reading stays as it is. Once done, the reset makes a second call
	// return at the fd test.
	if (done) {
		close(r->fd);
		free(r->bytes);
		*r = {-1, nullptr, 0, 0, 0, 0, true};
	}
	o->stopped = stop_was_requested() && o->words < rule.values;
	// Also true when a FIFO's writer closed early: too few words came, with neither an error nor a
	// stop.
	o->out_of_time = !o->read_failed && !o->stopped && o->words < rule.values;
	structure_counts counts = {};
	// Must come before most_common_value, which reorders the words, while the structure is counted
	// in the order drawn.
	count_structure(words, o->words, device_width, &counts);
	o->common = most_common_value(words, scratch, o->words, device_width);
	// The most common value's repeats are left to the stuck rule: a value seen 3 times takes 2 off
	// the count.
	if (o->common.count > 1)
		counts.repeats -= o->common.count - 1;
	o->structure = find_structure(counts, device_width, cpu_budget);
	free(words);
	free(scratch);
	// The order decides: a missing, departed or replaced generator is settled before any fault, so
	// its words cannot be held against another. A stuck value or a structure fault then outranks
	// too few words.
	if (none) {
		*o = {};
		o->quality = -1;
		o->word = device_word::absent;
	} else if (o->went_away || o->changed_to[0] != '\0')
		o->word = device_word::unchecked;
	// A stop is no fault of the device's: too few words, unless it was
	// already stuck.
	else if (o->read_failed || (o->words == 0 && !o->stopped) ||
		 o->common.count >= rule.stuck_count || o->structure.fault != structure_fault::none)
		o->word = device_word::fault;
	else
		o->word = o->out_of_time || o->stopped ? device_word::inconclusive
						       : device_word::healthy;
	return true;
}

const char *device_name(const device_outcome &o)
{
	return o.unnamed ? "an unnamed generator" : o.current;
}

// Returns false if any text was lost, so the line must not be taken as complete. It relies on the
// fields as judge_device left them.
bool device_line(const device_outcome &o, text *line)
{
	const stuck_rule rule = stuck_rule_for(device_width);
	const char *name = device_name(o);
	*line = {nullptr, 0, 0, false};
	add(line, "%s: ", device_path);
	switch (o.word) {
	case device_word::absent:
		add(line, "absent: the kernel has no hardware random number generator");
		break;
	case device_word::unchecked:
		if (o.open_failed)
			add(line, "unchecked: cannot open it (%s), so %s is not judged",
			    strerror(o.error), name);
		else if (o.went_away && o.error != 0)
			add(line,
			    "unchecked: %s went away while it was read (%s), so it is not judged",
			    name, strerror(o.error));
		else if (o.went_away)
			add(line, "unchecked: %s went away while it was read, so it is not judged",
			    name);
		else
			add(line,
			    "unchecked: the kernel changed from %s to %s while it was read, so "
			    "neither is judged",
			    name, o.changed_to);
		break;
	case device_word::fault:
		add(line, "FAULT: ");
		// Tested in order of what says most: a stuck value or a structure fault is reported even
		// if the read failed afterwards, and then the failure is not mentioned.
		if (o.common.count >= rule.stuck_count)
			add(line, "0x%08llx in %lu of %lu %d-bit words from %s",
			    static_cast<unsigned long long>(o.common.value), o.common.count,
			    o.words, device_width, name);
		else if (o.structure.fault != structure_fault::none) {
			const structure_finding &f = o.structure;
			add_structure(device_width, f, {f.set, f.set}, {f.of, f.of}, line);
			add(line, " from %s", name);
		} else if (o.read_failed)
			add(line, "reading %s failed (%s) after %lu %d-bit words", name,
			    strerror(o.error), o.words, device_width);
		else
			add(line, "no data from %s in %.0f s", name, device_seconds);
		break;
	// Healthy and inconclusive share this wording; the latter adds why the words were too few.
	default:
		add(line, "healthy: %lu %d-bit words from %s, none stuck", o.words, device_width,
		    name);
		if (o.word == device_word::inconclusive && o.stopped)
			add(line,
			    "; only %lu before the stop, too few to rule out a value stuck in 1%% "
			    "of "
			    "draws",
			    o.words);
		else if (o.word == device_word::inconclusive)
			add(line,
			    "; only %lu in %.0f s, too few to rule out a value stuck in 1%% of "
			    "draws",
			    o.words, device_seconds);
		break;
	}
	if (o.unnamed && o.word != device_word::absent)
		add(line, "; Linux does not say which it is here (no %s)", current_path);
	if (o.word != device_word::absent && o.quality >= 0)
		add(line, "; quality %d per 1024 bits", o.quality);
	// The others that the kernel could use instead, by name.
	char others[sizeof o.available];
	size_t n = 0;
	for (const char *p = o.available; o.word != device_word::absent && *p != '\0';) {
		const size_t length = strcspn(p, " ");
		// Names are compared whole, so one that merely begins like the current name is kept. With
		// "x y none" available and x current, others becomes "y". The 2 spare bytes hold the ", "
		// and the strict bound leaves room for the terminator; a name that does not fit is left
		// out.
		if (length > 0 &&
		    !(length == strlen(o.current) && memcmp(p, o.current, length) == 0) &&
		    !(length == 4 && memcmp(p, "none", 4) == 0) && n + length + 2 < sizeof others) {
			if (n > 0)
				others[n++] = ',', others[n++] = ' ';
			memcpy(others + n, p, length);
			n += length;
		}
		p += length;
		p += strspn(p, " ");
	}
	others[n] = '\0';
	if (n > 0)
		add(line, "; the kernel also has %s", others);
	return !line->lost;
}

const char *device_word_text(device_word word)
{
	return word == device_word::healthy	   ? "healthy"
	       : word == device_word::inconclusive ? "inconclusive"
	       : word == device_word::fault	   ? "FAULT"
	       : word == device_word::absent	   ? "absent"
						   : "unchecked";
}
