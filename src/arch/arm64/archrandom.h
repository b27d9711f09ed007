#ifndef ARCHRANDOM_H
#define ARCHRANDOM_H

// arm64: RNDR and RNDRRS (FEAT_RNG), read as system registers. Success is
// NZCV = 0000; failure sets Z (NZCV = 0100) with a value of 0, UNKNOWN in
// older revisions of the architecture, so only Z clear makes a value.

#include <signal.h>
#include <stdint.h>

#include "step-guard.h"

// The registers by their encodings, which any assembler takes without
// -march=armv8.5-a+rng. Return Z clear; *value is meaningful only then.
// volatile: each call is a fresh read, never merged with another or dropped.
inline bool rndr(uint64_t *value)
{
	bool ok;
	asm volatile(GUARDED_STEP("mrs %[out], s3_3_c2_c4_0") : [out] "=r"(*value), "=@ccne"(ok));
	return ok;
}

inline bool rndrrs(uint64_t *value)
{
	bool ok;
	asm volatile(GUARDED_STEP("mrs %[out], s3_3_c2_c4_1") : [out] "=r"(*value), "=@ccne"(ok));
	return ok;
}

// Between attempts at a source that others share.
inline void arch_relax()
{
	asm volatile("yield");
}

// The guard's view of the signal context. Linux delivers an undefined
// instruction as SIGILL with ILL_ILLOPC, qemu-user with ILL_ILLOPN; kill(2)
// and its kind have codes of their own.
inline bool arch_undefined(const siginfo_t *info)
{
	return info->si_code == ILL_ILLOPC || info->si_code == ILL_ILLOPN;
}

inline uintptr_t arch_pc(const siginfo_t *, const ucontext_t *context)
{
	return static_cast<uintptr_t>(context->uc_mcontext.pc);
}

// Goes on at next as if the read had run and failed: NZCV = 0100.
inline void arch_fail_step(ucontext_t *context, uintptr_t next)
{
	constexpr unsigned long long nzcv = 0xfull << 28, zero_flag = 1ull << 30;
	context->uc_mcontext.pc = next;
	context->uc_mcontext.pstate = (context->uc_mcontext.pstate & ~nzcv) | zero_flag;
}

#endif
