#!/bin/bash
# The alerts through the real chain on the loopback address: Prometheus
# scrapes the gauges of three machines (a static textfile each, under the
# scrape configuration's team and region) with the shipped rules, and sends
# to Alertmanager under the shipped example's route and inhibit rules,
# whose webhooks a receiver here records. Two machines return all ones
# from RDRAND and RDSEED; a silence (amtool) covers RDSEED on one CPU model
# and microcode. Each machine and instruction at fault must notify once,
# with the target's labels and the CPU's, the check's alert inhibited under
# the scan's; the silenced RDSEED must not notify, though its alerts fire;
# the healthy machine must say nothing.
# usage: alertmanager-test.sh PROMETHEUS_DIR ALERTMANAGER_EXAMPLE
set -uo pipefail
rules=$1 example=$2
cache=${HWRNG_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hwrng-tests}
skip() { echo "SKIP: $*"; exit 77; }
tool() { command -v "$1" 2>/dev/null || { [[ -x $cache/bin/$1 ]] && echo "$cache/bin/$1"; }; }
prometheus=$(tool prometheus) alertmanager=$(tool alertmanager) amtool=$(tool amtool)
[[ -n $prometheus && -n $alertmanager && -n $amtool ]] ||
	skip "no prometheus, alertmanager or amtool (tests/install-deps takes them out of Debian's packages)"
python3 -c 'import yaml' 2>/dev/null || skip "no python3-yaml"
# Debian's alertmanager reads its templates from /usr/share/prometheus;
# without the package installed, they are laid over /usr/share in a mount
# namespace of its own.
run_alertmanager=("$alertmanager")
templates=$cache/alertmanager-share
if [[ ! -f /usr/share/prometheus/alertmanager/default.tmpl ]]; then
	[[ -f $templates/prometheus/alertmanager/default.tmpl ]] || skip "no alertmanager templates (tests/install-deps)"
	((EUID == 0)) || skip "the alertmanager templates are laid over /usr/share as root"
	run_alertmanager=(unshare -m sh -c 'mount -t overlay overlay -o "lowerdir=$0:/usr/share" /usr/share &&
		exec "$@"' "$templates" "$alertmanager")
fi

work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

"$amtool" check-config "$example" >/dev/null || fail "amtool check-config rejects $example"

# The machines' gauges, as the exporter would serve them.
mkdir "$work/targets"
machine() { # NAME MODEL MICROCODE FAULT(0|1)
	local healthy=$((1 - $4))
	cat <<PROM
node_uname_info{machine="x86_64",nodename="$1",sysname="Linux"} 1
node_cpu_info{cpu="0",core="0",package="0",vendor="AuthenticAMD",family="26",model="2",model_name="$2",microcode="$3",stepping="1"} 1
node_cpu_info{cpu="1",core="1",package="0",vendor="AuthenticAMD",family="26",model="2",model_name="$2",microcode="$3",stepping="1"} 1
hwrng_boot_info{boot_id="0123456789abcdef0123456789abcdef"} 1
hwrng_check_healthy $healthy
hwrng_check_judged 1
hwrng_check_last_run_timestamp_seconds 1700000000
hwrng_check_last_run_boot_info{boot_id="0123456789abcdef0123456789abcdef"} 1
hwrng_scan_healthy $healthy
hwrng_scan_judged 1
hwrng_scan_verdicts_readable 1
hwrng_scan_last_run_timestamp_seconds 1700000000
hwrng_scan_last_run_boot_info{boot_id="0123456789abcdef0123456789abcdef"} 1
hwrng_scan_device_absent{device="none"} 1
hwrng_scan_device_unchecked{device="none"} 0
PROM
	for instruction in RDRAND RDSEED; do
		for width in 16 32 64; do
			echo "hwrng_scan_fault{instruction=\"$instruction\",width=\"$width\"} $4"
			echo "hwrng_scan_inconclusive{instruction=\"$instruction\",width=\"$width\"} 0"
		done
	done
}
machine a "AMD EPYC 9575F 64-Core Processor" 0xb002116 1 >"$work/targets/a"
machine b "AMD EPYC 9755 128-Core Processor" 0xb002147 1 >"$work/targets/b"
machine c "AMD EPYC 9575F 64-Core Processor" 0xb002116 0 >"$work/targets/c"

# The exporters' pages and the webhook receiver, on one port.
cat >"$work/serve.py" <<'PY'
import http.server, json, os, sys
work = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = os.path.basename(self.path)
        try:
            body = open(os.path.join(work, "targets", name), "rb").read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with open(os.path.join(work, "hooks.jsonl"), "a") as hooks:
            hooks.write(json.dumps({"path": self.path, "body": body}) + "\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(work, "port.new"), "w") as f:
    f.write(str(server.server_port))
os.rename(os.path.join(work, "port.new"), os.path.join(work, "port"))
server.serve_forever()
PY
python3 "$work/serve.py" "$work" &
pids+=($!)
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
am_port=$(free_port) prom_port=$(free_port)
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")

# The shipped example with this test's receiver, and short waits.
python3 - "$example" "$port" >"$work/alertmanager.yml" <<'PY' || fail "cannot adapt $example"
import sys, yaml
config = yaml.safe_load(open(sys.argv[1]))
hwrng = config["route"]["routes"][0]
hwrng.update(group_wait="1s", group_interval="1s", repeat_interval="1h")
for receiver in config["receivers"]:
    for hook in receiver.get("webhook_configs", []):
        hook["url"] = hook["url"].replace("127.0.0.1:5001", "127.0.0.1:" + sys.argv[2])
print(yaml.safe_dump(config))
PY
"${run_alertmanager[@]}" --config.file="$work/alertmanager.yml" --storage.path="$work/am" \
	--web.listen-address="127.0.0.1:$am_port" --cluster.listen-address= \
	--log.level=warn 2>"$work/alertmanager.log" &
pids+=($!)
am=(--alertmanager.url="http://127.0.0.1:$am_port")
for _ in $(seq 100); do "$amtool" "${am[@]}" config show >/dev/null 2>&1 && break; sleep 0.1; done
# The fleet knows its Zen 5 parts of that microcode fault on RDSEED.
"$amtool" "${am[@]}" silence add alertname=HwrngFault instruction=RDSEED \
	'model_name="AMD EPYC 9575F 64-Core Processor"' microcode=0xb002116 \
	--comment="known RDSEED fault of this microcode" --author=test --duration=1h >/dev/null ||
	fail "amtool cannot add the silence"

cp "$rules/hwrng.rules.yml" "$work/"
cat >"$work/prometheus.yml" <<YML
global: {scrape_interval: 1s, evaluation_interval: 1s}
rule_files: [hwrng.rules.yml]
alerting:
  alertmanagers: [{static_configs: [{targets: ["127.0.0.1:$am_port"]}]}]
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ["127.0.0.1:$port"]
        labels: {instance: "a:9100", __metrics_path__: /metrics/a, team: storage, region: eu-west}
      - targets: ["127.0.0.1:$port"]
        labels: {instance: "b:9100", __metrics_path__: /metrics/b, team: compute, region: us-east}
      - targets: ["127.0.0.1:$port"]
        labels: {instance: "c:9100", __metrics_path__: /metrics/c, team: storage, region: eu-west}
YML
"$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
	--web.listen-address="127.0.0.1:$prom_port" --log.level=warn 2>"$work/prometheus.log" &
pids+=($!)

# Three groups to notify; then as long again for any that should not.
for _ in $(seq 300); do
	[[ -f $work/hooks.jsonl ]] && (($(wc -l <"$work/hooks.jsonl") >= 3)) && break
	sleep 0.1
done
sleep 5
# Each alert as Alertmanager holds it: silenced, inhibited or active.
"$amtool" "${am[@]}" -o json alert query --active --silenced --inhibited alertname=~Hwrng.+ \
	>"$work/alerts.json" || fail "amtool cannot query the alerts"

python3 - "$work/hooks.jsonl" "$work/alerts.json" <<'PY' || failed=1
import json, sys
hooks = [json.loads(l) for l in open(sys.argv[1])] if open(sys.argv[1]).read() else []
problems = []
got = {}
for hook in hooks:
    body = hook["body"]
    key = (hook["path"], body["groupLabels"].get("instance"), body["groupLabels"].get("instruction"))
    firing = sorted((a["labels"]["program"], a["labels"].get("width")) for a in body["alerts"]
                    if a["status"] == "firing")
    if key in got:
        problems.append("a second notification for %r" % (key,))
    got[key] = firing
    for a in body["alerts"]:
        l = a["labels"]
        want = {"a:9100": ("storage", "eu-west"), "b:9100": ("compute", "us-east")}.get(l["instance"])
        if want is None or (l.get("team"), l.get("region")) != want:
            problems.append("%s: the target's labels are lost: %r" % (key, l))
        if l.get("vendor") != "AuthenticAMD" or not l.get("microcode") or not l.get("model_name"):
            problems.append("%s: the CPU's labels are lost: %r" % (key, l))
        if l["alertname"] != "HwrngFault" or not a["annotations"]["runbook_url"].endswith("#hwrngfault"):
            problems.append("%s: %r" % (key, a))
scan = [("hwrng-scan", "16"), ("hwrng-scan", "32"), ("hwrng-scan", "64")]
want = {
    ("/storage", "a:9100", "RDRAND"): scan,
    ("/hwrng", "b:9100", "RDRAND"): scan,
    ("/hwrng", "b:9100", "RDSEED"): scan,
}
if got != want:
    problems.append("notifications %r, want %r" % (got, want))
# The silenced and the inhibited alerts are there, and held back.
state = {}
for a in json.load(open(sys.argv[2])):
    l = a["labels"]
    state[(l["instance"], l["program"], l["instruction"], l["width"])] = a["status"]["state"]
    if (l.get("team"), l.get("region")) not in (("storage", "eu-west"), ("compute", "us-east")):
        problems.append("the target's labels are lost: %r" % l)
for width in ("16", "32", "64"):
    if state.get(("a:9100", "hwrng-scan", "RDSEED", width)) != "suppressed":
        problems.append("a:9100's RDSEED %s-bit is not silenced: %r" % (width, state))
for machine in ("a:9100", "b:9100"):
    if state.get((machine, "hwrng-check", "RDRAND", "32")) != "suppressed":
        problems.append("%s's check is not inhibited: %r" % (machine, state))
if any(k[0] == "c:9100" for k in state):
    problems.append("the healthy machine has alerts: %r" % state)
for p in problems:
    print("FAILED:", p)
sys.exit(1 if problems else 0)
PY
if ((failed)); then
	cat "$work/alertmanager.log" "$work/prometheus.log"
	[[ -f $work/hooks.jsonl ]] && cat "$work/hooks.jsonl"
else
	echo "ok: one notification per machine and instruction, the target's labels kept, the silenced RDSEED and the check's alert held back, the healthy machine quiet"
fi
exit $failed
