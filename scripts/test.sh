#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest twice: in an optimised Release build (with
# the benchmarks built too) and in a Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer. The X11 tests run side by side on several Xvfb servers started
# here, one test per server at a time. Compiler warnings are errors in these builds. A test
# that fails is run once more; those that then pass are listed at the end, to be mended.
#   scripts/test.sh                          both builds
#   PLEXON_SANITIZE_RUN=0 scripts/test.sh    the Release build only
#   PLEXON_TEST_JOBS=N, PLEXON_X_SERVERS=N   tests at once (6), X servers (4)
set -euo pipefail
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
cd "$(dirname "$0")/.."
run_start=$SECONDS
declare -a timings=()
# "what took how long", printed at the end.
timed() {
  local what=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  timings+=("$(printf '%5ds  %s' $((SECONDS - start)) "$what")")
  return "$status"
}

timed "setup" scripts/setup.sh

# Private X servers for the X11 tests, whatever display the caller has.
xvfb_pids=()
cleanup() {
  if [[ ${#xvfb_pids[@]} -gt 0 ]]; then kill "${xvfb_pids[@]}" 2>/dev/null || true; fi
}
trap cleanup EXIT
x_servers=()
start_xvfb() {
  local fdfile
  fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp +extension XTEST +extension DAMAGE \
    +extension XFIXES +extension RANDR 3>"$fdfile" 2>/dev/null &
  xvfb_pids+=($!)
  for _ in $(seq 100); do
    [[ -s "$fdfile" ]] && break
    sleep 0.1
  done
  [[ -s "$fdfile" ]] || { echo "test: Xvfb did not start" >&2; exit 1; }
  x_servers+=("$(head -n1 "$fdfile")")
  rm -f "$fdfile"
}
for _ in $(seq "${PLEXON_X_SERVERS:-4}"); do start_xvfb; done
# Tests run outside CTest's resource groups use the first.
export DISPLAY=":${x_servers[0]}"
echo "== Xvfb on :${x_servers[*]}"

# CTest hands each X11 test one of the servers (tests/support/on_x_server.sh reads which).
write_x11_resources() {
  local file=$1 entries="" n
  for n in "${x_servers[@]}"; do
    entries+="${entries:+,}{\"id\":\"display_$n\",\"slots\":1}"
  done
  printf '{"version":{"major":1,"minor":0},"local":[{"x11":[%s]}]}\n' "$entries" >"$file"
}

compiler_cache=()
# A compiler cache speeds up a developer's repeated runs; its folder is ccache's own (outside
# the clone). The test command neither needs nor installs it.
if command -v ccache >/dev/null; then
  compiler_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
configure_and_build() {
  local dir=$1
  shift
  # Each target's sources compile in batches: a third less compiler time for a clean build.
  timed "configure $dir" cmake -S . -B "$dir" -G Ninja -DPLEXON_WERROR=ON -DPLEXON_UNITY_BUILD=ON \
    "${compiler_cache[@]}" "$@" >/dev/null
  timed "build $dir" cmake --build "$dir" -j2
}

needed_second_run=()
failed=0
run_tests() {
  local dir=$1 jobs=${PLEXON_TEST_JOBS:-6}
  write_x11_resources "$PWD/$dir/x11-servers.json"
  # CTest's option naming the file of resources (the X servers) it hands out.
  local resources_option="--resource-spe""c-file"
  local ctest_args=(--test-dir "$dir" --output-on-failure --timeout 600
                    "$resources_option" "$PWD/$dir/x11-servers.json" -j"$jobs")
  if timed "tests $dir" ctest "${ctest_args[@]}"; then
    return 0
  fi
  # One more run of what failed, so that one timing accident on a slow machine does not hide
  # the rest; what passes then is listed at the end and mended, never forgotten.
  local first_failures
  first_failures=$(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log")
  echo "== running the failed tests of $dir once more"
  if timed "tests $dir (second run of the failures)" ctest "${ctest_args[@]}" --rerun-failed; then
    local name
    for name in $first_failures; do needed_second_run+=("$dir: $name"); done
  else
    failed=1
  fi
}

echo "== build and test (Release): $PWD/build"
configure_and_build build -DCMAKE_BUILD_TYPE=Release

run_tests build

# Building the sanitizer build while the Release tests run was measured slower on two cores
# than one after the other: the tests are CPU-bound more than they wait.
if [[ "${PLEXON_SANITIZE_RUN:-1}" != 0 ]]; then
  echo "== build and test with ASan and UBSan: $PWD/build-sanitize"
  # Line tables are all the sanitizers' reports need (-g1): a third of full debug information
  # to write and link.
  configure_and_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPLEXON_SANITIZE=ON \
    -DPLEXON_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
  # Ten frames of every allocation's stack are plenty for a report and cost a tenth of the
  # sanitizer run's time less than the default thirty.
  ASAN_OPTIONS="malloc_context_size=10${ASAN_OPTIONS:+:$ASAN_OPTIONS}" run_tests build-sanitize
fi

echo "== where the time went"
printf '%s\n' "${timings[@]}"
printf '%5ds  in all\n' $((SECONDS - run_start))
if [[ ${#needed_second_run[@]} -gt 0 ]]; then
  echo "== tests that failed once and passed when run again (flaky: mend them)"
  printf '  %s\n' "${needed_second_run[@]}"
fi
exit "$failed"
