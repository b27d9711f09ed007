/*
 * Streams the scan's results to out as one JSON object on one line, building nothing in memory
 * first. write_json puts the run, the machine, a result for each pair with an entry for each CPU
 * inside it, then the device; write_json_error shares the head but gives a reason and an empty
 * results array. The helpers write fragments whose commas have to match: put_run ends with one,
 * while put_machine and put_device neither begin nor end with one, so their callers supply it.
 * What is not known is written as null, so that the keys stay the same from scan to scan.
 */
#include "scan-json.h"

#include <string.h>
#include <time.h>

namespace {

// Bumped when a key changes meaning or goes; new keys leave it. The schema
// says what each one changed.
constexpr int format_version = 2;

// The one vocabulary of the document, for the pairs and the CPUs alike.
const char *verdict_word(line_word word)
{
	// Any word but fault and absent reads as healthy; whether it is inconclusive goes in a key of
	// its own beside the verdict.
	return word == line_word::fault	   ? "fault"
	       : word == line_word::absent ? "absent"
					   : "healthy";
}

// What one CPU showed of a pair, in the document's words: a CPU's own
// absence is a fault where the line is one (the instruction runs
// elsewhere), and its kind of fault, or null.
const char *structure_kind(structure_fault fault)
{
	// Null for a fault with no name here, which put_cpu_verdict takes to mean that the values'
	// structure shows none.
	return fault == structure_fault::steps	      ? "constant_step"
	       : fault == structure_fault::narrow     ? "narrow"
	       : fault == structure_fault::bit_stuck  ? "bit_stuck"
	       : fault == structure_fault::bit_biased ? "bit_biased"
	       : fault == structure_fault::repeats    ? "few_states"
						      : nullptr;
}

// A CPU's kind as the report decided it: healthy alone, its values may
// show a fault with the other CPUs'.
void put_cpu_verdict(FILE *out, const scan_pair &pair, const pair_outcome &o, pair_verdict v,
		     const pair_decision &d)
{
	const line_word line = d.word;
	// The shape is looked up only where the kind says that structure was the fault: the pair's
	// joint finding for together, this CPU's own for the rest. The range test relies on the
	// enumerators from steps to repeats standing side by side, with no other kind between them.
	const structure_fault shape =
		v == pair_verdict::together ? d.together.fault
		: v >= pair_verdict::steps && v <= pair_verdict::repeats
			? find_structure(o.structure, pair.width, cpu_budget).fault
			: structure_fault::none;
	// An absent CPU gets a kind only where the line is a fault. Elsewhere it falls through to
	// structure_kind with no shape, so kind stays null and the verdict below is "absent".
	const char *kind = v == pair_verdict::refused_listed  ? "refused_though_listed"
			   : v == pair_verdict::refused_later ? "refused_after_values"
			   : v == pair_verdict::no_value      ? "no_value"
			   : v == pair_verdict::stuck	      ? "stuck"
			   : v == pair_verdict::broken	      ? "broken"
			   : v == pair_verdict::shared	      ? "shared_stream"
			   : v == pair_verdict::absent && line == line_word::fault
				   ? "refused_while_it_runs"
				   : structure_kind(shape);
	fprintf(out, ",\"verdict\":\"%s\",\"fault\":",
		kind != nullptr		    ? "fault"
		: v == pair_verdict::absent ? "absent"
					    : "healthy");
	if (kind == nullptr)
		fputs("null", out);
	else
		fprintf(out, "\"%s\"", kind);
}

// A JSON string of text from outside (the kernel's model name, say): quotes,
// backslashes and control characters escaped, and any byte that is not part
// of valid UTF-8 written as U+FFFD.
void put_string(FILE *out, const char *text)
{
	// Unsigned, so that bytes from 0x80 up compare as positive numbers whatever the platform's
	// char is.
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	fputc('"', out);
	while (*p != '\0') {
		const unsigned char c = *p;
		// The length that the lead byte announces; 0 for a byte that cannot begin a sequence, such
		// as a stray continuation byte (0x80 to 0xbf).
		int length = c < 0x80		  ? 1
			     : (c & 0xe0) == 0xc0 ? 2
			     : (c & 0xf0) == 0xe0 ? 3
			     : (c & 0xf8) == 0xf0 ? 4
						  : 0;
		// The terminating null is no continuation byte, so a sequence cut short at the end sets
		// length to 0, which also ends the loop before it reads past the string.
		for (int i = 1; i < length; ++i)
			if ((p[i] & 0xc0) != 0x80)
				length = 0;
		// Overlong forms, surrogates and code points past U+10FFFF are
		// not UTF-8 either.
		if ((length == 2 && c < 0xc2) || (length == 3 && c == 0xe0 && p[1] < 0xa0) ||
		    (length == 3 && c == 0xed && p[1] >= 0xa0) ||
		    (length == 4 &&
		     (c > 0xf4 || (c == 0xf0 && p[1] < 0x90) || (c == 0xf4 && p[1] >= 0x90))))
			length = 0;
		if (length == 0) {
			fputs("\\ufffd", out);
			++p;
		} else if (c == '"' || c == '\\') {
			fprintf(out, "\\%c", c);
			++p;
		} else if (c < 0x20 || c == 0x7f) {
			fprintf(out, "\\u%04x", c);
			++p;
		} else {
			fwrite(p, 1, static_cast<size_t>(length), out);
			p += length;
		}
	}
	fputc('"', out);
}

// For facts where an empty string stands for not known.
void put_string_or_null(FILE *out, const char *text)
{
	if (*text == '\0')
		fputs("null", out);
	else
		put_string(out, text);
}

// For facts where a negative number stands for not known; 0 is a real value and is written.
void put_int_or_null(FILE *out, int number)
{
	if (number < 0)
		fputs("null", out);
	else
		fprintf(out, "%d", number);
}

void put_cpu(FILE *out, const cpu_scan &cpu, int pair, const pair_decision &decision,
	     pair_verdict kind)
{
	const pair_outcome &o = cpu.pairs[pair];
	const scan_pair &p = scan_pairs[pair];
	// Three states: negative is written as null, 0 as false, anything else as true.
	const int kernel = cpu.kernel[p.instruction];
	fprintf(out,
		"{\"cpu\":%d,\"values\":%lu,\"values_per_second\":%.0f,\"rounds\":%lu,"
		"\"failed\":%lu,\"refused\":%s,\"executed\":%s,\"most_common\":",
		cpu.cpu, o.values, values_per_second(o), o.rounds, o.failed,
		o.refused ? "true" : "false", o.not_executed ? "false" : "true");
	// With a count of 0 there is no value to show. Otherwise it is padded to the pair's full
	// width, four bits a digit: 255 at 16 bits is "0x00ff".
	if (o.common.count == 0)
		fputs("null", out);
	else
		fprintf(out, "{\"value\":\"0x%0*llx\",\"count\":%lu}", p.width / 4,
			static_cast<unsigned long long>(o.common.value), o.common.count);
	fprintf(out, ",\"listed\":%s,\"kernel_lists\":%s,\"microcode\":",
		cpu.listed[p.instruction] ? "true" : "false",
		kernel < 0 ? "null"
		: kernel   ? "true"
			   : "false");
	// A flag tells whether the revision is known, so a revision of 0 can still be written as a
	// number.
	if (cpu.microcode_known)
		fprintf(out, "\"0x%08llx\"", cpu.microcode);
	else
		fputs("null", out);
	fputs(",\"core\":", out);
	put_string_or_null(out, cpu.core);
	put_cpu_verdict(out, p, o, kind, decision);
	fputc('}', out);
}

void put_machine(FILE *out, const machine_facts &machine)
{
	fputs("\"machine\":{\"architecture\":", out);
	put_string(out, machine.architecture);
	fputs(",\"kernel\":", out);
	put_string(out, machine.kernel);
	fputs(",\"vendor\":", out);
	put_string_or_null(out, machine.vendor);
	fputs(",\"family\":", out);
	put_int_or_null(out, machine.family);
	fputs(",\"model\":", out);
	put_int_or_null(out, machine.model);
	fputs(",\"stepping\":", out);
	put_int_or_null(out, machine.stepping);
	fprintf(out,
		",\"hypervisor\":%s,\"hypervisor_name\":", machine.hypervisor ? "true" : "false");
	put_string_or_null(out, machine.hypervisor_name);
	fputs(",\"srbds\":", out);
	put_string_or_null(out, machine.srbds);
	fprintf(out,
		",\"old_microcode\":%s,\"model_name\":", machine.old_microcode ? "true" : "false");
	put_string_or_null(out, machine.model_name);
	fputc('}', out);
}

// What made the document, when and how.
void put_run(FILE *out, const scan_run &run)
{
	char when[32];
	tm utc;
	const time_t started = run.started;
	// The null test comes first, so strftime never reads a utc that was not filled in. If either
	// call fails, the epoch stands in and the key still holds a well-formed time.
	if (gmtime_r(&started, &utc) == nullptr ||
	    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
		snprintf(when, sizeof when, "1970-01-01T00:00:00Z");
	// The version, like stopped_by below, is written without escaping, so neither may hold a
	// quote, a backslash or a control character.
	fprintf(out,
		"\"version\":\"%s\",\"time\":\"%s\",\"seconds\":%.3f,\"parameters\":{"
		"\"seconds\":",
		run.version, when, run.seconds);
	// 0 means that no load time was set, and is written as null; the memory limit below follows
	// the same rule.
	if (run.load_seconds)
		fprintf(out, "%lu", run.load_seconds);
	else
		fputs("null", out);
	fputs(",\"memory\":", out);
	if (run.memory_limit)
		fprintf(out, "%llu", run.memory_limit);
	else
		fputs("null", out);
	fprintf(out,
		"},\"stopped_early\":%s,\"stopped_by\":", run.stopped_early ? "true" : "false");
	if (run.stopped_by != nullptr)
		fprintf(out, "\"%s\",", run.stopped_by);
	else
		fputs("null,", out);
}

// The kernel's device: its verdict in the results' vocabulary, and what it
// gave.
void put_device(FILE *out, const device_outcome &d, const char *line)
{
	// Indexed by device_word, so the order has to follow that enumeration. An inconclusive device
	// is "healthy" here, and the next key tells the two apart.
	const char *const verdicts[] = {"healthy", "healthy", "fault", "absent", "unchecked"};
	fprintf(out,
		"\"device\":{\"path\":\"/dev/hwrng\",\"verdict\":\"%s\",\"inconclusive\":%s,"
		"\"line\":",
		verdicts[static_cast<int>(d.word)],
		d.word == device_word::inconclusive ? "true" : "false");
	put_string(out, line);
	fputs(",\"current\":", out);
	put_string_or_null(out, d.current);
	fputs(",\"available\":[", out);
	// Splits the space-separated names into an array: "a b" becomes ["a","b"]. Empty pieces are
	// skipped, and listed counts the names written so that a comma goes before each but the first.
	int listed = 0;
	for (const char *p = d.available; *p != '\0';) {
		const size_t length = strcspn(p, " ");
		if (length > 0) {
			// As large as the whole list, so that no single name can be cut.
			char name[sizeof d.available];
			snprintf(name, sizeof name, "%.*s", static_cast<int>(length), p);
			fputs(listed++ ? "," : "", out);
			put_string(out, name);
		}
		p += length;
		p += strspn(p, " ");
	}
	fputs("],\"quality\":", out);
	if (d.quality >= 0)
		fprintf(out, "%d", d.quality);
	else
		fputs("null", out);
	const stuck_rule rule = stuck_rule_for(device_width);
	// The rate is 0 where no time was spent, which avoids a division by zero that could print as
	// inf or nan, neither of them JSON.
	fprintf(out,
		",\"width\":%d,\"rule\":{\"values\":%lu,\"stuck_count\":%lu},\"words\":%lu,"
		"\"seconds\":%.3f,\"words_per_second\":%.0f,\"most_common\":",
		device_width, rule.values, rule.stuck_count, d.words, d.seconds,
		d.seconds > 0 ? static_cast<double>(d.words) / d.seconds : 0);
	if (d.common.count == 0)
		fputs("null", out);
	else
		fprintf(out, "{\"value\":\"0x%08llx\",\"count\":%lu}",
			static_cast<unsigned long long>(d.common.value), d.common.count);
	fputs(",\"error\":", out);
	if (d.error != 0)
		put_string(out, strerror(d.error));
	else
		fputs("null", out);
	fputc('}', out);
}

} // namespace

void write_json_error(FILE *out, const scan_run &run, const machine_facts &machine, int status,
		      const char *reason)
{
	fprintf(out, "{\"format\":%d,\"program\":\"hwrng-scan\",\"status\":%d,", format_version,
		status);
	put_run(out, run);
	fputs("\"error\":", out);
	put_string(out, reason);
	fputc(',', out);
	put_machine(out, machine);
	fputs(",\"results\":[]}\n", out);
}

void write_json(FILE *out, const scan_run &run, const machine_facts &machine, const cpu_scan *cpus,
		int count, char *const *lines, const pair_decision *decisions,
		const device_outcome &device, const char *device_line, int status)
{
	fprintf(out, "{\"format\":%d,\"program\":\"hwrng-scan\",\"status\":%d,", format_version,
		status);
	put_run(out, run);
	put_machine(out, machine);
	fputs(",\"results\":[", out);
	for (int pair = 0; pair < pair_count; ++pair) {
		const scan_pair &p = scan_pairs[pair];
		const stuck_rule rule = stuck_rule_for(p.width);
		fputs(pair ? ",{\"instruction\":" : "{\"instruction\":", out);
		put_string(out, p.mnemonic);
		fprintf(out, ",\"width\":%d,\"form\":", p.width);
		// A form begins with the space that sets it off in the text lines ("32-bit raw"); the
		// document leaves that character out.
		if (*p.form == '\0')
			fputs("null", out);
		else
			put_string(out, p.form + 1);
		fprintf(out, ",\"verdict\":\"%s\",\"inconclusive\":%s,\"line\":",
			verdict_word(decisions[pair].word),
			decisions[pair].inconclusive ? "true" : "false");
		put_string(out, lines[pair]);
		fprintf(out,
			",\"rule\":{\"values\":%lu,\"stuck_count\":%lu},\"attempts_per_value\":%lu,"
			"\"values_per_second\":%.0f,\"cpus\":[",
			rule.values, rule.stuck_count, p.attempts,
			decisions[pair].values_per_second);
		// The kinds that the line was decided by; where memory ran out
		// for them, each CPU's alone.
		pair_summary s;
		// The caller's decisions carry no kind for each CPU, so the pair is decided again here to
		// get them. Where that fails, s is neither read nor freed.
		const bool decided = decide_pair(pair, cpus, count, &s);
		for (int i = 0; i < count; ++i) {
			if (i)
				fputc(',', out);
			put_cpu(out, cpus[i], pair, decisions[pair],
				decided ? s.kinds[i]
					: verdict_of(p, cpus[i].pairs[pair],
						     cpus[i].listed[p.instruction]));
		}
		// Freed only after the loop, which reads s.kinds for each CPU.
		if (decided)
			free_summary(&s);
		fputs("]}", out);
	}
	fputs("],", out);
	put_device(out, device, device_line);
	fputs("}\n", out);
}
