#!/bin/sh
# Runs a Windows program under Wine with the environment the tests expect, so
# that plain `ctest --test-dir build/windows` behaves like the test script:
# no Wine debug output, no Mono or Gecko installer prompts, and a prefix under
# $HOME even when the caller's environment has no HOME (as in bare CI shells).
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME
fi
export WINEDEBUG="${WINEDEBUG--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES-mscoree,mshtml=}"
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}"
exec wine "$@"
