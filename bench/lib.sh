# Shared helpers of the footprint and speed scripts (sourced, not run).
# Each script runs the built program from build/$QVPN_PRESET (default: the release preset) in a
# data folder of its own, under a virtual display, and never touches an installed copy.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${QVPN_PRESET:-default}"
bin="$bench_root/build/$preset/bin"
bench_pids=()

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${bench_keep:-}" ] || rm -rf "${work:?}"
}

# A work folder with its own XDG folders; removed at exit unless bench_keep is set.
bench_init() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/qvpn-bench.XXXXXX")
  export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  trap bench_cleanup EXIT
}

bench_require() {
  local target
  for target in "$@"; do
    [ -x "$bin/$target" ] || {
      echo "missing $bin/$target: cmake --build --preset $preset --target $*" >&2
      exit 1
    }
  done
}

# A virtual display (Xvfb) for the rest of the script.
bench_start_display() {
  local display
  for _ in $(seq 20); do
    display=":$((100 + RANDOM % 400))"
    [ -e "/tmp/.X11-unix/X${display#:}" ] || [ -e "/tmp/.X${display#:}-lock" ] || break
  done
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  bench_pids+=($!)
  export DISPLAY="$display"
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && return 0; sleep 0.1; done
  echo "Xvfb did not start" >&2
  exit 1
}

# The local demo service (trial keys, subscription, stand-in servers); exports QVPN_*.
bench_start_demo_service() {
  "$bin/demo-service" --env-file "$work/service.env" "$@" >"$work/service.log" 2>&1 &
  bench_pids+=($!)
  for _ in $(seq 100); do [ -s "$work/service.env" ] && break; sleep 0.1; done
  [ -s "$work/service.env" ] || { cat "$work/service.log" >&2; echo "the demo service did not start" >&2; exit 1; }
  set -a
  # shellcheck disable=SC1091
  . "$work/service.env"
  set +a
}

# Starts the window program in the background; its pid in $program_pid.
bench_start_program() {
  "$bin/lumivor" "$@" >"$work/program.log" 2>&1 &
  program_pid=$!
  bench_pids+=("$program_pid")
}

lumivor() { "$bin/lumivor" "$@"; }

# Copies the program, the stand-in core, the demo service and the assets to $work/app and runs
# them from there, so a rebuild during a long run does not change what is measured.
bench_private_copy() {
  local app="$work/app"
  mkdir -p "$app/core" "$app/assets"
  cp "$bin/lumivor" "$bin/demo-service" "$app/"
  cp "$bin/core/lumivor-core" "$app/core/"
  cp "$bench_root/assets/default_routing.json" "$app/assets/"
  bin="$app"
}

# Waits until `status --json` matches the pattern (at most $2 seconds).
bench_wait_status() {
  local pattern="$1" limit="${2:-30}" i
  for i in $(seq $((limit * 5))); do
    lumivor status --json 2>/dev/null | grep -q "$pattern" && return 0
    sleep 0.2
  done
  echo "status never matched $pattern; last: $(lumivor status --json 2>&1)" >&2
  return 1
}

# Resident memory of a process in KiB (VmRSS), and its peak (VmHWM).
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
peak_rss_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# CPU time of a process so far (user + system) in clock ticks.
cpu_ticks() {
  # Fields after the command name (which may hold spaces): utime and stime are 14 and 15.
  sed -E 's/^.*\) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

# The core process started by the program (a child of it), if any.
core_pid_of() { pgrep -P "$1" -f lumivor-core | head -n1; }

median() { sort -n | awk '{a[NR] = $1} END {if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# a / b to two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# One budget's verdict: bench_budget <what> <figure> <limit> is met when figure <= limit.
# bench_finish then exits with 1 if any was missed.
bench_missed=0
bench_budget() {
  if awk -v a="$2" -v b="$3" 'BEGIN {exit !(a <= b)}'; then
    echo "budget met: $1: $2 (at most $3)"
  else
    echo "budget MISSED: $1: $2 (at most $3)"
    bench_missed=1
  fi
}
bench_finish() { exit "$bench_missed"; }
