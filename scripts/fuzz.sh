#!/bin/sh
# Builds the fuzz target (clang, libFuzzer, ASan, UBSan) in build-fuzz/ and
# runs it on the seed corpus for a given time.
#
# Usage: scripts/fuzz.sh [SECONDS [WORKERS]]
#   SECONDS defaults to 60; WORKERS (default 1) parallel processes.
# The corpus grows in build-fuzz/corpus from run to run. A finding (crash,
# sanitizer report, hang, leak, or a file written outside the destination)
# is saved in build-fuzz/artifacts/ and makes the script fail; replay one
# with build-fuzz/package_fuzzer FILE.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
workers=${2:-1}

scripts/build-wx.sh
cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build build-fuzz -j"$(nproc)"

out=build-fuzz
mkdir -p "$out/seeds" "$out/corpus" "$out/artifacts"
"$out/make_seeds" "$out/seeds"

# Every input is extracted into a scratch folder: a memory file system keeps
# the stub's flushes to disk cheap.
scratch=${ORVA_FUZZ_SCRATCH:-}
if [ -z "$scratch" ]; then
    scratch=${TMPDIR:-/tmp}
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
        scratch=/dev/shm
    fi
fi

set -- -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -dict=fuzz/zip.dict -artifact_prefix="$root/$out/artifacts/" -print_final_stats=1
if [ "$workers" -gt 1 ]; then
    set -- "$@" -fork="$workers"
fi
echo "Fuzzing for $seconds s with $workers worker(s); scratch in $scratch"
ORVA_FUZZ_SCRATCH=$scratch "$out/package_fuzzer" "$@" "$out/corpus" "$out/seeds"
