// The gauge step's reader of the scan's verdicts takes exactly the files
// that the scan can write: whatever it accepts, written back from what it
// read, is the input byte for byte.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "metric-input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	verdict verdicts[verdict_count];
	const char *const words[] = {"healthy", "inconclusive", "FAULT", "absent"};
	unsigned long long milliseconds;
	if (!parse_verdicts(reinterpret_cast<const char *>(data), size, verdicts, &milliseconds))
		return 0;
	std::string written;
	for (int i = 0; i < verdict_count; ++i) {
		const verdict_pair &pair = verdict_pairs[i];
		written += std::string(pair.instruction) + " " + std::to_string(pair.width) + " " +
			   (pair.form[0] ? pair.form : "-") + " " +
			   words[static_cast<int>(verdicts[i].word)] + " " +
			   std::to_string(verdicts[i].values_per_second) + "\n";
	}
	char seconds[32];
	snprintf(seconds, sizeof seconds, "seconds %llu.%03llu\n", milliseconds / 1000,
		 milliseconds % 1000);
	written += seconds;
	if (written.size() != size || memcmp(written.data(), data, size) != 0) {
		fprintf(stderr, "accepted verdicts that the scan cannot write\n");
		abort();
	}
	return 0;
}
