#!/bin/sh
# Builds a static, base-only (no GUI) wxWidgets 3.2.2 from Debian's source
# package and installs it under a cache folder. Debian ships no static wx.
#
# Usage: scripts/build-wx.sh [PREFIX]
#   PREFIX defaults to .deps/wx-3.2.2 in the clone. A finished build kept in
#   ${ORVA_WX_CACHE:-$HOME/.cache/orva-sfx}/wx-3.2.2-KEY is reused (copied),
#   so a fresh clone on the same machine builds fast. KEY is a digest of this
#   script and its patches, so a change to how wx is built never reuses an
#   older build.
set -eu

version=3.2.2
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$root/.deps/wx-$version}
key=$(cat "$0" "$root"/scripts/wx-patches/static-no-user-lookups.patch | sha256sum | cut -c1-12)
shared_cache=${ORVA_WX_CACHE:-${HOME:-/root}/.cache/orva-sfx}/wx-$version-$key
stamp=.orva-wx-complete

if [ -f "$prefix/$stamp" ] && [ "$(cat "$prefix/$stamp")" = "$key" ]; then
    exit 0
fi
if [ -f "$shared_cache/$stamp" ] && [ "$(cat "$shared_cache/$stamp")" = "$key" ] &&
    [ "$shared_cache" != "$prefix" ]; then
    echo "Reusing static wxWidgets from $shared_cache"
    mkdir -p "$(dirname "$prefix")"
    rm -rf "$prefix"
    cp -a "$shared_cache" "$prefix"
    exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orva-wx.XXXXXX")
trap '[ -n "${ORVA_WX_KEEP_SRC:-}" ] && cp -a "$work/src" "$ORVA_WX_KEEP_SRC"; rm -rf "$work"' EXIT INT TERM

# A private apt setup: the system's own sources, turned into deb-src, with
# private lists and cache, so the system's apt state is left as it was.
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d"
: > "$work/apt/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" > "$work/apt/sources.list.d/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
    sed -n -e 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list > "$work/apt/sources.list"
fi
for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -e 's/^deb[[:space:]]/deb-src /p' "$f" > "$work/apt/sources.list.d/$(basename "$f")"
done
aptopts="-o Dir::Etc::SourceList=$work/apt/sources.list
 -o Dir::Etc::SourceParts=$work/apt/sources.list.d
 -o Dir::State::Lists=$work/apt/lists
 -o Dir::Cache=$work/apt/cache
 -o Debug::NoLocking=1
 -o APT::Sandbox::User=root"

echo "Fetching Debian's wxWidgets $version source package"
# $aptopts is a list of options: split into words on purpose, here and below.
# shellcheck disable=SC2086
apt-get $aptopts -qq update
mkdir -p "$work/src"
# shellcheck disable=SC2086
(cd "$work/src" && apt-get $aptopts -qq source "wxwidgets3.2=$version+dfsg-2" >/dev/null 2>&1 ||
    cd "$work/src" && apt-get $aptopts -qq source wxwidgets3.2)
srcdir=$(find "$work/src" -maxdepth 1 -type d -name 'wxwidgets3.2-*' | head -n 1)
if [ -z "$srcdir" ] || [ ! -x "$srcdir/configure" ]; then
    echo "error: could not fetch the wxWidgets source package" >&2
    exit 1
fi

# Static stub: wx's user and host name lookups go through the C library's
# shared modules (NSS), which a fully static program must never load; the
# patch answers them from the environment or not at all.
patch -d "$srcdir" -p1 -s < "$root/scripts/wx-patches/static-no-user-lookups.patch"

echo "Building static base-only wxWidgets in $prefix"
mkdir -p "$work/build"
cd "$work/build"
# The stub is linked fully static, so it must never reach code that needs
# the C library's shared parts at run time: no class that loads libraries
# (dlopen), and no iconv, whose character sets beyond the built-in ones are
# loaded as shared modules (am_cv_func_iconv=no; the stub converts nothing).
# Per-function sections let the linker drop all the stub does not call;
# -Os makes the stub 440 KB smaller at no measured cost in extraction speed
# (the time goes to inflating and writing, not to wx's thin stream layers).
"$srcdir/configure" --prefix="$prefix" \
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
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
make -j"$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
rm -rf "$prefix"
make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
echo "$key" > "$prefix/$stamp"

if [ "$shared_cache" != "$prefix" ] && mkdir -p "$(dirname "$shared_cache")" 2>/dev/null; then
    rm -rf "$shared_cache.tmp"
    cp -a "$prefix" "$shared_cache.tmp" && rm -rf "$shared_cache" && mv "$shared_cache.tmp" "$shared_cache" || true
fi
echo "Static wxWidgets ready in $prefix"
