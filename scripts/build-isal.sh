#!/bin/sh
# Builds a static ISA-L (only its deflate part, igzip, with the CRC code it
# needs) from Debian's source package, with our patches (scripts/isal-*.patch,
# each says why), and installs it under a cache folder. Debian ships ISA-L
# only as a shared library.
#
# Usage: scripts/build-isal.sh [PREFIX]
#   PREFIX defaults to .deps/isal-2.30.0 in the clone. A finished build kept
#   in ${ORVA_ISAL_CACHE:-$HOME/.cache/orva-sfx}/isal-2.30.0-ID is reused
#   (copied), so a fresh clone on the same machine builds fast; ID names
#   this script and the patches, so a change to either builds anew.
# Needs nasm (scripts/install-packages.sh installs it).
set -eu

version=2.30.0
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$root/.deps/isal-$version}
id=$(cat "$root/scripts/build-isal.sh" "$root"/scripts/isal-*.patch | sha256sum | cut -c1-12)
shared_cache=${ORVA_ISAL_CACHE:-${HOME:-/root}/.cache/orva-sfx}/isal-$version-$id
stamp=.orva-isal-complete

if [ -f "$prefix/$stamp" ] && [ "$(cat "$prefix/$stamp")" = "$id" ]; then
    exit 0
fi
if [ -f "$shared_cache/$stamp" ] && [ "$(cat "$shared_cache/$stamp")" = "$id" ] &&
    [ "$shared_cache" != "$prefix" ]; then
    echo "Reusing static ISA-L from $shared_cache"
    mkdir -p "$(dirname "$prefix")"
    rm -rf "$prefix"
    cp -a "$shared_cache" "$prefix"
    exit 0
fi
if ! command -v nasm >/dev/null 2>&1; then
    echo "error: ISA-L needs nasm: run scripts/install-packages.sh" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orva-isal.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Debian's source package for ISA-L is named libisal.
echo "Fetching Debian's ISA-L $version source package"
"$root/scripts/fetch-debian-source.sh" "$work" "libisal=$version-5" libisal || true
srcdir=$(find "$work/src" -maxdepth 1 -type d -name 'libisal-*' | head -n 1)
if [ -z "$srcdir" ] || [ ! -f "$srcdir/Makefile.unx" ]; then
    echo "error: could not fetch the ISA-L source package" >&2
    exit 1
fi

echo "Building static ISA-L in $prefix"
cd "$srcdir"
for patch in "$root"/scripts/isal-*.patch; do
    patch -p1 -s <"$patch" || { echo "error: $patch does not apply" >&2; exit 1; }
done
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
make -f Makefile.unx -j"$jobs" units=igzip lib >make.log 2>&1 ||
    { tail -n 40 make.log >&2; exit 1; }
rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include/isa-l"
cp bin/isa-l.a "$prefix/lib/libisal.a"
cp include/igzip_lib.h include/crc.h "$prefix/include/isa-l/"
cp LICENSE "$prefix/LICENSE"
echo "$id" >"$prefix/$stamp"

if [ "$shared_cache" != "$prefix" ] && mkdir -p "$(dirname "$shared_cache")" 2>/dev/null; then
    rm -rf "$shared_cache.tmp"
    cp -a "$prefix" "$shared_cache.tmp" && rm -rf "$shared_cache" && mv "$shared_cache.tmp" "$shared_cache" || true
fi
echo "Static ISA-L ready in $prefix"
