#!/usr/bin/env bash
# Start to first drawn frame and peak memory: the program against the bare window, side by side.
#   bench/startup.sh [runs]      (default 10 of each, taken in turn: program, bare, program, ...)
# Both run under a virtual display with QVPN_REPORT_FIRST_FRAME=1 QVPN_EXIT_AFTER_FIRST_FRAME=1:
# each ends right after its first frame reached the screen. The program has a stored key (a
# trial key taken from the demo service first) and no network: the service address is
# https://127.0.0.1:9, where nothing answers. Per run: the wall time of the whole command, the
# time to the first frame it printed (since the kernel started it; 10 ms resolution), the CPU
# time it had used by then (all threads; hardly changed by the machine's load) and its peak
# resident memory (/usr/bin/time). The medians and the ratios program / bare are printed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs="${1:-10}"
bench_require lumivor core/lumivor-core demo-service bare-window
bench_init
bench_start_display

# A stored key: one start against the demo service.
bench_start_demo_service
bench_start_program
bench_wait_status '"status":"off"' 60
lumivor quit >/dev/null
wait "$program_pid" 2>/dev/null || true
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
for run in $(seq "$runs"); do
  measure "$bin/lumivor" >>"$work/program.runs"
  measure "$bin/bare-window" >>"$work/bare.runs"
  echo "run $run: program $(tail -n1 "$work/program.runs"), bare $(tail -n1 "$work/bare.runs")" \
    "(wall ms, first frame ms, peak KiB, CPU ms)"
done

column_median() { awk -v c="$2" '{print $c}' "$1" | median; }
for column in 1 2 3 4; do
  name=$(echo "wall_ms first_frame_ms peak_KiB cpu_ms" | cut -d' ' -f"$column")
  a=$(column_median "$work/program.runs" "$column")
  b=$(column_median "$work/bare.runs" "$column")
  echo "median $name: program $a, bare window $b, ratio" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}') (budget at most 2)"
done
echo "load average during the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
