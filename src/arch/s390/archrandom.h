#ifndef ARCHRANDOM_H
#define ARCHRANDOM_H

// s390x: PRNO (message-security-assist extension 5), whose function 114,
// TRNG (extension 7: z14 and later), gives true random bytes. Condition
// code 0 is done; 3 is partial completion, to be executed again with the
// registers as the machine left them.

#include <signal.h>
#include <stdint.h>

#include "step-guard.h"

constexpr uint64_t prno_query = 0, prno_trng = 114;

// The operands of one PRNO: the raw output (R1, GR2 and GR3) and the
// conditioned output (R2, GR4 and GR5), each an address and a length, which
// the machine moves on as it stores.
struct prno_operands {
	uint8_t *raw;
	uint64_t raw_length;
	uint8_t *conditioned;
	uint64_t conditioned_length;
};

// One PRNO of the function, with GR1 the parameter block. Returns the
// condition code, which the guard sets to 3 for a refused PRNO. volatile:
// each call is a fresh draw, never merged with another or dropped.
inline int prno(uint64_t function, void *block, prno_operands *operands)
{
	register uint64_t gr0 asm("0") = function;
	register void *gr1 asm("1") = block;
	register uint8_t *gr2 asm("2") = operands->raw;
	register uint64_t gr3 asm("3") = operands->raw_length;
	register uint8_t *gr4 asm("4") = operands->conditioned;
	register uint64_t gr5 asm("5") = operands->conditioned_length;
	int cc;

	asm volatile(GUARDED_STEP(".insn rre, 0xb93c0000, 2, 4") "\n\tipm %[cc]\n\tsrl %[cc], 28"
		     : [cc] "=d"(cc), "+a"(gr2), "+d"(gr3), "+a"(gr4), "+d"(gr5)
		     : "d"(gr0), "a"(gr1)
		     : "cc", "memory");
	*operands = {gr2, gr3, gr4, gr5};
	return cc;
}

// Between attempts at a source that others share.
inline void arch_relax()
{
	asm volatile("" ::: "memory");
}

// The guard's view of the signal context. Linux delivers an unknown
// operation as SIGILL with ILL_ILLOPC and an unknown function code as one
// with ILL_ILLOPN, with si_addr at the instruction and the PSW past it;
// kill(2) and its kind have codes of their own.
inline bool arch_undefined(const siginfo_t *info)
{
	return info->si_code == ILL_ILLOPC || info->si_code == ILL_ILLOPN;
}

// A SIGILL that a debugger delivers at a breakpoint has no si_addr, and the
// PSW at the instruction itself.
inline uintptr_t arch_pc(const siginfo_t *info, const ucontext_t *context)
{
	return info->si_addr != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr)
					: static_cast<uintptr_t>(context->uc_mcontext.psw.addr);
}

// Goes on at next as if the PRNO had stopped short: condition code 3, in
// bits 18 and 19 of the PSW.
inline void arch_fail_step(ucontext_t *context, uintptr_t next)
{
	constexpr unsigned long condition_code = 3ul << 44;
	context->uc_mcontext.psw.addr = next;
	context->uc_mcontext.psw.mask |= condition_code;
}

#endif
