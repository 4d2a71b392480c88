#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest, then the unit tests again in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh                 both builds
#   PLEXON_SANITIZE_RUN=0 scripts/test.sh   the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j2
  (cd "$dir" && ctest --output-on-failure -j2 --timeout 600)
}

echo "== build and test: $PWD/build"
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [[ "${PLEXON_SANITIZE_RUN:-1}" != 0 ]]; then
  echo "== build and test with ASan and UBSan: $PWD/build-sanitize"
  run_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPLEXON_SANITIZE=ON -DPLEXON_BENCH=OFF
fi
