#!/bin/sh
# Builds a static libsodium from Debian's source package (with Debian's
# patches, which apt-get source applies) for the stub built for another
# architecture: only what the minimal build keeps, which holds all that a
# stub needs to check a signature (Ed25519 and BLAKE2b). The build for this
# machine links Debian's own libsodium.a, whose scrypt the packer needs for
# encrypted keys.
#
# Usage: scripts/build-sodium.sh --arch ARCH [PREFIX]
#   ARCH is a machine name as uname -m gives it (aarch64); its compiler is
#   ARCH-linux-gnu-gcc (crossbuild-essential-arm64 for aarch64).
#   PREFIX defaults to .deps/ARCH/sodium-1.0.18 in the clone. A finished
#   build kept in ${ORVA_SODIUM_CACHE:-$HOME/.cache/orva-sfx}/sodium-1.0.18-ARCH-ID
#   is reused (copied); ID names this script (the version and the configure
#   switches), so a change to it builds anew.
# Debian's source holds no configure script: autoreconf makes it, as
# Debian's own build does (autoconf, automake and libtool;
# scripts/install-packages.sh installs them).
set -eu

version=1.0.18
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" != --arch ] || [ -z "${2:-}" ]; then
    echo "usage: scripts/build-sodium.sh --arch ARCH [PREFIX]" >&2
    exit 2
fi
# shellcheck source-path=SCRIPTDIR source=cached-build.sh
. "$root/scripts/cached-build.sh"
parse_arch "$@"
shift "$arch_shift"
host=$arch-linux-gnu
prefix=${1:-$root/.deps/$arch/sodium-$version}
key=$(sha256sum <"$root/scripts/build-sodium.sh" | cut -c1-12)
shared_cache=${ORVA_SODIUM_CACHE:-${HOME:-/root}/.cache/orva-sfx}/sodium-$version-$arch-$key
stamp=.orva-sodium-complete

reuse_build "libsodium for $arch"
for tool in "$host-gcc" autoreconf libtoolize; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "error: no $tool: run scripts/install-packages.sh" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orva-sodium.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "Fetching Debian's libsodium $version source package"
srcdir=$("$root/scripts/fetch-debian-source.sh" "$work" "libsodium=$version-1+deb12u1" libsodium configure.ac)

echo "Building static libsodium for $arch in $prefix"
cd "$srcdir"
autoreconf -fi >autoreconf.log 2>&1 || { tail -n 40 autoreconf.log >&2; exit 1; }
# --enable-minimal leaves out what no stub calls (scrypt, the obsolete and
# the low-level curve and stream functions); signing and its hash stay.
# Per-function sections, as the stub is built, so that the linker keeps
# only what the stub calls. -O2, not -Os: the stub hashes every byte of a
# signed package. No --enable-opt, which would tune it to this machine.
./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
    --enable-minimal CFLAGS="-O2 -ffunction-sections -fdata-sections" \
    >configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
make -j"$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
rm -rf "$prefix"
make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
cp LICENSE "$prefix/LICENSE"
keep_build
echo "Static libsodium for $arch ready in $prefix"
