#!/usr/bin/env bash
# Compiles the Windows-only sources (*_win32.cpp) and resources with the MinGW-w64 cross
# compiler, so a compile error in code that only Windows builds fails here too.
# Files marked "// Free of Qt" are compiled to objects with warnings as errors; the few that use Qt are
# checked for syntax against this machine's Qt headers (there is no Qt for Windows here). The
# console client, lumivor-cli.exe, has no Qt at all and is linked as it ships.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
windres=x86_64-w64-mingw32-windres
command -v "$cxx" >/dev/null || { echo "missing $cxx (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Header-only libraries are taken from the host, alone, so no host system header leaks in.
mkdir -p "$work/include"
ln -s /usr/include/nlohmann "$work/include/nlohmann"
qt=$(dirname "$(find /usr/include -maxdepth 3 -type d -name QtCore -path '*qt6*' | head -1)")
qt_flags=(-I"$qt" -I"$qt/QtCore" -I"$qt/QtNetwork" -I"$qt/QtGui" -I"$qt/QtWidgets"
          -I/usr/include/qcoro6 -I/usr/include/qcoro6/qcoro -I"$work/include" -w)

failed=0
while IFS= read -r file; do
  if ! grep -q '^// Free of Qt' "$file"; then
    mode=(-fsyntax-only "${qt_flags[@]}")
    what="syntax (Qt)"
  else
    mode=(-c -o "$work/$(basename "$file").o" -Wall -Wextra -Werror)
    what="object"
  fi
  if "$cxx" -std=c++20 -Isrc "${mode[@]}" "$file"; then
    echo "ok   $what  $file"
  else
    echo "FAIL $what  $file" >&2
    failed=1
  fi
done < <(find src -name '*_win32.cpp' | sort)

for rc in src/app/windows/*.rc; do
  if (cd "$(dirname "$rc")" && "$windres" "$(basename "$rc")" -O coff -o "$work/resources.res"); then
    echo "ok   resources  $rc"
  else
    echo "FAIL resources  $rc" >&2
    failed=1
  fi
done
cli_sources=(src/app/windows/lumivor_cli_win32.cpp src/core/outside_json.cpp
             src/platform/windows/console_client.cpp
             src/platform/windows/console_client_win32.cpp src/platform/windows/pipe_server_win32.cpp)
cli_objects=()
for file in "${cli_sources[@]}"; do
  cli_objects+=("$work/cli-$(basename "$file").o")
  "$cxx" -std=c++20 -Isrc -I"$work/include" -Wall -Wextra -Werror -c "$file" -o "${cli_objects[-1]}" ||
    failed=1
done
if [ $failed -eq 0 ] &&
   (cd src/app/windows && "$windres" lumivor-cli.rc -O coff -o "$work/lumivor-cli.res") &&
   "$cxx" -static -o "$work/lumivor-cli.exe" "${cli_objects[@]}" "$work/lumivor-cli.res" \
     -lbcrypt -lshell32 -lole32 -luuid -ladvapi32; then
  echo "ok   program    lumivor-cli.exe"
else
  echo "FAIL program    lumivor-cli.exe" >&2
  failed=1
fi
exit $failed
