#include "scan-options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool parse_number(const char *text, unsigned long long *number, bool with_unit)
{
	char *end;
	errno = 0;
	if (*text < '0' || *text > '9')
		return false;
	*number = strtoull(text, &end, 10);
	int shift = 0;
	if (with_unit && *end != '\0' && end[1] == '\0') {
		const char *units = "KMG";
		const char *unit = strchr(units, *end);
		if (unit == nullptr)
			return false;
		shift = 10 * static_cast<int>(unit - units + 1);
		++end;
	}
	if (errno != 0 || *end != '\0' || *number > (~0ull >> shift))
		return false;
	*number <<= shift;
	return true;
}

} // namespace

// Reads every option, even past a bad one, so that a probe asked for with
// bad options is known to be a probe.
bool parse(int argc, char **argv, options *o)
{
	unsigned long long number;
	bool memory = false, good = true;
	int c;

	*o = {false, false, nullptr, 0, 0};
	while ((c = getopt(argc, argv, "+jo:pt:m:")) != -1) {
		switch (c) {
		case 'p':
			o->probe = true;
			break;
		case 'j':
			o->json = true;
			break;
		case 'o':
			o->verdicts = optarg;
			break;
		case 't':
			if (!parse_number(optarg, &number, false) || number == 0 ||
			    number > longest_load_seconds)
				good = false;
			else
				o->seconds = static_cast<unsigned long>(number);
			break;
		case 'm':
			// No memory at all would be no load: -t alone is the way to
			// ask for the default.
			if (!parse_number(optarg, &o->memory_limit, true) || o->memory_limit == 0)
				good = false;
			memory = true;
			break;
		default:
			good = false;
			break;
		}
	}
	return good && optind == argc &&
	       !(o->probe && (o->seconds || memory || o->json || o->verdicts)) &&
	       (o->seconds || !memory);
}
