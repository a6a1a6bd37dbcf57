#!/usr/bin/env bash
# CPU of the program while connected and idle, beside the bare window.
#   bench/idle_cpu.sh [windows] [seconds]      (defaults 3 windows of 60 s)
# The program connects to the local demo service under a virtual display, settles for 10 s and
# then does nothing: over each window its user + system time (/proc/<pid>/stat) is read before
# and after, as a share of one core, and so is the bare window's, shown on the same display
# for the same windows. The core (a separate process) is shown on its own. Exits with 1 when
# the program's median share is above 0.5 %.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
windows="${1:-3}"
seconds="${2:-60}"
budget_percent=0.5
bench_require lumivor core/lumivor-core demo-service bare-window
bench_init
bench_start_display
bench_start_demo_service
"$bin/bare-window" >/dev/null 2>&1 &
bare_pid=$!
bench_pids+=("$bare_pid")
bench_start_program
bench_wait_status '"status":"off"' 60
lumivor connect >/dev/null
bench_wait_status '"status":"connected"' 60
sleep 10
hz=$(getconf CLK_TCK)

share() { awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.3f", 100 * t / hz / s}'; }
shares=() bare_shares=()
for window in $(seq "$windows"); do
  program_before=$(cpu_ticks "$program_pid")
  bare_before=$(cpu_ticks "$bare_pid")
  core=$(core_pid_of "$program_pid" || true)
  core_before=$([ -n "$core" ] && cpu_ticks "$core" 2>/dev/null || echo 0)
  sleep "$seconds"
  program_ticks=$(($(cpu_ticks "$program_pid") - program_before))
  bare_ticks=$(($(cpu_ticks "$bare_pid") - bare_before))
  core_after=$([ -n "$core" ] && cpu_ticks "$core" 2>/dev/null || echo -1)
  core_ticks=$([ "$core_after" -ge 0 ] && echo $((core_after - core_before)) || echo "n/a (the core was replaced)")
  shares+=("$(share "$program_ticks")") bare_shares+=("$(share "$bare_ticks")")
  echo "window $window: program ${program_ticks} ticks = $(share "$program_ticks") % of one core;" \
    "bare window ${bare_ticks} ticks = $(share "$bare_ticks") %;" \
    "core ${core_ticks} ticks = $(share "$core_ticks") %"
done
lumivor status --json | grep -q '"status":"connected"' || { echo "no longer connected at the end" >&2; exit 1; }
program_median=$(printf '%s\n' "${shares[@]}" | median)
echo "median over $windows windows of $seconds s: program $program_median %," \
  "bare window $(printf '%s\n' "${bare_shares[@]}" | median) % of one core" \
  "(budget under $budget_percent %); load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_budget "CPU while connected and idle, % of one core" "$program_median" "$budget_percent"
bench_finish
