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
# shellcheck source-path=SCRIPTDIR source=cached-build.sh
. "$root/scripts/cached-build.sh"
parse_arch "$@"
shift "$arch_shift"
host=$arch-linux-gnu
prefix=${1:-$root/.deps/$arch/zlib-$version}
key=$(sha256sum <"$root/scripts/build-zlib.sh" | cut -c1-12)
shared_cache=${ORVA_ZLIB_CACHE:-${HOME:-/root}/.cache/orva-sfx}/zlib-$version-$arch-$key
stamp=.orva-zlib-complete

reuse_build "zlib for $arch"
if ! command -v "$host-gcc" >/dev/null 2>&1; then
    echo "error: no $host-gcc: run scripts/install-packages.sh" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orva-zlib.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "Fetching Debian's zlib $version source package"
srcdir=$("$root/scripts/fetch-debian-source.sh" "$work" "zlib=1:$version.dfsg-1" zlib configure)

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
keep_build
echo "Static zlib for $arch ready in $prefix"
