#!/usr/bin/env bash
# Sets up, builds and runs what Plexon can do so far: the encoder and compression benchmark on
# synthetic 1920 x 1080 desktop frames, with its goals printed at the end.
# Arguments go to the benchmark (--help lists them, e.g. --benchmark_filter=CompressData).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target encoder_bench
exec build/bench/encoder_bench "$@"
