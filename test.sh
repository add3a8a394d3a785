#!/usr/bin/env bash
# Every test on a fresh Debian 12 machine: installs what is missing, runs the README's test command
# in build/, then a short run of each fuzz target, built with clang and the sanitizers in
# build-fuzz/. Ends on ctest's summary; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

# Node.js and npm for the browser test, unless the machine already has them (from any source).
node=()
command -v npm >/dev/null || node=(nodejs npm)
.ci/install-packages "${node[@]}"
# The browser test drives Debian's Chromium through playwright-core (no browser download); its
# module is installed again only when the lock file changed.
if [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm install --no-audit --no-fund)
fi

cmake -S . -B build -G Ninja -DZARN_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)" --output-log build/ctest.log

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZARN_FUZZ=ON -DZARN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz --target fuzz_all
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  mkdir -p "fuzz/corpus/$name"
  echo "Fuzzing $name for 60 s (output in build-fuzz/$name.log)"
  if ! "$f" -max_total_time=60 -rss_limit_mb=2048 -artifact_prefix=build-fuzz/ \
    "fuzz/corpus/$name" >"build-fuzz/$name.log" 2>&1; then
    tail -n 40 "build-fuzz/$name.log"
    echo "$name failed: see build-fuzz/$name.log" >&2
    exit 1
  fi
done

# CI reads the closing lines: repeat ctest's summary.
sed -n '/tests passed, /,$p' build/ctest.log
