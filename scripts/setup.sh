#!/usr/bin/env bash
# Installs every Debian package that building, running and testing calvox needs.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed once per run, only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  g++ cmake ninja-build pkg-config ccache lld clang-14 libfuzzer-14-dev libclang-rt-14-dev clang-format-14
  # libraries
  libfmt-dev nlohmann-json3-dev libssl-dev libnats-dev
  libopus-dev libspandsp-dev liburing-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # WebRTC stack: ICE, SRTP, data channels
  libnice-dev libsrtp2-dev libusrsctp-dev
  # real peers used by the tests and the local run
  nats-server sip-tester coturn chromium kamailio baresip-core linphone-cli
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node for the browser test's driver: Debian's nodejs and npm unless a node
# with npm is already installed.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi

# The driver itself: playwright-core pinned by its lock file. It drives the
# system chromium and downloads no browser.
e2e="$(cd "$(dirname "$0")/../tests/e2e" && pwd)"
if ! cmp -s "$e2e/package-lock.json" "$e2e/node_modules/.calvox-lock.json" 2>/dev/null; then
  echo "setup: npm ci in tests/e2e"
  (cd "$e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error &&
    cp package-lock.json node_modules/.calvox-lock.json)
fi
