#ifndef ARCHRANDOM_H
#define ARCHRANDOM_H

// POWER (Power ISA 3.0: POWER9 and later): DARN, whose "no value" answer is
// all 64 bits set.

#include <signal.h>
#include <stdint.h>

#include "step-guard.h"

constexpr uint64_t darn_error = ~0ull;

// DARN RT,L: L = 0 a conditioned 32-bit value, zero-extended; 1 a
// conditioned 64-bit value; 2 a raw one. The instruction itself, never
// __builtin_darn, which GCC merges across calls: a healthy processor would
// show repeats. The register starts with the error value, so that a refused
// DARN, which the guard skips, gives no value. volatile: each call is a
// fresh draw, never merged with another or dropped.
template <int L> inline uint64_t darn()
{
	uint64_t value;
	asm volatile(
		"li %[out], -1\n\t" GUARDED_STEP(
			".machine push\n\t.machine power9\n\tdarn %[out], %[l]\n\t.machine pop")
		: [out] "=r"(value)
		: [l] "n"(L));
	return value;
}

// Between attempts at a source that others share: low, then medium priority.
inline void arch_relax()
{
	asm volatile("or 1, 1, 1\n\tor 2, 2, 2");
}

// The guard's view of the signal context. Linux delivers an illegal
// instruction as SIGILL with ILL_ILLOPC; kill(2) and its kind have codes of
// their own.
inline bool arch_undefined(const siginfo_t *info)
{
	return info->si_code == ILL_ILLOPC;
}

constexpr int next_instruction_register = 32; // PT_NIP

inline uintptr_t arch_pc(const siginfo_t *, const ucontext_t *context)
{
	return static_cast<uintptr_t>(context->uc_mcontext.gp_regs[next_instruction_register]);
}

// Goes on at next: the destination still holds the error value.
inline void arch_fail_step(ucontext_t *context, uintptr_t next)
{
	context->uc_mcontext.gp_regs[next_instruction_register] = next;
}

#endif
