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
	scan_verdicts v;
	const char *const words[] = {"healthy", "inconclusive", "FAULT", "absent"};
	const char *const device_words[] = {"healthy", "inconclusive", "FAULT", "absent",
					    "unchecked"};
	if (!parse_verdicts(reinterpret_cast<const char *>(data), size, &v))
		return 0;
	std::string written;
	for (int i = 0; i < verdict_count; ++i) {
		const verdict_pair &pair = verdict_pairs[i];
		written += std::string(pair.instruction) + " " + std::to_string(pair.width) + " " +
			   (pair.form[0] ? pair.form : "-") + " " +
			   words[static_cast<int>(v.pairs[i].word)] + " " +
			   std::to_string(v.pairs[i].values_per_second) + "\n";
	}
	written += std::string("device ") + v.device.name + " " +
		   device_words[static_cast<int>(v.device.word)] + "\n";
	char seconds[32];
	snprintf(seconds, sizeof seconds, "seconds %llu.%03llu\n", v.milliseconds / 1000,
		 v.milliseconds % 1000);
	written += seconds;
	if (written.size() != size || memcmp(written.data(), data, size) != 0) {
		fprintf(stderr, "accepted verdicts that the scan cannot write\n");
		abort();
	}
	return 0;
}
