#!/bin/sh
# Builds what is missing (the static wxWidgets included) and runs the whole
# test suite. Usage: scripts/test.sh [ctest arguments...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/build-wx.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON -DORVA_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)" "$@")
bench/run.sh --smoke

# The whole end-to-end suite again, on a stub built with AddressSanitizer and
# UndefinedBehaviorSanitizer: any report aborts the stub and fails its test.
# This build inflates with zlib, the first with ISA-L, so the suite covers
# both decoders.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON -DORVA_TESTS=ON \
    -DORVA_SANITIZE=ON -DORVA_INFLATE=zlib >/dev/null
cmake --build build-asan -j"$(nproc)"
(cd build-asan && ctest --output-on-failure -j"$(nproc)" "$@")

# A short fuzz run; scripts/fuzz.sh SECONDS [WORKERS] runs it longer.
scripts/fuzz.sh 60
