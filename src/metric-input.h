#ifndef METRIC_INPUT_H
#define METRIC_INPUT_H

#include <stddef.h>

// What the gauge step reads from others: systemd's variables, the kernel's
// boot identity, the scan's verdicts (verdicts-file.h) and the paths it is
// given. Each reader takes its input whole and trusts none of it.

// How a unit's run ended, from SERVICE_RESULT, EXIT_CODE and EXIT_STATUS.
enum class run_end {
	healthy,     // the program exited 0
	fault,	     // the program exited 1: its verdict is a fault
	not_judged,  // it could not run, failed otherwise, or was killed
	skipped,     // ExecCondition= found nothing to judge
	stopped,     // systemctl stop or a shutdown ended the program
	not_started, // stopped before the program started, in ExecCondition= say
};
// A verdict is the program's exit; the unit's result only says whether a
// stop was the operator's. with_condition: the unit skips itself by an
// ExecCondition=.
run_end end_of_run(const char *result, const char *exit_code, const char *exit_status,
		   bool with_condition);

// The 32 hexadecimal digits of "8-4-4-4-12" with or without a newline, as
// /proc/sys/kernel/random/boot_id holds them.
constexpr size_t boot_id_size = 33;
bool parse_boot_id(const char *bytes, size_t length, char id[boot_id_size]);

#include "verdicts-file.h"

// A directory opened through descriptors from / (or the working directory)
// one name at a time, refusing a symbolic link at every step and "..":
// whoever owns a parent cannot send it elsewhere. -1 with errno where it
// cannot; where a link was met, *link names the path up to it.
int open_without_links(const char *path, const char **link);

#endif
