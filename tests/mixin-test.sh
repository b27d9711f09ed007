#!/bin/bash
# The jsonnet mixin: the shipped hwrng.rules.yml is what it renders with its
# defaults, and a fleet's own _config (selector, runbook, thresholds) reaches
# every rule, which promtool still takes.
# usage: mixin-test.sh PROMETHEUS_DIR
set -euo pipefail
src=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v jsonnet >/dev/null || { echo "SKIP: jsonnet is not installed (Debian package jsonnet)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
"$src/generate" "$work/hwrng.rules.yml"
diff -u "$src/hwrng.rules.yml" "$work/hwrng.rules.yml" ||
	{ echo "FAILED: hwrng.rules.yml is not what prometheus/generate renders from mixin.libsonnet"; failed=1; }

jsonnet -S -J "$src" -o "$work/fleet.yml" -e '
local mixin = (import "mixin.libsonnet") + { _config+:: {
  nodeExporterSelector: "job=\"node-exporter\", cluster=\"eu\"",
  runbookURLPattern: "https://wiki.example.org/runbooks/%s",
  checkMachines: "x86_64|i686",
  verdictMissingFor: "2h",
  gaugesLostLookback: "7d",
} };
std.manifestYamlDoc({ groups: mixin.prometheusRules.groups + mixin.prometheusAlerts.groups })'
# And they judge that fleet's targets: a fault there carries its CPU's
# labels; the default job's is not that fleet's.
cat >"$work/fleet.test.yml" <<'YML'
rule_files: [fleet.yml]
tests:
  - interval: 1m
    input_series:
      - series: 'node_cpu_info{instance="a:9100",job="node-exporter",cluster="eu",cpu="0",vendor="AuthenticAMD",family="26",model="2",model_name="AMD EPYC 9255",microcode="0xb002116"}'
        values: '1x10'
      - series: 'hwrng_scan_fault{instance="a:9100",job="node-exporter",cluster="eu",instruction="RDSEED",width="64"}'
        values: '1x10'
      - series: 'hwrng_scan_fault{instance="b:9100",job="node",instruction="RDSEED",width="64"}'
        values: '1x10'
    alert_rule_test:
      - eval_time: 5m
        alertname: HwrngFault
        exp_alerts:
          - exp_labels: {severity: critical, instance: "a:9100", job: node-exporter, cluster: eu, program: hwrng-scan, instruction: RDSEED, width: "64", vendor: AuthenticAMD, family: "26", model: "2", model_name: AMD EPYC 9255, microcode: "0xb002116"}
            exp_annotations:
              runbook_url: "https://wiki.example.org/runbooks/hwrngfault"
              summary: "hwrng-scan failed on a:9100: RDSEED 64-bit"
              description: "The processor's random number generator on a:9100 has a fault. Read the verdict there with: journalctl -t hwrng-scan"
YML
if "$here/promtool" --version >/dev/null 2>&1; then
	(cd "$work" && "$here/promtool" test rules fleet.test.yml) >"$work/promtool" 2>&1 ||
		{ echo "FAILED: the rules of a fleet's own _config:"; cat "$work/promtool"; failed=1; }
fi
python3 - "$work/fleet.yml" <<'PY' || failed=1
import re, sys, yaml
groups = yaml.safe_load(open(sys.argv[1]))["groups"]
rules = [r for g in groups for r in g["rules"]]
problems = []
for r in rules:
    name = r.get("alert") or r["record"]
    # Every series of the exporters', and only theirs: each selector that
    # names a metric carries the fleet's matchers.
    for m in re.finditer(r'\b(hwrng_[a-z_]+|node_[a-z_]+)(\{[^}]*\})?(?![a-z_:])', r["expr"]):
        if 'job="node-exporter", cluster="eu"' not in (m.group(2) or ""):
            problems.append("%s: %s without the selector" % (name, m.group(0)))
    if 'job="node"' in r["expr"]:
        problems.append("%s: the default selector" % name)
    if "alert" in r:
        want = "https://wiki.example.org/runbooks/" + name.lower()
        if r["annotations"]["runbook_url"] != want:
            problems.append("%s: runbook_url %s" % (name, r["annotations"]["runbook_url"]))
by = {r.get("alert"): r for r in rules}
if by["HwrngVerdictMissing"]["for"] != "2h" or by["HwrngVerdictStale"]["for"] != "30m":
    problems.append("the delays are not the _config's")
if "[7d]" not in by["HwrngVerdictMissing"]["expr"] or 'machine=~"x86_64|i686"' not in by["HwrngVerdictMissing"]["expr"]:
    problems.append("HwrngVerdictMissing has not the _config's lookback and machines")
for p in problems:
    print("FAILED:", p)
sys.exit(1 if problems else 0)
PY
((failed)) || echo "ok: the shipped rules are the mixin's, and its _config reaches every rule"
exit $failed
