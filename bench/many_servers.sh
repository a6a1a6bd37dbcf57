#!/usr/bin/env bash
# Memory of the program with 1,000 servers listed after a refresh, beside the bare window.
#   bench/many_servers.sh [runs] [servers]      (defaults 3 and 1000)
# A local HTTPS service (many_servers_service.py, its own certificate authority) hands out a
# trial key and a subscription of that many links. Each run starts the program in a fresh data
# folder under a virtual display, waits until `status --json` lists every server, refreshes
# once more, lets it settle for 5 s and reads its resident memory (VmRSS) and peak (VmHWM);
# the bare window, shown for the same time, gives the yardstick. The medians are printed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs="${1:-3}"
count="${2:-1000}"
bench_require lumivor bare-window
bench_init
bench_start_display

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" -keyout "$work/ca.key" \
  -out "$work/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" \
  -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

python3 "$bench_root/bench/many_servers_service.py" "$work/server.pem" "$work/server.key" \
  "$count" "$work/port" >"$work/service.log" 2>&1 &
bench_pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { cat "$work/service.log" >&2; echo "the service did not start" >&2; exit 1; }
base="https://127.0.0.1:$(cat "$work/port")"
export QVPN_SERVICE_URL="$base" QVPN_GEO_URL="$base/geo" QVPN_PROBE_URL="$base/generate_204"
export QVPN_CA_FILE="$work/ca.pem"

servers_listed() {
  lumivor status --json 2>/dev/null |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["servers"]))' 2>/dev/null || echo 0
}

program_rss=() program_peak=() bare_rss=() bare_peak=()
for run in $(seq "$runs"); do
  export XDG_DATA_HOME="$work/data$run"
  mkdir -p "$XDG_DATA_HOME"
  bench_start_program
  for _ in $(seq 300); do
    [ "$(servers_listed)" -ge "$count" ] && break
    sleep 0.2
  done
  listed=$(servers_listed)
  [ "$listed" -ge "$count" ] || { cat "$work/program.log" >&2; echo "only $listed servers listed" >&2; exit 1; }
  lumivor refresh >/dev/null
  sleep 5
  program_rss+=("$(rss_kib "$program_pid")") program_peak+=("$(peak_rss_kib "$program_pid")")
  lumivor quit >/dev/null
  wait "$program_pid" 2>/dev/null || true

  "$bin/bare-window" >/dev/null 2>&1 &
  bare=$!
  bench_pids+=("$bare")
  sleep 5
  bare_rss+=("$(rss_kib "$bare")") bare_peak+=("$(peak_rss_kib "$bare")")
  kill "$bare"
  wait "$bare" 2>/dev/null || true
  echo "run $run: $listed listed; program RSS ${program_rss[-1]} KiB (peak ${program_peak[-1]});" \
    "bare window RSS ${bare_rss[-1]} KiB (peak ${bare_peak[-1]})"
done

m_program=$(printf '%s\n' "${program_peak[@]}" | median)
m_bare=$(printf '%s\n' "${bare_peak[@]}" | median)
echo "median RSS: program $(printf '%s\n' "${program_rss[@]}" | median) KiB," \
  "bare window $(printf '%s\n' "${bare_rss[@]}" | median) KiB"
echo "median peak: program $m_program KiB, bare window $m_bare KiB," \
  "ratio $(awk -v a="$m_program" -v b="$m_bare" 'BEGIN {printf "%.2f", a / b}') (budget at most 2)"
