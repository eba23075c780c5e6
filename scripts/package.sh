#!/usr/bin/env bash
# Builds the packages to ship, from an optimised tree without the tests:
#
#   bash scripts/package.sh [--windows | --all]
#
#   (none)     Linux: build/packages/kestrel-helper_VERSION_ARCH.deb
#   --windows  Windows: build/packages/kestrel-helper-VERSION-win32.zip, and
#              beside it kestrel-helper-VERSION-win32-symbols.zip, the same
#              two programs with their debug information, for debuggers
#   --all      both
#
# It installs what it needs (scripts/setup.sh), configures and builds
# build/package-linux or build/package-windows (RelWithDebInfo, hardened, as
# the presets that the tests run build; KESTREL_BUILD_TESTS off) and runs
# cpack there, which packs the programs stripped. The programs are packed
# unsigned: the helper serves only a client signed by the expected
# publisher, so sign the client (and any program the helper is to start)
# before shipping. For the .deb, sign the client it packs and pack again
# with the signature: cpack -D CPACK_KESTREL_CLIENT_SIGNATURE=FILE in
# build/package-linux (docs/signing.md).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

targets=(linux)
for arg in "$@"; do
  case $arg in
    --windows) targets=(windows) ;;
    --all) targets=(linux windows) ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "usage: $0 [--windows | --all]" >&2
      exit 2
      ;;
  esac
done

bash scripts/setup.sh

out=$root/build/packages
mkdir -p "$out"
for target in "${targets[@]}"; do
  build=build/package-$target
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_BUILD_TESTS=OFF)
  generator=DEB
  if [ "$target" = windows ]; then
    options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
    generator=ZIP
  fi
  echo "=== $target: building $build"
  cmake -S . -B "$build" -G Ninja "${options[@]}" >/dev/null
  if ! cmake --build "$build" -j2 >"$build/package-build.log" 2>&1; then
    cat "$build/package-build.log"
    echo "=== $target: the build failed" >&2
    exit 1
  fi
  echo "=== $target: cpack -G $generator"
  (cd "$build" && cpack -G "$generator" -B "$out" >/dev/null)
  if [ "$target" = windows ]; then
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
    symbols=$out/kestrel-helper-$version-win32-symbols.zip
    rm -f "$symbols"
    (cd "$build/bin" && cmake -E tar cf "$symbols" --format=zip KestrelHelper.exe kestrel-client.exe)
  fi
done
rm -rf "$out/_CPack_Packages"
ls -l "$out"
