#!/bin/sh
# Builds the two fuzz targets (clang, libFuzzer, ASan, UBSan) in build-fuzz/
# and runs them on their seed corpora: package_fuzzer feeds arbitrary
# archives into an empty destination, tree_fuzzer installs packages over
# trees that already exist there (links of several users, read-only
# objects, FIFOs, devices, leftover temporaries).
#
# Usage: scripts/fuzz.sh [SECONDS [WORKERS]]
#   SECONDS defaults to 60; WORKERS (default 1) parallel processes. With one
#   worker each target runs for half of SECONDS, one after the other; with
#   more, both run for all of SECONDS at once, each with half the workers
#   (the package target takes the odd one).
# The tree target makes files of other users and runs the stub as nobody,
# so it needs root; without root it is skipped, saying so.
# The corpora grow in build-fuzz/corpus and build-fuzz/tree-corpus from run
# to run. A finding (crash, sanitizer report, hang, leak, a file written
# outside the destination, or a broken check of the tree target) is saved
# in build-fuzz/artifacts/ as package-* or tree-* and makes the script
# fail; replay one with build-fuzz/package_fuzzer FILE or
# build-fuzz/tree_fuzzer FILE (with ORVA_FUZZ_SHOW_RUN=1 the tree target prints
# what the stub said).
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
mkdir -p "$out/seeds" "$out/corpus" "$out/tree-seeds" "$out/tree-corpus" "$out/artifacts"
"$out/make_seeds" "$out/seeds" "$out/tree-seeds"
# The tree target's runs as nobody can end in libFuzzer's crash or timeout
# handler, which then writes the input as nobody.
chmod 1777 "$out/artifacts"

# Every input is extracted into a scratch folder: a memory file system keeps
# the stub's flushes to disk cheap.
scratch=${ORVA_FUZZ_SCRATCH:-}
if [ -z "$scratch" ]; then
    scratch=${TMPDIR:-/tmp}
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
        scratch=/dev/shm
    fi
fi
export ORVA_FUZZ_SCRATCH="$scratch"

tree=yes
if [ "$(id -u)" -ne 0 ]; then
    tree=no
    echo "Skipping the tree target: it needs root to make files of other users"
fi
if [ "$workers" -gt 1 ] && [ "$tree" = yes ]; then
    package_seconds=$seconds
    tree_seconds=$seconds
    tree_workers=$((workers / 2))
    package_workers=$((workers - tree_workers))
elif [ "$tree" = yes ]; then
    package_seconds=$((seconds - seconds / 2))
    tree_seconds=$((seconds / 2))
    package_workers=1
    tree_workers=1
else
    package_seconds=$seconds
    package_workers=$workers
fi

# fuzz TARGET SECONDS WORKERS LENGTH CORPUS SEEDS [FLAG...]
fuzz() {
    target=$1 time=$2 count=$3 length=$4 corpus=$5 seeds=$6
    shift 6
    set -- -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -max_len="$length" \
        -artifact_prefix="$root/$out/artifacts/${target%_fuzzer}-" -print_final_stats=1 "$@"
    if [ "$count" -gt 1 ]; then
        set -- "$@" -fork="$count"
    fi
    echo "Fuzzing $target for $time s with $count worker(s); scratch in $scratch"
    "$out/$target" "$@" "$corpus" "$seeds"
}

if [ "$tree" = no ]; then
    fuzz package_fuzzer "$package_seconds" "$package_workers" 8192 \
        "$out/corpus" "$out/seeds" -dict=fuzz/zip.dict
elif [ "$workers" -gt 1 ]; then
    fuzz tree_fuzzer "$tree_seconds" "$tree_workers" 512 \
        "$out/tree-corpus" "$out/tree-seeds" >"$out/tree_fuzzer.log" 2>&1 &
    tree_job=$!
    package_status=0
    fuzz package_fuzzer "$package_seconds" "$package_workers" 8192 \
        "$out/corpus" "$out/seeds" -dict=fuzz/zip.dict || package_status=$?
    tree_status=0
    wait "$tree_job" || tree_status=$?
    echo "tree_fuzzer's output (also in $out/tree_fuzzer.log):"
    tail -n 40 "$out/tree_fuzzer.log"
    if [ "$package_status" -ne 0 ] || [ "$tree_status" -ne 0 ]; then
        echo "A fuzz target failed: package_fuzzer $package_status, tree_fuzzer $tree_status" >&2
        exit 1
    fi
else
    fuzz package_fuzzer "$package_seconds" 1 8192 "$out/corpus" "$out/seeds" -dict=fuzz/zip.dict
    fuzz tree_fuzzer "$tree_seconds" 1 512 "$out/tree-corpus" "$out/tree-seeds"
fi
