// What an architecture that has no more to say of the machine says: its
// instructions are listed by the kernel itself, it shows no microcode, and
// its lines carry no notes of their own.

#include "archrandom.h"
#include "scan.h"

#ifndef ARCH_KNOWS_MACHINE

const char *const arch_kernel_flags[instruction_count] = {};

void arch_kernel_lists(int, signed char lists[instruction_count])
{
	for (int i = 0; i < instruction_count; ++i)
		lists[i] = -1;
}

bool arch_microcode(int, unsigned long long *)
{
	return false;
}

void arch_machine(int first_cpu, machine_facts *facts)
{
	machine_basics(first_cpu, facts);
}

void arch_line_notes(int, const machine_facts &, const cpu_scan *, int, bool *, text *) {}

#endif
