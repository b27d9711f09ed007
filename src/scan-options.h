#ifndef SCAN_OPTIONS_H
#define SCAN_OPTIONS_H

// hwrng-scan's command line.
struct options {
	bool probe;
	bool json;
	const char *verdicts;  // the file to write them to, or null
	unsigned long seconds; // under load; 0 for the default scan
	unsigned long long memory_limit;
};

// The longest load that -t takes: a week.
constexpr unsigned long longest_load_seconds = 7 * 24 * 3600;

// Reads argv with getopt(3) into o; false where the options are not the
// scan's.
bool parse(int argc, char **argv, options *o);

#endif
