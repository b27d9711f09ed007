// A program that misuses RDRAND on purpose, for the harness's own tests.

#include <cpuid.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstring>

namespace {

// Runs the one use of RDRAND that its first argument names, and in the modes that end prints the
// outcome, for a test to compare with its script. Draws go through rdrand32, except in wide, which
// needs a 64-bit destination. In guarded, main installs skip_refused before it draws; the handler
// records each refusal in refusals, and main prints the records once both draws are over. An
// unknown or missing mode prints nothing and exits 0.
bool rdrand32(unsigned int *value)
{
	bool ok;
	asm volatile("rdrand %[out]" : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}

// What the SIGILL handler saw at each refusal.
struct Refusal {
	int code;
	bool addr_is_rip;
	unsigned char bytes[3];
};
Refusal refusals[4];
// The next free entry of refusals; each refused draw takes one, so guarded's two draws fill two of
// the four.
volatile int refusal_count = 0;

// Skips the refused RDRAND as a failed step: 0f c7 /6, after a REX prefix
// when the destination is r8d to r15d.
void skip_refused(int, siginfo_t *info, void *context)
{
	greg_t *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
	const auto *text = reinterpret_cast<const unsigned char *>(regs[REG_RIP]);
	Refusal &r = refusals[refusal_count];
	r.code = info->si_code;
	r.addr_is_rip = info->si_addr == text;
	std::memcpy(r.bytes, text, sizeof r.bytes);
	refusal_count = refusal_count + 1;
	// 41 0f c7 f0 takes 4 bytes, 0f c7 f0 takes 3. Left where it was, RIP would run the refused
	// instruction again on return.
	regs[REG_RIP] += (text[0] & 0xf0) == 0x40 ? 4 : 3;
	// Bit 0 is the carry flag, which rdrand32 returns as ok, so the skipped draw comes back false.
	regs[REG_EFL] &= ~0x1;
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
	} else if (std::strcmp(mode, "cpuid") == 0) {
		unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
		__get_cpuid(1, &eax, &ebx, &ecx, &edx);
		bool ok = rdrand32(&value);
		std::printf("cpuid %d, rdrand %d %08x\n", (ecx & bit_RDRND) != 0, ok, value);
	} else if (std::strcmp(mode, "guarded") == 0) {
		struct sigaction action = {};
		action.sa_sigaction = skip_refused;
		action.sa_flags = SA_SIGINFO;
		sigaction(SIGILL, &action, nullptr);
		int first = rdrand32(&value);
		int second = rdrand32(&value);
		std::printf("ok %d %d\n", first, second);
		for (int i = 0; i < refusal_count; ++i)
			std::printf("code %d, at rip %d, %02x %02x %02x\n", refusals[i].code,
				    refusals[i].addr_is_rip, refusals[i].bytes[0],
				    refusals[i].bytes[1], refusals[i].bytes[2]);
	}
	return 0;
}
