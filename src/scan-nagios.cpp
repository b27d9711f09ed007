/*
 * Turns the scan into a monitoring plugin's output and its exit status. write_nagios settles the
 * state first, from the device, then the pairs, then an early stop, because the state opens the
 * first line and chooses which summary follows. Performance data come after the bar, the full
 * lines below, and the state is returned for the caller to exit with.
 */
#include "scan-nagios.h"

#include <string.h>

namespace {

// Indexed by the plugin statuses, 0 to 3, so the order has to match theirs.
const char *const state_names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// "RDSEED 16-bit, RDSEED 32-bit raw": the pairs that pick selects.
template <typename Pick> int put_pairs(FILE *out, const pair_decision *decisions, Pick pick)
{
	// Counts the pairs written and so decides the separator; the caller uses the count to tell
	// whether a comma is due before the next item.
	int named = 0;
	for (int p = 0; p < pair_count; ++p) {
		if (!pick(decisions[p]))
			continue;
		fprintf(out, "%s%s %d-bit%s", named++ ? ", " : "", scan_pairs[p].mnemonic,
			scan_pairs[p].width, scan_pairs[p].form);
	}
	return named;
}

// A performance data label: quoted, as the plugins' guidelines allow for
// spaces; the pairs' names hold no quote.
void put_label(FILE *out, const scan_pair &pair, const char *what)
{
	// The leading space parts this label from the one before; the caller writes "=" and the value
	// right after it.
	fprintf(out, " '%s %d-bit%s %s'", pair.mnemonic, pair.width, pair.form, what);
}

// A device that Linux names but this account cannot open (NRPE's, under
// root's mode 0600) is not judged: said on the first line, and a warning,
// never an OK that would vouch for it.
void put_unchecked(FILE *out, const device_outcome &device)
{
	fprintf(out, "; /dev/hwrng (%s) not checked: ", device_name(device));
	// The last branch is what remains once the first two are ruled out, and relies on changed_to
	// being filled in.
	if (device.open_failed)
		fprintf(out, "cannot open it (%s)", strerror(device.error));
	else if (device.went_away)
		fputs("it went away while it was read", out);
	else
		fprintf(out, "the kernel changed to %s while it was read", device.changed_to);
}

} // namespace

int write_nagios(FILE *out, const scan_run &run, const cpu_scan *cpus, int count,
		 char *const *lines, const pair_decision *decisions, const device_outcome &device,
		 const char *device_line)
{
	const bool unchecked = device.word == device_word::unchecked;
	int state = device.word == device_word::fault			    ? plugin_critical
		    : device.word == device_word::inconclusive || unchecked ? plugin_warning
									    : plugin_ok;
	// The pairs can only raise the state that the device set. Critical is tested for by name since
	// the statuses are not in order of gravity (unknown is 3, critical 2): a fault in one pair
	// followed by an inconclusive one stays CRITICAL.
	for (int p = 0; p < pair_count; ++p) {
		if (decisions[p].word == line_word::fault)
			state = plugin_critical;
		else if ((decisions[p].inconclusive || decisions[p].kernel_disabled_running) &&
			 state != plugin_critical)
			state = plugin_warning;
	}
	// A plugin stopped before a whole verdict knows nothing, but a fault.
	if (run.stopped_early && state != plugin_critical)
		state = plugin_unknown;
	fprintf(out, "HWRNG %s - ", state_names[state]);
	if (state == plugin_critical) {
		fputs("FAULT: ", out);
		const int named = put_pairs(out, decisions, [](const pair_decision &d) {
			return d.word == line_word::fault;
		});
		if (device.word == device_word::fault)
			fprintf(out, "%s/dev/hwrng (%s)", named ? ", " : "", device_name(device));
		// A fault elsewhere does not hide that the device went unjudged.
		if (unchecked)
			put_unchecked(out, device);
	} else {
		int healthy = 0, absent = 0;
		for (int p = 0; p < pair_count; ++p) {
			healthy += decisions[p].word == line_word::healthy;
			absent += decisions[p].word == line_word::absent;
		}
		fprintf(out, "no fault: %d healthy, %d absent on %d CPU%s", healthy, absent, count,
			count == 1 ? "" : "s");
		const auto few = [](const pair_decision &d) { return d.inconclusive; };
		const auto hidden = [](const pair_decision &d) {
			return d.kernel_disabled_running;
		};
		// Found out beforehand, because each heading is printed ahead of its names and put_pairs
		// prints as it counts.
		bool any_few = false, any_hidden = false;
		for (int p = 0; p < pair_count; ++p) {
			any_few = any_few || few(decisions[p]);
			any_hidden = any_hidden || hidden(decisions[p]);
		}
		if (any_few) {
			fputs("; too few values to rule out a rarely stuck one: ", out);
			put_pairs(out, decisions, few);
		}
		if (any_hidden) {
			fputs("; Linux has disabled, though it runs: ", out);
			put_pairs(out, decisions, hidden);
		}
		if (unchecked)
			put_unchecked(out, device);
		else
			fprintf(out, "; /dev/hwrng %s", device_word_text(device.word));
	}
	if (run.stopped_early)
		fprintf(out, "; stopped early (%s)", run.stopped_by);
	fputs(" |", out);
	// Totals over the CPUs. Each pair gets both labels even at 0, so the set of pair labels is the
	// same from run to run.
	for (int p = 0; p < pair_count; ++p) {
		unsigned long values = 0, failed = 0;
		for (int i = 0; i < count; ++i) {
			values += cpus[i].pairs[p].values;
			failed += cpus[i].pairs[p].failed;
		}
		put_label(out, scan_pairs[p], "values");
		// The fields after the value are warning, critical and minimum: no thresholds are given,
		// and the least is 0.
		fprintf(out, "=%lu;;;0", values);
		put_label(out, scan_pairs[p], "failed");
		fprintf(out, "=%lu;;;0", failed);
	}
	// A device that is absent or was not judged has no word count to report, so its label is left
	// out.
	if (device.word != device_word::absent && device.word != device_word::unchecked)
		fprintf(out, " '/dev/hwrng words'=%lu;;;0", device.words);
	// The newline ends the first line; what follows is the plugin's longer text.
	fprintf(out, " 'seconds'=%.3fs;;;0\n", run.seconds);
	for (int p = 0; p < pair_count; ++p)
		fprintf(out, "%s\n", lines[p]);
	fprintf(out, "%s\n", device_line);
	return state;
}

int write_nagios_unknown(FILE *out, const char *reason)
{
	fprintf(out, "HWRNG UNKNOWN - %s\n", reason);
	// Flushed here, so the line is out even if the process then ends without flushing its streams.
	fflush(out);
	return plugin_unknown;
}
