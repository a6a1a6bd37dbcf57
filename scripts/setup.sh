#!/usr/bin/env bash
# Installs every build and test dependency on Debian/Ubuntu. Idempotent: quiet when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-19 libclang-rt-19-dev llvm-19 clang-format
  qt6-base-dev qt6-base-dev-tools qt6-httpserver-dev libgl-dev
  qcoro-qt6-dev nlohmann-json3-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl iproute2 nftables xvfb xauth fonts-dejavu-core ccache
  g++-mingw-w64-x86-64-posix dpkg-dev lintian
  wine wine64 googletest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
