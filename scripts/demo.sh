#!/usr/bin/env bash
# Sets up, builds and runs the program against the local demo service, with the stand-in core,
# in a data folder of its own (nothing of an installed copy is touched).
#
# With a display the window opens; drive it by hand or from another terminal with
# build/default/bin/lumivor status|connect|disconnect|select ID|ping|refresh|quit
# (run with the same XDG_RUNTIME_DIR, printed below). Without a display it uses a virtual
# display (Xvfb), drives one connection through the command line and prints what it saw.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
preset="${QVPN_PRESET:-default}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target lumivor lumivor-core demo-service

bin="$PWD/build/$preset/bin"
work=$(mktemp -d "${TMPDIR:-/tmp}/qvpn-demo.XXXXXX")
# A runtime folder of its own too: the lock and the control socket live there, so the demo runs
# beside an installed copy.
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The demo runs without the helper service and without network rights: the stand-in core
# makes no TUN adapter and shows synthetic traffic instead.
export STANDIN_CORE_NO_ADAPTER=1 QVPN_HELPER_SOCKET="$work/no-helper.sock"
pids=()
# Every way out ends the programs (the demo service then removes its certificates and keys)
# and removes the demo's folder.
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

"$bin/demo-service" --env-file "$work/service.env" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/service.env" ] && break; sleep 0.1; done
[ -s "$work/service.env" ] || { cat "$work/service.log"; echo "the demo service did not start" >&2; exit 1; }
set -a
# shellcheck disable=SC1091
. "$work/service.env"
set +a
echo "Demo service: $QVPN_SERVICE_URL (log: $work/service.log; e-mail codes are printed there)"
echo "Data folder:  $XDG_DATA_HOME/Lumivor"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Command line: XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR $bin/lumivor status"
  # The service's console (e-mail login codes, payments) follows in this terminal.
  tail -n +1 -f "$work/service.log" &
  pids+=($!)
  "$bin/lumivor" "$@"
  exit $?
fi

# No display: a virtual one, and one connection driven through the command line.
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

"$bin/lumivor" >"$work/program.log" 2>&1 &
program=$!
pids+=("$program")

lumivor() { "$bin/lumivor" "$@"; }
step() { echo; echo "\$ lumivor $*"; lumivor "$@" || echo "(код выхода $?)"; }

# The trial key arrives from the demo service on the first start.
for _ in $(seq 100); do
  lumivor status --json 2>/dev/null | grep -q '"status":"off"' && break
  sleep 0.2
done
step status
step connect
sleep 5
step status
step ping
step disconnect
step quit
for _ in $(seq 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
echo
echo "Application log ($XDG_DATA_HOME/Lumivor/app.log):"
cat "$XDG_DATA_HOME/Lumivor/app.log"
