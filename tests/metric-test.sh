#!/bin/bash
# The textfile that the units' ExecStopPost= writes, for each result that
# systemd hands it: the gauges, written whole, readable by the exporter's
# user under the unit's umask, lint-clean for promtool where it is
# installed; nothing written where there is no directory, nothing changed
# after a stopped run; directories that another account controls refused,
# also while that account races it.
# usage: metric-test.sh HWRNG_METRIC
set -uo pipefail
metric=$1
here=$(cd "$(dirname "$0")" && pwd)
promtool() { "$here/promtool" "$@"; }
work=$(mktemp -d)
chmod 755 "$work"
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
	if promtool --version >/dev/null 2>&1; then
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

# The scan's verdicts, written by the sandboxed program, become a gauge per
# instruction and width; anything but exactly the expected lines, consistent
# with the run's status, is no verdict: no per-instruction gauge, and never
# a healthy one.
verdicts=$work/verdicts
good=$'RDRAND 16 - healthy\nRDSEED 32 - FAULT\nDARN 64 raw absent\n'
want_good='hwrng_scan_healthy 0 hwrng_scan_verdicts_readable 1 hwrng_scan_fault{instruction="RDRAND",width="16"} 0 hwrng_scan_fault{instruction="RDSEED",width="32"} 1 hwrng_scan_fault{instruction="DARN",width="64",form="raw"} 0 hwrng_scan_absent{instruction="RDRAND",width="16"} 0 hwrng_scan_absent{instruction="RDSEED",width="32"} 0 hwrng_scan_absent{instruction="DARN",width="64",form="raw"} 1'
# name|SERVICE_RESULT|how the file is made|the gauges
while IFS='|' read -r name result make want; do
	dir=$work/verdicts-$name
	mkdir "$dir"
	rm -rf "$verdicts"
	eval "$make"
	SERVICE_RESULT=$result "$metric" hwrng-scan "$dir" "$verdicts" ||
		{ fail "verdicts $name: status $?"; continue; }
	got=$(grep -v '^#' "$dir/hwrng-scan.prom" | grep -v '_last_run_timestamp_seconds ' | tr '\n' ' ')
	[[ $got == "${want/GOOD/$want_good} " ]] || fail "verdicts $name: want '${want/GOOD/$want_good}', got '$got'"
	if promtool --version >/dev/null 2>&1; then
		promtool check metrics <"$dir/hwrng-scan.prom" || fail "verdicts $name: promtool check metrics"
	fi
done <<'CASES'
good|exit-code|printf %s "$good" >"$verdicts"|GOOD
healthy|success|printf 'seed 16 - healthy\n' >"$verdicts"|hwrng_scan_healthy 1 hwrng_scan_verdicts_readable 1 hwrng_scan_fault{instruction="seed",width="16"} 0 hwrng_scan_absent{instruction="seed",width="16"} 0
missing|success|:|hwrng_scan_verdicts_readable 0
empty|success|: >"$verdicts"|hwrng_scan_verdicts_readable 0
status says fault, lines do not|exit-code|printf 'RDRAND 16 - healthy\n' >"$verdicts"|hwrng_scan_healthy 0 hwrng_scan_verdicts_readable 0
lines say fault, status does not|success|printf %s "$good" >"$verdicts"|hwrng_scan_verdicts_readable 0
no newline at the end|success|printf 'RDRAND 16 - healthy' >"$verdicts"|hwrng_scan_verdicts_readable 0
a width of 8|success|printf 'RDRAND 8 - healthy\n' >"$verdicts"|hwrng_scan_verdicts_readable 0
two spaces|success|printf 'RDRAND  16 - healthy\n' >"$verdicts"|hwrng_scan_verdicts_readable 0
an unknown word|success|printf 'RDRAND 16 - fine\n' >"$verdicts"|hwrng_scan_verdicts_readable 0
a label's quote|success|printf 'RD"RAND 16 - healthy\n' >"$verdicts"|hwrng_scan_verdicts_readable 0
a NUL|success|printf 'RDRAND 16 - healthy\n\0\n' >"$verdicts"|hwrng_scan_verdicts_readable 0
seventeen lines|success|for i in $(seq 17); do echo "RDRAND 16 - healthy"; done >"$verdicts"|hwrng_scan_verdicts_readable 0
too long|success|{ echo "RDRAND 16 - healthy"; printf '%05000d\n' 0; } >"$verdicts"|hwrng_scan_verdicts_readable 0
a link to good verdicts|exit-code|printf %s "$good" >"$work/elsewhere" && ln -s "$work/elsewhere" "$verdicts"|hwrng_scan_healthy 0 hwrng_scan_verdicts_readable 0
a FIFO|success|mkfifo "$verdicts"|hwrng_scan_verdicts_readable 0
a directory|success|mkdir "$verdicts"|hwrng_scan_verdicts_readable 0
another account's file in root's directory|exit-code|printf %s "$good" >"$verdicts" && chown nobody "$verdicts"|hwrng_scan_healthy 0 hwrng_scan_verdicts_readable 0
a file with a second name|exit-code|printf %s "$good" >"$verdicts" && ln -f "$verdicts" "$work/second"|hwrng_scan_healthy 0 hwrng_scan_verdicts_readable 0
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

# A run stopped by systemctl stop or a shutdown has no verdict: the last
# one's gauges stand, and the journal says why in one line.
before=$(cat "$dir/hwrng-check.prom")
said=$(SERVICE_RESULT=signal EXIT_CODE=killed EXIT_STATUS=TERM "$metric" hwrng-check "$dir" 2>&1) ||
	fail "stopped: status $?"
[[ $said == "hwrng-check: the run was stopped before its verdict; the gauges keep the last verdict" ]] ||
	fail "stopped: said '$said'"
[[ $(cat "$dir/hwrng-check.prom") == "$before" ]] || fail "stopped: the gauges changed"
# A run killed otherwise is a failed one.
SERVICE_RESULT=signal EXIT_CODE=killed EXIT_STATUS=KILL "$metric" hwrng-check "$dir" ||
	fail "killed: status $?"
grep -qx 'hwrng_check_healthy 0' "$dir/hwrng-check.prom" || fail "killed: not unhealthy"

# Directories that another account could write, or that are not what they
# seem, are refused with one line, and nothing is written in or through them.
refuse() {
	local why=$1 path=$2 said
	said=$(SERVICE_RESULT=success "$metric" hwrng-scan "$path" 2>&1 >/dev/null)
	local status=$?
	((status == 1)) || fail "$why: status $status"
	[[ $(wc -l <<<"$said") == 1 && $said == "hwrng-metric: refusing $path: "* ]] ||
		fail "$why: said '$said'"
}
mkdir "$work/other" "$work/group" "$work/sticky" "$work/real"
chown nobody "$work/other"
chmod 775 "$work/group"
chmod 1777 "$work/sticky"
ln -s "$work/real" "$work/link"
touch "$work/file"
refuse "a directory of another user's" "$work/other"
refuse "a directory its group can write" "$work/group"
refuse "a directory anyone can write" "$work/sticky"
refuse "a link to a directory" "$work/link"
refuse "a file" "$work/file"
for d in other group sticky real; do
	[[ -z $(ls -A "$work/$d") ]] || fail "refused: wrote in $d: $(ls -A "$work/$d")"
done

# Removal takes both programs' gauges and temporaries and nothing else, in
# a directory that passes the same checks.
dir=$work/removal
mkdir "$dir"
touch "$dir/hwrng-check.prom" "$dir/hwrng-scan.prom" "$dir/.hwrng-scan.prom.123" \
	"$dir/other.prom" "$dir/hwrng-check.prom.old" "$dir/.hwrng-check.promx"
"$metric" --remove "$dir" || fail "removal: status $?"
[[ $(ls -A "$dir" | tr '\n' ' ') == ".hwrng-check.promx hwrng-check.prom.old other.prom " ]] ||
	fail "removal: left $(ls -A "$dir" | tr '\n' ' ')"
touch "$work/other/hwrng-check.prom"
said=$("$metric" --remove "$work/other" 2>&1)
(($? == 1)) && [[ $said == "hwrng-metric: refusing $work/other: "* ]] ||
	fail "removal from another user's directory: said '$said'"
[[ -e $work/other/hwrng-check.prom ]] || fail "removal: removed from another user's directory"
rm "$work/other/hwrng-check.prom"
"$metric" --remove "$work/none" || fail "removal without the directory: status $?"

# An unprivileged account that owns the parent races the step, writing and
# removing by turns, for some seconds. Nothing outside the root-owned
# directory may be touched: not the secret, nor a decoy gauge beside it.
if setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
	race=$work/race
	mkdir -p "$race/prom/node-exporter" "$race/secret"
	chown nobody:nogroup "$race/prom"
	chmod 700 "$race/secret"
	echo secret >"$race/secret/secret"
	echo decoy >"$race/secret/hwrng-check.prom"
	chmod 600 "$race/secret/secret" "$race/secret/hwrng-check.prom"
	inode=$(stat -c %i "$race/prom/node-exporter")
	setpriv --reuid=nobody --regid=nogroup --clear-groups \
		/usr/bin/python3 "$here/metric-race.py" "$race/prom" "$race/secret" 4 >"$race/swaps" &
	attacker=$!
	sleep 0.2
	wrote=0 refused=0 turn=0
	while kill -0 $attacker 2>/dev/null; do
		if ((turn++ % 2)); then
			said=$("$metric" --remove "$race/prom/node-exporter" 2>&1)
		else
			said=$(SERVICE_RESULT=exit-code "$metric" hwrng-check "$race/prom/node-exporter" 2>&1)
		fi
		status=$?
		case $status:$(wc -l <<<"$said") in
		0:*) [[ -z $said ]] && wrote=$((wrote + 1)) || fail "race: status 0, said '$said'" ;;
		1:1) refused=$((refused + 1)) ;;
		*) fail "race: status $status, said '$said'" ;;
		esac
	done
	wait $attacker || fail "race: the attacker failed"
	echo "race: $(cat "$race/swaps") swaps; $wrote runs wrote or removed, $refused refused"
	((wrote > 0 && refused > 0)) || fail "race: no race took place ($wrote written, $refused refused)"
	[[ $(cat "$race/secret/secret") == secret && $(stat -c %a "$race/secret/secret") == 600 &&
		$(cat "$race/secret/hwrng-check.prom") == decoy &&
		$(stat -c %a "$race/secret/hwrng-check.prom") == 600 &&
		$(ls -A "$race/secret" | tr '\n' ' ') == "hwrng-check.prom secret " ]] ||
		fail "race: the secret directory was touched: $(ls -lA "$race/secret")"
	[[ $(stat -c %i "$race/prom/node-exporter") == "$inode" ]] || fail "race: not restored"
	# Whatever root made lies in the root-owned directory, and is the gauge,
	# where the last turn wrote it.
	strays=$(find "$race/prom" -mindepth 1 -user root ! -inum "$inode" ! -path "$race/prom/node-exporter/*")
	[[ -z $strays ]] || fail "race: root made $strays"
	gauge=$race/prom/node-exporter/hwrng-check.prom
	[[ $(ls -A "$race/prom/node-exporter") == "" ||
		($(ls -A "$race/prom/node-exporter") == hwrng-check.prom && -f $gauge && ! -L $gauge &&
		$(grep -cx 'hwrng_check_healthy 0' "$gauge") == 1) ]] ||
		fail "race: the directory holds $(ls -lA "$race/prom/node-exporter")"
else
	echo "race: skipped, as no command can run as nobody here"
fi

# The sandboxed program's account owns the directory of the verdicts and
# races the step: it swaps its own good verdicts for a link to a root-only
# file that reads as verdicts, a FIFO and a directory, while root turns the
# verdicts into gauges. No gauge may ever carry the root-only file's words,
# and no run may hang or fail.
if setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
	race=$work/verdicts-race
	mkdir -p "$race/run/hwrng-scan" "$race/prom" "$race/secret"
	chown nobody:nogroup "$race/run/hwrng-scan"
	chmod 700 "$race/secret"
	printf 'ROOTONLY 16 - FAULT\n' >"$race/secret/verdicts"
	chmod 600 "$race/secret/verdicts"
	setpriv --reuid=nobody --regid=nogroup --clear-groups \
		/usr/bin/python3 "$here/verdicts-race.py" "$race/run/hwrng-scan" \
		"$race/secret/verdicts" 4 >"$race/swaps" &
	attacker=$!
	sleep 0.2
	readable=0 unreadable=0
	while kill -0 $attacker 2>/dev/null; do
		said=$(SERVICE_RESULT=exit-code timeout 10 "$metric" hwrng-scan "$race/prom" \
			"$race/run/hwrng-scan/verdicts" 2>&1) || fail "verdicts race: status $?, said '$said'"
		[[ -z $said ]] || fail "verdicts race: said '$said'"
		gauges=$(cat "$race/prom/hwrng-scan.prom")
		[[ $gauges != *ROOTONLY* ]] || fail "verdicts race: a gauge read the root-only file"
		case $gauges in
		*'hwrng_scan_verdicts_readable 1'*) readable=$((readable + 1)) ;;
		*) unreadable=$((unreadable + 1)) ;;
		esac
	done
	wait $attacker || fail "verdicts race: the attacker failed"
	echo "verdicts race: $(cat "$race/swaps") swaps; $readable runs read the verdicts, $unreadable did not"
	((readable > 0 && unreadable > 0)) ||
		fail "verdicts race: no race took place ($readable read, $unreadable not)"
	[[ $(cat "$race/secret/verdicts") == "ROOTONLY 16 - FAULT" &&
		$(stat -c %a "$race/secret/verdicts") == 600 ]] ||
		fail "verdicts race: the root-only file was touched"
else
	echo "verdicts race: skipped, as no command can run as nobody here"
fi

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
