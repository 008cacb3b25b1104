#!/bin/sh
# Builds a static ISA-L (only its deflate part, igzip, with the CRC code it
# needs) from Debian's source package, with our patches (scripts/isal-*.patch,
# each says why), and installs it under a cache folder. Debian ships ISA-L
# only as a shared library.
#
# Usage: scripts/build-isal.sh [--arch ARCH] [PREFIX]
#   ARCH (a machine name as uname -m gives it) builds for another
#   architecture with Debian's cross compiler ARCH-linux-gnu-gcc; ISA-L has
#   code of its own for x86_64 and aarch64.
#   PREFIX defaults to .deps/isal-2.30.0 in the clone (.deps/ARCH/isal-2.30.0
#   for another architecture). A finished build kept in
#   ${ORVA_ISAL_CACHE:-$HOME/.cache/orva-sfx}/isal-2.30.0-ID (isal-2.30.0-ARCH-ID
#   for another architecture) is reused (copied), so a fresh clone on the
#   same machine builds fast; ID names this script and the patches, so a
#   change to either builds anew.
# Needs nasm for x86_64 (scripts/install-packages.sh installs it).
set -eu

version=2.30.0
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=cached-build.sh
. "$root/scripts/cached-build.sh"
parse_arch "$@"
shift "$arch_shift"
prefix=${1:-$deps/isal-$version}
key=$(cat "$root/scripts/build-isal.sh" "$root"/scripts/isal-*.patch | sha256sum | cut -c1-12)
shared_cache=${ORVA_ISAL_CACHE:-${HOME:-/root}/.cache/orva-sfx}/isal-$version$flavour-$key
stamp=.orva-isal-complete

reuse_build "ISA-L${host:+ for $arch}"
# x86_64 code is assembled with nasm, aarch64 code by the C compiler.
make_args=
if [ -n "$host" ]; then
    make_args="host_cpu=$arch CC=$host-gcc AR=$host-ar"
    [ "$arch" = aarch64 ] && make_args="$make_args arch=aarch64"
    compiler=$host-gcc
else
    compiler=gcc
fi
if [ "$arch" = x86_64 ] && ! command -v nasm >/dev/null 2>&1; then
    echo "error: ISA-L needs nasm: run scripts/install-packages.sh" >&2
    exit 1
fi
if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "error: no $compiler: run scripts/install-packages.sh" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orva-isal.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Debian's source package for ISA-L is named libisal.
echo "Fetching Debian's ISA-L $version source package"
srcdir=$("$root/scripts/fetch-debian-source.sh" "$work" "libisal=$version-5" libisal Makefile.unx)

echo "Building static ISA-L${host:+ for $arch} in $prefix"
cd "$srcdir"
for patch in "$root"/scripts/isal-*.patch; do
    patch -p1 -s <"$patch" || { echo "error: $patch does not apply" >&2; exit 1; }
done
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
# $make_args is empty or a list of assignments: split into words on purpose.
# shellcheck disable=SC2086
make -f Makefile.unx -j"$jobs" units=igzip $make_args lib >make.log 2>&1 ||
    { tail -n 40 make.log >&2; exit 1; }
rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include/isa-l"
cp bin/isa-l.a "$prefix/lib/libisal.a"
cp include/igzip_lib.h include/crc.h "$prefix/include/isa-l/"
cp LICENSE "$prefix/LICENSE"
keep_build
echo "Static ISA-L${host:+ for $arch} ready in $prefix"
