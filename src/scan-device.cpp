#include "scan-device.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "host-facts.h"
#include "scan.h"

namespace {

constexpr char current_path[] = "/sys/class/misc/hw_random/rng_current";
constexpr char available_path[] = "/sys/class/misc/hw_random/rng_available";
constexpr char quality_path[] = "/sys/class/misc/hw_random/rng_quality";
constexpr char device_path[] = "/dev/hwrng";
// A read that finds nothing yet is tried again after this long: the
// kernel's hwrng device does not wake a poll(2) when data comes.
constexpr long retry_ns = 1000 * 1000;

// Reads up to size bytes by the deadline: false on a read error (errno
// set), with *got what came.
bool read_until(int fd, unsigned char *bytes, size_t size, double deadline, size_t *got)
{
	*got = 0;
	while (*got < size && monotonic_seconds() < deadline && !stop_was_requested()) {
		const ssize_t n = read(fd, bytes + *got, size - *got);
		if (n > 0) {
			*got += static_cast<size_t>(n);
			continue;
		}
		if (n == 0)
			break; // a FIFO whose writer has gone: nothing more will come
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			return false;
		const timespec pause = {0, retry_ns};
		nanosleep(&pause, nullptr);
	}
	return true;
}

} // namespace

void describe_device(device_outcome *o)
{
	char quality[16];
	*o = {};
	o->quality = -1;
	o->word = device_word::healthy;
	if (!read_first_line(current_path, o->current, sizeof o->current) ||
	    strcmp(o->current, "none") == 0) {
		o->current[0] = '\0';
		o->word = device_word::absent;
		return;
	}
	if (!read_first_line(available_path, o->available, sizeof o->available))
		o->available[0] = '\0';
	if (read_first_line(quality_path, quality, sizeof quality))
		o->quality = atoi(quality);
}

void device_stalled(device_outcome *o, bool stopped)
{
	o->words = 0;
	o->seconds = device_seconds;
	o->stopped = stopped;
	o->out_of_time = !stopped;
	o->word = stopped ? device_word::inconclusive : device_word::fault;
}

bool draw_device(device_outcome *o)
{
	const stuck_rule rule = stuck_rule_for(device_width);
	if (o->word == device_word::absent)
		return true;

	const int fd = open_host_path(device_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat status;
	if (fd < 0 || fstat(fd, &status) != 0 ||
	    !(S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode))) {
		o->error = fd < 0 ? errno : ENODEV;
		if (fd >= 0)
			close(fd);
		o->open_failed = true;
		o->word = device_word::unchecked;
		return true;
	}
	auto *words = static_cast<uint64_t *>(calloc(rule.values, sizeof(uint64_t)));
	auto *scratch = static_cast<uint64_t *>(calloc(rule.values, sizeof(uint64_t)));
	auto *bytes = static_cast<unsigned char *>(calloc(rule.values, sizeof(uint32_t)));
	if (words == nullptr || scratch == nullptr || bytes == nullptr) {
		close(fd);
		free(words);
		free(scratch);
		free(bytes);
		return false;
	}
	const double started = monotonic_seconds();
	size_t got;
	o->read_failed = !read_until(fd, bytes, rule.values * sizeof(uint32_t),
				     started + device_seconds, &got);
	o->error = o->read_failed ? errno : 0;
	o->seconds = monotonic_seconds() - started;
	close(fd);
	o->words = got / sizeof(uint32_t);
	for (unsigned long i = 0; i < o->words; ++i) {
		uint32_t word;
		memcpy(&word, bytes + i * sizeof word, sizeof word);
		words[i] = word;
	}
	o->stopped = stop_was_requested() && o->words < rule.values;
	o->out_of_time = !o->read_failed && !o->stopped && o->words < rule.values;
	structure_counts counts = {};
	count_structure(words, o->words, device_width, &counts);
	o->common = most_common_value(words, scratch, o->words, device_width);
	if (o->common.count > 1)
		counts.repeats -= o->common.count - 1;
	o->structure = find_structure(counts, device_width, cpu_budget);
	free(words);
	free(scratch);
	free(bytes);
	// A stop is no fault of the device's: too few words, unless it was
	// already stuck.
	if (o->read_failed || (o->words == 0 && !o->stopped) ||
	    o->common.count >= rule.stuck_count || o->structure.fault != structure_fault::none)
		o->word = device_word::fault;
	else
		o->word = o->out_of_time || o->stopped ? device_word::inconclusive
						       : device_word::healthy;
	return true;
}

bool device_line(const device_outcome &o, text *line)
{
	const stuck_rule rule = stuck_rule_for(device_width);
	*line = {nullptr, 0, 0, false};
	add(line, "%s: ", device_path);
	switch (o.word) {
	case device_word::absent:
		add(line, "absent: the kernel has no hardware random number generator");
		break;
	case device_word::unchecked:
		add(line, "unchecked: cannot open it (%s), so %s is not judged", strerror(o.error),
		    o.current);
		break;
	case device_word::fault:
		add(line, "FAULT: ");
		if (o.common.count >= rule.stuck_count)
			add(line, "0x%08llx in %lu of %lu %d-bit words from %s",
			    static_cast<unsigned long long>(o.common.value), o.common.count,
			    o.words, device_width, o.current);
		else if (o.structure.fault != structure_fault::none) {
			const structure_finding &f = o.structure;
			add_structure(device_width, f, {f.set, f.set}, {f.of, f.of}, line);
			add(line, " from %s", o.current);
		} else if (o.read_failed)
			add(line, "reading %s failed (%s) after %lu %d-bit words", o.current,
			    strerror(o.error), o.words, device_width);
		else
			add(line, "no data from %s in %.0f s", o.current, device_seconds);
		break;
	default:
		add(line, "healthy: %lu %d-bit words from %s, none stuck", o.words, device_width,
		    o.current);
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
	if (o.word != device_word::absent && o.quality >= 0)
		add(line, "; quality %d per 1024 bits", o.quality);
	// The others that the kernel could use instead, by name.
	char others[sizeof o.available];
	size_t n = 0;
	for (const char *p = o.available; o.word != device_word::absent && *p != '\0';) {
		const size_t length = strcspn(p, " ");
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
