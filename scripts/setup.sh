#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need (Debian, as root
# or through sudo). Safe to run again.
set -euo pipefail
# Wine keeps its prefix under $HOME; a bare CI environment may not set it.
if [ -z "${HOME:-}" ]; then HOME=$(getent passwd "$(id -u)" | cut -d: -f6); export HOME; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(build-essential cmake ninja-build pkg-config file googletest libgtest-dev libssl-dev libxml2-dev openssl
          osslsigncode mingw-w64 wine wine64 wine32:i386 clang-format
          clang libclang-rt-14-dev  # the fuzz harnesses (libFuzzer runtime)
          pkexec                    # kestrel-client --elevate on Linux
          dpkg-dev man-db libxml2-utils lintian)  # the package tests: dpkg-shlibdeps, man -l, xmllint, lintian

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

# Create the Wine prefix once, without the Mono and Gecko installers (they
# would try to download).
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "${WINEPREFIX:-$HOME/.wine}/system.reg" ]; then
  echo "setup: creating the Wine prefix"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
