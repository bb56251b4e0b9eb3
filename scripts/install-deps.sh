#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Quiet and quick
# when everything is already there; uses sudo when not run as root.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  g++ cmake ninja-build make libgtest-dev libbenchmark-dev
  # regional settings: locale sources for the tests' generated locales
  locales
  # Qt 6, and the client libraries of both store backends
  qt6-base-dev pkg-config libsqlite3-dev libpq-dev
  # the HTTP/1.1 parser of the web port and the status page, and the service manager's
  # notifications
  libhttp-parser-dev libsystemd-dev
  # the Debian package and its checks: dpkg-deb, lintian, systemd-analyze
  dpkg-dev lintian systemd
  # certificates made at test time for encrypted database sessions
  openssl
  # the browser tests check that the ports answering belong to the server they started (ss)
  iproute2
  # the PostgreSQL server the database tests start on loopback
  postgresql
  # desktop tests: X server and its fonts, a window manager with a tray, input and screenshots
  xvfb xfonts-base icewm xdotool x11-apps imagemagick
  # the kiosk page's browser test: headless chromium, driven by puppeteer-core from npm
  chromium
  # labels as real symbols: drawn by zint, decoded by ZXingReader, sent with curl
  zint zxing-cpp-tools curl
  # fuzzing
  clang libclang-rt-14-dev
  # benchmarks and profiling
  valgrind
  # promtool, which checks and unit-tests the alert rules of docs/alertas.yml
  prometheus
  # the model of the README's amounts that the price API is compared with (tests/app/amounts)
  python3
)

# npm from Debian unless a Node.js with its own npm is installed already (they conflict).
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
