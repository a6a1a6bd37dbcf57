#!/usr/bin/env bash
# Start to first drawn frame, peak memory there and settled memory: the program against the
# bare window, side by side.
#   bench/startup.sh [runs] [settled runs]      (defaults 10 and 3 of each, taken in turn:
#   program, bare, program, ...)
# Both run under a virtual display with QVPN_REPORT_FIRST_FRAME=1 QVPN_EXIT_AFTER_FIRST_FRAME=1:
# each ends right after its first frame reached the screen. The program has a stored key (a
# trial key taken from the demo service first) and no network: the service address is
# https://127.0.0.1:9, where nothing answers. Per run: the wall time of the whole command, the
# time to the first frame it printed (since the kernel started it; 10 ms resolution), the CPU
# time it had used by then (all threads; hardly changed by the machine's load) and its peak
# resident memory (/usr/bin/time). The medians and the ratios program / bare are printed.
# Settled memory: the program started with the demo service reachable, and the bare window, each
# read 5 s after its start (peak VmHWM and VmRSS). Exits with 1 when a budget is missed: first
# frame at most 1.25x the bare window in wall time and 1.4x in CPU, settled peak at most 1.5x.
# A third line, for reading the figures and checked against no budget: the bare window with one
# line of text (`bare-window --text`), which pays what any text costs (the font configuration
# read, a font loaded and its glyphs) and the bare window does not.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs="${1:-10}"
settled_runs="${2:-3}"
bench_require lumivor core/lumivor-core demo-service bare-window
bench_init
bench_start_display

# A stored key: one start against the demo service.
bench_start_demo_service
bench_start_program
bench_wait_status '"status":"off"' 60
lumivor quit >/dev/null
wait "$program_pid" 2>/dev/null || true

# Settled: 5 s after the start, the service reached (it is the demo service on this machine).
# Prints "<peak KiB> <RSS KiB>".
settled_program() {
  bench_start_program
  sleep 5
  echo "$(peak_rss_kib "$program_pid") $(rss_kib "$program_pid")"
  lumivor status --json | grep -q '"servers":\[{' || echo "warning: no servers listed at 5 s" >&2
  lumivor quit >/dev/null
  wait "$program_pid" 2>/dev/null || true
}
settled_bare() {
  "$bin/bare-window" "$@" >/dev/null 2>&1 &
  local bare=$!
  bench_pids+=("$bare")
  sleep 5
  echo "$(peak_rss_kib "$bare") $(rss_kib "$bare")"
  kill "$bare"
  wait "$bare" 2>/dev/null || true
}
: >"$work/program.settled"
: >"$work/bare.settled"
: >"$work/text.settled"
for run in $(seq "$settled_runs"); do
  settled_program >>"$work/program.settled"
  settled_bare >>"$work/bare.settled"
  settled_bare --text >>"$work/text.settled"
  echo "settled run $run: program $(tail -n1 "$work/program.settled"), bare" \
    "$(tail -n1 "$work/bare.settled"), bare with text $(tail -n1 "$work/text.settled")" \
    "(peak KiB, RSS KiB at 5 s)"
done

export QVPN_SERVICE_URL=https://127.0.0.1:9 QVPN_GEO_URL=https://127.0.0.1:9/geo
export QVPN_PROBE_URL=https://127.0.0.1:9/generate_204
unset QVPN_CA_FILE

# One run: prints "<wall ms> <first-frame ms> <peak KiB> <CPU ms>".
measure() {
  local out="$work/run.out" t0 t1
  t0=$(date +%s%N)
  QVPN_REPORT_FIRST_FRAME=1 QVPN_EXIT_AFTER_FIRST_FRAME=1 \
    /usr/bin/time -f 'peak %M' -o "$work/run.time" "$@" >"$out" 2>&1
  t1=$(date +%s%N)
  local frame cpu
  frame=$(sed -n 's/^first frame: \([0-9-]*\) ms.*/\1/p' "$out")
  [ -n "$frame" ] || { cat "$out" >&2; echo "no first frame reported by $1" >&2; exit 1; }
  cpu=$(sed -n 's/^first frame: .*, \([0-9-]*\) ms of CPU$/\1/p' "$out")
  echo "$(((t1 - t0) / 1000000)) $frame $(awk '/^peak/ {print $2}' "$work/run.time") ${cpu:--1}"
}

measure "$bin/lumivor" >/dev/null # warm-up of both (file cache, fonts)
measure "$bin/bare-window" >/dev/null
: >"$work/program.runs"
: >"$work/bare.runs"
: >"$work/text.runs"
for run in $(seq "$runs"); do
  measure "$bin/lumivor" >>"$work/program.runs"
  measure "$bin/bare-window" >>"$work/bare.runs"
  measure "$bin/bare-window" --text >>"$work/text.runs"
  echo "run $run: program $(tail -n1 "$work/program.runs"), bare $(tail -n1 "$work/bare.runs")," \
    "bare with text $(tail -n1 "$work/text.runs") (wall ms, first frame ms, peak KiB, CPU ms)"
done

column_median() { awk -v c="$2" '{print $c}' "$1" | median; }
declare -A first_frame_ratio
for column in 1 2 3 4; do
  name=$(echo "wall_ms first_frame_ms peak_KiB cpu_ms" | cut -d' ' -f"$column")
  a=$(column_median "$work/program.runs" "$column")
  b=$(column_median "$work/bare.runs" "$column")
  first_frame_ratio[$name]=$(ratio "$a" "$b")
  t=$(column_median "$work/text.runs" "$column")
  echo "median $name: program $a, bare window $b, ratio ${first_frame_ratio[$name]};" \
    "bare window with text $t, program / it $(ratio "$a" "$t")"
done
a=$(column_median "$work/program.settled" 1)
b=$(column_median "$work/bare.settled" 1)
t=$(column_median "$work/text.settled" 1)
echo "median settled peak: program $a KiB, bare window $b KiB, bare window with text $t KiB" \
  "(program / it $(ratio "$a" "$t")); RSS at 5 s: program" \
  "$(column_median "$work/program.settled" 2) KiB, bare window $(column_median "$work/bare.settled" 2) KiB"
echo "load average during the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_budget "first frame, wall time of the whole command / bare window" "${first_frame_ratio[wall_ms]}" 1.25
bench_budget "first frame, CPU / bare window" "${first_frame_ratio[cpu_ms]}" 1.4
bench_budget "settled peak memory / bare window" "$(ratio "$a" "$b")" 1.5
bench_finish
