#ifndef VERSION_TEXT_H
#define VERSION_TEXT_H

#include <stdio.h>

// --version as GNU's tools give it: the program and version, the copyright
// and the licence.
inline void put_version(FILE *out, const char *program)
{
	fprintf(out,
		"%s " HWRNG_VERSION "\n"
		"Copyright (c) 2026 the hwrng authors\n"
		"License MIT: <https://opensource.org/licenses/MIT>\n"
		"This is free software: you are free to change and redistribute it.\n"
		"There is NO WARRANTY, to the extent permitted by law.\n",
		program);
}

#endif
