#include "step-guard.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include "archrandom.h"

struct step_site {
	int32_t insn;
	int32_t next;
};

extern "C" {
extern const step_site __start_step_sites[] __attribute__((visibility("hidden")));
extern const step_site __stop_step_sites[] __attribute__((visibility("hidden")));
}

namespace {

// Only the handler, on the thread that took the #UD, writes it.
thread_local unsigned long refusals;

uintptr_t address_of(const int32_t &offset)
{
	return reinterpret_cast<uintptr_t>(reinterpret_cast<const char *>(&offset) + offset);
}

void on_sigill(int, siginfo_t *info, void *context)
{
	auto *registers = static_cast<ucontext_t *>(context);

	// Only the processor's own refusal at one of our steps is a refused
	// step; a SIGILL sent by kill(2) has a code of its own.
	if (arch_undefined(info)) {
		for (const step_site *site = __start_step_sites; site != __stop_step_sites;
		     ++site) {
			if (arch_pc(info, registers) == address_of(site->insn)) {
				arch_fail_step(registers, address_of(site->next));
				++refusals;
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

bool step_guard()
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

unsigned long step_refusals()
{
	return refusals;
}
