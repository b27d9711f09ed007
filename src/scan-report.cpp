/*
 * Turns what each CPU gave for an instruction at one width into a line of text. decide_pair
 * reduces the outcomes to a summary, and pair_line writes from it the name, the verdict, the
 * groups of faulty CPUs and the notes. The text grows through add, which records lost memory in
 * the line itself, so that the writers go on unchecked and pair_line looks once at the end. A
 * single array of flags, selected, serves the steps in turn: each fills it just before add_cpus
 * reads it, and none may count on it afterwards.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scan.h"

// Appends by formatting straight into the free room, and where that is too small, grows the room
// and formats again. A line of null with room 0 is a valid start: vsnprintf then writes nothing
// and returns the length it needs. Nothing here clears lost, and later calls may still append, so
// a lost line can have a gap and must be thrown away whole.
void add(text *line, const char *format, ...)
{
	va_list args;
	for (;;) {
		// vsnprintf uses the arguments up, so each try has to start them afresh.
		va_start(args, format);
		int n = vsnprintf(line->chars + line->length, line->room - line->length, format,
				  args);
		va_end(args);
		if (n < 0) {
			line->lost = true;
			return;
		}
		// Strictly less, because n leaves out the terminating null: 10 characters do not fit in a
		// room of 10.
		if (line->length + static_cast<size_t>(n) < line->room) {
			line->length += static_cast<size_t>(n);
			return;
		}
		// Room for the text and its null, doubled so that later pieces seldom reallocate: from an
		// empty line, 4 characters ask for (0 + 4 + 1) * 2 = 10. The next pass then fits.
		size_t room = (line->length + static_cast<size_t>(n) + 1) * 2;
		char *chars = static_cast<char *>(realloc(line->chars, room));
		// A failed realloc leaves the old block alive, still owned by line->chars, for whoever
		// frees the line.
		if (chars == nullptr) {
			line->lost = true;
			return;
		}
		line->chars = chars;
		line->room = room;
	}
}

// "CPU 3" or "CPUs 0-3,7": the CPUs whose flag is set, as Linux lists CPUs.
void add_cpus(text *line, const cpu_scan *cpus, int count, const bool *selected)
{
	// Counted before anything is written, since the singular or plural comes ahead of the list.
	int chosen = 0;
	for (int i = 0; i < count; ++i)
		chosen += selected[i];
	add(line, chosen == 1 ? "CPU " : "CPUs ");
	const char *separator = "";
	for (int i = 0; i < count;) {
		if (!selected[i]) {
			++i;
			continue;
		}
		int j = i;
		// A run ends at a flag that is not set or at a gap in the CPU numbers: neighbours in the
		// array need not be neighbours on the machine. CPUs 0, 1 and 4, all selected, give
		// "0-1,4".
		while (j + 1 < count && selected[j + 1] && cpus[j + 1].cpu == cpus[j].cpu + 1)
			++j;
		if (j == i)
			add(line, "%s%d", separator, cpus[i].cpu);
		else
			add(line, "%s%d-%d", separator, cpus[i].cpu, cpus[j].cpu);
		separator = ",";
		i = j + 1;
	}
}

namespace {

// The first value sets both bounds, whatever r held before; otherwise a zeroed range would keep 0
// as its low end for good.
void widen(value_range *r, unsigned long value, bool first)
{
	if (first || value < r->low)
		r->low = value;
	if (first || value > r->high)
		r->high = value;
}

void add_range(text *line, value_range r)
{
	if (r.low == r.high)
		add(line, "%lu", r.low);
	else
		add(line, "%lu to %lu", r.low, r.high);
}

// Where Linux's own flag for the instruction differs from what lists it or
// from what it does, on which CPUs.
enum class kernel_view { agrees, disabled, disabled_running, unlisted_running, listed, refused };

// Weighs three things for one CPU: the kernel's flag, the lister, and whether values came at this
// width. With the flag at 0 on a CPU that the lister names, 0 values give disabled and 1 or more
// give disabled_running.
kernel_view view_of(const scan_pair &pair, const cpu_scan &cpu, int index)
{
	const int kernel = cpu.kernel[pair.instruction];
	const bool listed = cpu.listed[pair.instruction], runs = cpu.pairs[index].values > 0;
	// Negative means that the kernel cannot tell, which contradicts nothing.
	if (kernel < 0)
		return kernel_view::agrees;
	if (kernel == 0)
		return listed ? (runs ? kernel_view::disabled_running : kernel_view::disabled)
		       : runs ? kernel_view::unlisted_running
			      : kernel_view::agrees;
	// The kernel lists it from here on. A lister that does not is reported first, whether or not
	// the instruction runs; a refusal counts only where both list it.
	return !listed			  ? kernel_view::listed
	       : cpu.pairs[index].refused ? kernel_view::refused
					  : kernel_view::agrees;
}

// Writes one part for each view that some CPU shows, and leaves selected overwritten.
void add_kernel_note(const scan_pair &pair, const cpu_scan *cpus, int count, bool *selected,
		     text *line)
{
	// The index comes from the address, so pair has to be a reference into scan_pairs itself; a
	// copy would give a meaningless index.
	const int index = static_cast<int>(&pair - scan_pairs);
	const char *flag = arch_kernel_flags[pair.instruction];
	if (flag == nullptr)
		return;
	// Starts at 1 to pass over agrees, and ends at refused, so the order of the enum matters. A
	// view added between them needs a case in the first switch below, or format stays null when
	// add is called.
	for (int view = 1; view <= static_cast<int>(kernel_view::refused); ++view) {
		int chosen = 0;
		for (int i = 0; i < count; ++i) {
			selected[i] = static_cast<int>(view_of(pair, cpus[i], index)) == view;
			chosen += selected[i];
		}
		if (chosen == 0)
			continue;
		const char *format = nullptr;
		switch (static_cast<kernel_view>(view)) {
		case kernel_view::disabled:
		case kernel_view::disabled_running:
			format = "; Linux has disabled it (no %s in /proc/cpuinfo)";
			break;
		case kernel_view::unlisted_running:
			format = "; Linux does not list it either (no %s in /proc/cpuinfo)";
			break;
		case kernel_view::listed:
		case kernel_view::refused:
			format = "; Linux lists it (%s in /proc/cpuinfo)";
			break;
		default:
			break;
		}
		add(line, format, flag);
		// Where every CPU shows the view, naming them would say nothing more.
		if (chosen < count) {
			add(line, " on ");
			add_cpus(line, cpus, count, selected);
		}
		// A second switch, because the list of CPUs stands between the two halves of the sentence.
		// unlisted_running has no second half.
		switch (static_cast<kernel_view>(view)) {
		case kernel_view::disabled:
			add(line, ", though %s lists it", arch_lister);
			break;
		case kernel_view::disabled_running:
			add(line, ", though %s lists it and it runs", arch_lister);
			break;
		case kernel_view::listed:
			add(line, ", though %s does not", arch_lister);
			break;
		case kernel_view::refused:
			add(line, ", though it is refused");
			break;
		default:
			break;
		}
	}
}

} // namespace

// "bit 17 is 0 in all 2700 values", "the upper 32 bits are 0 in all 2700
// values", "values go up by 1 (2698 equal steps in 2700 values)".
void add_structure(int width, const structure_finding &f, value_range set, value_range of,
		   text *line)
{
	// Shifting a 64-bit value by 64 is undefined, so the full width has its own case. A width of
	// 16 gives 0xffff.
	const uint64_t top = width == 64 ? ~0ull : (1ull << width) - 1;
	switch (f.fault) {
	case structure_fault::steps:
		// Steps wrap around at the width, so one in the upper half is read as a step down. At 16
		// bits, 0xffff is above 0x7fff and prints as (0xffff - 0xffff) + 1 = 1 down. Adding the 1
		// last avoids 2 to the 64th, which does not fit in 64 bits.
		if (f.step == 0)
			add(line, "values stay the same");
		else if (f.step <= top / 2)
			add(line, "values go up by %llu", static_cast<unsigned long long>(f.step));
		else
			add(line, "values go down by %llu",
			    static_cast<unsigned long long>((top - f.step) + 1));
		add(line, " (");
		add_range(line, set);
		add(line, " equal steps in ");
		add_range(line, of);
		add(line, " values)");
		break;
	case structure_fault::narrow:
	case structure_fault::bit_stuck:
		// f.bit is where the constant upper part begins: at width 64, bit 32 gives 64 - 32 = 32
		// upper bits. f.set is a count, of which only zero or not zero matters here, to tell a
		// constant 0 from a constant 1.
		if (f.fault == structure_fault::narrow)
			add(line, "the upper %d bits are %d in all ", width - f.bit, f.set != 0);
		else
			add(line, "bit %d is %d in all ", f.bit, f.set != 0);
		add_range(line, of);
		add(line, " values");
		break;
	case structure_fault::bit_biased:
		add(line, "bit %d is 1 in ", f.bit);
		add_range(line, set);
		add(line, " of ");
		add_range(line, of);
		add(line, " values");
		break;
	default:
		add_range(line, set);
		add(line, " of ");
		add_range(line, of);
		add(line, " values repeat one before them, as from too few states");
		break;
	}
}

// Nulls the pointers so that a second call does no harm, and takes a summary of which only one
// array was allocated, as decide_pair leaves it on failure.
void free_summary(pair_summary *s)
{
	free(s->kinds);
	free(s->shared_with);
	s->kinds = nullptr;
	s->shared_with = nullptr;
}

// Works in stages: each CPU's own verdict, then CPUs that give the same values, then all values
// pooled, then the word for the line. The later stages take up only CPUs that are still healthy,
// so a CPU keeps the first fault found, and the order of the stages decides which one that is.
bool decide_pair(int index, const cpu_scan *cpus, int count, pair_summary *s)
{
	const scan_pair &pair = scan_pairs[index];
	const unsigned long wanted = stuck_rule_for(pair.width).values;

	*s = {};
	s->kinds =
		static_cast<pair_verdict *>(calloc(static_cast<size_t>(count), sizeof *s->kinds));
	s->shared_with = static_cast<int *>(calloc(static_cast<size_t>(count), sizeof(int)));
	// One entry per CPU, left null for those that are not to be compared. It is needed only for
	// find_shared, and freed straight after.
	const auto **windows = static_cast<const structure_counts **>(
		calloc(static_cast<size_t>(count), sizeof(structure_counts *)));
	if (s->kinds == nullptr || s->shared_with == nullptr || windows == nullptr) {
		free(windows);
		free_summary(s);
		return false;
	}
	// The instruction gave values at some width on some CPU: a refusal is
	// then a trap, not a missing instruction.
	for (int p = 0; p < pair_count; ++p)
		for (int i = 0; scan_pairs[p].instruction == pair.instruction && i < count; ++i)
			s->runs = s->runs || cpus[i].pairs[p].values > 0;
	// Nor is it where another instruction that comes with it runs.
	for (int p = 0; !s->runs && pair.feature >= 0 && p < pair_count; ++p)
		for (int i = 0; scan_pairs[p].feature == pair.feature &&
				scan_pairs[p].instruction != pair.instruction && i < count;
		     ++i)
			if (cpus[i].pairs[p].values > 0)
				s->companion = scan_pairs[p].mnemonic;
	for (int i = 0; i < count; ++i)
		s->runs_at_this_width = s->runs_at_this_width || cpus[i].pairs[index].values > 0;
	for (int i = 0; i < count; ++i) {
		const pair_outcome &o = cpus[i].pairs[index];
		const pair_verdict kind = verdict_of(pair, o, cpus[i].listed[pair.instruction]);
		s->kinds[i] = kind;
		// Kept apart from faulty, since absence is a fault only when the CPUs are seen together;
		// the word below adds the two.
		s->absent += kind == pair_verdict::absent;
		s->faulty += kind != pair_verdict::absent && kind != pair_verdict::healthy;
		s->unlisted += !cpus[i].listed[pair.instruction] && o.values > 0;
		s->listed += cpus[i].listed[pair.instruction];
		s->busy += kind == pair_verdict::healthy && o.ran_out;
		// The test is on the CPU's best single round, while few ranges over its values from all
		// rounds. The post-increment counts the CPU and is 0 only for the first one, which starts
		// the range.
		if (kind == pair_verdict::healthy && o.most_in_round < wanted)
			widen(&s->few, o.values, s->short_of_values++ == 0);
		s->failed += o.failed;
		widen(&s->values, o.values, i == 0);
	}
	// A CPU's own source gives what it gives, beside the others, which set
	// off together; a shared one gives the machine's rate to however many
	// draw it, taking turns: its values over the time they spanned.
	double began = 0, ended = 0, values = 0;
	for (int i = 0; i < count; ++i) {
		const pair_outcome &o = cpus[i].pairs[index];
		if (!pair.shared)
			s->decision.values_per_second += values_per_second(o);
		// A CPU without values must not stretch the time span. It also keeps values == 0 a true
		// mark, below, that no CPU has set began yet.
		if (o.values == 0)
			continue;
		began = values == 0 || o.began < began ? o.began : began;
		ended = o.ended > ended ? o.ended : ended;
		values += static_cast<double>(o.values);
	}
	// Two CPUs that draw 1000 values each, one from second 0 to 2 and the other from 2 to 4, give
	// 2000 / 4 = 500 a second; adding their own rates would claim 1000. A span of zero gives 0
	// rather than a division by zero.
	if (pair.shared)
		s->decision.values_per_second = ended > began ? values / (ended - began) : 0;
	// The same stream on two CPUs, among those that show nothing alone.
	for (int i = 0; i < count; ++i)
		if (s->kinds[i] == pair_verdict::healthy &&
		    cpus[i].pairs[index].structure.values > 0)
			windows[i] = &cpus[i].pairs[index].structure;
	// Any entry of 0 or more counts as shared below, and calloc left them all 0, so this relies on
	// find_shared to set a negative number for each CPU that shares with none.
	const bool compared = find_shared(windows, count, pair.width, s->shared_with);
	free(windows);
	if (!compared) {
		free_summary(s);
		return false;
	}
	for (int i = 0; i < count; ++i)
		if (s->shared_with[i] >= 0) {
			s->kinds[i] = pair_verdict::shared;
			++s->faulty;
		}
	// A bias too slight to show on one CPU shows on them together, as a
	// fault of the processor's usually does; steps are a round's own.
	structure_counts pool = {};
	// Only CPUs still healthy are pooled, so that a fault already named does not colour the rest.
	// Counts add up, but most_in_round stays the largest of any CPU, since pooling makes no round
	// longer.
	for (int i = 0; i < count; ++i) {
		const structure_counts &c = cpus[i].pairs[index].structure;
		if (s->kinds[i] != pair_verdict::healthy || c.values == 0)
			continue;
		pool.values += c.values;
		for (int bit = 0; bit < 64; ++bit)
			pool.ones[bit] += c.ones[bit];
		pool.repeats += c.repeats;
		pool.most_in_round =
			c.most_in_round > pool.most_in_round ? c.most_in_round : pool.most_in_round;
	}
	s->decision.together = find_structure(pool, pair.width, pooled_budget);
	// The pool does not tell which CPU brought the fault, so each one that went into it is marked.
	// With no finding the loop does not run at all.
	for (int i = 0; s->decision.together.fault != structure_fault::none && i < count; ++i)
		if (s->kinds[i] == pair_verdict::healthy &&
		    cpus[i].pairs[index].structure.values > 0) {
			s->kinds[i] = pair_verdict::together;
			++s->faulty;
		}
	// Absent: refused everywhere, at every width, and listed nowhere.
	s->missing = s->absent == count && !s->runs && s->companion == nullptr;
	// missing has to be asked first: there absent equals count, and the sum alone would call it a
	// fault. Absent on one CPU of four, with the other three healthy, gives 0 + 1 > 0, a fault.
	s->decision.word = s->missing		       ? line_word::absent
			   : s->faulty + s->absent > 0 ? line_word::fault
						       : line_word::healthy;
	s->decision.inconclusive = s->decision.word == line_word::healthy && s->short_of_values > 0;
	for (int i = 0; i < count; ++i)
		s->decision.kernel_disabled_running =
			s->decision.kernel_disabled_running ||
			view_of(pair, cpus[i], index) == kernel_view::disabled_running;
	return true;
}

namespace {

// Rests on the order of pair_verdict, where steps to repeats stand together. The verdict together
// lies outside: its finding comes from the pool, not from the CPU's own counts.
bool is_structural(pair_verdict kind)
{
	return kind >= pair_verdict::steps && kind <= pair_verdict::repeats;
}

// One CPU's structural fault is named as another's: the same kind, bit and
// step.
bool same_shape(const pair_outcome &o, int width, const structure_finding &shape)
{
	const structure_finding f = find_structure(o.structure, width, cpu_budget);
	// For a constant the value is part of the fault: bit 17 held at 0 on one CPU and at 1 on
	// another make two groups. For the other kinds set may differ between CPUs, and goes into the
	// group's range.
	const bool constant =
		f.fault == structure_fault::narrow || f.fault == structure_fault::bit_stuck;
	return f.fault == shape.fault && f.bit == shape.bit && f.step == shape.step &&
	       (!constant || (f.set == 0) == (shape.set == 0));
}

// The CPUs that one part of a FAULT line names: those of one kind of fault
// on one kind of core, and for a stuck value the same value.
struct fault_group {
	// An index into cpus, not a CPU number.
	int first;	      // the first CPU of the group
	value_range hits, of; // the stuck value's count; the values it was among
};

// The next group of CPUs not yet done into selected; false when no faulty
// CPU is left.
bool next_fault_group(int index, const cpu_scan *cpus, int count, const pair_verdict *kinds,
		      const int *shared_with, bool *done, bool *selected, fault_group *g)
{
	// done carries the progress from call to call. The CPU found here always matches itself below
	// and is marked done, so every call that returns true takes at least one CPU away and the
	// caller's loop ends.
	int i = 0;
	// Absent CPUs are not passed over: on a FAULT line, absence on some of them is a fault to
	// name.
	while (i < count && (done[i] || kinds[i] == pair_verdict::healthy))
		++i;
	if (i == count)
		return false;
	const pair_outcome &first = cpus[i].pairs[index];
	const structure_finding shape =
		find_structure(first.structure, scan_pairs[index].width, cpu_budget);
	*g = {i, {0, 0}, {0, 0}};
	// selected still holds the previous group, and the loop below writes only from i on.
	for (int j = 0; j < i; ++j)
		selected[j] = false;
	for (int j = i; j < count; ++j) {
		const pair_outcome &o = cpus[j].pairs[index];
		// A machine with two kinds of core shows which kind is at fault.
		selected[j] =
			!done[j] && kinds[j] == kinds[i] &&
			strcmp(cpus[j].core, cpus[i].core) == 0 &&
			(kinds[i] != pair_verdict::stuck || o.common.value == first.common.value) &&
			(kinds[i] != pair_verdict::shared || shared_with[j] == shared_with[i]) &&
			(!is_structural(kinds[i]) || same_shape(o, scan_pairs[index].width, shape));
		if (!selected[j])
			continue;
		// Structural faults take their counts from each CPU's own finding; the others take them
		// from the most common value.
		if (is_structural(kinds[i])) {
			const structure_finding f =
				find_structure(o.structure, scan_pairs[index].width, cpu_budget);
			widen(&g->hits, f.set, j == i);
			widen(&g->of, f.of, j == i);
			done[j] = true;
			continue;
		}
		widen(&g->hits, o.common.count, j == i);
		// A refusal ends a CPU's draws: every value of the run came
		// before it.
		widen(&g->of, kinds[i] == pair_verdict::refused_later ? o.values : o.round_values,
		      j == i);
		done[j] = true;
	}
	return true;
}

// "absent: the processor refuses it (#UD) on CPUs 0-3, and CPUID does not
// list it".
void add_absent(const scan_pair &pair, const pair_summary &s, const cpu_scan *cpus, int count,
		bool *selected, text *line)
{
	// Nothing was executed here, so there is no refusal to report, only that it is not offered.
	if (arch_runs_listed_only) {
		add(line, "absent: %s does not offer it on ", arch_lister);
		add_cpus(line, cpus, count, selected);
		add(line, ", so it is not executed");
		return;
	}
	add(line, "absent: the processor refuses it (%s) on ", arch_refusal);
	add_cpus(line, cpus, count, selected);
	if (s.listed == 0)
		add(line, ", and %s does not list it", arch_lister);
	else if (s.listed == count)
		add(line, "; %s", arch_refused_listed_note);
	else {
		// The list of refusing CPUs is already written, so selected can now hold those that list
		// the instruction.
		for (int i = 0; i < count; ++i)
			selected[i] = cpus[i].listed[pair.instruction];
		add(line, "; on ");
		add_cpus(line, cpus, count, selected);
		add(line, ", %s", arch_refused_listed_note);
	}
}

// What one group's fault is, up to its CPUs: "0x0000 in 480 of 4800 values
// on ".
void add_fault_kind(const scan_pair &pair, const pair_summary &s, pair_verdict kind,
		    const cpu_scan *cpus, const fault_group &g, text *line)
{
	const int index = static_cast<int>(&pair - scan_pairs);
	const pair_outcome &first = cpus[g.first].pairs[index];
	switch (kind) {
	case pair_verdict::stuck:
		// One hexadecimal digit for every 4 bits, zeros included: a 16-bit zero prints as 0x0000.
		add(line, "0x%0*llx in ", pair.width / 4,
		    static_cast<unsigned long long>(first.common.value));
		add_range(line, g.hits);
		add(line, " of ");
		add_range(line, g.of);
		add(line, " values on ");
		break;
	case pair_verdict::no_value:
		add(line, "no value in %lu attempts on ", pair.attempts);
		break;
	case pair_verdict::broken:
		add(line, "%s on ", arch_broken);
		break;
	case pair_verdict::refused_listed:
		add(line, "refused (%s), though %s lists it, on ", arch_refusal, arch_lister);
		break;
	case pair_verdict::refused_later:
		add(line, "refused (%s) after ", arch_refusal);
		add_range(line, g.of);
		add(line, " values on ");
		break;
	case pair_verdict::steps:
	case pair_verdict::narrow:
	case pair_verdict::bit_stuck:
	case pair_verdict::bit_biased:
	case pair_verdict::repeats:
		// The first CPU's finding can speak for the group, because same_shape let in only CPUs
		// with the same fault, bit and step. The counts, which may differ, come from the group's
		// ranges.
		add_structure(pair.width, find_structure(first.structure, pair.width, cpu_budget),
			      g.hits, g.of, line);
		add(line, " on ");
		break;
	case pair_verdict::shared:
		// shared_with holds an index, which cpus turns into the CPU's number.
		add(line, "the same values as CPU %d on ", cpus[s.shared_with[g.first]].cpu);
		break;
	case pair_verdict::together: {
		// The finding is one count over the whole pool, so both ends of each range are the same
		// and a single number is printed.
		const structure_finding &f = s.decision.together;
		add_structure(pair.width, f, {f.set, f.set}, {f.of, f.of}, line);
		add(line, ", counted together, on ");
		break;
	}
	default: // absent here, but not everywhere
		if (!s.runs)
			add(line, "refused (%s), while %s, which comes with it, runs, on ",
			    arch_refusal, s.companion);
		else
			add(line, "refused (%s), while it runs %s, on ", arch_refusal,
			    s.runs_at_this_width ? "elsewhere" : "at another width");
		break;
	}
}

// What follows the verdict on every line: where the lister and the
// processor disagree, the hypervisor, the kernel's view, too few values, a
// busy source, the architecture's notes and the failed attempts.
void add_notes(int index, const machine_facts &machine, const pair_summary &s, const cpu_scan *cpus,
	       int count, bool *selected, text *line)
{
	const scan_pair &pair = scan_pairs[index];
	const pair_verdict *kinds = s.kinds;
	const unsigned long wanted = stuck_rule_for(pair.width).values;

	for (int i = 0; i < count; ++i)
		selected[i] = !cpus[i].listed[pair.instruction] && cpus[i].pairs[index].values > 0;
	if (s.unlisted == count)
		add(line, "; %s does not list it, but it runs", arch_lister);
	else if (s.unlisted > 0) {
		add(line, "; %s does not list it on ", arch_lister);
		add_cpus(line, cpus, count, selected);
		add(line, ", but it runs there");
	}
	// An instruction hidden, trapped or refused may be the hypervisor's doing.
	bool refused = s.missing || s.unlisted > 0;
	// Adds the refusals that are faults, among them absence on only some CPUs, to the two cases
	// above; an instruction that behaves as listed gets no word about a hypervisor.
	for (int i = 0; i < count; ++i)
		refused = refused || kinds[i] == pair_verdict::refused_listed ||
			  kinds[i] == pair_verdict::refused_later ||
			  (kinds[i] == pair_verdict::absent && !s.missing);
	if (refused && machine.hypervisor_name[0] != '\0')
		add(line, "; under the hypervisor %s", machine.hypervisor_name);
	else if (refused && machine.hypervisor)
		add(line, "; under a hypervisor");
	// Leaves selected overwritten, so each note after it fills the flags again from the verdicts.
	add_kernel_note(pair, cpus, count, selected, line);
	if (s.short_of_values > 0) {
		for (int i = 0; i < count; ++i)
			selected[i] = kinds[i] == pair_verdict::healthy &&
				      cpus[i].pairs[index].most_in_round < wanted;
		add(line, "; only ");
		add_range(line, s.few);
		add(line, " values on ");
		add_cpus(line, cpus, count, selected);
		add(line, ", too few to rule out a value stuck in 1%% of draws");
	}
	if (s.busy > 0) {
		for (int i = 0; i < count; ++i)
			selected[i] =
				kinds[i] == pair_verdict::healthy && cpus[i].pairs[index].ran_out;
		add(line, "; busy: %lu attempts without a value on ", pair.attempts);
		add_cpus(line, cpus, count, selected);
	}
	arch_line_notes(index, machine, cpus, count, selected, line);
	// Summed over all CPUs, unlike the notes above, which name theirs.
	if (s.failed > 0)
		add(line, "; %lu attempt%s failed", s.failed, s.failed == 1 ? "" : "s");
}

} // namespace

// out is set only on success. decision is set before line.lost is tested, so it may have changed
// even where the result is false.
bool pair_line(int index, const machine_facts &machine, const cpu_scan *cpus, int count, text *out,
	       pair_decision *decision)
{
	const scan_pair &pair = scan_pairs[index];
	text line = {nullptr, 0, 0, false};
	pair_summary s;
	bool *selected = static_cast<bool *>(calloc(static_cast<size_t>(count), sizeof *selected));
	bool *done = static_cast<bool *>(calloc(static_cast<size_t>(count), sizeof *done));
	const bool decided = decide_pair(index, cpus, count, &s);
	if (selected == nullptr || done == nullptr || !decided) {
		// On failure decide_pair has already freed its own arrays, so the summary is freed only
		// where it succeeded and one of the flag arrays did not.
		if (decided)
			free_summary(&s);
		free(done);
		free(selected);
		return false;
	}

	add(&line, "%s %d-bit%s: ", pair.mnemonic, pair.width, pair.form);
	// The absent and healthy lines speak of all CPUs; on a FAULT line next_fault_group replaces
	// these flags.
	for (int i = 0; i < count; ++i)
		selected[i] = true;
	if (s.missing) {
		add_absent(pair, s, cpus, count, selected, &line);
	} else if (s.decision.word == line_word::fault) {
		add(&line, "FAULT: ");
		const char *separator = "";
		// done starts all false from calloc, and the loop runs until each CPU that is not healthy
		// has been named in one group. The separator is empty only before the first.
		for (fault_group g; next_fault_group(index, cpus, count, s.kinds, s.shared_with,
						     done, selected, &g);
		     separator = "; ") {
			add(&line, "%s", separator);
			add_fault_kind(pair, s, s.kinds[g.first], cpus, g, &line);
			add_cpus(&line, cpus, count, selected);
			// A group holds CPUs of one kind of core, so the first one's name serves for all; an
			// empty name means that the kind is not known.
			if (cpus[g.first].core[0] != '\0')
				add(&line, " (%s)", cpus[g.first].core);
		}
	} else {
		// Reached only with no CPU faulty or absent, so the count of values holds for each CPU:
		// "4800 values on each of CPUs 0-3".
		add(&line, "healthy: ");
		add_range(&line, s.values);
		add(&line, " values on %s", count == 1 ? "" : "each of ");
		add_cpus(&line, cpus, count, selected);
		add(&line, ", none stuck");
	}
	add_notes(index, machine, s, cpus, count, selected, &line);
	*decision = s.decision;
	free_summary(&s);
	free(done);
	free(selected);
	// The one test for every add above. A line that lost a piece is freed and not handed on; a
	// whole one passes to the caller, who frees its chars.
	if (line.lost) {
		free(line.chars);
		return false;
	}
	*out = line;
	return true;
}

const char *word_text(line_word word)
{
	return word == line_word::fault	   ? "FAULT"
	       : word == line_word::absent ? "absent"
					   : "healthy";
}
