#ifndef ARCHRANDOM_H
#define ARCHRANDOM_H

// RISC-V: the Zkr entropy source, the seed CSR (0x015). Bits 31:30 of a
// read are its state: BIST (0) and WAIT (1) are no value yet, ES16 (2) has
// 16 bits of entropy in bits 15:0, DEAD (3) is a source that says it is
// broken. Only those bits mean anything: QEMU sign-extends the word.

#include <signal.h>
#include <stdint.h>

#include "step-guard.h"

enum seed_state { seed_bist = 0, seed_wait = 1, seed_es16 = 2, seed_dead = 3 };

// Read only with csrrw and x0 as the source: a read-only access always
// traps. The register starts in BIST, so that a refused read, which the
// guard skips, gives no value. volatile: each call is a fresh read, never
// merged with another or dropped.
inline uint64_t seed_read()
{
	uint64_t word;
	asm volatile("li %[out], 0\n\t" GUARDED_STEP("csrrw %[out], 0x015, x0") : [out] "=r"(word));
	return word;
}

// Between attempts at a source that others share: Zihintpause's pause,
// which is a FENCE that does nothing where the extension is missing.
inline void arch_relax()
{
	asm volatile(".4byte 0x0100000f");
}

// The guard's view of the signal context. Linux delivers an illegal
// instruction as SIGILL with ILL_ILLOPC; kill(2) and its kind have codes of
// their own.
inline bool arch_undefined(const siginfo_t *info)
{
	return info->si_code == ILL_ILLOPC;
}

inline uintptr_t arch_pc(const siginfo_t *, const ucontext_t *context)
{
	return static_cast<uintptr_t>(context->uc_mcontext.__gregs[REG_PC]);
}

// Goes on at next: the destination still holds BIST.
inline void arch_fail_step(ucontext_t *context, uintptr_t next)
{
	context->uc_mcontext.__gregs[REG_PC] = next;
}

#endif
