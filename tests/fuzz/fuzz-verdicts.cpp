// The gauge step's reader of the scan's verdicts takes exactly the files
// that the scan can write: whatever it accepts, written back from what it
// read by the scan's own writer, is the input byte for byte.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "verdicts-file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	scan_verdicts v;
	char written[most_verdict_bytes];
	if (!parse_verdicts(reinterpret_cast<const char *>(data), size, &v))
		return 0;
	const size_t length = format_verdicts(v, written, sizeof written);
	if (length != size || memcmp(written, data, size) != 0) {
		fprintf(stderr, "accepted verdicts that the scan cannot write\n");
		abort();
	}
	return 0;
}
