#!/usr/bin/env bash
# Runs the remembered sign-in tests twice: inside a private session bus with gnome-keyring's
# Secret Service (an unlocked login keyring in a temporary home), and with no Secret Service.
# Exits 77 (skipped) when the keyring cannot be started here.
set -uo pipefail
tests="$1"
"$tests" --gtest_filter='*WithoutSecretService*' || exit 1
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "SKIP: dbus-run-session or gnome-keyring-daemon is missing (scripts/setup.sh installs them)"
  exit 77
fi
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 -p "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config"
# shellcheck disable=SC2016
dbus-run-session -- bash -c '
  # A login keyring made and unlocked with a throw-away password; nothing prompts.
  printf "throw-away" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  if ! gdbus wait --session --timeout 20 org.freedesktop.secrets 2>/dev/null; then
    echo "SKIP: gnome-keyring did not start a Secret Service on the private bus"
    exit 77
  fi
  PLEXON_SECRET_SERVICE=1 "$0" --gtest_filter="*RoundTrips*"
' "$tests"
