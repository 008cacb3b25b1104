#!/bin/sh
# The example product packed for another architecture by this machine's
# packer, as a release engineer packs it, and installed through that
# architecture's emulator.
#
# Usage: cross_package_test.sh PACKER ARCH LAUNCHER SOURCE_DIR
#   LAUNCHER runs a program of ARCH (qemu-aarch64-static).
# Exit 0: passed; 1: failed.
set -eu
umask 022
packer=$1
arch=$2
launcher=$3
source_dir=$4

failed=1
# shellcheck source-path=SCRIPTDIR source=test_folder.sh
. "$(dirname "$0")/test_folder.sh"
make_test_folder cross-package
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

product=$source_dir/examples/product
(cd "$work" && "$packer" --arch "$arch" -c "$product/comment.txt" "$product/ORVA" -o p) ||
    fail "orva-pack --arch $arch did not pack"
# --arch takes the stub built beside the packer, unchanged: the package is
# the one that stub gives.
(cd "$work" && "$packer" --stub "$(dirname "$packer")/orva-sfx-$arch" \
    -c "$product/comment.txt" "$product/ORVA" -o by-stub) || fail "orva-pack --stub did not pack"
cmp -s "$work/p" "$work/by-stub" || fail "--arch $arch and --stub orva-sfx-$arch packed different bytes"
# readelf reads any architecture's headers; the package starts with the stub.
machine=$(readelf -h "$work/p" | sed -n 's/^ *Machine: *//p')
case $arch:$machine in
aarch64:AArch64 | x86_64:*X86-64*) ;;
*) fail "the package's stub is for '$machine', not $arch" ;;
esac

mkdir "$work/dest"
(cd "$work/dest" && "$launcher" ../p >"$work/run.log" 2>&1) ||
    { cat "$work/run.log" >&2; fail "the package did not install under $launcher"; }
grep -q 'installation successfully completed' "$work/run.log" ||
    { cat "$work/run.log" >&2; fail "no completion line"; }
diff -r "$product/ORVA" "$work/dest/ORVA" || fail "the installed tree differs from the product"
hello=$("$work/dest/ORVA/bin/orva-hello") || fail "the installed orva-hello did not run"
case $hello in
"Hello from "*) ;;
*) fail "orva-hello printed '$hello'" ;;
esac
failed=0
echo "passed: the example product packed for $arch installs under $launcher"
