#ifndef HOST_FACTS_H
#define HOST_FACTS_H

#include <stddef.h>
#include <stdio.h>

// Opens one of the kernel's files of facts about the CPUs (/proc/cpuinfo,
// /sys/devices/system/cpu/...) for reading. The tests present a machine of
// their own choosing under the folder that HWRNG_TEST_ROOT names, where it
// is set; nothing but the tests sets it, and it changes only what the lines
// say of the machine and which kernel device (/dev/hwrng) is read, never
// what the instructions draw or how anything is judged.
FILE *open_host_file(const char *path);
// The same for open(2): a descriptor, or -1 with errno.
int open_host_path(const char *path, int flags);

// Reads /proc/cpuinfo once, before any thread asks of it, up to the end of
// the block of last_cpu (whole where it is -1): every reader below reads
// that copy. False where it cannot be read.
bool load_cpuinfo(int last_cpu = -1);
// Whether /proc/cpuinfo could be read; where not, says why on standard
// error.
bool cpuinfo_readable(int last_cpu = -1);
// Takes text in place of the file, as a test's or a fuzzer's; false where
// memory ran out.
bool set_cpuinfo(const char *text, size_t length);
// The whole copy, or null.
const char *cpuinfo_text();

// The value of "key : value" in the block of /proc/cpuinfo that begins
// with "processor : cpu", of any length, without its newline: where it
// begins in the copy, and how long it is. False where the copy, the block
// or the key is not there.
bool cpuinfo_value(int cpu, const char *key, const char **value, size_t *length);
// The same value copied into value; false also where it does not fit.
bool cpuinfo_field(int cpu, const char *key, char *value, size_t size);

// A number in hexadecimal, "0x0b00215a" with or without its 0x, alone but
// for a newline.
bool parse_hex(const char *text, unsigned long long *number);
// The number that a kernel's file of one line holds in hexadecimal.
bool read_hex_file(const char *path, unsigned long long *number);
// The first line of a kernel's small file, spaces tidied and bytes that are
// not printable ASCII replaced; false where there is none.
bool read_first_line(const char *path, char *line, size_t size);

// What the machine is, as the lines and the JSON document say it.
struct machine_facts {
	char architecture[65];	     // as uname(2) names it
	char kernel[65];	     // the kernel's release
	char vendor[16];	     // "AuthenticAMD"; empty where there is none
	int family, model, stepping; // -1 where there are none
	bool hypervisor;	     // runs under one, by the processor's own word
	char hypervisor_name[49];    // "KVMKVMKVM", "xen"; empty where none is named
	char srbds[64];		     // Linux's words on SRBDS (x86-64); empty where none
	bool old_microcode;	     // Linux calls the microcode old (x86-64)
	char model_name[160];	     // /proc/cpuinfo's, on the first CPU scanned
};

// What every architecture knows of the machine: its name, the kernel's
// release, the model name that /proc/cpuinfo gives for cpu, and the
// hypervisor that Linux shows: /sys/hypervisor/type, the device tree's
// hypervisor node, or s390x's control program in /proc/sysinfo.
void machine_basics(int cpu, machine_facts *facts);

#endif
