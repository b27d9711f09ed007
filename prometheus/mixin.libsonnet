// Alerts and recording rules on the verdicts of hwrng-check and hwrng-scan
// across a fleet, from the node exporter: its systemd collector
// (node_systemd_unit_state, which needs dbus on the machine), its
// node_cpu_info (--collector.cpu.info) and the gauges that the units write
// for its textfile collector, which systemctl reset-failed does not clear.
//
// As the node exporter's own mixin: override _config, then render
// prometheusAlerts and prometheusRules. hwrng.rules.yml is this file
// rendered with the defaults by hwrng.rules.jsonnet (prometheus/generate).
//
// Every rule keeps the target's labels (team, region, ...): what it folds
// it folds with `without`, and what it joins it joins on instance and job.
{
  _config+:: {
    // The node exporters' targets.
    nodeExporterSelector: 'job="node"',
    // Each alert's runbook: %s is its name in lower case.
    runbookURLPattern: 'https://example.invalid/hwrng/blob/main/docs/fleet.md#%s',
    // The machines that have hwrng-check (node_uname_info's machine).
    checkMachines: 'x86_64',
    // node_cpu_info's labels that each fault and the fleet's rollup carry.
    cpuInfoLabels: ['vendor', 'family', 'model', 'model_name', 'microcode'],
    // How long a verdict may be missing or stale before a warning: this
    // covers a boot, where the exporter may come up before the first run.
    verdictMissingFor: '30m',
    verdictStaleFor: '30m',
    // How far back a machine's gauges count as having been there, so that
    // their loss is told from a machine that never had the package.
    gaugesLostLookback: '1d',
  },

  local c = $._config,
  // A selector of the exporters' series, with other matchers before it.
  local s(matchers='') = '{' + (if matchers == '' then '' else matchers + ', ') + c.nodeExporterSelector + '}',
  local program(expr, name) = 'label_replace(%s, "program", "%s", "", "")' % [expr, name],
  local cpuLabels = std.join(', ', c.cpuInfoLabels),
  // One series per target of node_cpu_info, recorded: reading its series,
  // one per CPU, is most of the rules' cost on a fleet. Recorded from the
  // exporters' series alone, it keeps instance and job, and no selector
  // of other labels would match it.
  local cpuInfo = 'instance:node_cpu_info:single',
  // The series of expr with the CPU's labels where the exporter has them,
  // and as they are where it has not.
  local withCpu(expr) = |||
    (
    %(expr)s
    )
    * on (instance, job) group_left (%(labels)s) %(info)s
    or (
    %(expr)s
    )
    unless on (instance, job) %(info)s
  ||| % { expr: std.stripChars(expr, '\n'), labels: cpuLabels, info: cpuInfo },
  local runbook(alert) = c.runbookURLPattern % std.asciiLower(alert),

  // The check's fault: its unit failed or its last verdict a fault, where
  // the run came to one. It judges RDRAND at 32 bits alone.
  local checkFault = |||
    label_replace(label_replace(
      %(program)s,
      "instruction", "RDRAND", "", ""), "width", "32", "", "")
    unless on (instance, job) hwrng_check_judged%(sel)s == 0
  ||| % {
    program: program(|||
      max without (name, state, type) (
          node_systemd_unit_state%s
          or 1 - hwrng_check_healthy%s
        ) == 1
    ||| % [s('name="hwrng-check.service", state="failed"'), s()], 'hwrng-check'),
    sel: s(),
  },
  local scanFaultPairs = 'hwrng_scan_fault%s == 1 or hwrng_scan_device_fault%s == 1' % [s(), s()],
  // The scan's: one series per instruction and width (and form) or device
  // at fault; where its gauges name none (a failed unit seen by dbus
  // alone, verdicts that could not be read), the program's.
  local scanFault = |||
    %(pairs)s
    unless on (instance, job) hwrng_scan_judged%(sel)s == 0
    or
    %(program)s
    unless on (instance, job) (hwrng_scan_judged%(sel)s == 0 or %(rawPairs)s)
  ||| % {
    pairs: program(scanFaultPairs, 'hwrng-scan'),
    program: program(|||
      max without (name, state, type) (
          node_systemd_unit_state%s
          or 1 - hwrng_scan_healthy%s
        ) == 1
    ||| % [s('name="hwrng-scan.service", state="failed"'), s()], 'hwrng-scan'),
    rawPairs: scanFaultPairs,
    sel: s(),
  },

  prometheusAlerts+:: {
    groups+: [{
      name: 'hwrng',
      rules: [
        {
          // A series per machine and kind of CPU. These two are in the
          // alerts' group, before them: evaluated in order, a fault has its
          // CPU's labels from its first evaluation on, never without them
          // and then with them, which would notify twice and slip past a
          // silence.
          record: 'instance_model_microcode:node_cpu_info:group',
          expr: 'group by (instance, job, %s) (node_cpu_info%s)\n' % [cpuLabels, s()],
        },
        {
          // And one per machine, to join on: where its CPUs differ
          // (microcode loaded on some), microcode="mixed" alone, never a
          // join that fails, nor one that names either at random.
          record: 'instance:node_cpu_info:single',
          expr: |||
            instance_model_microcode:node_cpu_info:group
            and on (instance, job) count by (instance, job) (instance_model_microcode:node_cpu_info:group) == 1
            or label_replace(
              group by (instance, job) (count by (instance, job) (instance_model_microcode:node_cpu_info:group) > 1),
              "microcode", "mixed", "", "")
          |||,
        },
        {
          // One alert per machine, program and instruction and width (or
          // device) at fault, with the CPU's model and microcode, so that a
          // known fault can be silenced alone and a new one still pages. A
          // oneshot that succeeded is inactive, never active; a check
          // skipped on a processor without RDRAND reports no
          // hwrng_check_healthy. A run that could not judge is
          // HwrngNotJudged's, though its unit is failed too.
          alert: 'HwrngFault',
          expr: withCpu(checkFault + 'or\n' + scanFault),
          labels: { severity: 'critical' },
          annotations: {
            runbook_url: runbook('HwrngFault'),
            summary: '{{ $labels.program }} failed on {{ $labels.instance }}{{ if $labels.device }}: /dev/hwrng ({{ $labels.device }}){{ else if $labels.instruction }}: {{ $labels.instruction }} {{ $labels.width }}-bit{{ with $labels.form }} {{ . }}{{ end }}{{ end }}',
            description: "The processor's random number generator on {{ $labels.instance }} has a fault. Read the verdict there with: journalctl -t {{ $labels.program }}",
          },
        },
        {
          // A run that came to no verdict: the program could not run (no
          // thread, a system call filter, no memory), or failed or was
          // killed otherwise. Not a hardware fault, and not a missing
          // package.
          alert: 'HwrngNotJudged',
          expr: |||
            %s
            or %s
          ||| % [program('hwrng_check_judged%s == 0' % s(), 'hwrng-check'),
                 program('hwrng_scan_judged%s == 0' % s(), 'hwrng-scan')],
          labels: { severity: 'warning' },
          annotations: {
            runbook_url: runbook('HwrngNotJudged'),
            summary: '{{ $labels.program }} could not judge the processor on {{ $labels.instance }}',
            description: 'The last run of {{ $labels.program }} on {{ $labels.instance }} came to no verdict: it could not run, or failed or was killed before its verdict. Read why there with: journalctl -t {{ $labels.program }}',
          },
        },
        {
          // A scan whose healthy lines rest on too few values, on some CPU,
          // to rule out a value stuck in 1% of draws: nothing is known to
          // be at fault, and nothing was ruled out either. One per machine.
          alert: 'HwrngInconclusive',
          expr: program(|||
            max without (instruction, width, form, device) (
                hwrng_scan_inconclusive%s or hwrng_scan_device_inconclusive%s
              ) == 1
          ||| % [s(), s()], 'hwrng-scan') + '\n',
          labels: { severity: 'warning' },
          annotations: {
            runbook_url: runbook('HwrngInconclusive'),
            summary: 'hwrng-scan got too few values on {{ $labels.instance }}{{ range $i, $s := printf `hwrng_scan_inconclusive{instance="%s",job="%s"} == 1 or hwrng_scan_device_inconclusive{instance="%s",job="%s"} == 1` $labels.instance $labels.job $labels.instance $labels.job | query | sortByLabel "form" | sortByLabel "width" | sortByLabel "instruction" }}{{ if $i }}, {{ else }}: {{ end }}{{ if $s.Labels.device }}/dev/hwrng ({{ $s.Labels.device }}){{ else }}{{ $s.Labels.instruction }} {{ $s.Labels.width }}-bit{{ with $s.Labels.form }} {{ . }}{{ end }}{{ end }}{{ end }}',
            description: 'The scan on {{ $labels.instance }} found no fault, but some CPU gave too few values to rule out a value stuck in 1% of draws (a busy shared source, say). Read its lines there with: journalctl -t hwrng-scan',
          },
        },
        {
          // The scan's sandbox could not open the device that Linux names
          // as its hardware RNG: the device went unjudged.
          alert: 'HwrngDeviceUnchecked',
          expr: program('hwrng_scan_device_unchecked%s == 1' % s(), 'hwrng-scan') + '\n',
          labels: { severity: 'warning' },
          annotations: {
            runbook_url: runbook('HwrngDeviceUnchecked'),
            summary: 'hwrng-scan could not open /dev/hwrng ({{ $labels.device }}) on {{ $labels.instance }}',
            description: "The scan's unit on {{ $labels.instance }} could not open /dev/hwrng, so the kernel's hardware RNG ({{ $labels.device }}) was not judged. Read why there with: journalctl -t hwrng-scan",
          },
        },
        {
          // A machine that had the package and has no verdict now, from an
          // exporter that is up: hwrng-boot.service's gauge there but
          // neither the unit's state nor its gauges (deleted, or the unit
          // never ran), or gauges that were there within the lookback and
          // are gone (the exporter no longer reads the directory); or a
          // scan whose verdicts could not be read. A machine that never
          // had the package, as in a staged rollout, is not asked. The
          // check is asked of the machines that have it alone.
          alert: 'HwrngVerdictMissing',
          expr: |||
            (
              %(checkBoot)s
              or %(scanBoot)s
            )
            unless on (instance, job, program) (
              label_replace(node_systemd_unit_state%(units)s,
                "program", "$1", "name", "(.+)\\.service")
              or %(checkTime)s
              or %(scanTime)s
            )
            or (
              %(checkLost)s
              or %(scanLost)s
            )
            and on (instance, job) node_uname_info%(sel)s
            or %(unreadable)s
          ||| % {
            local boot = 'max without (boot_id) (hwrng_boot_info%s)' % s(),
            local lost(gauge) = 'present_over_time(%(g)s%(sel)s[%(back)s]) unless on (instance, job) %(g)s%(sel)s' % { g: gauge, sel: s(), back: c.gaugesLostLookback },
            checkBoot: program('%s and on (instance, job) node_uname_info%s' % [boot, s('machine=~"%s"' % c.checkMachines)], 'hwrng-check'),
            scanBoot: program(boot, 'hwrng-scan'),
            units: s('name=~"hwrng-(check|scan)\\\\.service"'),
            checkTime: program('hwrng_check_last_run_timestamp_seconds%s' % s(), 'hwrng-check'),
            scanTime: program('hwrng_scan_last_run_timestamp_seconds%s' % s(), 'hwrng-scan'),
            checkLost: program(lost('hwrng_check_last_run_timestamp_seconds'), 'hwrng-check'),
            scanLost: program(lost('hwrng_scan_last_run_timestamp_seconds'), 'hwrng-scan'),
            unreadable: program('hwrng_scan_verdicts_readable%s == 0' % s(), 'hwrng-scan'),
            sel: s(),
          },
          'for': c.verdictMissingFor,
          labels: { severity: 'warning' },
          annotations: {
            runbook_url: runbook('HwrngVerdictMissing'),
            summary: 'No verdict of {{ $labels.program }} from {{ $labels.instance }}',
            description: "The node exporter on {{ $labels.instance }} is up and the machine has had the hwrng package, but it reports neither the state of {{ $labels.program }}.service nor the gauges of its last run, or the run's verdicts could not be read. See whether the package is still installed and its units enabled there, and that the exporter reads the units' textfile directory; where the verdicts were unreadable, see journalctl -t {{ $labels.program }} there.",
          },
        },
        {
          // Both units run at every boot, so gauges of an earlier boot mean
          // a unit disabled, masked or failed to start, and their verdict,
          // healthy or not, says nothing of this boot. The boot is told by
          // its identity, which hwrng-boot.service writes at every boot and
          // each run beside its gauges, never by the clock: the units run
          // before time is synced, and a clock stepped after them moves
          // node_boot_time_seconds. Where this boot's identity is not
          // known, nothing is said.
          alert: 'HwrngVerdictStale',
          expr: |||
            (
              (
                %s
                or %s
              )
              unless on (instance, job, boot_id) hwrng_boot_info%s
            )
            and on (instance, job) hwrng_boot_info%s
          ||| % [program('hwrng_check_last_run_boot_info%s' % s(), 'hwrng-check'),
                 program('hwrng_scan_last_run_boot_info%s' % s(), 'hwrng-scan'), s(), s()],
          'for': c.verdictStaleFor,
          labels: { severity: 'warning' },
          annotations: {
            runbook_url: runbook('HwrngVerdictStale'),
            summary: 'The last verdict of {{ $labels.program }} on {{ $labels.instance }} is from an earlier boot',
            description: '{{ $labels.program }} has not run on {{ $labels.instance }} since it booted, so its gauges hold the verdict of an earlier boot ({{ $labels.boot_id }}). See systemctl status {{ $labels.program }}.service there: the unit may be disabled or masked.',
          },
        },
      ],
    }],
  },

  prometheusRules+:: {
    groups+: [{
      name: 'hwrng.rules',
      rules: [
        {
          // Per machine, program and instruction: 1 where the last
          // verdict found any of its widths at fault, 0 where it found
          // none; nothing where the run could not judge.
          record: 'instance_program_instruction:hwrng_fault:max',
          expr: |||
            label_replace(
              %s,
              "instruction", "RDRAND", "", "")
            unless on (instance, job) hwrng_check_judged%s == 0
            or %s
            unless on (instance, job) hwrng_scan_judged%s == 0
          ||| % [program('1 - hwrng_check_healthy%s' % s(), 'hwrng-check'), s(),
                 program('max without (width, form) (hwrng_scan_fault%s)' % s(), 'hwrng-scan'), s()],
        },
        {
          // How many machines fault, per program and instruction.
          record: 'program_instruction:hwrng_fault:sum',
          expr: 'sum by (program, instruction) (instance_program_instruction:hwrng_fault:max)\n',
        },
        {
          // And per CPU model and microcode, where the exporter has them.
          record: 'program_instruction_model_microcode:hwrng_fault:sum',
          expr: |||
            sum by (program, instruction, %(labels)s) (
              instance_program_instruction:hwrng_fault:max
              * on (instance, job) group_left (%(labels)s) %(info)s
            )
          ||| % { labels: cpuLabels, info: cpuInfo },
        },
      ],
    }],
  },
}
