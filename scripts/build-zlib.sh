#!/bin/sh
# Builds a static zlib for another architecture from Debian's source
# package with Debian's cross compiler, for the stub built for that
# architecture. The native stub links the system's own libz.a.
#
# Usage: scripts/build-zlib.sh --arch ARCH [PREFIX]
#   ARCH is a machine name as uname -m gives it (aarch64); its compiler is
#   ARCH-linux-gnu-gcc (crossbuild-essential-arm64 for aarch64).
#   PREFIX defaults to .deps/ARCH/zlib-1.2.13 in the clone. A finished build
#   kept in ${ORVA_ZLIB_CACHE:-$HOME/.cache/orva-sfx}/zlib-1.2.13-ARCH-ID is
#   reused (copied); ID names this script, so a change to it builds anew.
set -eu

version=1.2.13
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" != --arch ] || [ -z "${2:-}" ]; then
    echo "usage: scripts/build-zlib.sh --arch ARCH [PREFIX]" >&2
    exit 2
fi
arch=$2
shift 2
host=$arch-linux-gnu
prefix=${1:-$root/.deps/$arch/zlib-$version}
id=$(sha256sum <"$root/scripts/build-zlib.sh" | cut -c1-12)
shared_cache=${ORVA_ZLIB_CACHE:-${HOME:-/root}/.cache/orva-sfx}/zlib-$version-$arch-$id
stamp=.orva-zlib-complete

if [ -f "$prefix/$stamp" ] && [ "$(cat "$prefix/$stamp")" = "$id" ]; then
    exit 0
fi
if [ -f "$shared_cache/$stamp" ] && [ "$(cat "$shared_cache/$stamp")" = "$id" ] &&
    [ "$shared_cache" != "$prefix" ]; then
    echo "Reusing static zlib for $arch from $shared_cache"
    mkdir -p "$(dirname "$prefix")"
    rm -rf "$prefix"
    cp -a "$shared_cache" "$prefix"
    exit 0
fi
if ! command -v "$host-gcc" >/dev/null 2>&1; then
    echo "error: no $host-gcc: run scripts/install-packages.sh" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orva-zlib.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "Fetching Debian's zlib $version source package"
"$root/scripts/fetch-debian-source.sh" "$work" "zlib=1:$version.dfsg-1" zlib || true
srcdir=$(find "$work/src" -maxdepth 1 -type d -name 'zlib-*' | head -n 1)
if [ -z "$srcdir" ] || [ ! -x "$srcdir/configure" ]; then
    echo "error: could not fetch the zlib source package" >&2
    exit 1
fi

echo "Building static zlib for $arch in $prefix"
cd "$srcdir"
rm -rf "$prefix"
# Per-function sections, as the stub and the static wx are built.
CHOST=$host CFLAGS="-O2 -ffunction-sections -fdata-sections" \
    ./configure --static --prefix="$prefix" >configure.log 2>&1 ||
    { tail -n 40 configure.log >&2; exit 1; }
make -j4 libz.a >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include"
cp libz.a "$prefix/lib/"
cp zlib.h zconf.h "$prefix/include/"
cp LICENSE "$prefix/LICENSE"
echo "$id" >"$prefix/$stamp"

if [ "$shared_cache" != "$prefix" ] && mkdir -p "$(dirname "$shared_cache")" 2>/dev/null; then
    rm -rf "$shared_cache.tmp"
    cp -a "$prefix" "$shared_cache.tmp" && rm -rf "$shared_cache" && mv "$shared_cache.tmp" "$shared_cache" || true
fi
echo "Static zlib for $arch ready in $prefix"
