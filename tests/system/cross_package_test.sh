#!/bin/sh
# The example product packed for another architecture by this machine's
# packer, as a release engineer packs it, and installed through that
# architecture's emulator; signed, and changed after signing.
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

# Signed: the stub of ARCH checks the whole package before it installs it,
# and names the key in test mode.
(cd "$work" && "$packer" --new-key key --no-passphrase >/dev/null) || fail "orva-pack --new-key failed"
(cd "$work" && "$packer" --arch "$arch" --sign key.key -c "$product/comment.txt" "$product/ORVA" -o signed) ||
    fail "orva-pack --arch $arch --sign did not pack"
"$packer" --verify "$work/signed" --key "$work/key.pub" >/dev/null || fail "--verify refused the signed package"
key_id=$(sed -n 's/^untrusted comment: minisign public key //p' "$work/key.pub")
last=$(cd "$work" && "$launcher" ./signed -t | tail -n 1)
[ "$last" = "Signed with key $key_id." ] || fail "test mode of the signed package ended with '$last'"
mkdir "$work/signed-dest"
(cd "$work/signed-dest" && "$launcher" ../signed >"$work/signed.log" 2>&1) ||
    { cat "$work/signed.log" >&2; fail "the signed package did not install under $launcher"; }
diff -r "$product/ORVA" "$work/signed-dest/ORVA" || fail "the signed package installed another tree"
# One byte of the comment changed: refused, nothing written.
cp "$work/signed" "$work/changed"
size=$(stat -c %s "$work/changed")
printf 'X' | dd of="$work/changed" bs=1 seek=$((size - 3)) conv=notrunc status=none
mkdir "$work/changed-dest"
if (cd "$work/changed-dest" && "$launcher" ../changed >"$work/changed.log" 2>&1); then
    fail "a changed signed package installed under $launcher"
fi
grep -q 'does not match its signature' "$work/changed.log" || { cat "$work/changed.log" >&2; fail "no signature line"; }
[ -z "$(ls -A "$work/changed-dest")" ] || fail "a refused package wrote into its destination"
failed=0
echo "passed: the example product packed for $arch installs under $launcher, signed too"
