#!/usr/bin/env bash
# Every test on a fresh Debian 12 machine: installs what is missing, runs the README's test command
# in build/, then a short run of each fuzz target, built with clang and the sanitizers in
# build-fuzz/. A failing step does not stop the others: every fuzz target runs whatever the tests
# gave. Ends on ctest's summary and the steps that failed; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

failed=()

# Node.js and npm for the browser test, unless the machine already has them (from any source).
node=()
command -v npm >/dev/null || node=(nodejs npm)
.ci/install-packages "${node[@]}"
# The browser test drives Debian's Chromium through playwright-core (no browser download); its
# module is installed again only when the lock file changed.
if [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm install --no-audit --no-fund) || failed+=("npm install in tests/browser")
fi

rm -f build/ctest.log
if cmake -S . -B build -G Ninja -DZARN_WERROR=ON && cmake --build build; then
  ctest --test-dir build --output-on-failure -j"$(nproc)" --output-log build/ctest.log || failed+=(ctest)
else
  failed+=("the build in build/")
fi

if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZARN_FUZZ=ON -DZARN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_all; then
  for f in build-fuzz/fuzz/fuzz_*; do
    if [ ! -f "$f" ] || [ ! -x "$f" ]; then continue; fi
    name=$(basename "$f")
    mkdir -p "fuzz/corpus/$name"
    echo "Fuzzing $name for 60 s (output in build-fuzz/$name.log)"
    if ! "$f" -max_total_time=60 -rss_limit_mb=2048 -artifact_prefix=build-fuzz/ \
      "fuzz/corpus/$name" >"build-fuzz/$name.log" 2>&1; then
      tail -n 40 "build-fuzz/$name.log"
      echo "$name failed: see build-fuzz/$name.log" >&2
      failed+=("$name")
    fi
  done
else
  failed+=("the fuzz build in build-fuzz/")
fi

# CI reads the closing lines: repeat ctest's summary, then what failed.
[ -f build/ctest.log ] && sed -n '/tests passed, /,$p' build/ctest.log
if [ ${#failed[@]} -gt 0 ]; then
  printf 'Failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "Every test passed and every fuzz target ran clean."
