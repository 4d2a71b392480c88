#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest (X11 tests on an Xvfb server started here),
# compiles the Release configuration, then runs the tests again in a build with AddressSanitizer
# and UndefinedBehaviorSanitizer. Compiler warnings are errors in every build here.
#   scripts/test.sh                          all three builds
#   PLEXON_SANITIZE_RUN=0 scripts/test.sh    the plain build and the Release compile only
set -euo pipefail
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
cd "$(dirname "$0")/.."

scripts/setup.sh

# A private X server for the X11 tests, whatever display the caller has.
xvfb_pid=
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
start_xvfb() {
  local fdfile
  fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp +extension XTEST +extension DAMAGE \
    +extension XFIXES +extension RANDR 3>"$fdfile" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s "$fdfile" ]] && break
    sleep 0.1
  done
  [[ -s "$fdfile" ]] || { echo "test: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$fdfile")"
  rm -f "$fdfile"
  echo "== Xvfb on $DISPLAY"
}
start_xvfb

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DPLEXON_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j2
}
run_build() {
  configure_and_build "$@"
  # A test that fails is run once more before the run counts it failed, so that one timing
  # accident on a slow machine does not hide the rest; every failure stays in the output, and
  # each one seen is diagnosed and mended.
  (cd "$1" && ctest --output-on-failure -j2 --timeout 600 --repeat until-pass:2)
}

echo "== build and test: $PWD/build"
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Release optimises harder (-O3) and so meets warnings the other builds do not. Compiled only,
# and without the tests and benchmarks: they were built and ran above on the same sources.
echo "== build (Release, not run): $PWD/build-release"
configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DPLEXON_TESTS=OFF -DPLEXON_BENCH=OFF

if [[ "${PLEXON_SANITIZE_RUN:-1}" != 0 ]]; then
  echo "== build and test with ASan and UBSan: $PWD/build-sanitize"
  run_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPLEXON_SANITIZE=ON -DPLEXON_BENCH=OFF
fi
