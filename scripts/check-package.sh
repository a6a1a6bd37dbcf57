#!/usr/bin/env bash
# Makes the Debian packages from a configured and built folder (default build/default) and
# checks them with lintian: any error fails. Usage: scripts/check-package.sh [build-folder]
set -euo pipefail
build="${1:-build/default}"
command -v lintian >/dev/null || { echo "lintian missing: run scripts/setup.sh" >&2; exit 2; }
cd "$build"
rm -f ./*.deb ./*.ddeb
cpack -G DEB
lintian --fail-on error --tag-display-limit 0 ./*.deb ./*.ddeb
