#!/bin/bash
# The scan of another architecture under its qemu-user: a processor model
# with the instruction and one without; faults are played through QEMU's
# gdbstub by inject.py at every random number instruction. QEMU 7.2's
# user-mode stub garbles its packets when two threads stop at once, so a
# faulted scan runs on one CPU; the real kernel's tests fault CPUs that draw
# at once. CASES, one file per architecture, gives the emulator, the lines'
# names and a table of cases: the lines and the status of each.
# usage: emulator-test.sh CASES SCAN INJECTOR
set -uo pipefail
cases_file=$1 scan=$2 injector=$3
# shellcheck source=/dev/null
. "$cases_file"
command -v "$qemu" >/dev/null || { echo "SKIP: no $qemu (Debian package qemu-user)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for entry in "${cases[@]}"; do
	IFS='@' read -r -a fields <<<"$entry"
	name=${fields[0]} cpu=${fields[1]} faults=${fields[2]} arguments=${fields[3]} status=${fields[4]}
	rm -f "$work/gdb.sock"
	if [[ -n $faults ]]; then
		# shellcheck disable=SC2086
		timeout 120 taskset -c 0 "$qemu" -cpu "$cpu" -seed 1 -g "$work/gdb.sock" "$scan" \
			$arguments >"$work/out" 2>"$work/err" &
		program=$!
		for _ in $(seq 100); do [[ -S $work/gdb.sock ]] && break; sleep 0.05; done
		# shellcheck disable=SC2086
		python3 "$injector" "$work/gdb.sock" "$scan" $faults 2>"$work/injector"
		wait "$program"
		code=$?
	else
		# Unseeded: a seeded qemu-user gives every thread the same stream of
		# random numbers, a fault that the scan finds.
		# shellcheck disable=SC2086
		timeout 120 "$qemu" -cpu "$cpu" "$scan" $arguments >"$work/out" 2>"$work/err"
		code=$?
	fi
	ok=1
	[[ $code == "$status" ]] || ok=0
	if [[ $arguments == -p ]]; then
		want=
		((status == 1)) && want=$probe_absent
		[[ $(cat "$work/out") == "$want" ]] || ok=0
	else
		# A line per pair, then the kernel's device, this machine's.
		[[ $(wc -l <"$work/out") == "$((${#pairs[@]} + 1))" ]] || ok=0
		tail -n 1 "$work/out" | grep -qE '^/dev/hwrng: (healthy|absent|unchecked): ' || ok=0
		for i in "${!pairs[@]}"; do
			want=${fields[5 + i]:-}
			[[ $want == same ]] && want=${fields[5]}
			grep -qxE "${pairs[i]}: $want" <(sed -n "$((i + 1))p" "$work/out") || ok=0
		done
	fi
	[[ -s $work/err ]] && ok=0
	if ((ok)); then
		echo "ok: $name: status $code"
	else
		echo "FAILED: $name: status $code (want $status); stdout, stderr, injector:"
		cat "$work/out" "$work/err" "$work/injector" 2>/dev/null
		failed=1
	fi
done
# The JSON document on the first case's processor, valid by its schema as
# Debian's python3-jsonschema judges it, with the pairs in the lines' order.
here=$(cd "$(dirname "$0")/.." && pwd)
IFS='@' read -r -a fields <<<"${cases[0]}"
json=$(timeout 120 "$qemu" -cpu "${fields[1]}" "$scan" -j)
problems=$(/usr/bin/python3 "$here/validate-json.py" "$here/../schema/hwrng-scan.schema.json" \
	<<<"$json" 2>&1) || { echo "FAILED: the JSON document: $problems"; failed=1; }
names=$(jq -r '.results[] | "\(.instruction) \(.width)-bit\(if .form then " " + .form else "" end)"' <<<"$json")
[[ $names == "$(printf '%s\n' "${pairs[@]}")" ]] || { echo "FAILED: the JSON document's pairs: $names"; failed=1; }
# Where only what is listed runs, an instruction that nothing lists is not
# executed, and so not refused either.
if [[ -n ${unexecuted_cpu:-} ]]; then
	json=$(timeout 120 "$qemu" -cpu "$unexecuted_cpu" "$scan" -j)
	jq -e '[.results[].cpus[] | .executed == false and .refused == false] | all and length > 0' \
		<<<"$json" >/dev/null || { echo "FAILED: not executed on $unexecuted_cpu: $json"; failed=1; }
fi
((failed)) || echo "ok: the JSON document"
exit $failed
