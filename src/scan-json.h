#ifndef SCAN_JSON_H
#define SCAN_JSON_H

#include <stdio.h>

#include "scan-device.h"
#include "scan.h"

// Writes the scan as one JSON document, whose keys share/hwrng's schema
// describes: the machine, and for each pair its line (lines[pair]), its
// verdict (words[pair]), its rule and what each CPU gave; then the kernel's
// device and its line.
void write_json(FILE *out, const scan_run &run, const machine_facts &machine, const cpu_scan *cpus,
		int count, char *const *lines, const pair_decision *decisions,
		const device_outcome &device, const char *device_line, int status);
// The document of a scan that could not run: status 2, why (reason), the
// machine as far as it is known, and no results.
void write_json_error(FILE *out, const scan_run &run, const machine_facts &machine, int status,
		      const char *reason);

#endif
