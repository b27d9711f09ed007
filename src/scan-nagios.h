#ifndef SCAN_NAGIOS_H
#define SCAN_NAGIOS_H

#include <stdio.h>

#include "scan-device.h"
#include "scan.h"

// The monitoring plugins' statuses.
constexpr int plugin_ok = 0, plugin_warning = 1, plugin_critical = 2, plugin_unknown = 3;

// The scan as a monitoring plugin says it: "HWRNG STATE - summary | perfdata"
// on the first line, the lines after it; its status. CRITICAL where a line
// says FAULT, WARNING where one is inconclusive or Linux has disabled an
// instruction that runs, else OK (absent instructions included, and a
// /dev/hwrng that the plugin's account cannot open); UNKNOWN for a run
// stopped by a signal before any FAULT.
int write_nagios(FILE *out, const scan_run &run, const cpu_scan *cpus, int count,
		 char *const *lines, const pair_decision *decisions, const device_outcome &device,
		 const char *device_line);
// A scan that could not run, or was asked wrongly: UNKNOWN, with why.
int write_nagios_unknown(FILE *out, const char *reason);

#endif
