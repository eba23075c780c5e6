#!/usr/bin/env bash
# Checks that a Linux program of the project carries the hardening a
# program run as root is expected to have (the flags come from
# cmake/compiler_flags.cmake):
#
#   bash scripts/check_linux_binary.sh PROGRAM...
#
# Each must be a position-independent executable (address space layout
# randomisation), with its relocations read-only after start-up (a
# GNU_RELRO segment and every symbol bound at once: full RELRO), a stack
# that is not executable, stack canaries (it calls __stack_chk_fail) and
# glibc's checked functions (at least one __*_chk other than that one, what
# _FORTIFY_SOURCE gives). Works on stripped programs: everything read is in
# the program headers, the dynamic section and the dynamic symbols.
# READELF names the readelf to use (default: readelf).
set -u
readelf=${READELF:-readelf}
if [[ $# -lt 1 ]]; then
  echo "usage: $0 PROGRAM..." >&2
  exit 2
fi
status=0
for program in "$@"; do
  fail() {
    echo "check_linux_binary: $program: $*"
    status=1
  }
  if ! header=$("$readelf" -hW "$program" 2>&1); then
    fail "not readable as ELF: $header"
    continue
  fi
  segments=$("$readelf" -lW "$program" 2>/dev/null)
  dynamic=$("$readelf" -dW "$program" 2>/dev/null)
  symbols=$("$readelf" --dyn-syms -W "$program" 2>/dev/null | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')

  grep -qE '^ *Type: +DYN ' <<<"$header" && grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" ||
    fail "not a position-independent executable"
  grep -qE '^ *GNU_RELRO ' <<<"$segments" || fail "no GNU_RELRO segment (no RELRO)"
  grep -qE '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    fail "symbols are bound lazily (partial RELRO only: link with -z now)"
  stack=$(grep -E '^ *GNU_STACK ' <<<"$segments")
  [[ -n $stack ]] && ! grep -qE ' RWE ' <<<"$stack" || fail "the stack is executable, or not marked"
  grep -qx '__stack_chk_fail' <<<"$symbols" || fail "no stack protector (__stack_chk_fail unused)"
  grep -E '^__[a-z0-9_]+_chk$' <<<"$symbols" | grep -qvx '__stack_chk_fail' ||
    fail "no fortified function (__*_chk): built without _FORTIFY_SOURCE"
done
exit $status
