#!/usr/bin/env bash
# Installs the Debian packages (and the page tests' npm packages) the build
# and the tests need, only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_PKGS=(cmake ninja-build g++ lld pkg-config nlohmann-json3-dev libcurl4-openssl-dev libboost1.81-dev
  libssl-dev libbrotli-dev libqrencode-dev libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libdbusmenu-glib-dev libglib2.0-dev libgcrypt20-dev libicu-dev)
TEST_PKGS=(
  libgtest-dev
  libgmock-dev
  chromium
  xvfb
  xauth
  dbus
  dbus-x11
  minisign
  iproute2
  procps
  at-spi2-core
  python3-gi
  gir1.2-atspi-2.0
  imagemagick
  x11-utils
  libxtst-dev
  libxdamage-dev
  libglib2.0-bin
  gnome-keyring
  libsecret-tools
  zbar-tools
  librsvg2-bin
  python3-cryptography
  python3-websockets
  openssh-server
  openssh-client
  trash-cli
  eslint
)

# The benchmarks' references (./bench.sh passes --bench); never linked into
# the program.
BENCH_PKGS=(libsimdjson-dev)

want=("${BUILD_PKGS[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${TEST_PKGS[@]}"); fi
if [[ " $* " == *" --bench "* ]]; then want+=("${BENCH_PKGS[@]}"); fi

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

# The real agent programs (Claude Code, Codex, Kilo) that the native tests
# drive, in a private prefix: never installed globally. Reinstalled when
# tools/agents/package.json changes. A registry that cannot be reached stops
# the set-up here, so the agent tests never pass by skipping.
if [[ "${1:-}" == "--test" ]]; then
  AGENTS=build-deps/agents
  if ! cmp -s tools/agents/package.json "$AGENTS/package.json" || [[ ! -x "$AGENTS/node_modules/.bin/claude" ]] ||
    [[ ! -x "$AGENTS/node_modules/.bin/codex" ]] || [[ ! -x "$AGENTS/node_modules/.bin/kilo" ]]; then
    echo "instalando os agentes de teste em $AGENTS"
    mkdir -p "$AGENTS"
    rm -rf "$AGENTS/node_modules" "$AGENTS/package-lock.json"
    cp tools/agents/package.json "$AGENTS/package.json"
    if ! (cd "$AGENTS" && npm install --no-audit --no-fund --loglevel=error); then
      rm -f "$AGENTS/package.json"
      echo "setup-deps: não consegui instalar os agentes de teste do registro npm" \
        "(@anthropic-ai/claude-code, @openai/codex, @kilocode/cli); sem eles os testes de agentes não rodam" >&2
      exit 1
    fi
  fi
fi
