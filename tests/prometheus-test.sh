#!/bin/bash
# The alert rules under promtool's own unit tests; then each of a few wrong
# rules, which those tests must reject.
# usage: prometheus-test.sh PROMETHEUS_DIR
set -euo pipefail
src=$1
here=$(cd "$(dirname "$0")" && pwd)
promtool() { "$here/promtool" "$@"; }
promtool --version >/dev/null 2>&1 ||
	{ echo "SKIP: promtool is not here (tests/install-deps takes it out of Debian's prometheus package)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
promtool check rules "$src/hwrng.rules.yml"
cp "$src/hwrng.rules.yml" "$src/hwrng.rules.test.yml" "$work/"
rules() { (cd "$work" && promtool test rules hwrng.rules.test.yml); }
rules

# Each wrong rule in a directory of its own, four at a time.
mutant() { # DIR WHY EDIT
	mkdir "$1" && cp "$src/hwrng.rules.test.yml" "$1/" &&
		sed -e "$3" "$src/hwrng.rules.yml" >"$1/hwrng.rules.yml" ||
		{ echo "FAILED: cannot make the rule that $2"; return; }
	if cmp -s "$src/hwrng.rules.yml" "$1/hwrng.rules.yml"; then
		echo "FAILED: '$3' changes nothing in the rules"
	elif (cd "$1" && promtool test rules hwrng.rules.test.yml) >/dev/null 2>&1; then
		echo "FAILED: the tests pass a rule that $2"
	fi
}
n=0
while IFS='|' read -r why edit; do
	while (($(jobs -rp | wc -l) >= 4)); do wait -n; done
	((++n))
	mutant "$work/mutant-$n" "$why" "$edit" >"$work/result-$n" </dev/null &
done <<'MUTANTS'
alerts on an active unit, which a oneshot never is|s/state="failed"/state="active"/
takes a healthy gauge for a fault|s/1 - hwrng_check_healthy/hwrng_check_healthy/
ignores the scan's gauge|/1 - hwrng_scan_healthy/d
sends the operator to the unit's log, not the program's|s/journalctl -t/journalctl -u/
fires at once for a missing verdict|/HwrngVerdictMissing"/,/for:/s/for: "30m"/for: "0m"/
says at once that a verdict is stale|/HwrngVerdictStale"/,/for:/s/for: "30m"/for: "0m"/
forgets the textfile when dbus is gone|/or label_replace(hwrng_check_last_run_timestamp_seconds/d
misses gauges lost from an exporter that is down|/and on (instance, job) node_uname_info{job="node"}$/d
remembers lost gauges for a moment alone|s/\[1d\]/[5m]/g
forgets the scan's lost gauges|/present_over_time(hwrng_scan_last_run_timestamp_seconds/d
asks a machine that never had the package, as in a staged rollout|s/max without (boot_id) (hwrng_boot_info{job="node"})/max without (machine, nodename, release, sysname, version) (node_uname_info{job="node"})/g
labels a missing verdict with the boot, a new alert at each boot|s/max without (boot_id) (hwrng_boot_info{job="node"})/hwrng_boot_info{job="node"}/g
asks a machine that is not x86-64 for the check|s/node_uname_info{machine=~"x86_64", /node_uname_info{/
asks an arm64 machine for the check|s/machine=~"x86_64"/machine=~"x86_64|aarch64"/
asks the scan of x86-64 machines alone|s/or label_replace(max without (boot_id) (hwrng_boot_info{job="node"}), "program", "hwrng-scan"/or label_replace(max without (boot_id) (hwrng_boot_info{job="node"}) and on (instance, job) node_uname_info{machine="x86_64", job="node"}, "program", "hwrng-scan"/
names no instruction at fault|s/label_replace(hwrng_scan_fault{job="node"} == 1 or /label_replace(hwrng_scan_absent{job="node"} == 1 or /
folds a machine's instructions into one alert, which no silence can split|s/label_replace(hwrng_scan_fault{job="node"} == 1 or hwrng_scan_device_fault{job="node"} == 1, /label_replace(max without (instruction, width, form, device) (hwrng_scan_fault{job="node"} == 1 or hwrng_scan_device_fault{job="node"} == 1), /
names no device at fault|s/ or hwrng_scan_device_fault{job="node"} == 1, "program"/, "program"/
drops the target's labels from a fault|s/max without (name, state, type)/max by (instance, job)/
drops the target's labels from too few values|s/max without (instruction, width, form, device)/max by (instance, job)/
gives a fault no CPU model or microcode|s/group_left (vendor, family, model, model_name, microcode)/group_left (vendor)/
joins a machine per CPU, which fails|s/group by (instance, job, vendor, family, model, model_name, microcode) (node_cpu_info{job="node"})/node_cpu_info{job="node"}/
fails its join where a machine's CPUs differ|/and on (instance, job) count by (instance, job) (instance_model_microcode/d
says nothing of a machine whose CPUs differ|s/"microcode", "mixed"/"microcode", ""/
pages twice where the exporter has the CPU's model|/^          unless on (instance, job) instance:node_cpu_info:single$/d
loses a fault where the exporter has no CPU's model|s/^          unless on (instance, job) instance:node_cpu_info:single$/          and on (instance, job) instance:node_cpu_info:single/
names instructions of every machine|s/hwrng_scan_inconclusive{instance=\\"%s\\",job=\\"%s\\"}/hwrng_scan_inconclusive/
takes unreadable verdicts for a verdict|/hwrng_scan_verdicts_readable{job="node"} == 0/d
pages a check that could not judge as a fault|s/unless on (instance, job) hwrng_check_judged{job="node"} == 0$/unless on (instance, job) hwrng_check_judged{job="node"} == 2/
pages a scan that could not judge as a fault|s/(hwrng_scan_judged{job="node"} == 0 or /(/
never warns of a run that could not judge|s/hwrng_scan_judged{job="node"} == 0, "program"/hwrng_scan_judged{job="node"} == 2, "program"/
never warns of too few values|/max without (instruction, width, form, device) ($/,/) == 1/s/) == 1/) == 2/
forgets the device's too few words|s/hwrng_scan_inconclusive{job="node"} or hwrng_scan_device_inconclusive{job="node"}/hwrng_scan_inconclusive{job="node"}/
never warns of an unchecked device|s/hwrng_scan_device_unchecked{job="node"} == 1/hwrng_scan_device_unchecked{job="node"} == 2/
judges the boot by the clock|s/unless on (instance, job, boot_id) hwrng_boot_info/unless on (instance, job) hwrng_boot_info/
says a stale verdict where the boot is unknown|/^ *and on (instance, job) hwrng_boot_info/d
judges targets of every job|s/job="node"/job=~".+"/g
sends the operator nowhere|/runbook_url/d
counts the machines that report, not those at fault|s/sum by (program, instruction) (/count by (program, instruction) (/
counts a scan that could not judge|/^  - name: "hwrng.rules"/,/record: "instance_program/s/^\( *\)unless on (instance, job) hwrng_scan_judged{job="node"} == 0$/\1/
counts the machines by CPU, not by model and microcode|s/sum by (program, instruction, vendor, family, model, model_name, microcode)/sum by (program, instruction, vendor, family, model, model_name)/
MUTANTS
wait
cat "$work"/result-*
! grep -q . "$work"/result-*
