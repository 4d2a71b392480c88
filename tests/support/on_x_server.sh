#!/bin/sh
# Runs a test program on the X server that CTest gave it: scripts/test.sh starts several and
# names them in CTest's resource file ("display_N" is DISPLAY :N). Run any other way, the
# program uses $DISPLAY and waits for any other test on that display to finish first.
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;  # listing the cases needs no display
esac
if [ -n "${CTEST_RESOURCE_GROUP_0_X11:-}" ]; then
  id=${CTEST_RESOURCE_GROUP_0_X11#id:}
  id=${id%%,*}
  DISPLAY=":${id#display_}"
  export DISPLAY
  exec "$@"
fi
exec flock "${TMPDIR:-/tmp}/plexon-test-x11-${DISPLAY:-none}.lock" "$@"
