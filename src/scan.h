#ifndef SCAN_H
#define SCAN_H

#include <stddef.h>
#include <stdint.h>

#include "host-facts.h"
#include "scan-arch.h"
#include "structure.h"
#include "stuck-value.h"

// What one step gave: a value, none (a failed attempt), or the source's own
// word that it is broken.
enum class step_result { value, none, broken };

// One instruction at one destination width, with its value widened. Each
// architecture has a table of them, in the order of the report.
struct scan_pair {
	const char *mnemonic;
	int width;
	const char *form; // after the width on the line: " raw", or ""
	step_result (*step)(uint64_t *value);
	// What lists it, and what "it runs at another width" refers to.
	int instruction;
	unsigned long attempts; // that one draw may make
	// Draws from a source that the CPUs share and that may run dry under
	// load: attempts are spaced out, and only a round that got no value
	// is faulty.
	bool shared;
	// Retries wait a time that grows, rather than arch_relax() alone: a
	// source that needs time between reads gets it, and one that never
	// succeeds still ends within about a second.
	bool paced = false;
	// Instructions that the processor has together (arm64's RNDR and
	// RNDRRS, both of FEAT_RNG): one refused while another runs is a trap.
	// -1: its own.
	int feature = -1;
};
extern const scan_pair scan_pairs[pair_count];

// The pair that -p tries.
extern const int probe_pair;
// What lists the instructions ("CPUID"), and what a refusal is called
// ("#UD").
extern const char arch_lister[];
extern const char arch_refusal[];
// Where true, an instruction that is not listed is not executed at all, and
// is absent.
extern const bool arch_runs_listed_only;
// Where not null, a refusal of a listed instruction is absent, with this
// note, rather than a fault: the ordinary outcome where firmware keeps user
// mode from an instruction that the kernel lists.
extern const char *const arch_refused_listed_note;
// What a line says of a source that reports itself broken.
extern const char arch_broken[];

// Whether the instruction is listed for the calling thread's CPU; whether
// that reads /proc/cpuinfo.
bool arch_lists(int instruction);
extern const bool arch_lists_from_cpuinfo;

// The kernel's own flag for each instruction in /proc/cpuinfo ("rdseed"),
// where it is not what lists the instruction already; else null.
extern const char *const arch_kernel_flags[instruction_count];
// Whether the kernel lists each instruction on cpu by that flag: 1 or 0, or
// -1 where it cannot tell.
void arch_kernel_lists(int cpu, signed char lists[instruction_count]);
// The CPU's microcode revision, where the kernel shows it.
bool arch_microcode(int cpu, unsigned long long *revision);

// What the machine is, as the lines and the JSON document say it, seen
// from first_cpu.
void arch_machine(int first_cpu, machine_facts *facts);

// Where the kernel shows it, what kind of core cpu is, as a fault line
// names it; else the empty string.
void arch_core_name(int cpu, char *name, size_t size);

// What one CPU gave for one pair, over every round.
struct pair_outcome {
	unsigned long rounds;
	unsigned long values;
	unsigned long failed; // steps that gave no value
	// The values of the first round that showed a fault, else of the last.
	unsigned long round_values;
	// The most values that any round got: fewer than the rule asks for in
	// every round, and a stuck value may have been missed.
	unsigned long most_in_round;
	unsigned long drawn; // values, as a progress report reads them while it runs
	double seconds;	     // spent drawing, over every round
	double began, ended; // the first round's start, the last's end (monotonic)
	bool refused;	     // the processor refused a step
	bool not_executed;   // never tried: nothing lists it where only that runs
	bool broken;	     // a step said that the source is broken
	bool ran_out;	     // a draw used all its attempts, in any round
	bool empty_round;    // a round got no value before a draw used them all
	most_common common;
	structure_counts structure;
	bool faulty;
};

struct cpu_scan {
	int cpu;
	bool listed[instruction_count];	       // on this CPU
	signed char kernel[instruction_count]; // arch_kernel_lists
	bool microcode_known;
	unsigned long long microcode;
	char core[48];
	pair_outcome pairs[pair_count];
	bool pinned;
	int pin_error; // where not pinned
	bool finished; // its thread is done
	// Rounds go on for this long from the thread's start; one round when 0.
	unsigned long seconds;
	uint64_t *buffer;  // room for the most values of any pair
	uint64_t *scratch; // as much again, for sorting them
};

// What one CPU showed for one pair: each kind of fault has a line of its own.
// The structural kinds follow a stuck value, in the order of structure_fault;
// together: what the CPUs' values show only together.
enum class pair_verdict {
	healthy,
	absent,
	refused_listed,
	refused_later,
	no_value,
	stuck,
	broken,
	steps,
	narrow,
	bit_stuck,
	bit_biased,
	repeats,
	together,
	shared
};
// A verdict of absent is the CPU's alone: the report calls it a fault where
// the instruction runs at another width or on another CPU.
pair_verdict verdict_of(const scan_pair &pair, const pair_outcome &outcome, bool listed);
inline bool is_fault(pair_verdict verdict)
{
	return verdict != pair_verdict::healthy && verdict != pair_verdict::absent;
}

// One round of one pair on the calling thread's CPU, into outcome: the
// rule's count of values into buffer (scratch as large, for sorting), or
// fewer where a step is refused, the source says it is broken, a draw uses
// all its attempts or the clock passes cutoff (CLOCK_MONOTONIC seconds).
void draw_round(const scan_pair &pair, uint64_t *buffer, uint64_t *scratch, pair_outcome *outcome,
		double cutoff);

// Turns at the sources that the CPUs share, for a scan without load: a
// CPU takes one before a round of a shared pair and ends it after, with
// what the round got, and whether it ended short of the rule's values.
// start_turns readies them, and the start line of the given number of
// threads that run scan_cpu, before any of them starts.
struct source_turn {
	unsigned epoch;
	int drawers; // at once, itself among them, as it began
	bool full;
};
void start_turns(int threads);
void take_turn(int pair, source_turn *turn);
void end_turn(int pair, const source_turn &turn, unsigned long values, double seconds,
	      bool short_of_values);

// Thread bodies: scan_cpu pins itself to scan->cpu and draws every pair;
// stream_memory writes through its buffer, a cache line at a time, until
// stop_streaming is called.
void *scan_cpu(void *scan);
struct stream_buffer {
	int cpu;
	volatile uint64_t *words;
	size_t count;
};
void *stream_memory(void *buffer);
void stop_streaming();
// CLOCK_MONOTONIC, in seconds: the rounds' and the device's deadlines.
double monotonic_seconds();
// Asks every drawing thread to end its round and stop, as SIGINT does: safe
// in a signal handler. Whether it was asked.
void request_stop();
bool stop_was_requested();

// A line that grows as it is written; lost once memory ran out for it.
struct text {
	char *chars;
	size_t length;
	size_t room;
	bool lost;
};
__attribute__((format(printf, 2, 3))) void add(text *line, const char *format, ...);
// "CPU 3" or "CPUs 0-3,7": the CPUs whose flag is set, as Linux lists CPUs.
void add_cpus(text *line, const cpu_scan *cpus, int count, const bool *selected);

// What the architecture adds to a pair's line from the machine's facts
// (x86-64: the microcode against a fault's known fix). selected has room
// for a flag per CPU.
void arch_line_notes(int pair, const machine_facts &machine, const cpu_scan *cpus, int count,
		     bool *selected, text *line);

// The word that a pair's line begins with after its name.
enum class line_word { healthy, fault, absent };
const char *word_text(line_word word); // "healthy", "FAULT", "absent"

// What the report decided of one pair over all CPUs: the word its line
// begins with, and whether a healthy line rests on too few values to rule
// out a rarely stuck value. The text, the JSON and the verdicts file all
// read it.
struct pair_decision {
	line_word word;
	bool inconclusive;
	// Linux has disabled the instruction on some CPU where it runs.
	bool kernel_disabled_running;
	// The machine's rate: of a shared source, the values of every CPU over
	// the time from the first CPU's start to the last one's end, what the
	// machine gave however many drew at once; else the sum of its CPUs',
	// which draw at once.
	double values_per_second;
	// What the healthy CPUs' values show together, where nothing shows on
	// one alone; fault none where nothing does.
	structure_finding together;
};

// What a run is, as every output says it: its version, when it started, how
// long it took, with which options, and whether a signal stopped it.
struct scan_run {
	const char *version;
	double started; // seconds since the Unix epoch
	double seconds;
	unsigned long load_seconds;	 // -t, or 0
	unsigned long long memory_limit; // -m, or 0
	bool stopped_early;		 // by a signal
	const char *stopped_by;		 // "SIGINT" or "SIGTERM", or null
};

// Values per second on one CPU, over the time it spent drawing; 0 where it
// drew none.
inline double values_per_second(const pair_outcome &o)
{
	return o.seconds > 0 ? static_cast<double>(o.values) / o.seconds : 0;
}

struct value_range {
	unsigned long low;
	unsigned long high;
};

// What the report decides of one pair over all CPUs, before any word of
// it: each CPU's verdict, what the line's parts count, and the decision.
struct pair_summary {
	pair_decision decision;
	pair_verdict *kinds; // a CPU's each, to be freed
	int *shared_with;    // a CPU's each, for shared: the CPU of the same values
	int absent, faulty, unlisted, listed, busy, short_of_values;
	unsigned long failed;
	value_range values, few; // over every CPU; over those short of values
	bool runs;		 // at some width on some CPU
	bool runs_at_this_width;
	const char *companion; // an instruction of the same feature that runs
	bool missing;	       // the processor lacks it
};
// False, with nothing to free, when memory ran out; else free_summary.
bool decide_pair(int pair, const cpu_scan *cpus, int count, pair_summary *summary);
void free_summary(pair_summary *summary);

// What a structural finding is, in words: "bit 17 is 0 in all 2700 values",
// with set and of as ranges over the CPUs that it names.
void add_structure(int width, const structure_finding &f, value_range set, value_range of,
		   text *line);

// The words of one pair's line over all CPUs, from its summary, in line
// (to be freed), and its decision; false, with nothing to free, when
// memory ran out.
bool pair_line(int pair, const machine_facts &machine, const cpu_scan *cpus, int count, text *line,
	       pair_decision *decision);

#endif
