#!/bin/sh
# Builds the stub and packages that claim or hold a lot (entries with huge
# recorded sizes, a deflate bomb of 4 GB of zeros, 20,000 entries) and
# prints the stub's peak resident memory for each, as GNU time measures it.
# A measurement, not a test: nothing is asserted.
#
# Usage: scripts/measure-memory.sh
#   Works in build-hostile/; the bomb is written through a link to
#   /dev/null, so it needs no disk space.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/configure.sh build-hostile
cmake --build build-hostile --target orva-sfx hostile_packages -j"$(nproc)" >/dev/null

work=build-hostile/memory
rm -rf "$work"
mkdir -p "$work/packages"
build-hostile/tests/hostile_packages build-hostile/orva-sfx "$work/packages"
chmod +x "$work/packages"/*

# measure CASE PACKAGE ARGS...: runs the package into a fresh destination.
measure() {
    name=$1
    package=$2
    shift 2
    dest=$work/dest-$name
    mkdir -p "$dest"
    if [ "$name" = deflate_bomb ]; then
        mkdir -p "$dest/ORVA"
        ln -s /dev/null "$dest/ORVA/zeros"
    fi
    set +e
    /usr/bin/time -v -o "$work/time-$name" "$work/packages/$package" -p "$dest" "$@" \
        >"$work/out-$name" 2>&1
    status=$?
    set -e
    rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time-$name")
    wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time-$name")
    last=$(tail -n 1 "$work/out-$name")
    [ -n "$last" ] || last=$(tail -n 3 "$work/out-$name" | head -n 1)
    printf '%-24s %8s KiB  %8s  exit %s  %s\n' "$name" "$rss" "$wall" "$status" "$last"
    rm -rf "$dest"
}

printf '%-24s %12s  %8s\n' case "peak RSS" "wall"
measure small small
measure small_test_mode small -t
measure claimed_sizes claimed_sizes
measure claimed_sizes_test_mode claimed_sizes -t
measure deflate_bomb deflate_bomb
measure many_entries many_entries
measure many_entries_test_mode many_entries -t
