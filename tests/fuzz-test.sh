#!/bin/bash
# The readers of what others hand the programs, under libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, a bounded run each: the
# gauge step's verdicts file and systemd's variables with the boot's
# identity, and the scan's /proc/cpuinfo and command line. Each target
# checks its reader's promise, not only that it does not crash. Prints the
# count of inputs that ran.
# usage: fuzz-test.sh SOURCE_DIR GENERATED_DIR RUNS [PAIR...]
set -uo pipefail
src=$1 generated=$2 runs=$3
shift 3
command -v clang++ >/dev/null || { echo "SKIP: clang++ is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
core="host-facts.cpp arch/x86/scan-arch.cpp arch-defaults.cpp scan-report.cpp scan-cpu.cpp
	stuck-value.cpp structure.cpp step-guard.cpp"
declare -A sources=(
	[verdicts]="verdicts-file.cpp"
	[systemd]="metric-input.cpp verdicts-file.cpp"
	[cpuinfo]="$core"
	[options]="scan-options.cpp"
)
mkdir -p "$work/seeds/verdicts" "$work/seeds/systemd" "$work/seeds/cpuinfo" "$work/seeds/options"
for pair in "$@"; do
	name=${pair%% *} rest=${pair#* }
	width=${rest%%-bit*} form=${rest#*-bit}
	form=${form:+raw}
	echo "$name $width ${form:--} healthy 2734112"
done >"$work/seeds/verdicts/good"
printf 'device virtio_rng.0 healthy\nseconds 2.117\n' >>"$work/seeds/verdicts/good"
sed '1s/healthy /FAULT /' "$work/seeds/verdicts/good" >"$work/seeds/verdicts/fault"
printf 'success\0exited\0000\0' >"$work/seeds/systemd/healthy"
printf 'success\0killed\0TERM' >"$work/seeds/systemd/stopped"
printf 'exec-condition\0exited\0001\0\0' >"$work/seeds/systemd/skipped"
cat /proc/sys/kernel/random/boot_id >"$work/seeds/systemd/boot"
head -c 8192 /proc/cpuinfo >"$work/seeds/cpuinfo/here"
printf 'processor\t: 0\nflags\t\t: fpu rdrand rdseed\nmicrocode\t: 0x0b00215a\n\n' \
	>"$work/seeds/cpuinfo/small"
printf -- '-j\0-o\0/run/v\0-t\000600\0-m\00016M' >"$work/seeds/options/load"
printf -- '-p' >"$work/seeds/options/probe"

for target in verdicts systemd cpuinfo options; do
	files=()
	for f in ${sources[$target]}; do files+=("$src/src/$f"); done
	if ! clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
		-I "$src/src" -I "$src/src/arch/x86" -I "$generated" -pthread \
		"$src/tests/fuzz/fuzz-$target.cpp" "${files[@]}" -o "$work/fuzz-$target" 2>"$work/build.log"; then
		echo "FAILED: fuzz-$target does not build:"
		cat "$work/build.log"
		failed=1
		continue
	fi
	mkdir -p "$work/corpus-$target"
	(cd "$work" && "./fuzz-$target" -runs="$runs" -max_len=16384 -seed=1 -timeout=10 \
		"corpus-$target" "seeds/$target" >"log-$target" 2>&1)
	status=$?
	done_line=$(grep -o 'Done [0-9]* runs' "$work/log-$target" | tail -1)
	if ((status != 0)); then
		echo "FAILED: fuzz-$target found something (status $status):"
		tail -40 "$work/log-$target"
		failed=1
	else
		echo "fuzz-$target: ${done_line#Done } without a finding"
	fi
done
exit $failed
