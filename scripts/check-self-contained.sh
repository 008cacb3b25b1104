#!/bin/sh
# Fails unless the given program needs nothing at run time but the C library,
# libm and the loader: packages must run on a bare machine.
set -eu
program=$1
extra=$(ldd "$program" | grep -v -E '^[[:space:]]*(linux-vdso\.so|libc\.so|libm\.so|/lib64/ld-linux|/lib/ld-linux)' || true)
if [ -n "$extra" ]; then
    echo "$program needs more than the C library:" >&2
    echo "$extra" >&2
    exit 1
fi
echo "$program is self-contained"
