#!/bin/bash
# hwrng-scan --nagios under the real thing: Debian's NRPE daemon on the
# loopback address with a configuration of its own, asked by check_nrpe
# through the shipped command definition, as NRPE's unprivileged user. A
# healthy processor is OK (0); one without RDRAND and RDSEED
# (qemu-x86_64 -cpu qemu64) is OK (0), both absent; either is WARNING (1)
# where the kernel has a hardware RNG, which NRPE's user cannot open, and
# the first line says that it is not checked; the all-ones fault
# simulated by the trace harness is CRITICAL (2); a scan that cannot run as
# asked is UNKNOWN (3). Each first line's performance data is parsed as the
# monitoring plugins' guidelines define it.
# usage: nrpe-test.sh SCAN SIMULATE NRPE_DEFINITION PAIR...
set -uo pipefail
scan=$1 simulate=$2 definition=$3
shift 3
cache=${HWRNG_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hwrng-tests}
nrpe=$cache/bin/nrpe
check_nrpe=/usr/lib/nagios/plugins/check_nrpe
skip() { echo "SKIP: $*"; exit 77; }
[[ -x $nrpe ]] || skip "no nrpe (tests/install-deps takes it out of nagios-nrpe-server)"
[[ -x $check_nrpe ]] || skip "no check_nrpe (Debian package nagios-nrpe-plugin)"
((EUID == 0)) || skip "NRPE drops to its own user from root"
command -v qemu-x86_64 >/dev/null || skip "qemu-x86_64 is not installed (Debian package qemu-user)"

work=$(mktemp -d)
chmod 755 "$work"
trap 'kill "$(cat "$work/nrpe.pid" 2>/dev/null)" 2>/dev/null; rm -rf "$work"' EXIT
# Where NRPE's user can run them.
install -m 755 "$scan" "$work/hwrng-scan"
install -m 755 "$simulate" "$work/simulate"
port=$((20000 + RANDOM % 20000))
# The shipped definition, with the program where this test has it.
command=$(sed -n 's|^command\[check_hwrng\]=/usr/bin/hwrng-scan|'"$work"'/hwrng-scan|p' "$definition")
[[ -n $command ]] || { echo "FAILED: $definition defines no check_hwrng"; exit 1; }
cat >"$work/nrpe.cfg" <<CFG
pid_file=$work/nrpe.pid
server_port=$port
server_address=127.0.0.1
nrpe_user=nobody
nrpe_group=nogroup
allowed_hosts=127.0.0.1
dont_blame_nrpe=0
command_timeout=120
connection_timeout=300
command[check_hwrng]=$command
command[check_hwrng_qemu64]=/usr/bin/qemu-x86_64 -cpu qemu64 $command
command[check_hwrng_all_ones]=/usr/bin/taskset -c 0 $work/simulate all-ones $command
command[check_hwrng_cannot_run]=$command --seconds=0
CFG
"$nrpe" -c "$work/nrpe.cfg" -d || { echo "FAILED: nrpe did not start"; exit 1; }
for i in $(seq 50); do
	"$check_nrpe" -H 127.0.0.1 -p "$port" >/dev/null 2>&1 && break
	sleep 0.2
done

failed=0
# Root's /dev/hwrng, mode 0600, where Linux has chosen a device.
current=$(cat /sys/class/misc/hw_random/rng_current 2>/dev/null)
if [[ -n $current && $current != none ]]; then
	ok=1 ok_word=WARNING
	device="; /dev/hwrng \\(${current//./\\.}\\) not checked: cannot open it \\([^)]+\\)"
	fault_device=$device
else
	ok=0 ok_word=OK device="; /dev/hwrng absent" fault_device=
fi
# name|status|the first line's text before " | ", an extended regular expression
while IFS='|' read -r name want pattern; do
	out=$("$check_nrpe" -H 127.0.0.1 -p "$port" -t 120 -c "$name")
	status=$?
	first=${out%%$'\n'*}
	if ((status != want)) || [[ ! ${first%% | *} =~ ^$pattern$ ]]; then
		echo "FAILED: $name: status $status (want $want), said:"
		echo "$out"
		failed=1
		continue
	fi
	((want == 3)) && continue
	# Performance data: 'label'=value[UOM];[warn];[crit];[min];[max], each
	# pair's values and failed attempts and the seconds; long output, a
	# line per pair.
	problems=$(python3 - "$first" "$out" "$@" 2>&1 <<'PY'
import re, sys
first, out, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
text, _, perf = first.partition(" | ")
# Trailing thresholds and limits may be left out.
item = re.compile(r"'([^'=]+)'=(-?[0-9.]+)(s|%|B|KB|MB|TB|c)?(?:;([-0-9.:~@]*))?(?:;([-0-9.:~@]*))?(?:;(-?[0-9.]*))?(?:;(-?[0-9.]*))?(?= |$)")
labels = []
rest = perf
while rest:
    m = item.match(rest)
    if not m:
        sys.exit("not performance data: %r" % rest)
    labels.append(m.group(1))
    if m.group(6) != "0" or float(m.group(2)) < 0:
        sys.exit("min not 0 or a negative value: %r" % m.group(0))
    rest = rest[m.end():].lstrip(" ")
want = [f"{p} {w}" for p in pairs for w in ("values", "failed")]
want += ["/dev/hwrng words"] if "/dev/hwrng words" in labels else []
want += ["seconds"]
if labels != want:
    sys.exit("labels %r, want %r" % (labels, want))
# A line per pair, then the kernel's device, which the plugins' account
# cannot open.
long = out.split("\n")[1:]
if [l.split(":")[0] for l in long] != pairs + ["/dev/hwrng"]:
    sys.exit("long output %r" % long)
PY
	) || { echo "FAILED: $name: $problems"; failed=1; }
done <<CASES
check_hwrng|$ok|HWRNG $ok_word - no fault: $# healthy, 0 absent on [0-9]+ CPUs?$device
check_hwrng_qemu64|$ok|HWRNG $ok_word - no fault: 0 healthy, $# absent on [0-9]+ CPUs?$device
check_hwrng_all_ones|2|HWRNG CRITICAL - FAULT: RDRAND 16-bit, RDRAND 32-bit, RDRAND 64-bit, RDSEED 16-bit, RDSEED 32-bit, RDSEED 64-bit$fault_device
check_hwrng_cannot_run|3|HWRNG UNKNOWN - --seconds=0: seconds must be 1 to 604800
CASES
((failed)) || echo "ok: check_nrpe through NRPE $("$check_nrpe" -H 127.0.0.1 -p "$port")"
exit $failed
