#ifndef ARCHRANDOM_H
#define ARCHRANDOM_H

// arm64: RNDR and RNDRRS (FEAT_RNG), read as system registers. Success is
// NZCV = 0000; failure sets Z (NZCV = 0100) with a value of 0, UNKNOWN in
// older revisions of the architecture. The architecture gives no other
// pattern: any other is an emulator's or a hypervisor's fault, and no value.

#include <signal.h>
#include <stdint.h>

#include "step-guard.h"

// NZCV as the read leaves it, in bits 31:28.
constexpr uint64_t nzcv_value = 0, nzcv_none = 1ull << 30;

// The registers by their encodings, which any assembler takes without
// -march=armv8.5-a+rng. Return NZCV after the read; *value is meaningful
// only where it is nzcv_value. volatile: each call is a fresh read, never
// merged with another or dropped.
inline uint64_t rndr(uint64_t *value)
{
	uint64_t nzcv;
	asm volatile(GUARDED_STEP("mrs %[out], s3_3_c2_c4_0") "\n\tmrs %[nzcv], nzcv"
		     : [out] "=r"(*value), [nzcv] "=r"(nzcv));
	return nzcv;
}

inline uint64_t rndrrs(uint64_t *value)
{
	uint64_t nzcv;
	asm volatile(GUARDED_STEP("mrs %[out], s3_3_c2_c4_1") "\n\tmrs %[nzcv], nzcv"
		     : [out] "=r"(*value), [nzcv] "=r"(nzcv));
	return nzcv;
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
