/*
 * Holds one copy of /proc/cpuinfo with an index of its CPU blocks, answers lookups from it, and
 * gathers the machine's basic facts from it, uname and a few small kernel files. load_cpuinfo or
 * set_cpuinfo fills the copy and must come first: until then lookups find nothing. Pointers handed
 * out by cpuinfo_value and cpuinfo_text lead into that copy, so they last only until set_cpuinfo
 * replaces it. Files are opened through one pair of functions, which put the test root before the
 * path where one is set.
 */
#include "host-facts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

FILE *open_host_file(const char *path)
{
	char prefixed[512];
	const char *root = getenv("HWRNG_TEST_ROOT");

	if (root == nullptr || *root == '\0')
		return fopen(path, "re");
	// snprintf returns the length it needed, so 512 or more means a path cut short, which must not
	// be opened in place of the one asked for.
	if (snprintf(prefixed, sizeof prefixed, "%s%s", root, path) >= int(sizeof prefixed)) {
		errno = ENAMETOOLONG;
		return nullptr;
	}
	return fopen(prefixed, "re");
}

int open_host_path(const char *path, int flags)
{
	char prefixed[512];
	const char *root = getenv("HWRNG_TEST_ROOT");

	if (root == nullptr || *root == '\0')
		return open(path, flags);
	if (snprintf(prefixed, sizeof prefixed, "%s%s", root, path) >= int(sizeof prefixed)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return open(prefixed, flags);
}

namespace {

// /proc/cpuinfo as it was read once, and where each CPU's block begins.
struct cpu_block {
	int cpu;
	size_t start;
};
struct {
	char *text;
	size_t length;
	cpu_block *blocks;
	size_t block_count;
	// Set by the first attempt, whether or not it succeeds: later calls of load_cpuinfo return
	// that outcome, even for a higher last_cpu.
	bool tried;
	// The errno of a failed load, kept because cpuinfo_readable may report it long after the call
	// that failed.
	int error;
} cpuinfo;

// The line that begins at start, without its newline, and where the next
// one begins.
size_t line_end(size_t start, size_t *next)
{
	const char *newline = static_cast<const char *>(
		memchr(cpuinfo.text + start, '\n', cpuinfo.length - start));
	// A last line without a newline ends with the copy, and next then equals the length, which
	// ends the callers' loops.
	const size_t end =
		newline != nullptr ? static_cast<size_t>(newline - cpuinfo.text) : cpuinfo.length;
	*next = newline != nullptr ? end + 1 : end;
	return end;
}

// "processor : 3" (x86-64, arm64, POWER, RISC-V) begins CPU 3's block.
bool block_start(const char *line, size_t length, int *cpu)
{
	char copy[64];
	if (length >= sizeof copy)
		return false;
	memcpy(copy, line, length);
	copy[length] = '\0';
	char tail;
	// The %c has to find nothing: "processor : 3" converts one item and is accepted, "processor :
	// 3x" converts two and is not.
	return sscanf(copy, "processor : %d%c", cpu, &tail) == 1;
}

// Where each CPU's block begins in the copy.
void index_blocks()
{
	size_t room_blocks = 0;
	for (size_t start = 0, next; start < cpuinfo.length; start = next) {
		const size_t end = line_end(start, &next);
		int cpu;
		if (!block_start(cpuinfo.text + start, end - start, &cpu))
			continue;
		if (cpuinfo.block_count == room_blocks) {
			room_blocks = room_blocks ? room_blocks * 2 : 64;
			auto *blocks = static_cast<cpu_block *>(
				realloc(cpuinfo.blocks, room_blocks * sizeof(cpu_block)));
			if (blocks == nullptr)
				break;
			cpuinfo.blocks = blocks;
		}
		cpuinfo.blocks[cpuinfo.block_count++] = {cpu, start};
	}
}

} // namespace

bool set_cpuinfo(const char *text, size_t length)
{
	free(cpuinfo.text);
	free(cpuinfo.blocks);
	cpuinfo = {};
	// Keeps a later load_cpuinfo from reading the file over this text.
	cpuinfo.tried = true;
	cpuinfo.text = static_cast<char *>(malloc(length + 1));
	if (cpuinfo.text == nullptr)
		return false;
	memcpy(cpuinfo.text, text, length);
	cpuinfo.text[length] = '\0';
	cpuinfo.length = length;
	index_blocks();
	return true;
}

bool load_cpuinfo(int last_cpu)
{
	if (cpuinfo.tried)
		return cpuinfo.text != nullptr;
	cpuinfo.tried = true;
	const int fd = open_host_path("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		cpuinfo.error = errno;
		return false;
	}
	// The kernel formats a block per CPU as it is read, which takes longer
	// than anything else in a scan of one CPU: read in small pieces, it
	// stops at the block after the last CPU asked for.
	constexpr size_t piece = 1024;
	// room leaves out the byte for the final NUL; looked is where the first line not yet examined
	// begins.
	size_t room = 0, looked = 0;
	for (bool done = false; !done;) {
		// At least one piece is free before each read, so read is never asked for zero bytes,
		// whose result would look like the end of the file.
		if (room - cpuinfo.length < piece) {
			room = room ? room * 2 : 65536;
			char *text = static_cast<char *>(realloc(cpuinfo.text, room + 1));
			if (text == nullptr) {
				cpuinfo.error = ENOMEM;
				break;
			}
			cpuinfo.text = text;
		}
		const ssize_t n = read(fd, cpuinfo.text + cpuinfo.length,
				       last_cpu < 0 ? room - cpuinfo.length : piece);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			cpuinfo.error = errno;
			break;
		}
		cpuinfo.length += static_cast<size_t>(n);
		done = n == 0;
		// Whole lines only: the last may go on in the next piece.
		for (size_t next; !done && looked < cpuinfo.length; looked = next) {
			const char *newline = static_cast<const char *>(
				memchr(cpuinfo.text + looked, '\n', cpuinfo.length - looked));
			if (newline == nullptr)
				break;
			next = static_cast<size_t>(newline - cpuinfo.text) + 1;
			int cpu;
			if (last_cpu >= 0 &&
			    block_start(cpuinfo.text + looked, next - 1 - looked, &cpu) &&
			    cpu > last_cpu) {
				// Cuts the copy where the unwanted block begins: with last_cpu 0, the line
				// "processor : 1" and what follows it are dropped.
				cpuinfo.length = looked;
				done = true;
			}
		}
	}
	close(fd);
	// A failure part of the way through discards what was read, so a null text tells later callers
	// that the load failed.
	if (cpuinfo.error != 0) {
		free(cpuinfo.text);
		cpuinfo.text = nullptr;
		return false;
	}
	cpuinfo.text[cpuinfo.length] = '\0';
	index_blocks();
	return true;
}

const char *cpuinfo_text()
{
	return cpuinfo.text;
}

bool cpuinfo_value(int cpu, const char *key, const char **value, size_t *length)
{
	const size_t key_length = strlen(key);
	for (size_t b = 0; cpuinfo.text != nullptr && b < cpuinfo.block_count; ++b) {
		if (cpuinfo.blocks[b].cpu != cpu)
			continue;
		// A block runs up to the next one's start, the last one to the end of the copy.
		const size_t stop =
			b + 1 < cpuinfo.block_count ? cpuinfo.blocks[b + 1].start : cpuinfo.length;
		for (size_t start = cpuinfo.blocks[b].start, next; start < stop; start = next) {
			const size_t end = line_end(start, &next);
			const char *line = cpuinfo.text + start;
			// The length is compared first, so that a key cannot match across the end of a short
			// line.
			if (end - start < key_length || strncmp(line, key, key_length) != 0)
				continue;
			const char *p = line + key_length;
			while (p < cpuinfo.text + end && (*p == ' ' || *p == '\t'))
				++p;
			if (p == cpuinfo.text + end || *p != ':')
				continue;
			++p;
			while (p < cpuinfo.text + end && (*p == ' ' || *p == '\t'))
				++p;
			*value = p;
			*length = static_cast<size_t>(cpuinfo.text + end - p);
			return true;
		}
		// The first block with this number decides; none after it is searched.
		return false;
	}
	return false;
}

bool cpuinfo_field(int cpu, const char *key, char *value, size_t size)
{
	const char *found;
	size_t length;
	// A value of exactly size bytes is refused too, as the NUL needs one.
	if (!cpuinfo_value(cpu, key, &found, &length) || length >= size)
		return false;
	memcpy(value, found, length);
	value[length] = '\0';
	return true;
}

bool cpuinfo_readable(int last_cpu)
{
	if (load_cpuinfo(last_cpu))
		return true;
	fprintf(stderr,
		"hwrng-scan: cannot read /proc/cpuinfo, so the lines say nothing of what "
		"Linux lists: %s\n",
		strerror(cpuinfo.error));
	return false;
}

bool parse_hex(const char *text, unsigned long long *number)
{
	char *end;
	// strtoull sets errno on overflow but does not clear it on success, so an old error would
	// otherwise reject a good number.
	errno = 0;
	*number = strtoull(text, &end, 16);
	return end != text && errno == 0 && (*end == '\0' || (*end == '\n' && end[1] == '\0'));
}

bool read_hex_file(const char *path, unsigned long long *number)
{
	char text[32];
	FILE *file = open_host_file(path);
	if (file == nullptr)
		return false;
	const bool read = fgets(text, sizeof text, file) != nullptr;
	fclose(file);
	return read && parse_hex(text, number);
}

namespace {

// The rest of the first line (or NUL-ended string) that begins with key, of
// a file of at most 16 KiB; bytes that are not printable ASCII replaced,
// spaces at its ends and doubled ones gone. Empty where there is none.
bool first_words(FILE *file, const char *key, char *out, size_t size)
{
	// Shared by all calls, so only one thread at a time may be in here.
	static char text[16384];
	const size_t length = fread(text, 1, sizeof text, file);
	const size_t key_length = strlen(key);
	out[0] = '\0';
	for (size_t start = 0, end; start < length; start = end + 1) {
		for (end = start; end < length && text[end] != '\n' && text[end] != '\0'; ++end)
			;
		// An empty key matches the first line, even an empty one, which then gives false without
		// trying the next.
		if (end - start < key_length || memcmp(text + start, key, key_length) != 0)
			continue;
		size_t o = 0;
		for (size_t c = start + key_length; c < end && o + 1 < size; ++c) {
			const bool space = text[c] == ' ' || text[c] == '\t';
			// Drops a blank at the start or after another: "  a \t b " becomes "a b ", and the
			// loop below takes off the last space.
			if (space && (o == 0 || out[o - 1] == ' '))
				continue;
			out[o++] = space ? ' ' : text[c] > ' ' && text[c] < 127 ? text[c] : '?';
		}
		while (o > 0 && out[o - 1] == ' ')
			--o;
		out[o] = '\0';
		return o > 0;
	}
	return false;
}

void linux_hypervisor(char *name, size_t size)
{
	const struct {
		const char *path, *key;
	} sources[] = {
		{"/sys/hypervisor/type", ""},
		{"/proc/device-tree/hypervisor/compatible", ""},
		{"/proc/sysinfo", "VM00 Control Program:"},
	};
	name[0] = '\0';
	// The first source that yields any words wins; a file that opens but yields none lets the next
	// be tried.
	for (const auto &source : sources) {
		FILE *file = open_host_file(source.path);
		if (file == nullptr)
			continue;
		const bool found = first_words(file, source.key, name, size);
		fclose(file);
		if (found)
			return;
	}
}

} // namespace

bool read_first_line(const char *path, char *line, size_t size)
{
	FILE *file = open_host_file(path);
	if (file == nullptr)
		return false;
	const bool found = first_words(file, "", line, size);
	fclose(file);
	return found;
}

void machine_basics(int cpu, machine_facts *facts)
{
	struct utsname names;

	*facts = {};
	// Zero could be a real family, model or stepping, so -1 marks them as unknown.
	facts->family = facts->model = facts->stepping = -1;
	if (uname(&names) == 0) {
		snprintf(facts->architecture, sizeof facts->architecture, "%s", names.machine);
		snprintf(facts->kernel, sizeof facts->kernel, "%s", names.release);
	}
	// Needs the copy loaded beforehand; without it the model name stays empty.
	if (!cpuinfo_field(cpu, "model name", facts->model_name, sizeof facts->model_name))
		facts->model_name[0] = '\0';
	linux_hypervisor(facts->hypervisor_name, sizeof facts->hypervisor_name);
	facts->hypervisor = facts->hypervisor_name[0] != '\0';
}
