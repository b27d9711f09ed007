// hwrng-scan's command line: whatever it takes is a probe alone, a scan,
// or a load of 1 second to a week with memory only under it.
#include <getopt.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "scan-options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Arguments split at NUL, after the program's name.
	std::vector<std::string> words = {"hwrng-scan", ""};
	for (size_t i = 0; i < size && words.size() < 16; ++i) {
		if (data[i] == '\0')
			words.emplace_back();
		else
			words.back() += static_cast<char>(data[i]);
	}
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	opterr = 0;
	optind = 0;
	options o;
	if (!parse(static_cast<int>(words.size()), argv.data(), &o))
		return 0;
	if (o.probe && (o.json || o.verdicts || o.seconds || o.memory_limit))
		abort();
	if (o.seconds > longest_load_seconds || (o.memory_limit && !o.seconds))
		abort();
	return 0;
}
