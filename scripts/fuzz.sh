#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/<name>_fuzz.cpp) with the "fuzz" preset and runs each
# for a short while over its seed corpus. Usage: scripts/fuzz.sh [seconds per target, 20]
# New inputs found go to build/fuzz/corpus/<name>/ (the seeds in fuzz/corpus/ stay as they
# are); a crashing input is saved as fuzz/findings/<name>-crash-<hash> and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
scripts/setup.sh

targets=()
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  targets+=("$(basename "$src" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j2 --target "${targets[@]}"

# UBSan's checks are built recoverable in the fuzz preset: make the first report stop the run
# so libFuzzer saves the input and the target counts as failed.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}"

# No -max_len: libFuzzer takes the largest seed's size, and the deep-nesting seeds (400-530 KB,
# 200,000 levels of "[") lift it from the default 4 KB, which nests only about 2,000 levels.
mkdir -p fuzz/findings
failed=()
for target in "${targets[@]}"; do
  name="${target%_fuzz}"
  work="build/fuzz/corpus/$name"
  mkdir -p "$work" "fuzz/corpus/$name"
  echo "== $target: ${seconds}s"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="fuzz/findings/$name-" \
      "$work" "fuzz/corpus/$name" 2>"build/fuzz/$target.log"; then
    tail -n 40 "build/fuzz/$target.log"
    failed+=("$target")
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "build/fuzz/$target.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (inputs in fuzz/findings/)"
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran clean"
