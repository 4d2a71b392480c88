#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS (default 60).
# Crashes are left in build-fuzz/artifacts/. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
if [[ "$seconds" == "--help" || "$seconds" == "-h" ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]   run each fuzz target for SECONDS (default 60)"; exit 0
fi
scripts/setup.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLEXON_FUZZ=ON -DPLEXON_BENCH=OFF -DPLEXON_WERROR=ON >/dev/null
cmake --build build-fuzz -j2 --target packet_walker_fuzz text_command_fuzz uncompress_fuzz ds_request_fuzz transport_reply_fuzz peer_stream_fuzz
mkdir -p build-fuzz/artifacts build-fuzz/corpus
for target in packet_walker_fuzz text_command_fuzz uncompress_fuzz ds_request_fuzz transport_reply_fuzz peer_stream_fuzz; do
  echo "== $target for ${seconds}s"
  mkdir -p "build-fuzz/corpus/$target"
  binary=$(find build-fuzz -name "$target" -type f -perm -u+x | head -n1)
  "$binary" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/ "build-fuzz/corpus/$target" 2>&1 | tail -n 12
done
