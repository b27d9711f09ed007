#ifndef SCAN_OPTIONS_H
#define SCAN_OPTIONS_H

#include <stdio.h>

// hwrng-scan's command line.
struct options {
	bool probe;
	bool json;
	bool nagios; // a monitoring plugin's output and statuses
	bool help;
	bool version;
	const char *verdicts;  // the file to write them to, or null
	unsigned long seconds; // under load; 0 for the default scan
	unsigned long long memory_limit;
	char error[160]; // what is wrong with them, where they are not the scan's
};

// The longest load that -t takes: a week.
constexpr unsigned long longest_load_seconds = 7 * 24 * 3600;

extern const char usage[];
// --help's text: the usage, then a line per option.
void put_help(FILE *out);

// Reads argv with getopt_long(3) into o; false, with o->error saying what is
// wrong, where the options are not the scan's. Reads every option, even
// past a bad one, so that a probe asked for with bad options is known to be
// a probe.
bool parse(int argc, char **argv, options *o);

#endif
