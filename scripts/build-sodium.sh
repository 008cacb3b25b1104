#!/bin/sh
# Builds a static libsodium for the stub from Debian's source package (with
# Debian's patches, which apt-get source applies): only what the minimal
# build keeps, which holds all that the stub needs to check a signature
# (Ed25519 and BLAKE2b), compiled so that the linker keeps only what the
# stub calls. The packer links Debian's own libsodium.a, for the scrypt of
# encrypted keys; in the x86-64 stub that one weighed 208 KiB, this one
# 148 KiB (docs/stub-size.md).
#
# Usage: scripts/build-sodium.sh [--arch ARCH] [PREFIX]
#   ARCH (a machine name as uname -m gives it) builds for another
#   architecture with Debian's cross compiler ARCH-linux-gnu-gcc
#   (crossbuild-essential-arm64 for aarch64).
#   PREFIX defaults to .deps/sodium-1.0.18 in the clone
#   (.deps/ARCH/sodium-1.0.18 for another architecture). A finished build
#   kept in ${ORVA_SODIUM_CACHE:-$HOME/.cache/orva-sfx}/sodium-1.0.18-ID
#   (sodium-1.0.18-ARCH-ID for another architecture) is reused (copied); ID
#   names this script (the version and the configure switches), so a change
#   to it builds anew.
# Debian's source holds no configure script: autoreconf makes it, as
# Debian's own build does (autoconf, automake and libtool;
# scripts/install-packages.sh installs them).
set -eu

version=1.0.18
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=cached-build.sh
. "$root/scripts/cached-build.sh"
parse_arch "$@"
shift "$arch_shift"
prefix=${1:-$deps/sodium-$version}
key=$(sha256sum <"$root/scripts/build-sodium.sh" | cut -c1-12)
shared_cache=${ORVA_SODIUM_CACHE:-${HOME:-/root}/.cache/orva-sfx}/sodium-$version$flavour-$key
stamp=.orva-sodium-complete

reuse_build "libsodium${host:+ for $arch}"
compiler=${host:+$host-}gcc
for tool in "$compiler" autoreconf libtoolize; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "error: no $tool: run scripts/install-packages.sh" >&2
        exit 1
    fi
done
# On x86-64 the stub carries, through sodium_init, the SSE and AVX code
# that libsodium picks at run time for all its primitives; -Os keeps that
# within the stub's budget (12 KiB less) and hashes 4 % slower. Elsewhere
# there is only the portable code, which -Os hashes 23 % slower.
optimise=-O2
[ "$arch" = x86_64 ] && optimise=-Os

work=$(mktemp -d "${TMPDIR:-/tmp}/orva-sodium.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "Fetching Debian's libsodium $version source package"
srcdir=$("$root/scripts/fetch-debian-source.sh" "$work" "libsodium=$version-1+deb12u1" libsodium configure.ac)

echo "Building static libsodium${host:+ for $arch} in $prefix"
cd "$srcdir"
autoreconf -fi >autoreconf.log 2>&1 || { tail -n 40 autoreconf.log >&2; exit 1; }
# --enable-minimal leaves out what no stub calls (scrypt, the obsolete and
# the low-level curve and stream functions); signing and its hash stay.
# Per-function sections, as the stub is built, so that the linker keeps
# only what the stub calls, and no unwind tables: nothing unwinds through
# C code that calls nothing back. No --enable-opt, which would tune it to
# this machine's processor.
./configure ${host:+--host="$host"} --prefix="$prefix" --disable-shared --enable-static \
    --enable-minimal \
    CFLAGS="$optimise -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables" \
    >configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
make -j"$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
rm -rf "$prefix"
make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
cp LICENSE "$prefix/LICENSE"
keep_build
echo "Static libsodium${host:+ for $arch} ready in $prefix"
