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

failed=0
while IFS='|' read -r why edit; do
	sed -e "$edit" "$src/hwrng.rules.yml" >"$work/hwrng.rules.yml"
	if cmp -s "$src/hwrng.rules.yml" "$work/hwrng.rules.yml"; then
		echo "FAILED: '$edit' changes nothing in the rules"
		failed=1
	elif rules >/dev/null 2>&1; then
		echo "FAILED: the tests pass a rule that $why"
		failed=1
	fi
done <<'MUTANTS'
alerts on an active unit, which a oneshot never is|s/state="failed"/state="active"/
takes a healthy gauge for a fault|s/1 - hwrng_check_healthy/hwrng_check_healthy/
ignores the scan's gauge|/1 - hwrng_scan_healthy/d
sends the operator to the unit's log, not the program's|s/journalctl -t/journalctl -u/
fires at once for a missing verdict|s/for: 30m/for: 0m/
forgets the textfile when dbus is gone|/hwrng_check_last_run_timestamp_seconds/d
fires for an exporter that is down|s/node_uname_info{machine[^}]*}/up{hwrng!="none"}/g
asks a machine that is not x86-64 for the check|s/machine="x86_64", //g
asks an arm64 machine for the check|s/machine="x86_64", /machine=~"x86_64|aarch64", /
asks a machine that has no scan for it|s/machine=~"x86_64|aarch64|ppc64le|s390x|riscv64", //g
forgets arm64's scan|s/|aarch64|/|/
forgets POWER's scan|s/|ppc64le|/|/
forgets s390x's scan|s/|s390x|/|/
forgets RISC-V's scan|s/|riscv64"/"/
asks a target labelled as having no units|s/, hwrng!="none"//g
names no instruction at fault|s/hwrng_scan_fault{instance/hwrng_scan_absent{instance/
names instructions of every machine|s/hwrng_scan_fault{instance=\\"%s\\",job=\\"%s\\"}/hwrng_scan_fault/
names no device at fault|s/ or hwrng_scan_device_fault{instance=\\"%s\\",job=\\"%s\\"} == 1//
takes unreadable verdicts for a verdict|/hwrng_scan_verdicts_readable == 0/d
pages a run that could not judge as a fault|/unless on (instance, job, program) ($/,/^          )$/d
never warns of a run that could not judge|s/hwrng_scan_judged == 0, "program", "hwrng-scan", "", "")$/hwrng_scan_judged == 2, "program", "hwrng-scan", "", "")/
never warns of too few values|s/(hwrng_scan_inconclusive or hwrng_scan_device_inconclusive) == 1/(hwrng_scan_inconclusive or hwrng_scan_device_inconclusive) == 2/
forgets the device's too few words|s/(hwrng_scan_inconclusive or hwrng_scan_device_inconclusive)/(hwrng_scan_inconclusive)/
judges the boot by the clock|s/unless on (instance, job, boot_id) hwrng_boot_info/unless on (instance, job) hwrng_boot_info/
says a stale verdict where the boot is unknown|/and on (instance, job) hwrng_boot_info/d
sends the operator nowhere|/runbook_url/d
says at once that a verdict is stale|/HwrngVerdictStale/,/for:/s/for: 30m/for: 0m/
MUTANTS
exit $failed
