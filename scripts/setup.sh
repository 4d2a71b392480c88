#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Idempotent and quiet when
# everything is present; uses sudo when not run as root.
#   scripts/setup.sh           build and test dependencies
#   scripts/setup.sh --fuzz    also what the fuzz targets need (clang's libFuzzer runtime)
set -euo pipefail
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

packages=(
  build-essential cmake ninja-build pkg-config git
  zlib1g-dev libdeflate-dev libpixman-1-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libboost-dev curl openssl
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxtst-dev libxi-dev libxrandr-dev libxres-dev
  libpng-dev xvfb xauth openbox x11-apps x11-utils x11-xserver-utils xdotool xclip xterm
  nodejs chromium
  libsecret-1-dev gnome-keyring dbus libgtk-3-dev libwebkit2gtk-4.1-dev
  iproute2 desktop-file-utils lld
)
# npm comes with some builds of nodejs; Debian's own package only where it is missing.
command -v npm >/dev/null || packages+=(npm)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The browser viewer's end-to-end tests drive Chromium with puppeteer-core (tests/web).
install_web_test_modules() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
  [[ -f "$dir/package-lock.json" ]] || return 0
  if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules" ]]; then
    npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
  fi
}
# Every program the build and the tests run, in one list: checked after the install, so that a
# machine missing one says so at the start, in one line, not as a test failing later.
programs=(
  cmake ninja pkg-config git node npm chromium curl openssl flock stdbuf ip
  Xvfb openbox xdotool xclip xterm xlogo xclock xeyes xedit xev xwd xprop xsetroot
  dbus-run-session dbus-daemon gnome-keyring-daemon desktop-file-validate
)
check_programs() {
  local missing_programs=() p
  for p in "${programs[@]}"; do
    command -v "$p" >/dev/null || missing_programs+=("$p")
  done
  if [[ ${#missing_programs[@]} -gt 0 ]]; then
    echo "setup: missing programs the tests run: ${missing_programs[*]}" >&2
    exit 1
  fi
}

if [[ ${#missing[@]} -eq 0 ]]; then
  install_web_test_modules
  check_programs
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
# Unpacked without a sync after every file, as build machines do: a package cut short by a
# crash is simply installed again.
"${as_root[@]}" apt-get install -y -qq --no-install-recommends \
  -o Dpkg::Options::=--force-unsafe-io "${missing[@]}" >/dev/null
install_web_test_modules
check_programs
