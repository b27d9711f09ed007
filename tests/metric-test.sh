#!/bin/bash
# The textfile that the units' ExecStopPost= writes, for each result that
# systemd hands it: the gauges, written whole, readable by the exporter's
# user under the unit's umask, lint-clean for promtool where it is
# installed; nothing written where there is no directory, nothing changed
# after a stopped run; the last gauges removed where a full file system
# takes no new ones; directories that another account controls refused,
# also while that account races it.
# usage: metric-test.sh HWRNG_METRIC PAIR... (as "RDRAND 16-bit"), with HWRNG_SCAN
# set to the scan, whose own verdicts it reads
set -uo pipefail
metric=$1
here=$(cd "$(dirname "$0")" && pwd)
promtool() { "$here/promtool" "$@"; }
work=$(mktemp -d)
chmod 755 "$work"
trap 'umount "$work/tiny" 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# The arch's pairs, "RDRAND 16-bit" and so on, as the verdicts file names them.
pairs=()
for pair in "${@:2}"; do
	name=${pair%% *} rest=${pair#* }
	width=${rest%%-bit*} form=${rest#*-bit}
	form=${form:+raw}
	pairs+=("$name $width ${form:--}")
done
boot=$(tr -d '-' </proc/sys/kernel/random/boot_id)
version=${HWRNG_VERSION:?}

# A run's gauges, but for HELP, TYPE, the time and the boot, which are checked
# here: the time of the run, this boot's identity.
gauges_of() {
	local file=$1 what=$2 time
	time=$(sed -n "s/^hwrng_[a-z]*_last_run_timestamp_seconds //p" "$file")
	# time(2) reads a coarse clock, which may lag date(1)'s by a tick.
	[[ $time =~ ^[0-9]+$ ]] && ((time >= before - 1 && time <= $(date +%s))) ||
		fail "$what: the time of the run is '$time'"
	grep -qx "hwrng_[a-z]*_last_run_boot_info{boot_id=\"$boot\"} 1" "$file" ||
		fail "$what: no boot_info of this boot ($boot)"
	grep -qx "hwrng_build_info{program=\"$(basename "$file" .prom)\",version=\"$version\"} 1" "$file" ||
		fail "$what: no build_info of version $version"
	grep -v '^#' "$file" | grep -v -e '_last_run_timestamp_seconds ' -e '_last_run_boot_info{' \
		-e '^hwrng_build_info{' | tr '\n' ' '
}

# A verdict is the program's exit, with its status: anything else is no
# verdict, never a healthy one.
# program|SERVICE_RESULT|EXIT_CODE|EXIT_STATUS|the gauges
while IFS='|' read -r program result code status want; do
	dir=$work/$program-$result-$code-$status
	mkdir "$dir"
	before=$(date +%s)
	(umask 077 && SERVICE_RESULT=$result EXIT_CODE=$code EXIT_STATUS=$status \
		"$metric" "$program" "$dir") ||
		{ fail "$program $result $code $status: status $?"; continue; }
	file=$dir/$program.prom
	got=$(gauges_of "$file" "$program $result $code $status")
	[[ $got == "$want " ]] || fail "$program $result $code $status: want '$want', got '$got'"
	[[ $(stat -c %a "$file") == 644 ]] || fail "$program $result: mode $(stat -c %a "$file")"
	[[ $(ls -A "$dir") == "$program.prom" ]] || fail "$program $result: left $(ls -A "$dir")"
	if promtool --version >/dev/null 2>&1; then
		promtool check metrics <"$file" || fail "$program $result: promtool check metrics"
	fi
done <<'CASES'
hwrng-check|success|exited|0|hwrng_check_healthy 1 hwrng_check_judged 1 hwrng_check_rdrand_absent 0
hwrng-check|exit-code|exited|1|hwrng_check_healthy 0 hwrng_check_judged 1 hwrng_check_rdrand_absent 0
hwrng-check|exit-code|exited|2|hwrng_check_healthy 0 hwrng_check_judged 0 hwrng_check_rdrand_absent 0
hwrng-check|exit-code|exited|255|hwrng_check_healthy 0 hwrng_check_judged 0 hwrng_check_rdrand_absent 0
hwrng-check|signal|killed|KILL|hwrng_check_healthy 0 hwrng_check_judged 0 hwrng_check_rdrand_absent 0
hwrng-check|timeout|killed|TERM|hwrng_check_healthy 0 hwrng_check_judged 0 hwrng_check_rdrand_absent 0
hwrng-check|exec-condition|exited|1|hwrng_check_judged 1 hwrng_check_rdrand_absent 1
hwrng-check|resources|||hwrng_check_healthy 0 hwrng_check_judged 0 hwrng_check_rdrand_absent 0
hwrng-scan|success|exited|0|hwrng_scan_healthy 1 hwrng_scan_judged 1
hwrng-scan|exit-code|exited|1|hwrng_scan_healthy 0 hwrng_scan_judged 1
hwrng-scan|exit-code|exited|2|hwrng_scan_healthy 0 hwrng_scan_judged 0
hwrng-scan|core-dump|dumped|SEGV|hwrng_scan_healthy 0 hwrng_scan_judged 0
hwrng-scan|exec-condition|exited|1|hwrng_scan_healthy 0 hwrng_scan_judged 0
CASES

# The scan's verdicts, written by the sandboxed program, become gauges per
# instruction and width; anything but exactly this architecture's pairs,
# once each and in the scan's order, with a word each and consistent with
# the run's status, is no verdict: no per-instruction gauge, and never a
# healthy one. The good file: the first pair FAULT, the last inconclusive,
# the second absent where there are three or more.
n=${#pairs[@]}
good= all_healthy= want_fault= want_absent= want_inconclusive= want_rates=
for ((i = 0; i < n; i++)); do
	word=healthy
	((i == n - 1)) && word=inconclusive
	((i == 1 && n > 2)) && word=absent
	((i == 0)) && word=FAULT
	# Then the machine's values per second.
	rate=$((2734112 + i))
	good+="${pairs[i]} $word $rate"$'\n'
	all_healthy+="${pairs[i]} healthy $rate"$'\n'
	read -r name width form <<<"${pairs[i]}"
	labels="instruction=\"$name\",width=\"$width\"${form/#-/}"
	[[ $form == raw ]] && labels="instruction=\"$name\",width=\"$width\",form=\"raw\""
	want_fault+="hwrng_scan_fault{$labels} $([[ $word == FAULT ]] && echo 1 || echo 0) "
	want_absent+="hwrng_scan_absent{$labels} $([[ $word == absent ]] && echo 1 || echo 0) "
	want_inconclusive+="hwrng_scan_inconclusive{$labels} $([[ $word == inconclusive ]] && echo 1 || echo 0) "
	want_healthy_fault+="hwrng_scan_fault{$labels} 0 "
	want_healthy_absent+="hwrng_scan_absent{$labels} 0 "
	want_healthy_inconclusive+="hwrng_scan_inconclusive{$labels} 0 "
	want_rates+="hwrng_scan_values_per_second{$labels} $rate "
done
# Then the kernel's device, and how long the scan took, in milliseconds.
good+=$'device virtio_rng.0 healthy\nseconds 2.117\n'
all_healthy+=$'device virtio_rng.0 healthy\nseconds 0.040\n'
device_gauges() { # DEVICE WORD
	local gauge
	for gauge in fault absent inconclusive unchecked; do
		printf 'hwrng_scan_device_%s{device="%s"} %d ' $gauge "$1" "$([[ $2 == "$gauge" ]] && echo 1 || echo 0)"
	done
}
want_good="hwrng_scan_healthy 0 hwrng_scan_judged 1 hwrng_scan_verdicts_readable 1 ${want_fault}${want_absent}${want_inconclusive}${want_rates}$(device_gauges virtio_rng.0 healthy)hwrng_scan_last_run_duration_seconds 2.117"
want_all_healthy="hwrng_scan_healthy 1 hwrng_scan_judged 1 hwrng_scan_verdicts_readable 1 ${want_healthy_fault}${want_healthy_absent}${want_healthy_inconclusive}${want_rates}$(device_gauges virtio_rng.0 healthy)hwrng_scan_last_run_duration_seconds 0.040"
# The device's own verdicts, the instructions' all healthy.
want_device_fault="hwrng_scan_healthy 0 hwrng_scan_judged 1 hwrng_scan_verdicts_readable 1 ${want_healthy_fault}${want_healthy_absent}${want_healthy_inconclusive}${want_rates}$(device_gauges tpm-rng-0 fault)hwrng_scan_last_run_duration_seconds 0.040"
want_device_absent="hwrng_scan_healthy 1 hwrng_scan_judged 1 hwrng_scan_verdicts_readable 1 ${want_healthy_fault}${want_healthy_absent}${want_healthy_inconclusive}${want_rates}$(device_gauges none absent)hwrng_scan_last_run_duration_seconds 0.040"
unreadable_0="hwrng_scan_judged 1 hwrng_scan_verdicts_readable 0"
unreadable_1="hwrng_scan_healthy 0 hwrng_scan_judged 1 hwrng_scan_verdicts_readable 0"
first=${pairs[0]}
verdicts=$work/verdicts
# name|exit status|how the file is made|the gauges
while IFS='|' read -r name status make want; do
	dir=$work/verdicts-$name
	mkdir "$dir"
	rm -rf "$verdicts" "$work/linked"
	eval "$make"
	before=$(date +%s)
	result=success
	((status == 0)) || result=exit-code
	SERVICE_RESULT=$result EXIT_CODE=exited EXIT_STATUS=$status "$metric" hwrng-scan "$dir" \
		"${path:-$verdicts}" || { fail "verdicts $name: status $?"; continue; }
	unset path
	got=$(gauges_of "$dir/hwrng-scan.prom" "verdicts $name")
	want=${want/ALL_HEALTHY/$want_all_healthy}
	want=${want/DEVICE_FAULT/$want_device_fault}
	want=${want/DEVICE_ABSENT/$want_device_absent}
	want=${want/GOOD/$want_good}
	want=${want/UNREADABLE0/$unreadable_0}
	want=${want/UNREADABLE1/$unreadable_1}
	[[ $got == "$want " ]] || fail "verdicts $name: want '$want', got '$got'"
	if promtool --version >/dev/null 2>&1; then
		promtool check metrics <"$dir/hwrng-scan.prom" || fail "verdicts $name: promtool check metrics"
	fi
done <<'CASES'
good|1|printf %s "$good" >"$verdicts"|GOOD
healthy|0|printf %s "$all_healthy" >"$verdicts"|ALL_HEALTHY
could not run|2|printf %s "$all_healthy" >"$verdicts"|hwrng_scan_healthy 0 hwrng_scan_judged 0
missing|0|:|UNREADABLE0
empty|0|: >"$verdicts"|UNREADABLE0
status says fault, lines do not|1|printf %s "$all_healthy" >"$verdicts"|UNREADABLE1
lines say fault, status does not|0|printf %s "$good" >"$verdicts"|UNREADABLE0
no newline at the end|0|printf %s "${all_healthy%$'\n'}" >"$verdicts"|UNREADABLE0
a pair missing|0|sed 1d <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
one line alone|0|printf '%s healthy 5\n' "$first" >"$verdicts"|UNREADABLE0
a pair twice|0|{ printf '%s healthy 5\n' "$first"; printf %s "$all_healthy"; } >"$verdicts"|UNREADABLE0
a line more|0|{ printf %s "$all_healthy"; printf '%s healthy 5\n' "$first"; } >"$verdicts"|UNREADABLE0
pairs out of order|0|{ tac <(head -n -2 <(printf %s "$all_healthy")); tail -n 2 <(printf %s "$all_healthy"); } >"$verdicts"|UNREADABLE0
no seconds|0|sed '$d' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a faulty device|1|sed 's/^device .*/device tpm-rng-0 FAULT/' <(printf %s "$all_healthy") >"$verdicts"|DEVICE_FAULT
a faulty device, status 0|0|sed 's/^device .*/device tpm-rng-0 FAULT/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
no device|0|sed 's/^device .*/device - absent/' <(printf %s "$all_healthy") >"$verdicts"|DEVICE_ABSENT
no device, yet healthy|0|sed 's/^device .*/device - healthy/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a named device absent|0|sed 's/^device .*/device virtio_rng.0 absent/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a device name with a quote|0|sed 's/^device .*/device a"b healthy/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
an unknown device word|0|sed 's/^device .*/device virtio_rng.0 fine/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
no device line|0|sed '/^device /d' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
seconds before the pairs|0|{ tail -n 1 <(printf %s "$all_healthy"); sed '$d' <(printf %s "$all_healthy"); } >"$verdicts"|UNREADABLE0
seconds with one decimal|0|sed '$s/.*/seconds 2.5/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
seconds with a leading zero|0|sed '$s/.*/seconds 02.117/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
negative seconds|0|sed '$s/.*/seconds -1.000/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
seconds twice|0|{ printf %s "$all_healthy"; tail -n 1 <(printf %s "$all_healthy"); } >"$verdicts"|UNREADABLE0
another architecture's instruction|0|sed '1s/^[^ ]*/DARN/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a width of 8|0|sed '1s/ [0-9]* / 8 /' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
two spaces|0|sed '1s/ /  /' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
an unknown word|0|sed '1s/healthy /fine /' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
no rate|0|sed '1s/ [0-9]*$//' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a rate with a leading zero|0|sed '1s/ \([0-9]*\)$/ 0\1/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a negative rate|0|sed '1s/ [0-9]*$/ -5/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a rate with decimals|0|sed '1s/$/.5/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a rate of 16 digits|0|sed '1s/ [0-9]*$/ 1234567890123456/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a carriage return|0|sed '1s/$/\r/' <(printf %s "$all_healthy") >"$verdicts"|UNREADABLE0
a NUL|0|{ printf %s "$all_healthy"; printf '\0\n'; } >"$verdicts"|UNREADABLE0
too long|0|{ printf %s "$all_healthy"; printf '%05000d\n' 0; } >"$verdicts"|UNREADABLE0
a link to good verdicts|0|printf %s "$all_healthy" >"$work/elsewhere" && ln -s "$work/elsewhere" "$verdicts"|UNREADABLE0
a linked directory above them|0|mkdir "$work/real-verdicts" && printf %s "$all_healthy" >"$work/real-verdicts/v" && ln -s real-verdicts "$work/linked" && path=$work/linked/v|UNREADABLE0
a trailing slash|0|printf %s "$all_healthy" >"$verdicts" && path=$verdicts/|UNREADABLE0
a FIFO|0|mkfifo "$verdicts"|UNREADABLE0
a directory|0|mkdir "$verdicts"|UNREADABLE0
another account's file in root's directory|0|printf %s "$all_healthy" >"$verdicts" && chown nobody "$verdicts"|UNREADABLE0
a file with a second name|0|printf %s "$all_healthy" >"$verdicts" && ln -f "$verdicts" "$work/second"|UNREADABLE0
CASES

# The scan's own verdicts file is read as it writes it.
if [[ -n ${HWRNG_SCAN:-} ]]; then
	dir=$work/from-the-scan
	mkdir "$dir"
	"$HWRNG_SCAN" -o "$work/scan-verdicts" >/dev/null
	status=$?
	result=success
	((status == 0)) || result=exit-code
	SERVICE_RESULT=$result EXIT_CODE=exited EXIT_STATUS=$status "$metric" hwrng-scan "$dir" \
		"$work/scan-verdicts"
	grep -qx 'hwrng_scan_verdicts_readable 1' "$dir/hwrng-scan.prom" ||
		fail "the scan's own verdicts were not read: $(cat "$work/scan-verdicts")"
	grep -qx 'hwrng_scan_last_run_duration_seconds [1-9][0-9]*\.[0-9]\{3\}\|hwrng_scan_last_run_duration_seconds 0\.[0-9]\{3\}' \
		"$dir/hwrng-scan.prom" || fail "no duration of the scan's own run"
fi

# Where the run was stopped, or stopped before the program started (in
# ExecCondition=, say), there is no verdict: the last one's gauges stand,
# and the journal says why in one line.
dir=$work/kept
mkdir "$dir"
SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=1 "$metric" hwrng-check "$dir"
before=$(cat "$dir/hwrng-check.prom")
# SERVICE_RESULT|EXIT_CODE|EXIT_STATUS|what it says
while IFS='|' read -r result code status want; do
	said=$(SERVICE_RESULT=$result EXIT_CODE=$code EXIT_STATUS=$status "$metric" hwrng-check "$dir" 2>&1) ||
		fail "kept $result $code: status $?"
	[[ $said == "hwrng-check: $want; the gauges keep the last verdict" ]] ||
		fail "kept $result $code: said '$said'"
	[[ $(cat "$dir/hwrng-check.prom") == "$before" ]] || fail "kept $result $code: the gauges changed"
done <<'CASES'
success|killed|TERM|the run was stopped before its verdict
success|||the run was stopped before the program started
CASES

# This boot's identity, for the rules, and refused as the gauges are.
dir=$work/boot
mkdir "$dir"
"$metric" --boot "$dir" || fail "boot: status $?"
[[ $(grep -v '^#' "$dir/hwrng-boot.prom") == "hwrng_boot_info{boot_id=\"$boot\"} 1" ]] ||
	fail "boot: wrote $(cat "$dir/hwrng-boot.prom")"
[[ $(stat -c %a "$dir/hwrng-boot.prom") == 644 && $(ls -A "$dir") == hwrng-boot.prom ]] ||
	fail "boot: left $(ls -lA "$dir")"
if promtool --version >/dev/null 2>&1; then
	promtool check metrics <"$dir/hwrng-boot.prom" || fail "boot: promtool check metrics"
fi
"$metric" --boot "$work/none" || fail "boot without the directory: status $?"

# A new run replaces the file, even a symbolic link in its place, which
# rename replaces rather than follows.
dir=$work/again
mkdir "$dir"
echo keep >"$work/target"
ln -s "$work/target" "$dir/hwrng-check.prom"
SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=1 "$metric" hwrng-check "$dir" || fail "over a link: status $?"
[[ $(cat "$work/target") == keep && ! -L $dir/hwrng-check.prom ]] ||
	fail "over a link: it wrote through the link"
SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-check "$dir" || fail "again: status $?"
grep -qx 'hwrng_check_healthy 1' "$dir/hwrng-check.prom" || fail "again: not replaced"

# Node labels for Node Feature Discovery's local source, where its
# directory is: a label per instruction and width in its default
# namespace, by Kubernetes' label syntax, written whole by rename, an expiry
# a few days on but none where a label says fault; from a verdict whose
# lines were read, every label unknown after a fault whose lines were not,
# the last ones standing after any other run; none without the directory;
# removal takes them.
features=$work/features.d
mkdir "$features" "$work/features-gauges"
nfd_check() {
	python3 - "$1" "$2" <<'PY'
import datetime, re, sys
text, want = open(sys.argv[1]).read(), sys.argv[2].split()
lines = [l for l in text.split("\n") if l and not l.startswith("#")]
expiry = re.search(r"^# \+expiry-time=(\S+)$", text, re.M)
lasting = any(l.endswith(("=fault", "=unknown")) for l in want)
if lasting and expiry:
    sys.exit("labels of a fault expire at %s" % expiry.group(1))
if not lasting and not expiry:
    sys.exit("no expiry")
if expiry:
    when = datetime.datetime.strptime(expiry.group(1), "%Y-%m-%dT%H:%M:%SZ")
    left = (when - datetime.datetime.utcnow()).total_seconds()
    if not 2 * 86400 < left < 4 * 86400:
        sys.exit("expiry %s is not a few days on" % expiry.group(1))
name = re.compile(r"^[A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?$")
value = re.compile(r"^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$")
for l in lines:
    n, _, v = l.partition("=")
    if not name.match(n) or len(v) > 63 or not value.match(v):
        sys.exit("not a label: %r" % l)
if lines != want:
    sys.exit("labels %r, want %r" % (lines, want))
PY
}
labels=() healthy_labels=() unknown_labels=()
for ((i = 0; i < n; i++)); do
	read -r name width form <<<"${pairs[i]}"
	label=hwrng-${name,,}-$width${form/#-/}
	[[ $form == raw ]] && label=hwrng-${name,,}-$width-raw
	word=$(sed -n "$((i + 1))s/.* \([^ ]*\) [0-9]*$/\1/p" <<<"$good")
	[[ $word == FAULT ]] && word=fault
	labels+=("$label=$word")
	healthy_labels+=("$label=healthy")
	unknown_labels+=("$label=unknown")
done
rm -rf "$verdicts"
printf %s "$good" >"$verdicts"
SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=1 "$metric" hwrng-scan "$work/features-gauges" \
	"$verdicts" "$features" || fail "features: status $?"
problems=$(nfd_check "$features/hwrng" "${labels[*]}" 2>&1) || fail "features: $problems"
[[ $(ls -A "$features") == hwrng && $(stat -c %a "$features/hwrng") == 644 ]] ||
	fail "features: left $(ls -lA "$features")"
# A run that could not judge, or whose verdicts cannot be read, leaves them.
cp "$features/hwrng" "$work/features-before"
for run in "EXIT_STATUS=2 SERVICE_RESULT=exit-code" "EXIT_STATUS=0 SERVICE_RESULT=success"; do
	env EXIT_CODE=exited $run "$metric" hwrng-scan "$work/features-gauges" "$work/none/v" \
		"$features" || fail "features kept ($run): status $?"
	cmp -s "$features/hwrng" "$work/features-before" || fail "features kept ($run): changed"
done
printf %s "$all_healthy" >"$verdicts"
SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-scan "$work/features-gauges" \
	"$verdicts" "$features" || fail "features healthy: status $?"
problems=$(nfd_check "$features/hwrng" "${healthy_labels[*]}" 2>&1) || fail "features healthy: $problems"
# A fault whose lines are missing, or say otherwise: no healthy label, nor
# gauge, outlives it.
for make in "rm -f $verdicts" "printf %s \"\$all_healthy\" >$verdicts"; do
	printf %s "$all_healthy" >"$verdicts"
	SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-scan \
		"$work/features-gauges" "$verdicts" "$features" || fail "features ($make): status $?"
	eval "$make"
	SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=1 "$metric" hwrng-scan \
		"$work/features-gauges" "$verdicts" "$features" || fail "features ($make): status $?"
	problems=$(nfd_check "$features/hwrng" "${unknown_labels[*]}" 2>&1) ||
		fail "features of a fault ($make): $problems"
	got=$(grep -v '^#' "$work/features-gauges/hwrng-scan.prom" | grep -c '^hwrng_scan_[a-z_]*\(healthy\|absent\|fault\|inconclusive\|unchecked\)[{ ].* 1$')
	[[ $got == 0 ]] || fail "features of a fault ($make): gauges $(cat "$work/features-gauges/hwrng-scan.prom")"
	grep -qx 'hwrng_scan_healthy 0' "$work/features-gauges/hwrng-scan.prom" ||
		fail "features of a fault ($make): no hwrng_scan_healthy 0"
done
SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-scan "$work/features-gauges" \
	"$verdicts" "$features" || fail "features healthy again: status $?"
problems=$(nfd_check "$features/hwrng" "${healthy_labels[*]}" 2>&1) || fail "features healthy again: $problems"
SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-scan "$work/features-gauges" \
	"$verdicts" "$work/no-nfd" || fail "features without the directory: status $?"
[[ ! -e $work/no-nfd ]] || fail "features without the directory: made it"
ln -s "$features" "$work/features-link"
said=$(SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-scan \
	"$work/features-gauges" "$verdicts" "$work/features-link/" 2>&1)
(($? == 1)) && [[ $said == "hwrng-metric: refusing $work/features-link/: $work/features-link is a symbolic link" ]] ||
	fail "features through a link: said '$said'"
touch "$features/.hwrng.123" "$features/other"
"$metric" --remove "$work/features-gauges" "$features" || fail "features removal: status $?"
[[ $(ls -A "$features") == other ]] || fail "features removal: left $(ls -A "$features")"

# A full file system: the new gauges and labels cannot be written, so the
# last ones are removed, which unlink can do there, and the verdict goes
# missing rather than stand as the last one; a read-only one keeps them,
# and says so.
if ((EUID == 0)) && mkdir "$work/tiny" && mount -t tmpfs -o size=64k,mode=0755 hwrng-test "$work/tiny"; then
	tiny=$work/tiny
	mkdir -m 755 "$tiny/gauges" "$tiny/features"
	rm -rf "$verdicts" "$work/second"
	printf %s "$all_healthy" >"$verdicts"
	SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-scan "$tiny/gauges" \
		"$verdicts" "$tiny/features" || fail "full: the first run's status $?"
	[[ -s $tiny/gauges/hwrng-scan.prom && -s $tiny/features/hwrng ]] || fail "full: nothing written"
	dd if=/dev/zero of="$tiny/filler" bs=4k 2>/dev/null
	printf %s "$good" >"$verdicts"
	said=$(SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=1 "$metric" hwrng-scan \
		"$tiny/gauges" "$verdicts" "$tiny/features" 2>&1)
	status=$?
	# The gauges' removal frees a page, where the labels may then fit:
	# the fault's own, or none.
	want="hwrng-metric: cannot write $tiny/gauges/hwrng-scan.prom: No space left on device; the last one is removed"
	((status == 1)) && [[ $said == "$want" || $said == "$want
hwrng-metric: cannot write $tiny/features/hwrng: No space left on device; the last one is removed" ]] ||
		fail "full: status $status, said '$said'"
	[[ -z $(ls -A "$tiny/gauges") ]] || fail "full: left $(ls -lA "$tiny/gauges")"
	[[ ! -e $tiny/features/hwrng ]] || problems=$(nfd_check "$tiny/features/hwrng" "${labels[*]}" 2>&1) ||
		fail "full: labels $problems"
	rm "$tiny/filler"
	SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-scan "$tiny/gauges" \
		"$verdicts" "$tiny/features" 2>/dev/null
	printf %s "$all_healthy" >"$verdicts"
	SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-scan "$tiny/gauges" \
		"$verdicts" "$tiny/features" || fail "full: the run after it: status $?"
	cp "$tiny/gauges/hwrng-scan.prom" "$work/read-only-before"
	mount -o remount,ro "$tiny"
	printf %s "$good" >"$verdicts"
	said=$(SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=1 "$metric" hwrng-scan \
		"$tiny/gauges" "$verdicts" 2>&1)
	status=$?
	((status == 1)) && [[ $said == "hwrng-metric: cannot write $tiny/gauges/hwrng-scan.prom: Read-only file system, nor remove the last one: it stands" ]] ||
		fail "read-only: status $status, said '$said'"
	cmp -s "$tiny/gauges/hwrng-scan.prom" "$work/read-only-before" || fail "read-only: the gauges changed"
	umount "$tiny"
else
	echo "full file system: skipped, as mounting a tmpfs needs root"
fi

# Directories that another account could write, or that are not what they
# seem, are refused with one line, and nothing is written in or through them.
refuse() {
	local why=$1 path=$2 said
	said=$(SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 "$metric" hwrng-scan "$path" 2>&1 >/dev/null)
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
mkdir -p "$work/real/inner"
ln -s "$work/real" "$work/linked-parent"
# A link is refused wherever it is in the path, also where a trailing
# slash, a doubled one or a "." would have open(2) follow the last one.
for form in "" / // /. /./; do
	refuse "a link to a directory, as '$form'" "$work/link$form"
	refuse "a linked directory above it, as '$form'" "$work/linked-parent/inner$form"
done
refuse "a path through .." "$work/real/inner/.."
refuse "a file" "$work/file"
said=$("$metric" --boot "$work/link/" 2>&1)
(($? == 1)) && [[ $said == "hwrng-metric: refusing $work/link/: $work/link is a symbolic link" ]] ||
	fail "boot through a link: said '$said'"
said=$("$metric" --remove "$work/linked-parent/inner/." 2>&1)
(($? == 1)) && [[ $said == "hwrng-metric: refusing $work/linked-parent/inner/.: $work/linked-parent is a symbolic link" ]] ||
	fail "removal through a link: said '$said'"
rmdir "$work/real/inner"
for d in other group sticky real; do
	[[ -z $(ls -A "$work/$d") ]] || fail "refused: wrote in $d: $(ls -A "$work/$d")"
done

# Removal takes both programs' gauges and temporaries and nothing else, in
# a directory that passes the same checks.
dir=$work/removal
mkdir "$dir"
touch "$dir/hwrng-check.prom" "$dir/hwrng-scan.prom" "$dir/.hwrng-scan.prom.123" "$dir/hwrng-boot.prom" \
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
		# The path as given, and with the endings that have open(2)
		# follow a link in its last place.
		forms=("" / // /. /./)
		target=$race/prom/node-exporter${forms[turn % 5]}
		if ((turn++ % 2)); then
			said=$("$metric" --remove "$target" 2>&1)
		else
			said=$(SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=1 "$metric" hwrng-check "$target" 2>&1)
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
	# The root-only file reads as verdicts, every pair FAULT; the good ones
	# have the second pair healthy.
	sed 's/ [a-zA-Z]*$/ FAULT/' <(printf %s "$good") >"$race/secret/verdicts"
	secret=$(cat "$race/secret/verdicts")
	chmod 600 "$race/secret/verdicts"
	setpriv --reuid=nobody --regid=nogroup --clear-groups \
		/usr/bin/python3 "$here/verdicts-race.py" "$race/run/hwrng-scan" \
		"$race/secret/verdicts" 4 "$good" >"$race/swaps" &
	attacker=$!
	sleep 0.2
	readable=0 unreadable=0
	while kill -0 $attacker 2>/dev/null; do
		said=$(SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=1 timeout 10 "$metric" hwrng-scan "$race/prom" \
			"$race/run/hwrng-scan/verdicts" 2>&1) || fail "verdicts race: status $?, said '$said'"
		[[ -z $said ]] || fail "verdicts race: said '$said'"
		gauges=$(cat "$race/prom/hwrng-scan.prom")
		read -r name width form <<<"${pairs[1]}"
		[[ $gauges != *"hwrng_scan_fault{instruction=\"$name\",width=\"$width\"} 1"* ]] ||
			fail "verdicts race: a gauge read the root-only file"
		case $gauges in
		*'hwrng_scan_verdicts_readable 1'*) readable=$((readable + 1)) ;;
		*) unreadable=$((unreadable + 1)) ;;
		esac
	done
	wait $attacker || fail "verdicts race: the attacker failed"
	echo "verdicts race: $(cat "$race/swaps") swaps; $readable runs read the verdicts, $unreadable did not"
	((readable > 0 && unreadable > 0)) ||
		fail "verdicts race: no race took place ($readable read, $unreadable not)"
	[[ $(cat "$race/secret/verdicts") == "$secret" &&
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

# --help and --version on standard output, status 0, outside systemd too;
# --version as GNU's tools have it.
out=$(env -u SERVICE_RESULT "$metric" --help) && [[ $out == "usage: hwrng-metric "*"hwrng-metric(8)."* ]] ||
	fail "--help: status $? or '$out'"
out=$(env -u SERVICE_RESULT "$metric" --version) &&
	[[ $out == "hwrng-metric $version"$'\n'"Copyright (c) "*$'\n'"License MIT: "* ]] ||
	fail "--version: status $? or '$out'"
SERVICE_RESULT=success "$metric" --help "$work" >/dev/null 2>&1
(($? == 2)) || fail "--help with a directory: want status 2"
exit $failed
