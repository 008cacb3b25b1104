#!/bin/sh
# Builds a static, base-only (no GUI) wxWidgets 3.2.2 from Debian's source
# package, with the patches in scripts/wx-patches/ applied in name order,
# and installs it under a cache folder. Debian ships no static wx.
#
# Usage: scripts/build-wx.sh [--arch ARCH] [PREFIX]
#   ARCH (a machine name as uname -m gives it) builds for another
#   architecture with Debian's cross compiler ARCH-linux-gnu-gcc, against a
#   static zlib that scripts/build-zlib.sh builds for it first.
#   PREFIX defaults to .deps/wx-3.2.2 in the clone (.deps/ARCH/wx-3.2.2 for
#   another architecture). A finished build kept in
#   ${ORVA_WX_CACHE:-$HOME/.cache/orva-sfx}/wx-3.2.2-<key> (wx-3.2.2-ARCH-<key>
#   for another architecture) is reused (copied), so a fresh clone on the
#   same machine builds fast. The key is a hash of this script and the
#   patches: a build made another way is never reused.
set -eu

version=3.2.2
root=$(cd "$(dirname "$0")/.." && pwd)
patches=$root/scripts/wx-patches
# shellcheck source-path=SCRIPTDIR source=cached-build.sh
. "$root/scripts/cached-build.sh"
parse_arch "$@"
shift "$arch_shift"
prefix=${1:-$deps/wx-$version}
stamp=.orva-wx-complete

# This script (the version and the configure switches) and every patch's
# name and content.
key=$( { cat "$0"; for patch in "$patches"/*.patch; do
            [ -f "$patch" ] || continue
            basename "$patch"; cat "$patch"; done; } | sha256sum | cut -c1-16)
shared_cache=${ORVA_WX_CACHE:-${HOME:-/root}/.cache/orva-sfx}/wx-$version$flavour-$key

# Another architecture's zlib, for wx's own zlib streams; the native build
# takes the system's. Made (or reused) before wx is reused too: the stub
# links that zlib beside a reused wx, which holds no copy of it.
cross=
if [ -n "$host" ]; then
    zlib=$(dirname "$prefix")/zlib-1.2.13
    "$root/scripts/build-zlib.sh" --arch "$arch" "$zlib"
    cross="--host=$host CPPFLAGS=-I$zlib/include LDFLAGS=-L$zlib/lib"
fi

reuse_build "wxWidgets${host:+ for $arch}"

work=$(mktemp -d "${TMPDIR:-/tmp}/orva-wx.XXXXXX")
trap '[ -n "${ORVA_WX_KEEP_SRC:-}" ] && cp -a "$work/src" "$ORVA_WX_KEEP_SRC"; rm -rf "$work"' EXIT INT TERM

echo "Fetching Debian's wxWidgets $version source package"
srcdir=$("$root/scripts/fetch-debian-source.sh" "$work" "wxwidgets3.2=$version+dfsg-2" wxwidgets3.2 configure)

for patch in "$patches"/*.patch; do
    [ -f "$patch" ] || continue
    echo "Applying $(basename "$patch")"
    patch -d "$srcdir" -p1 --forward --batch --quiet < "$patch" ||
        { echo "error: $(basename "$patch") does not apply" >&2; exit 1; }
done

echo "Building static base-only wxWidgets${host:+ for $arch} in $prefix"
mkdir -p "$work/build"
cd "$work/build"
# The stub is linked fully static, so it must never reach code that needs
# the C library's shared parts at run time: no class that loads libraries
# (dlopen), and no iconv, whose character sets beyond the built-in ones are
# loaded as shared modules (am_cv_func_iconv=no; the stub converts nothing).
# Per-function sections let the linker drop all the stub does not call;
# -Os makes the stub 440 KB smaller at no measured cost in extraction speed
# (the time goes to inflating and writing, not to wx's thin stream layers).
# $cross is empty or a list of switches: split into words on purpose.
# shellcheck disable=SC2086
"$srcdir/configure" --prefix="$prefix" $cross \
    --disable-gui --disable-shared --enable-unicode \
    --with-zlib=sys --without-liblzma --without-libcurl --without-expat \
    --disable-webrequest --disable-secretstore \
    --disable-mediactrl --disable-sound --without-sdl \
    --disable-dynlib --disable-dynamicloader --without-libiconv \
    am_cv_func_iconv=no \
    CFLAGS="-Os -ffunction-sections -fdata-sections" \
    CXXFLAGS="-Os -ffunction-sections -fdata-sections" \
    --disable-tests >configure.log 2>&1 ||
    { tail -n 40 configure.log >&2; exit 1; }
# Other builds share the machine.
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then
    jobs=8
fi
make -j"$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
rm -rf "$prefix"
make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
keep_build
echo "Static wxWidgets${host:+ for $arch} ready in $prefix"
