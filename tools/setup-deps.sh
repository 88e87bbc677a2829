#!/usr/bin/env bash
# Installs the Debian packages (and the page tests' npm packages) the build
# and the tests need, only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_PKGS=(cmake ninja-build g++ pkg-config nlohmann-json3-dev libcurl4-openssl-dev libboost1.81-dev
  libssl-dev libbrotli-dev libqrencode-dev libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libdbusmenu-glib-dev libglib2.0-dev)
TEST_PKGS=(libgtest-dev libgmock-dev chromium xvfb xauth dbus dbus-x11 minisign iproute2 procps
  at-spi2-core imagemagick x11-utils libglib2.0-bin openssh-server openssh-client)

want=("${BUILD_PKGS[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${TEST_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js, npm and Python may come from elsewhere than Debian's archive (a
# newer Node.js is often installed from its own packages): ask for them only
# when the command is missing, so an installed one is never replaced.
if [[ "${1:-}" == "--test" ]]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  command -v python3 >/dev/null || missing+=(python3)
fi
if ((${#missing[@]})); then
  echo "instalando: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" == "--test" && -f tests/page/package.json ]]; then
  if [[ ! -d tests/page/node_modules/playwright-core ]]; then
    (cd tests/page && npm install --no-audit --no-fund --loglevel=error)
  fi
fi
