/*
 * Turns text from outside the program into values it can act on, or into a refusal. The three
 * entry points work independently: one classes a finished run from three strings, one reduces a
 * UUID to its bare digits, and one walks a path to a directory descriptor, which the caller must
 * close. Input of no accepted form gives not_judged, false or -1.
 */
#include "metric-input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A null matches nothing, not even another null, so an unset variable fails its test.
bool equal(const char *a, const char *b)
{
	return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

} // namespace

run_end end_of_run(const char *result, const char *exit_code, const char *exit_status,
		   bool with_condition)
{
	// Comes before the exit tests: a condition that exited 1 would otherwise count as the
	// program's fault.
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
			// Uppercase digits are refused. 36 characters less 4 hyphens leave 32 digits, so the
			// terminator goes in id[32], the last byte. On a false return id may be partly
			// written.
			id[digits++] = c;
		} else {
			return false;
		}
	}
	id[digits] = '\0';
	return true;
}

int open_without_links(const char *path, const char **link)
{
	// Static so that *link outlives the call; the next link met overwrites it, so threads must not
	// share it.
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
			// fstatat and close may change errno, and the caller needs openat's.
			const int saved = errno;
			struct stat status;
			if (fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
			    S_ISLNK(status.st_mode)) {
				// p is already past the failing name: for /a/b/c with b a link, this gives /a/b.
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
