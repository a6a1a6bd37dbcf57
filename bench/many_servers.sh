#!/usr/bin/env bash
# Memory of the program with 1,000 servers listed after a refresh, against the same program with
# 1 server listed, and the bare window beside them as a second yardstick.
#   bench/many_servers.sh [runs] [servers]      (defaults 3 and 1000)
# Two local HTTPS services (many_servers_service.py, one certificate authority) hand out a trial
# key and a subscription of that many links, and of 1 link. Each run starts the program in a
# fresh data folder under a virtual display against each service in turn, waits until
# `status --json` lists every server, refreshes once more, lets it settle for 5 s and reads its
# resident memory (VmRSS) and peak (VmHWM); the bare window, shown for 5 s, follows. Exits
# with 1 when the median peak with many servers is 5 MB or more above the one with 1.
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

# start_service <links> <name>: a service handing out that many links; its address in $<name>.
start_service() {
  python3 "$bench_root/bench/many_servers_service.py" "$work/server.pem" "$work/server.key" \
    "$1" "$work/port-$2" >"$work/service-$2.log" 2>&1 &
  bench_pids+=($!)
  for _ in $(seq 100); do [ -s "$work/port-$2" ] && break; sleep 0.1; done
  [ -s "$work/port-$2" ] || { cat "$work/service-$2.log" >&2; echo "the service did not start" >&2; exit 1; }
  printf -v "$2" 'https://127.0.0.1:%s' "$(cat "$work/port-$2")"
}
start_service "$count" many_url
start_service 1 one_url
export QVPN_CA_FILE="$work/ca.pem"

servers_listed() {
  lumivor status --json 2>/dev/null |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["servers"]))' 2>/dev/null || echo 0
}

# measure_program <service url> <links> <data folder>: prints "<RSS KiB> <peak KiB> <listed>".
measure_program() {
  export QVPN_SERVICE_URL="$1" QVPN_GEO_URL="$1/geo" QVPN_PROBE_URL="$1/generate_204"
  export XDG_DATA_HOME="$3"
  mkdir -p "$XDG_DATA_HOME"
  bench_start_program
  for _ in $(seq 300); do
    [ "$(servers_listed)" -ge "$2" ] && break
    sleep 0.2
  done
  local listed
  listed=$(servers_listed)
  [ "$listed" -ge "$2" ] || { cat "$work/program.log" >&2; echo "only $listed servers listed" >&2; exit 1; }
  lumivor refresh >/dev/null
  sleep 5
  echo "$(rss_kib "$program_pid") $(peak_rss_kib "$program_pid") $listed"
  lumivor quit >/dev/null
  wait "$program_pid" 2>/dev/null || true
}

: >"$work/many.runs"
: >"$work/one.runs"
: >"$work/bare.runs"
for run in $(seq "$runs"); do
  measure_program "$many_url" "$count" "$work/many$run" >>"$work/many.runs"
  measure_program "$one_url" 1 "$work/one$run" >>"$work/one.runs"
  "$bin/bare-window" >/dev/null 2>&1 &
  bare=$!
  bench_pids+=("$bare")
  sleep 5
  echo "$(rss_kib "$bare") $(peak_rss_kib "$bare")" >>"$work/bare.runs"
  kill "$bare"
  wait "$bare" 2>/dev/null || true
  echo "run $run (RSS, peak KiB): $(awk '{print $3}' <(tail -n1 "$work/many.runs")) listed" \
    "$(cut -d' ' -f1-2 <(tail -n1 "$work/many.runs")); 1 listed $(cut -d' ' -f1-2 <(tail -n1 "$work/one.runs"));" \
    "bare window $(tail -n1 "$work/bare.runs")"
done

column_median() { awk -v c="$2" '{print $c}' "$1" | median; }
many_peak=$(column_median "$work/many.runs" 2)
one_peak=$(column_median "$work/one.runs" 2)
bare_peak=$(column_median "$work/bare.runs" 2)
echo "median RSS: $count servers $(column_median "$work/many.runs" 1) KiB, 1 server" \
  "$(column_median "$work/one.runs" 1) KiB, bare window $(column_median "$work/bare.runs" 1) KiB"
echo "median peak: $count servers $many_peak KiB, 1 server $one_peak KiB ($((many_peak - one_peak)) KiB more)"
echo "second line: $count servers against the bare window's peak $bare_peak KiB: ratio $(ratio "$many_peak" "$bare_peak")"
bench_budget "peak KiB more with $count servers than with 1" "$((many_peak - one_peak))" 5120
bench_finish
