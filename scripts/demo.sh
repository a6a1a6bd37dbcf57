#!/usr/bin/env bash
# Sets up, builds and runs the program against the local demo service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ ! -x build/default/src/lumivor ]; then
  echo "The program's window is not built yet: there is nothing to run. The libraries and tests build; see scripts/test.sh." >&2
  exit 1
fi
exec build/default/src/lumivor "$@"
