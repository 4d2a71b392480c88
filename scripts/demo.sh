#!/usr/bin/env bash
# Sets up, builds and runs plexon-share: a share of this X display through a data server that
# runs inside the program. Once the share is joinable it takes a snapshot of it through the data
# server with plexon-view and prints the picture's path, prints the plexon-view command that
# watches it live, then one line per event; Ctrl-C stops it. Without a display it starts its own
# Xvfb with xclock on it. Arguments go to plexon-share (--help lists them, e.g. --listen
# 0.0.0.0:8080).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target plexon-share plexon-view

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

# plexon-share's lines come through a pipe: the first is the join command, the rest events.
coproc SHARE { exec build/apps/plexon-share/plexon-share "$@"; }
share_pid=$SHARE_PID
exec {share_out}<&"${SHARE[0]}"
# Ctrl-C (or a TERM) stops the share: plexon-share gets the signal, stops and exits with the stop
# status, and this script waits for it instead of dying first.
trap 'kill -INT "$share_pid" 2>/dev/null || true' INT TERM
IFS= read -r join_line <&"$share_out" || join_line=
if [[ "$join_line" == plexon-view* ]]; then
  echo "$join_line"
  arguments=${join_line#plexon-view \"}
  arguments=${arguments%\"}
  snapshot=$PWD/build/demo-snapshot.png
  if build/apps/plexon-view/plexon-view --snapshot "$snapshot" "$arguments" >/dev/null; then
    echo "== a snapshot of the share, taken through the data server: $snapshot"
  fi
  echo "== watch it live where a display exists: build/apps/plexon-view/$join_line"
  # The rest of plexon-share's lines (the browser link, events) as they come.
  cat <&"$share_out" &
fi
while :; do
  status=0
  wait "$share_pid" || status=$?
  kill -0 "$share_pid" 2>/dev/null || break
done
exit "$status"
