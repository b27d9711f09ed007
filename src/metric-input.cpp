#include "metric-input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool equal(const char *a, const char *b)
{
	return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

const char *const words[] = {"healthy", "inconclusive", "FAULT", "absent"};

// A count as the scan writes it: digits, no leading zero but in "0", at
// most 15 of them.
bool parse_count(const char *bytes, size_t length, unsigned long long *count)
{
	constexpr size_t most_digits = 15;
	if (length == 0 || length > most_digits || (length > 1 && bytes[0] == '0'))
		return false;
	unsigned long long value = 0;
	for (size_t i = 0; i < length; ++i) {
		if (bytes[i] < '0' || bytes[i] > '9')
			return false;
		value = value * 10 + static_cast<unsigned>(bytes[i] - '0');
	}
	*count = value;
	return true;
}

// "device NAME WORD\n": the bytes it takes, or 0 where it is not that. NAME
// is "-" with absent and only then.
size_t parse_device(const char *bytes, size_t length, device_reading *device)
{
	constexpr char key[] = "device ";
	const char *const device_words[] = {"healthy", "inconclusive", "FAULT", "absent",
					    "unchecked"};
	const size_t key_length = sizeof key - 1;
	const char *end = static_cast<const char *>(memchr(bytes, '\n', length));
	if (end == nullptr || length < key_length || memcmp(bytes, key, key_length) != 0)
		return 0;
	const char *name = bytes + key_length;
	const char *space =
		static_cast<const char *>(memchr(name, ' ', static_cast<size_t>(end - name)));
	if (space == nullptr)
		return 0;
	const auto name_length = static_cast<size_t>(space - name);
	if (name_length == 0 || name_length >= sizeof device->name)
		return 0;
	for (size_t i = 0; i < name_length; ++i) {
		const char c = name[i];
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		      c == '_' || c == '.' || c == ':' || c == '-'))
			return 0;
	}
	const auto word_length = static_cast<size_t>(end - (space + 1));
	bool known = false;
	for (size_t w = 0; w < sizeof device_words / sizeof device_words[0] && !known; ++w) {
		known = strlen(device_words[w]) == word_length &&
			memcmp(space + 1, device_words[w], word_length) == 0;
		if (known)
			device->word = static_cast<device_verdict>(w);
	}
	const bool no_name = name_length == 1 && name[0] == '-';
	if (!known || no_name != (device->word == device_verdict::absent))
		return 0;
	memcpy(device->name, name, name_length);
	device->name[name_length] = '\0';
	return static_cast<size_t>(end - bytes) + 1;
}

// "seconds 12.345\n" and nothing after it: digits without a leading zero
// (but "0"), exactly three decimals, as the scan writes them.
bool parse_seconds(const char *bytes, size_t length, unsigned long long *milliseconds)
{
	constexpr char key[] = "seconds ";
	constexpr size_t most_digits = 9;
	const size_t key_length = sizeof key - 1;
	if (length < key_length || memcmp(bytes, key, key_length) != 0)
		return false;
	size_t i = key_length, digits = 0;
	unsigned long long value = 0;
	for (; i < length && bytes[i] >= '0' && bytes[i] <= '9' && digits <= most_digits;
	     ++i, ++digits)
		value = value * 10 + static_cast<unsigned>(bytes[i] - '0');
	if (digits == 0 || digits > most_digits || (digits > 1 && bytes[key_length] == '0'))
		return false;
	if (length - i != 5 || bytes[i] != '.' || bytes[length - 1] != '\n')
		return false;
	for (size_t d = i + 1; d < i + 4; ++d) {
		if (bytes[d] < '0' || bytes[d] > '9')
			return false;
		value = value * 10 + static_cast<unsigned>(bytes[d] - '0');
	}
	*milliseconds = value;
	return true;
}

} // namespace

run_end end_of_run(const char *result, const char *exit_code, const char *exit_status,
		   bool with_condition)
{
	if (equal(result, "exec-condition"))
		return with_condition ? run_end::skipped : run_end::not_judged;
	// No process of the unit's ended, or the condition was stopped: with
	// SuccessExitStatus=SIGTERM, systemctl stop is a success.
	if (exit_code == nullptr || *exit_code == '\0')
		return equal(result, "success") ? run_end::not_started : run_end::not_judged;
	// A timeout also ends the program with SIGTERM, but is no operator's stop.
	if (equal(exit_code, "killed") && equal(exit_status, "TERM") && equal(result, "success"))
		return run_end::stopped;
	if (equal(exit_code, "exited") && equal(exit_status, "0"))
		return run_end::healthy;
	if (equal(exit_code, "exited") && equal(exit_status, "1"))
		return run_end::fault;
	return run_end::not_judged;
}

bool parse_boot_id(const char *bytes, size_t length, char id[boot_id_size])
{
	constexpr size_t uuid_length = 36;
	size_t digits = 0;
	if (length == uuid_length + 1 && bytes[uuid_length] == '\n')
		--length;
	if (length != uuid_length)
		return false;
	for (size_t i = 0; i < length; ++i) {
		const char c = bytes[i];
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (c != '-')
				return false;
		} else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
			id[digits++] = c;
		} else {
			return false;
		}
	}
	id[digits] = '\0';
	return true;
}

bool parse_verdicts(const char *bytes, size_t length, scan_verdicts *scan)
{
	verdict *verdicts = scan->pairs;
	char expected[64];
	if (length == 0 || length > most_verdict_bytes || memchr(bytes, '\0', length) != nullptr)
		return false;
	size_t start = 0;
	for (int i = 0; i < verdict_count; ++i) {
		const verdict_pair &pair = verdict_pairs[i];
		const int n = snprintf(expected, sizeof expected, "%s %d %s ", pair.instruction,
				       pair.width, pair.form[0] ? pair.form : "-");
		const auto prefix = static_cast<size_t>(n);
		if (length - start < prefix || memcmp(bytes + start, expected, prefix) != 0)
			return false;
		start += prefix;
		const char *end =
			static_cast<const char *>(memchr(bytes + start, '\n', length - start));
		if (end == nullptr)
			return false;
		const char *space = static_cast<const char *>(
			memchr(bytes + start, ' ', static_cast<size_t>(end - (bytes + start))));
		if (space == nullptr ||
		    !parse_count(space + 1, static_cast<size_t>(end - (space + 1)),
				 &verdicts[i].values_per_second))
			return false;
		const auto word_length = static_cast<size_t>(space - (bytes + start));
		bool known = false;
		for (size_t w = 0; w < sizeof words / sizeof words[0] && !known; ++w) {
			known = strlen(words[w]) == word_length &&
				memcmp(bytes + start, words[w], word_length) == 0;
			if (known)
				verdicts[i].word = static_cast<verdict_word>(w);
		}
		if (!known)
			return false;
		start = static_cast<size_t>(end - bytes) + 1;
	}
	const size_t used = parse_device(bytes + start, length - start, &scan->device);
	return used > 0 &&
	       parse_seconds(bytes + start + used, length - start - used, &scan->milliseconds);
}

int open_without_links(const char *path, const char **link)
{
	static char linked[4096];
	char name[256];

	*link = nullptr;
	if (*path == '\0') {
		errno = ENOENT;
		return -1;
	}
	int dir = open(*path == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	for (const char *p = path; dir >= 0;) {
		p += strspn(p, "/");
		const size_t n = strcspn(p, "/");
		if (n == 0)
			break;
		if (n >= sizeof name) {
			close(dir);
			errno = ENAMETOOLONG;
			return -1;
		}
		memcpy(name, p, n);
		name[n] = '\0';
		p += n;
		if (strcmp(name, ".") == 0)
			continue;
		// Where a directory was moved, its ".." is no longer the name's.
		if (strcmp(name, "..") == 0) {
			close(dir);
			errno = EINVAL;
			return -1;
		}
		const int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (next < 0) {
			const int saved = errno;
			struct stat status;
			if (fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
			    S_ISLNK(status.st_mode)) {
				snprintf(linked, sizeof linked, "%.*s", static_cast<int>(p - path),
					 path);
				*link = linked;
			}
			close(dir);
			errno = saved;
			return -1;
		}
		close(dir);
		dir = next;
	}
	return dir;
}
