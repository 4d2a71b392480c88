#!/usr/bin/env bash
# Sets up, builds and runs plexon-share: a share of this X display through a data server that
# runs inside the program. It prints the plexon-view command that joins the share, then one line
# per event; Ctrl-C stops it. Without a display it starts its own Xvfb with xclock on it.
# Arguments go to plexon-share (--help lists them, e.g. --listen 0.0.0.0:8080).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target plexon-share

xvfb_pid=
app_pid=
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

start_xvfb() {
  local fdfile
  fdfile=$(mktemp)
  # In a session of its own, so that Ctrl-C reaches plexon-share alone and the X server outlives
  # the share's close-down.
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp +extension XTEST +extension DAMAGE \
    +extension XFIXES +extension RANDR 3>"$fdfile" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s "$fdfile" ]] && break
    sleep 0.1
  done
  [[ -s "$fdfile" ]] || { echo "demo: Xvfb did not start" >&2; rm -f "$fdfile"; exit 1; }
  export DISPLAY=":$(head -n1 "$fdfile")"
  rm -f "$fdfile"
  echo "== no display: sharing Xvfb $DISPLAY with xclock on it"
}

if [[ -z "${DISPLAY:-}" ]]; then
  start_xvfb
  setsid xclock -update 1 &
  app_pid=$!
fi

# Ctrl-C reaches plexon-share, which stops the share and exits with the stop status (0).
status=0
build/apps/plexon-share/plexon-share "$@" || status=$?
exit "$status"
