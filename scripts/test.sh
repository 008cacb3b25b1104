#!/bin/sh
# Builds what is missing (the static wxWidgets included) and runs the whole
# test suite: on the stub for this machine, and on the aarch64 stub under
# qemu-aarch64-static. Usage: scripts/test.sh [ctest arguments...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# On x86-64 the aarch64 stub is cross-built in build/stub-aarch64/ and its
# suite runs beside this machine's, each of its tests named
# aarch64.Suite.Case.
cross=
[ "$(uname -m)" = x86_64 ] && cross=aarch64
scripts/configure.sh build -DORVA_CROSS_ARCHES="$cross"
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)" "$@")
bench/run.sh --smoke
bench/pack.sh --smoke

# The whole end-to-end suite again, on a stub built with AddressSanitizer and
# UndefinedBehaviorSanitizer: any report aborts the stub and fails its test.
# This stub flushes with plain fsync only and inflates with zlib, the first
# one batches its flushes and inflates with ISA-L, so the suite covers both
# ways of flushing and both decoders.
# The tests labelled "large" (packages past 4 GiB, each writing more than
# 4 GiB) ran in the first run; they are not run twice.
scripts/configure.sh build-asan -DORVA_SANITIZE=ON -DORVA_PLAIN_FLUSH=ON -DORVA_INFLATE=zlib
cmake --build build-asan -j"$(nproc)"
(cd build-asan && ctest --output-on-failure -j"$(nproc)" -LE large "$@")

# A short run of both fuzz targets; scripts/fuzz.sh SECONDS [WORKERS] runs
# them longer.
scripts/fuzz.sh 60
