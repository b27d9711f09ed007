#ifndef STEP_GUARD_H
#define STEP_GUARD_H

// Makes a step that the processor refuses (an undefined instruction,
// delivered as SIGILL) a failed step instead of the end of the program,
// whatever mask, action or pending SIGILL the program inherited. CPUID and
// the kernel's hwcaps are no guide: Linux hides the instructions on
// processors that run them, and hypervisors may trap them where they are
// listed. Call once, before the first step and
// before starting any thread. Returns false, with errno set, when the
// handler cannot be installed; then a refused step would end the program.
bool step_guard();

// The steps that the processor refused on the calling thread so far.
unsigned long step_refusals();

// The body of a guarded step: one instruction, recorded in the table of sites that the guard
// forgives. Each entry holds where the instruction starts and where execution goes on after it, as
// offsets from the field itself, so that the table needs no relocation and holds however often the
// compiler inlines or copies the step. The section is marked to be retained ("R"): nothing refers
// to it but the guard's __start_ and __stop_ symbols, and --gc-sections would drop it.
#define GUARDED_STEP(instruction)                                                                  \
	"1:	" instruction "\n"                                                                 \
	"2:\n"                                                                                     \
	"	.pushsection step_sites, \"aR\"\n"                                                       \
	"	.balign 4\n"                                                                             \
	"	.long 1b - ., 2b - .\n"                                                                  \
	"	.popsection"

#endif
