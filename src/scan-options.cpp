#include "scan-options.h"

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

const char usage[] = "usage: hwrng-scan [-j | -n] [-o file] [-t seconds [-m bytes[K|M|G]]] | -p\n";

void put_help(FILE *out)
{
	fputs(usage, out);
	fputs("Tries the processor's random number instructions at every width on every CPU\n"
	      "for the faults known in the field, and prints a line for each, then one for\n"
	      "the kernel's hardware random number generator, /dev/hwrng.\n"
	      "\n"
	      "  -j, --json             one JSON document instead of the lines\n"
	      "  -o, --verdicts=FILE    also write a verdict per instruction and width to FILE\n"
	      "  -t, --seconds=SECONDS  draw again and again for 1 to 604800 seconds, under load\n"
	      "                         (a slow /dev/hwrng may hold the run up to its own 10 s)\n"
	      "  -m, --memory=BYTES     under -t, load at most this much memory (K, M or G)\n"
	      "  -n, --nagios           a monitoring plugin's line, performance data and\n"
	      "                         statuses (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN)\n"
	      "  -p, --probe            only tell whether there is an instruction to check\n"
	      "  -h, --help             this text\n"
	      "  -V, --version          the program's version\n"
	      "\n"
	      "Exit status: 0 no line says FAULT, 1 one does, 2 a usage error or the scan\n"
	      "could not run, 130 or 143 (killed by SIGTERM) where SIGINT or SIGTERM stopped\n"
	      "it before a FAULT; with -p, 0 the instruction runs or is listed, 1 it is\n"
	      "absent, 255 anything else. See hwrng-scan(1).\n",
	      out);
}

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

// The first thing found wrong is the one said.
__attribute__((format(printf, 2, 3))) void wrong(options *o, const char *format, ...)
{
	if (o->error[0] != '\0')
		return;
	va_list args;
	va_start(args, format);
	vsnprintf(o->error, sizeof o->error, format, args);
	va_end(args);
}

const option long_options[] = {
	{"json", no_argument, nullptr, 'j'},
	{"verdicts", required_argument, nullptr, 'o'},
	{"seconds", required_argument, nullptr, 't'},
	{"memory", required_argument, nullptr, 'm'},
	{"probe", no_argument, nullptr, 'p'},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'V'},
	{"nagios", no_argument, nullptr, 'n'},
	{nullptr, 0, nullptr, 0},
};

// The option and its value as they were typed, for a message: "-t 0",
// "--seconds=0", "--sec 0". token is the argument that getopt_long began
// the option at.
void as_typed(char *given, size_t size, const char *token, bool long_form, char letter)
{
	if (!long_form)
		snprintf(given, size, "-%c %s", letter, optarg);
	else if (strchr(token, '=') != nullptr)
		snprintf(given, size, "%s", token);
	else
		snprintf(given, size, "%s %s", token, optarg);
}

} // namespace

bool parse(int argc, char **argv, options *o)
{
	unsigned long long number;
	bool memory = false;
	char given[256];
	int c;

	*o = {};
	opterr = 0;
	for (;;) {
		// Short options may share an argument ("-jt5"), which getopt_long
		// leaves optind on until their last; a long one is its own.
		const int at = optind;
		if ((c = getopt_long(argc, argv, "+:jno:pt:m:hV", long_options, nullptr)) == -1)
			break;
		const char *token = at < argc ? argv[at] : "";
		const bool long_form = strncmp(token, "--", 2) == 0 && token[2] != '\0';
		if (optarg != nullptr)
			as_typed(given, sizeof given, token, long_form, static_cast<char>(c));
		switch (c) {
		case 'p':
			o->probe = true;
			break;
		case 'j':
			o->json = true;
			break;
		case 'n':
			o->nagios = true;
			break;
		case 'h':
			o->help = true;
			break;
		case 'V':
			o->version = true;
			break;
		case 'o':
			o->verdicts = optarg;
			break;
		case 't':
			if (!parse_number(optarg, &number, false) || number == 0 ||
			    number > longest_load_seconds)
				wrong(o, "%s: seconds must be 1 to %lu", given,
				      longest_load_seconds);
			else
				o->seconds = static_cast<unsigned long>(number);
			break;
		case 'm':
			// No memory at all would be no load: -t alone is the way to
			// ask for the default.
			if (!parse_number(optarg, &o->memory_limit, true) || o->memory_limit == 0)
				wrong(o,
				      "%s: memory must be a count of bytes above 0, with K, M "
				      "or G after it or not",
				      given);
			memory = true;
			break;
		case ':':
			// The option as it was given: its long form, or its letter.
			// musl leaves optind past argc after a last option
			// without its value.
			if (optind - 1 < argc && strncmp(argv[optind - 1], "--", 2) == 0)
				wrong(o, "%s needs a value", argv[optind - 1]);
			else
				wrong(o, "-%c needs a value", optopt);
			break;
		default:
			// A long option that takes no value, given one: "--json=foo".
			if (long_form && optopt != 0 && strchr(token, '=') != nullptr)
				wrong(o, "%s: %.*s takes no value", token,
				      static_cast<int>(strcspn(token, "=")), token);
			else if (optopt != 0 || optind - 1 >= argc)
				wrong(o, "unknown option -%c", optopt);
			else
				wrong(o, "unknown option %s", argv[optind - 1]);
			break;
		}
	}
	if (optind < argc)
		wrong(o, "%s: the scan takes no operand", argv[optind]);
	if (o->probe && (o->seconds || memory || o->json || o->verdicts || o->nagios))
		wrong(o, "-p takes no other option");
	if (o->json && o->nagios)
		wrong(o, "-j and -n are two outputs: take one");
	if (memory && !o->seconds)
		wrong(o, "-m needs -t: memory is loaded only under -t");
	return o->error[0] == '\0';
}
