#!/bin/bash
# Measures the shipped rules in Debian's Prometheus on a synthetic fleet
# (one scrape, honor_labels, on the loopback address): MACHINES machines of
# CPUS CPUs each (node_cpu_info per CPU, as --collector.cpu.info gives it),
# one in ten at fault on RDSEED, one in twenty without the package. Reports
# each rule's evaluation time as Prometheus's rules API gives it, after a
# minute of evaluations, as a Markdown table.
# usage: alert-rules.sh [MACHINES [CPUS]]
set -euo pipefail
cd "$(dirname "$0")/.."
machines=${1:-2000} cpus=${2:-32}
cache=${HWRNG_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hwrng-tests}
prometheus=$(command -v prometheus || echo "$cache/bin/prometheus")
[[ -x $prometheus ]] || { echo "no prometheus: run tests/install-deps" >&2; exit 1; }
work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait; rm -rf "$work"' EXIT

python3 - "$machines" "$cpus" >"$work/metrics" <<'PY'
import sys
machines, cpus = int(sys.argv[1]), int(sys.argv[2])
out = []
for m in range(machines):
    t = 'instance="m%d:9100",job="node",team="t%d"' % (m, m % 7)
    out.append('node_uname_info{%s,machine="x86_64",nodename="m%d"} 1' % (t, m))
    for c in range(cpus):
        out.append('node_cpu_info{%s,cpu="%d",vendor="AuthenticAMD",family="26",model="2",'
                   'model_name="AMD EPYC 9575F 64-Core Processor",microcode="0xb00211%d"} 1'
                   % (t, c, m % 3))
    if m % 20 == 19:
        continue
    fault = m % 10 == 3
    out.append('hwrng_boot_info{%s,boot_id="0123456789abcdef0123456789abcdef"} 1' % t)
    for p in ("check", "scan"):
        out.append("hwrng_%s_healthy{%s} %d" % (p, t, 0 if fault and p == "scan" else 1))
        out.append("hwrng_%s_judged{%s} 1" % (p, t))
        out.append("hwrng_%s_last_run_timestamp_seconds{%s} 1700000000" % (p, t))
        out.append('hwrng_%s_last_run_boot_info{%s,boot_id="0123456789abcdef0123456789abcdef"} 1' % (p, t))
    out.append('node_systemd_unit_state{%s,name="hwrng-scan.service",state="failed",type="oneshot"} %d'
               % (t, 1 if fault else 0))
    out.append("hwrng_scan_verdicts_readable{%s} 1" % t)
    for i in ("RDRAND", "RDSEED"):
        for w in ("16", "32", "64"):
            l = '%s,instruction="%s",width="%s"' % (t, i, w)
            out.append("hwrng_scan_fault{%s} %d" % (l, 1 if fault and i == "RDSEED" else 0))
            out.append("hwrng_scan_inconclusive{%s} 0" % l)
    out.append('hwrng_scan_device_fault{%s,device="virtio_rng.0"} 0' % t)
    out.append('hwrng_scan_device_unchecked{%s,device="virtio_rng.0"} 0' % t)
    out.append('hwrng_scan_device_inconclusive{%s,device="virtio_rng.0"} 0' % t)
print("\n".join(out))
PY
series=$(wc -l <"$work/metrics")
port_of() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
serve=$(port_of) prom=$(port_of)
(cd "$work" && exec python3 -m http.server --bind 127.0.0.1 "$serve") >/dev/null 2>&1 &
pids+=($!)
cp prometheus/hwrng.rules.yml "$work/"
cat >"$work/prometheus.yml" <<YML
global: {scrape_interval: 5s, evaluation_interval: 5s}
rule_files: [hwrng.rules.yml]
scrape_configs:
  - job_name: fleet
    honor_labels: true
    metrics_path: /metrics
    scrape_timeout: 5s
    static_configs: [{targets: ["127.0.0.1:$serve"]}]
YML
"$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
	--web.listen-address="127.0.0.1:$prom" --log.level=warn 2>"$work/prometheus.log" &
pids+=($!)
sleep 60
curl -sf "http://127.0.0.1:$prom/api/v1/rules" >"$work/rules.json"
python3 - "$work/rules.json" "$machines" "$cpus" "$series" <<'PY'
import json, sys
groups = json.load(open(sys.argv[1]))["data"]["groups"]
print("%s machines of %s CPUs, %s series, Prometheus %s" % (sys.argv[2], sys.argv[3], sys.argv[4], "2.42"))
print()
print("| Rule | Evaluation (ms) | Series or alerts |")
print("|---|---|---|")
for g in groups:
    for r in g["rules"]:
        n = len(r.get("alerts", [])) if r["type"] == "alerting" else "-"
        print("| %s | %.1f | %s |" % (r["name"], r["evaluationTime"] * 1000, n))
    print("| group %s | %.1f | |" % (g["name"], g["evaluationTime"] * 1000))
PY
