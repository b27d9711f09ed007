// The kernel's cost of starting a process: an entry point that only exits,
// with no C library start-up at all.

extern "C" [[noreturn]] void _start()
{
	constexpr long exit_group = 231;
	asm volatile("syscall" : : "a"(exit_group), "D"(0));
	__builtin_unreachable();
}
