// A program that misuses RDRAND on purpose, for the harness's own tests.

#include <cstdio>
#include <cstring>

namespace {

bool rdrand32(unsigned int *value)
{
	bool ok;
	asm volatile("rdrand %[out]" : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "";
	unsigned int value = 0;

	if (std::strcmp(mode, "wide") == 0) {
		unsigned long long wide;
		bool ok;
		asm volatile("rdrand %[out]" : [out] "=r"(wide), "=@ccc"(ok));
		std::printf("%d %016llx\n", ok, wide);
	} else if (std::strcmp(mode, "unchecked") == 0) {
		std::printf("%d\n", rdrand32(&value));
	} else if (std::strcmp(mode, "five") == 0) {
		int successes = 0;
		for (int i = 0; i < 5; ++i)
			successes += rdrand32(&value);
		std::printf("%d\n", successes);
	} else if (std::strcmp(mode, "endless") == 0) {
		for (;;)
			rdrand32(&value);
	} else if (std::strcmp(mode, "spin") == 0) {
		for (;;)
			asm volatile("");
	}
	return 0;
}
