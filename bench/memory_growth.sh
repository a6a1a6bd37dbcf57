#!/usr/bin/env bash
# Memory growth of the program while it stays connected to the local demo service.
#   bench/memory_growth.sh [minutes]     (default 30; build the release preset first)
# The program starts under a virtual display, takes its trial key from the demo service and
# connects. After a one-minute settling period its resident memory (VmRSS) is sampled once a
# minute; the growth is the last sample minus the first. The bare window, shown on the same
# display, is sampled beside it as the yardstick. Every sample goes to standard output. Exits
# with 1 when the program grew by more than 1 MiB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
minutes="${1:-30}"
bench_require lumivor core/lumivor-core demo-service bare-window
bench_init
cp "$bin/bare-window" "$work/bare-window"
bench_private_copy
bench_start_display
"$work/bare-window" >/dev/null 2>&1 &
bare_pid=$!
bench_pids+=("$bare_pid")
bench_start_demo_service
bench_start_program
bench_wait_status '"status":"off"' 60
lumivor connect >/dev/null
bench_wait_status '"status":"connected"' 60
sleep 60 # let the first measurements, counters and caches settle

start_kib=$(rss_kib "$program_pid")
bare_start_kib=$(rss_kib "$bare_pid")
echo "minute 0: program $start_kib KiB (peak $(peak_rss_kib "$program_pid") KiB); bare window $bare_start_kib KiB"
for m in $(seq "$minutes"); do
  sleep 60
  kill -0 "$program_pid" 2>/dev/null || { echo "the program ended" >&2; exit 1; }
  echo "minute $m: program $(rss_kib "$program_pid") KiB; bare window $(rss_kib "$bare_pid") KiB"
done
end_kib=$(rss_kib "$program_pid")
bare_end_kib=$(rss_kib "$bare_pid")
lumivor status --json | grep -q '"status":"connected"' || { echo "no longer connected at the end" >&2; exit 1; }
echo "growth over $minutes min connected: program $((end_kib - start_kib)) KiB (from $start_kib to" \
  "$end_kib KiB); bare window $((bare_end_kib - bare_start_kib)) KiB"
bench_budget "memory growth over $minutes min connected, KiB" "$((end_kib - start_kib))" 1024
bench_finish
