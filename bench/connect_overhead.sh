#!/usr/bin/env bash
# The connect overhead: from the press to the core's start request.
#   bench/connect_overhead.sh [runs]      (default 10)
# The program runs from a copy of its installation folder whose core/lumivor-core is a small
# wrapper: it writes the time it was started (date +%s%N) to a file and then becomes the
# stand-in core. The demo service answers at once. A specific server is selected (the automatic
# choice would first measure every endpoint). Each run takes the time just before
# `lumivor connect` is started, waits until it answers "connected", takes the wrapper's time and
# disconnects. That overhead includes the command line client's start and its request, which
# `lumivor status` (timed the same way) shows on its own as the baseline. The budget is checked
# against the program's own share, from its own clock: its log line "TIMING подключение" (the
# command's arrival to the core's start request). Exits with 1 when its median is above 10 ms.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs="${1:-10}"
bench_require lumivor core/lumivor-core demo-service
bench_init
app="$work/app"
mkdir -p "$app/core" "$app/assets"
cp "$bin/lumivor" "$app/lumivor"
cp "$bin/core/lumivor-core" "$app/core/lumivor-core.real"
cp "$bench_root/assets/default_routing.json" "$app/assets/"
cat >"$app/core/lumivor-core" <<WRAPPER
#!/bin/sh
date +%s%N >>"$work/core-starts"
exec "$app/core/lumivor-core.real" "\$@"
WRAPPER
chmod +x "$app/core/lumivor-core"

bench_start_display
bench_start_demo_service
bin="$app"
bench_start_program
bench_wait_status '"status":"off"' 60
server=$(lumivor status --json | python3 -c '
import json, sys
servers = [s for s in json.load(sys.stdin)["servers"] if not s["isAuto"]]
print(servers[0]["id"])')
lumivor select "$server" >/dev/null
lumivor connect >/dev/null # warm-up: the geo files are downloaded on the first connection
lumivor disconnect >/dev/null

overheads=() clients=()
for run in $(seq "$runs"); do
  : >"$work/core-starts"
  sleep 1
  t0=$(date +%s%N)
  lumivor status >/dev/null
  clients+=($((($(date +%s%N) - t0) / 1000)))
  press=$(date +%s%N)
  lumivor connect >/dev/null
  started=$(head -n1 "$work/core-starts")
  [ -n "$started" ] || { echo "the core was not started" >&2; exit 1; }
  overheads+=($(((started - press) / 1000)))
  lumivor disconnect >/dev/null
  echo "run $run: press to core start $((overheads[-1] / 1000)).$(((overheads[-1] % 1000) / 100)) ms;" \
    "a status command's round trip $((clients[-1] / 1000)).$(((clients[-1] % 1000) / 100)) ms"
done
ms() { awk '{printf "%.1f", $1 / 1000}'; }
echo "median press to core start: $(printf '%s\n' "${overheads[@]}" | median | ms) ms, of which a" \
  "command line round trip: $(printf '%s\n' "${clients[@]}" | median | ms) ms;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
# The program's own share, as it logs it: the command's arrival to the core's start request.
own=$(find "$work" -name app.log -exec grep -ho 'TIMING подключение: от нажатия до запуска ядра [0-9]*' {} + |
  grep -o '[0-9]*$' | tail -n "$runs" | median || true)
[ -n "$own" ] || { echo "the program logged no TIMING line" >&2; exit 1; }
echo "median in the program (its log): $own ms from the command's arrival to the core's start request"
bench_budget "the program's share of a connect, ms" "$own" 10
bench_finish
