#!/bin/sh
# Prints the size of each stub that goes into packages (orva-sfx, and
# orva-sfx-ARCH for another architecture), what it is made of, and how it
# stands against the 3 MiB it should stay within.
# Usage: scripts/size-report.sh [BUILD_DIR]   (default: build)
set -eu
build=${1:-build}
[ -f "$build/orva-sfx" ] || { echo "size-report: no $build/orva-sfx; build first" >&2; exit 1; }
limit=3145728
for stub in "$build"/orva-sfx "$build"/orva-sfx-*; do
    case ${stub##*/} in *.debug | orva-sfx-flush-faults*) continue ;; esac
    [ -f "$stub" ] || continue
    bytes=$(stat -c %s "$stub")
    echo "stub: $stub"
    file -b "$stub"
    awk -v b="$bytes" -v l="$limit" \
        'BEGIN { printf "size: %d bytes (%.2f MiB), %d bytes below 3 MiB\n", b, b / 1048576, l - b }'
    [ -f "$stub.debug" ] && echo "debug information: $stub.debug, $(stat -c %s "$stub.debug") bytes"
    echo
    echo "loaded segments (size(1), bytes):"
    # size(1) reads any architecture's ELF headers.
    size "$stub"
    if [ "$bytes" -gt "$limit" ]; then
        echo "size-report: $stub is larger than 3 MiB" >&2
    fi
    echo
done
