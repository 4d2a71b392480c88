#!/bin/sh
# Runs a test program on a session bus of its own that starts no services on demand: a
# notification daemon or keyring installed on the machine must not answer in the test's place.
exec dbus-run-session --config-file="$(dirname "$0")/session-bus.conf" -- "$@"
