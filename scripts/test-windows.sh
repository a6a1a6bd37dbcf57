#!/usr/bin/env bash
# Runs the Windows code, not only compiles it: builds GoogleTest from Debian's sources
# (/usr/src/googletest) and a Windows test program from the Qt-free Win32 sources
# (src/platform/**, files marked "// Free of Qt") and every tests/windows/*.cpp with the
# MinGW-w64 cross compiler, builds lumivor-cli.exe, then runs the tests with Wine in a
# throwaway prefix on a virtual display. Any failing test fails the step.
# Objects are kept in build/wine (and ccache, when installed) between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
windres=x86_64-w64-mingw32-windres
gtest=/usr/src/googletest/googletest
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
for tool in "$cxx" "$wine" xvfb-run wineserver; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -f "$gtest/src/gtest-all.cc" ] || { echo "missing $gtest (package googletest)" >&2; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

build=build/wine
mkdir -p "$build/obj" "$build/include"
ln -sfn /usr/include/nlohmann "$build/include/nlohmann"
flags=(-std=c++20 -O1 -Isrc -Itests -I"$build/include" -I"$gtest/include" -I"$gtest"
       -Wall -Wextra -Wno-missing-field-initializers)
libs=(-static -lbcrypt -lcrypt32 -lshell32 -lole32 -luuid -ladvapi32 -luser32 -ldwmapi
      -liphlpapi -lfwpuclnt -lws2_32 -lrpcrt4)

objectOf() { echo "$build/obj/$(echo "$1" | tr '/' '_').o"; }
# Compiles `source` unless its object is newer than it and than every project header.
compile() {
  local source=$1 object
  object=$(objectOf "$1")
  if [ -f "$object" ] && [ ! "$source" -nt "$object" ] &&
     [ -z "$(find src tests/windows -name '*.h' -newer "$object" -print -quit)" ]; then
    return 0
  fi
  "${launcher[@]}" "$cxx" "${flags[@]}" -c "$source" -o "$object"
}

started=$SECONDS
# The Qt-free platform files and the core's Qt-free parser of outside JSON that they use.
platform_sources=$( (grep -rl --include='*.cpp' '^// Free of Qt' src/platform; echo src/core/outside_json.cpp) | sort)
test_sources=$(find tests/windows -name '*.cpp' | sort)
cli_main=src/app/windows/lumivor_cli_win32.cpp
failed=0
for source in "$gtest/src/gtest-all.cc" $platform_sources $test_sources $cli_main; do
  compile "$source" &
  if [ "$(jobs -rp | wc -l)" -ge 2 ]; then wait -n || failed=1; fi
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
[ $failed -eq 0 ] || { echo "compilation failed" >&2; exit 1; }
echo "compiled in $((SECONDS - started)) s"

platform_objects=()
for source in $platform_sources; do platform_objects+=("$(objectOf "$source")"); done
test_objects=("$(objectOf "$gtest/src/gtest-all.cc")")
for source in $test_sources; do test_objects+=("$(objectOf "$source")"); done
"$cxx" -o "$build/windows_tests.exe" "${test_objects[@]}" "${platform_objects[@]}" "${libs[@]}"
(cd src/app/windows && "$windres" lumivor-cli.rc -O coff -o "$OLDPWD/$build/lumivor-cli.res")
"$cxx" -o "$build/lumivor-cli.exe" "$(objectOf "$cli_main")" "${platform_objects[@]}" \
  "$build/lumivor-cli.res" "${libs[@]}"
echo "built in $((SECONDS - started)) s"

prefix=$(mktemp -d /tmp/qvpn-wine.XXXXXX)
runner=""
cleanup() {
  [ -n "$runner" ] && kill -- "$runner" 2>/dev/null
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# No .NET or browser engine: their installers would ask and wait.
export WINEDLLOVERRIDES="mscoree,mshtml="
export QVPN_CLI_EXE="Z:$(realpath "$build/lumivor-cli.exe" | tr '/' '\\')"
ran=$SECONDS
# In the background, so a signal reaches the traps at once; bounded, so a hung test cannot
# hold CI.
timeout 600 xvfb-run -a -s "-screen 0 1024x768x24" "$wine" "$build/windows_tests.exe" \
  --gtest_color=no "$@" &
runner=$!
status=0
wait "$runner" || status=$?
runner=""
echo "wine run (prefix set-up included) in $((SECONDS - ran)) s"
exit $status
