// What systemd hands the gauge step, and the kernel's boot identity: a
// verdict only from the program's own exit, a stop only from the
// operator's SIGTERM, and an identity only from exactly 8-4-4-4-12
// lower-case hexadecimal digits.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "metric-input.h"

namespace {

void require(bool holds, const char *what)
{
	if (!holds) {
		fprintf(stderr, "%s\n", what);
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Four fields split at NUL: SERVICE_RESULT, EXIT_CODE, EXIT_STATUS and
	// whether the unit has a condition; a field that is missing is unset.
	std::string fields[4];
	bool set[4] = {};
	for (size_t i = 0, field = 0; i < size && field < 4; ++i) {
		set[field] = true;
		if (data[i] == '\0')
			++field;
		else
			fields[field] += static_cast<char>(data[i]);
	}
	const char *result = set[0] ? fields[0].c_str() : nullptr;
	const char *code = set[1] ? fields[1].c_str() : nullptr;
	const char *status = set[2] ? fields[2].c_str() : nullptr;
	const bool condition = set[3];
	const run_end end = end_of_run(result, code, status, condition);
	const bool exited = code != nullptr && strcmp(code, "exited") == 0;
	require(end != run_end::healthy || (exited && strcmp(status, "0") == 0),
		"healthy without an exit of 0");
	require(end != run_end::fault || (exited && strcmp(status, "1") == 0),
		"a fault without an exit of 1");
	require(end != run_end::stopped ||
			(strcmp(code, "killed") == 0 && strcmp(status, "TERM") == 0 &&
			 strcmp(result, "success") == 0),
		"a stop without the operator's SIGTERM");
	require(end != run_end::skipped || (condition && strcmp(result, "exec-condition") == 0),
		"skipped without a condition");
	require(end != run_end::not_started ||
			(strcmp(result, "success") == 0 && (code == nullptr || *code == '\0')),
		"not started, though a process ended");

	char id[boot_id_size];
	if (parse_boot_id(reinterpret_cast<const char *>(data), size, id)) {
		require(strlen(id) == 32 && strspn(id, "0123456789abcdef") == 32,
			"an identity that is not 32 hexadecimal digits");
		const std::string dashed = std::string(id, 8) + "-" + std::string(id + 8, 4) + "-" +
					   std::string(id + 12, 4) + "-" + std::string(id + 16, 4) +
					   "-" + std::string(id + 20, 12);
		require(memcmp(dashed.data(), data, 36) == 0 &&
				(size == 36 || (size == 37 && data[36] == '\n')),
			"an identity read from other bytes");
	}
	return 0;
}
