#include "rdrand-step.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

// Every RDRAND records, in the section rdrand_sites, where it starts and
// where execution goes on after it, each as an offset from the field itself
// so that the table needs no relocation. The linker brackets the section
// with __start_rdrand_sites and __stop_rdrand_sites; nothing else refers to
// it, so it is marked to be retained ("R") or --gc-sections would drop it.
struct rdrand_site {
	int32_t insn;
	int32_t next;
};

extern "C" {
extern const rdrand_site __start_rdrand_sites[] __attribute__((visibility("hidden")));
extern const rdrand_site __stop_rdrand_sites[] __attribute__((visibility("hidden")));
}

namespace {

constexpr greg_t carry_flag = 0x1;

greg_t address_of(const int32_t &offset)
{
	return reinterpret_cast<greg_t>(reinterpret_cast<const char *>(&offset) + offset);
}

void on_sigill(int, siginfo_t *info, void *context)
{
	greg_t *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;

	// Only the processor's own #UD at one of our RDRANDs is a refused step;
	// a SIGILL sent by kill(2) has a code of its own.
	if (info->si_code == ILL_ILLOPN) {
		for (const rdrand_site *site = __start_rdrand_sites; site != __stop_rdrand_sites;
		     ++site) {
			if (regs[REG_RIP] == address_of(site->insn)) {
				regs[REG_RIP] = address_of(site->next);
				regs[REG_EFL] &= ~carry_flag;
				return;
			}
		}
	}
	// Anything else ends the program as if there were no handler; the
	// signal stays blocked until this returns, so it cannot come back here.
	signal(SIGILL, SIG_DFL);
	raise(SIGILL);
}

} // namespace

bool rdrand_guard()
{
	struct sigaction action = {};
	sigset_t sigill;
	const timespec no_wait = {};

	action.sa_sigaction = on_sigill;
	action.sa_flags = SA_SIGINFO;
	if (sigaction(SIGILL, &action, nullptr) != 0)
		return false;
	sigemptyset(&sigill);
	sigaddset(&sigill, SIGILL);
	// The mask is inherited across exec, and so are pending signals. A
	// SIGILL left pending was sent before exec, to another program: drop it,
	// or unblocking would deliver it to the handler as a stray SIGILL.
	// One may be pending for the process and one for the thread.
	while (sigtimedwait(&sigill, nullptr, &no_wait) == SIGILL)
		;
	if (errno != EAGAIN)
		return false;
	// With SIGILL blocked, the kernel would deliver the #UD by resetting the
	// handler and the program would die by SIGILL instead of counting a
	// failed step.
	return sigprocmask(SIG_UNBLOCK, &sigill, nullptr) == 0;
}

bool rdrand_step(uint32_t *value)
{
	bool ok;

	// volatile: each call is a fresh draw, never merged with another or dropped.
	asm volatile("1:	rdrand %[out]\n"
		     "2:\n"
		     "	.pushsection rdrand_sites, \"aR\"\n"
		     "	.balign 4\n"
		     "	.long 1b - ., 2b - .\n"
		     "	.popsection"
		     : [out] "=r"(*value), "=@ccc"(ok));
	return ok;
}

bool rdrand_draw(int attempt_limit, uint32_t *value)
{
	for (int attempt = 0; attempt < attempt_limit; ++attempt)
		if (rdrand_step(value))
			return true;
	return false;
}
