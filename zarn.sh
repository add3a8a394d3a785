#!/usr/bin/env bash
# Runs zarn on a fresh Debian 12 machine: installs the missing Debian packages, builds a Release
# build in build-release/ (a later run rebuilds only what changed) and starts zarn with the given
# arguments. Everything but zarn's own output goes to standard error, so that its first line on
# standard output stays the page's address.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
{
  "$root/.ci/install-packages"
  [ -f "$root/build-release/build.ninja" ] ||
    cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF
  cmake --build "$root/build-release"
} >&2
exec "$root/build-release/src/app/zarn" "$@"
