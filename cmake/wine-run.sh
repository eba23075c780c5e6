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
# Wine's background processes (the server, services.exe, winedevice.exe) are
# started by the first Wine program and inherit its standard output. Started
# from a test, they would hold ctest's pipe open for as long as any other
# Wine program keeps them alive, and ctest would wait for them long after
# the test ended. So start them here with nothing of ours as their output,
# and keep the server a while so consecutive tests share it.
wineserver -p 30 </dev/null >/dev/null 2>&1
wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
exec wine "$@"
