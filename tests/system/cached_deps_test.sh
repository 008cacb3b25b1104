#!/bin/sh
# A fresh clone on a machine that kept its finished dependency builds: the
# static wx for another architecture is reused from the shared cache, and so
# is the zlib its stub links beside it, and the stub's libsodium. Nothing is
# built: a compiler that always fails stands in for the cross compiler. And
# the cross build configures anew, and so rebuilds or reuses them, when a
# script that builds them changes.
#
# Usage: cached_deps_test.sh SOURCE_DIR ARCH CROSS_BUILD_DIR
#   SOURCE_DIR is a clone whose .deps/ARCH holds finished builds;
#   CROSS_BUILD_DIR the folder of its ARCH stub's build.
# Exit 0: passed; 1: failed.
set -eu
source_dir=$1
arch=$2
cross_build=$3
deps=$source_dir/.deps/$arch

failed=1
# shellcheck source-path=SCRIPTDIR source=test_folder.sh
. "$(dirname "$0")/test_folder.sh"
make_test_folder cached-deps
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The shared cache as the scripts fill it: each build under its key, which
# its stamp holds.
cache=$work/cache
mkdir "$cache"
wx_key=$(cat "$deps/wx-3.2.2/.orva-wx-complete") || fail "no finished wx build in $deps"
zlib_key=$(cat "$deps/zlib-1.2.13/.orva-zlib-complete") || fail "no finished zlib build in $deps"
sodium_key=$(cat "$deps/sodium-1.0.18/.orva-sodium-complete") ||
    fail "no finished libsodium build in $deps"
cp -a "$deps/wx-3.2.2" "$cache/wx-3.2.2-$arch-$wx_key"
cp -a "$deps/zlib-1.2.13" "$cache/zlib-1.2.13-$arch-$zlib_key"
cp -a "$deps/sodium-1.0.18" "$cache/sodium-1.0.18-$arch-$sodium_key"

mkdir "$work/bin"
for tool in gcc g++; do
    printf '#!/bin/sh\necho "compiler called" >&2\nexit 1\n' >"$work/bin/$arch-linux-gnu-$tool"
    chmod 755 "$work/bin/$arch-linux-gnu-$tool"
done

# A prefix of the same shape as .deps/ARCH in a clone that has none yet.
PATH=$work/bin:$PATH ORVA_WX_CACHE=$cache ORVA_ZLIB_CACHE=$cache \
    "$source_dir/scripts/build-wx.sh" --arch "$arch" "$work/deps/wx-3.2.2" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "build-wx.sh --arch $arch failed with everything in the cache"; }
PATH=$work/bin:$PATH ORVA_SODIUM_CACHE=$cache \
    "$source_dir/scripts/build-sodium.sh" --arch "$arch" "$work/deps/sodium-1.0.18" >>"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "build-sodium.sh --arch $arch failed with its build in the cache"; }
if grep -q 'Fetching\|compiler called' "$work/build.log"; then
    cat "$work/build.log" >&2
    fail "something was built although the cache held it"
fi
[ -f "$work/deps/wx-3.2.2/lib/libwx_baseu-3.2-$arch-linux-gnu.a" ] || fail "wx was not reused"
[ -f "$work/deps/zlib-1.2.13/lib/libz.a" ] || fail "the zlib that the $arch stub links was left out"
for file in lib/libsodium.a include/sodium.h .orva-sodium-complete; do
    [ -f "$work/deps/sodium-1.0.18/$file" ] || fail "libsodium for $arch was not reused: no $file"
done
ls -d "$work"/deps/*.tmp.* >/dev/null 2>&1 && fail "a copy from the cache was left beside its place"

# The files whose change reruns the cross build's configure step, as CMake
# lists them for the generator that made the build.
listed=$cross_build/CMakeFiles/Makefile.cmake
[ -f "$listed" ] || listed=$cross_build/build.ninja
[ -f "$listed" ] || fail "no Makefile.cmake or build.ninja in $cross_build"
for script in build-wx.sh build-zlib.sh build-isal.sh build-sodium.sh cached-build.sh; do
    grep -q -F "$source_dir/scripts/$script" "$listed" ||
        fail "a change to scripts/$script does not configure the $arch build anew"
done
failed=0
echo "passed: a clone reuses the cached wx for $arch together with its zlib, and its libsodium"
