#!/bin/bash
# The Icinga 2 example under Icinga 2's own configuration compiler, as a
# master with one agent would load it from zones.d/global-templates: the
# CheckCommand in the global zone, so that the agents have it, and the
# service applied to the agent's host alone, run there (command_endpoint),
# never on the master; a host without an agent gets none.
# usage: icinga-test.sh EXAMPLE
set -uo pipefail
example=$1
cache=${HWRNG_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hwrng-tests}
root=$cache/icinga2
icinga2=$root/usr/lib/x86_64-linux-gnu/icinga2/sbin/icinga2
[[ -x $icinga2 ]] || { echo "SKIP: no icinga2 (tests/install-deps takes it out of Debian's icinga2-bin)"; exit 77; }
export LD_LIBRARY_PATH=$root/usr/lib/x86_64-linux-gnu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/zones.d/global-templates" "$work/zones.d/master" "$work/var"
cp "$example" "$work/zones.d/global-templates/hwrng.conf"
cat >"$work/icinga2.conf" <<'CONF'
object Endpoint "master" { }
object Zone "master" { endpoints = [ "master" ] }
object Endpoint "db7" { }
object Zone "db7" { endpoints = [ "db7" ]; parent = "master" }
object Zone "global-templates" { global = true }
CONF
cat >"$work/zones.d/master/hosts.conf" <<'CONF'
object CheckCommand "alive" { command = [ "/bin/true" ] }
object Host "db7" {
	check_command = "alive"
	vars.agent_endpoint = name
	vars.hwrng = true
}
object Host "master" {
	check_command = "alive"
	vars.hwrng = true
}
CONF
var=$work/var
defines=(-DNodeName=master -DZonesDir="$work/zones.d" -DRunAsUser=root -DRunAsGroup=root
	-DDataDir="$var" -DLogDir="$var" -DCacheDir="$var" -DSpoolDir="$var" -DInitRunDir="$var"
	-DPkgDataDir="$root/usr/share/icinga2" -DIncludeConfDir="$root/usr/share/icinga2/include"
	-DObjectsPath="$var/icinga2.debug" -DVarsPath="$var/icinga2.vars" -DPidPath="$var/pid"
	-DStatePath="$var/state" -DModAttrPath="$var/modattr")
"$icinga2" daemon -C -c "$work/icinga2.conf" "${defines[@]}" >"$work/validate" 2>&1 ||
	{ echo "FAILED: icinga2 rejects the example:"; cat "$work/validate"; exit 1; }
objects() { "$icinga2" object list --type "$1" "${defines[@]}" | grep -E "^Object|^  \* ($2) ="; }
services=$(objects Service 'check_command|command_endpoint|host_name')
command=$(objects CheckCommand 'command|zone' | awk '/^Object/ { on = /^Object .hwrng. / } on')
failed=0
want="Object 'db7!hwrng' of type 'Service':
  * check_command = \"hwrng\"
  * command_endpoint = \"db7\"
  * host_name = \"db7\""
[[ $services == "$want" ]] || { printf 'FAILED: services:\n%s\nwant:\n%s\n' "$services" "$want"; failed=1; }
want="Object 'hwrng' of type 'CheckCommand':
  * command = [ \"/usr/bin/hwrng-scan\", \"--nagios\" ]
  * zone = \"global-templates\""
[[ $command == "$want" ]] || { printf 'FAILED: the command:\n%s\nwant:\n%s\n' "$command" "$want"; failed=1; }
((failed)) || echo "ok: the scan runs on the agent's own endpoint, from the global zone"
exit $failed
