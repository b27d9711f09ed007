#include "fault-line.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The priority prefix of sd-daemon.h's SD_ERR.
constexpr char journal_error[] = "<3>";

// systemd names the stream it connects in JOURNAL_STREAM as "DEVICE:INODE".
// The variable alone proves nothing: it is inherited by whatever a service
// starts, with standard output sent elsewhere. Only standard output that is
// that very file is the journal.
bool stdout_is_journal()
{
	const char *stream = getenv("JOURNAL_STREAM");
	char *end;
	struct stat out;

	if (stream == nullptr || fstat(STDOUT_FILENO, &out) != 0)
		return false;
	unsigned long long device = strtoull(stream, &end, 10);
	if (end == stream || *end != ':')
		return false;
	const char *inode_text = end + 1;
	unsigned long long inode = strtoull(inode_text, &end, 10);
	return end != inode_text && *end == '\0' && device == out.st_dev && inode == out.st_ino;
}

} // namespace

void put_fault_line(const char *line)
{
	if (stdout_is_journal())
		fputs(journal_error, stdout);
	puts(line);
}
