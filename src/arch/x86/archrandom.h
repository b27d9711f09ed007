#ifndef ARCHRANDOM_H
#define ARCHRANDOM_H

// x86-64: RDRAND and RDSEED, which set CF on success.

// The kernel's flags, the microcode and the processor's signature are
// known here: the scan's lines say what they mean for known faults.
#define ARCH_KNOWS_MACHINE 1

#include <signal.h>
#include <stdint.h>

#include "step-guard.h"

// The body of one RDRAND or RDSEED with a destination as wide as *value.
// The width is spelled out in the instruction (%w, %k, %q), not left to the
// operand's type: GCC 12 merges functions whose asm statements differ only
// in their operands' types, and a 32-bit step came out as a 16-bit one.
// volatile: each call is a fresh draw, never merged with another or dropped.
#define X86_RANDOM_STEP(mnemonic, value, ok)                                                       \
	static_assert(sizeof *(value) == 2 || sizeof *(value) == 4 || sizeof *(value) == 8);       \
	if constexpr (sizeof *(value) == 2)                                                        \
		asm volatile(GUARDED_STEP(mnemonic " %w[out]")                                     \
			     : [out] "=r"(*(value)), "=@ccc"(ok));                                 \
	else if constexpr (sizeof *(value) == 4)                                                   \
		asm volatile(GUARDED_STEP(mnemonic " %k[out]")                                     \
			     : [out] "=r"(*(value)), "=@ccc"(ok));                                 \
	else                                                                                       \
		asm volatile(GUARDED_STEP(mnemonic " %q[out]") : [out] "=r"(*(value)), "=@ccc"(ok))

// One step with a destination as wide as T: 16, 32 or 64 bits. Returns the
// carry flag; *value is meaningful only when it is true.
template <typename T> inline bool rdrand(T *value)
{
	bool ok;
	X86_RANDOM_STEP("rdrand", value, ok);
	return ok;
}

template <typename T> inline bool rdseed(T *value)
{
	bool ok;
	X86_RANDOM_STEP("rdseed", value, ok);
	return ok;
}

// Between attempts at a source that others share.
inline void arch_relax()
{
	__builtin_ia32_pause();
}

// The guard's view of the signal context. Linux delivers #UD as SIGILL with
// ILL_ILLOPN; kill(2) and its kind have codes of their own.
inline bool arch_undefined(const siginfo_t *info)
{
	return info->si_code == ILL_ILLOPN;
}

inline uintptr_t arch_pc(const siginfo_t *, const ucontext_t *context)
{
	return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
}

// Goes on at next as if the step had run and failed: CF clear.
inline void arch_fail_step(ucontext_t *context, uintptr_t next)
{
	constexpr greg_t carry_flag = 0x1;
	context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(next);
	context->uc_mcontext.gregs[REG_EFL] &= ~carry_flag;
}

#endif
