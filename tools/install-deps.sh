#!/usr/bin/env bash
# Installs the Debian packages that are missing, by need:
#   tools/install-deps.sh            building and the demo (also on the board)
#   tools/install-deps.sh --tests    the above and what the whole test suite
#                                    and CI add (GoogleTest, clang and its
#                                    sanitizer runtimes, LLVM, linters, ...),
#                                    and a second MQTT broker from npm (aedes,
#                                    into tools/aedes/node_modules)
# Usage: tools/install-deps.sh [--tests] [extra packages...]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config libbluetooth-dev
  python3 faketime libfaketime tmux tzdata
  libmosquitto-dev mosquitto mosquitto-clients  # MQTT: the client library; a broker and clients for the demo
  libssl-dev  # OpenSSL, libmosquitto's TLS: why a broker's certificate was refused
  nlohmann-json3-dev  # JSON of the MQTT messages (header-only)
  libmicrohttpd-dev  # the HTTP server of the page and API
)
tests=false
if [ "${1:-}" = "--tests" ]; then
  tests=true
  shift
  packages+=(
    libgtest-dev clang libclang-rt-14-dev
    llvm  # llvm-symbolizer: sanitizer and fuzzer reports name functions and lines
    clang-format shellcheck  # the lint checks
    netcat-openbsd socat strace  # peers and the benchmark
    nftables  # a board that vanishes: packets dropped in a private network namespace
    openssl  # a certificate for the MQTT broker of the TLS test
    python3-jinja2  # the discovery check renders the value templates as the hub does
    qemu-system-x86 busybox-static bluez bluez-test-tools  # the real-stack stage
    mmdebstrap xz-utils kmod dpkg-dev file e2fsprogs  # the guest stage (tests/guest), with QEMU
    mandoc systemd man-db  # man-db: systemd-analyze verify checks the units' man: links
    chromium chromium-driver python3-selenium  # the HTTP page in a real browser
  )
  # npm, for a second MQTT broker (aedes) from the npm registry; a machine
  # with a Node.js of its own keeps it (Debian's npm would conflict).
  command -v npm >/dev/null || packages+=(npm)
fi
packages+=("$@")

# The second broker, in the project's own directory (never global), at the
# versions of its package-lock.json. Without it its cases are skipped.
test_broker() {
  local dir
  dir="$(cd "$(dirname "$0")" && pwd)/aedes"
  [ -d "$dir/node_modules/aedes" ] && return 0
  if ! command -v npm >/dev/null; then
    echo "npm is missing: the cases against a second MQTT broker are skipped"
    return 0
  fi
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error ||
    echo "aedes could not be installed from npm: the cases against it are skipped"
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  if $tests; then test_broker; fi
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
# Installing may upgrade packages this machine already has: a library of a
# foreign architecture (libc6:armhf) must have the same version as the
# machine's own (libc6), which apt upgrades with it (libc6, perl,
# linux-libc-dev, ...). Said, by name, before it happens.
upgrades=$(apt-get -s install --no-install-recommends "${missing[@]}" 2>/dev/null |
           sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\).*/  \1 \2 -> \3/p' || true)
if [ -n "$upgrades" ]; then
  echo "this also upgrades packages installed on this machine:"
  echo "$upgrades"
fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
if $tests; then test_broker; fi
