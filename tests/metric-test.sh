#!/bin/bash
# The textfile that the units' ExecStopPost= writes, for each result that
# systemd hands it: the gauges, written whole, readable by the exporter's
# user under the unit's umask, lint-clean for promtool where it is
# installed; nothing written where there is no directory.
# usage: metric-test.sh HWRNG_METRIC
set -uo pipefail
metric=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# program|SERVICE_RESULT|the gauges, without HELP, TYPE and the time
while IFS='|' read -r program result want; do
	dir=$work/$program-$result
	mkdir "$dir"
	before=$(date +%s)
	(umask 077 && SERVICE_RESULT=$result "$metric" "$program" "$dir") ||
		{ fail "$program $result: status $?"; continue; }
	file=$dir/$program.prom
	got=$(grep -v '^#' "$file" | grep -v '_last_run_timestamp_seconds ' | tr '\n' ' ')
	[[ $got == "$want " ]] || fail "$program $result: want '$want', got '$got'"
	time=$(sed -n "s/^${program/-/_}_last_run_timestamp_seconds //p" "$file")
	[[ $time =~ ^[0-9]+$ ]] && ((time >= before && time <= $(date +%s))) ||
		fail "$program $result: the time of the run is '$time'"
	[[ $(stat -c %a "$file") == 644 ]] || fail "$program $result: mode $(stat -c %a "$file")"
	[[ $(ls -A "$dir") == "$program.prom" ]] || fail "$program $result: left $(ls -A "$dir")"
	if command -v promtool >/dev/null; then
		promtool check metrics <"$file" || fail "$program $result: promtool check metrics"
	fi
done <<'CASES'
hwrng-check|success|hwrng_check_healthy 1 hwrng_check_rdrand_absent 0
hwrng-check|exit-code|hwrng_check_healthy 0 hwrng_check_rdrand_absent 0
hwrng-check|signal|hwrng_check_healthy 0 hwrng_check_rdrand_absent 0
hwrng-check|exec-condition|hwrng_check_rdrand_absent 1
hwrng-scan|success|hwrng_scan_healthy 1
hwrng-scan|exit-code|hwrng_scan_healthy 0
hwrng-scan|core-dump|hwrng_scan_healthy 0
CASES

# A new run replaces the file, even a symbolic link in its place, which
# rename replaces rather than follows.
dir=$work/again
mkdir "$dir"
echo keep >"$work/target"
ln -s "$work/target" "$dir/hwrng-check.prom"
SERVICE_RESULT=exit-code "$metric" hwrng-check "$dir" || fail "over a link: status $?"
[[ $(cat "$work/target") == keep && ! -L $dir/hwrng-check.prom ]] ||
	fail "over a link: it wrote through the link"
SERVICE_RESULT=success "$metric" hwrng-check "$dir" || fail "again: status $?"
grep -qx 'hwrng_check_healthy 1' "$dir/hwrng-check.prom" || fail "again: not replaced"

# No exporter's directory: nothing written, nothing failed.
SERVICE_RESULT=exit-code "$metric" hwrng-check "$work/none" ||
	fail "without the directory: status $?"
[[ ! -e $work/none ]] || fail "without the directory: made it"

# Usage errors, outside systemd or with a name it does not know.
for args in "hwrng-check" "hwrng-sample $work" "../hwrng-check $work"; do
	# shellcheck disable=SC2086
	SERVICE_RESULT=success "$metric" $args 2>/dev/null
	(($? == 2)) || fail "'$args': want status 2"
done
env -u SERVICE_RESULT "$metric" hwrng-check "$work" 2>/dev/null
(($? == 2)) || fail "without SERVICE_RESULT: want status 2"
exit $failed
