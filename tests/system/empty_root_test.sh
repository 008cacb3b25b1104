#!/bin/sh
# Runs a package inside an empty root folder that holds nothing but the
# package: no C library, no loader, no locale, no /etc. With /proc mounted
# there, and without it, where the stub finds its own file through the path
# the kernel was given at exec; and a signed package, checked whole there.
#
# Usage: empty_root_test.sh PACKER STUB [LAUNCHER]
#   LAUNCHER, a static emulator that runs STUB's architecture here
#   (qemu-aarch64-static), is put into the root folder beside the package and
#   starts it there. It answers /proc/self/exe for the program it runs
#   itself, so without /proc the stub still finds its file that way.
# Exit 0: passed; 1: failed; 77: skipped (the reason on standard output).
set -eu
umask 022
packer=$1
stub=$2
launcher=${3:-}

skip() {
    echo "skipped: $*"
    exit 77
}
if [ "$(id -u)" -ne 0 ]; then
    skip "needs root to enter a root folder (chroot) and mount /proc"
fi
if ! unshare --mount --fork true 2>/dev/null; then
    skip "this system does not allow a private mount namespace (unshare --mount)"
fi
if [ -n "$launcher" ] && readelf --program-headers --wide "$launcher" | grep -q -E '^[[:space:]]*INTERP'; then
    skip "$launcher is linked dynamically: it cannot run in an empty root folder"
fi

failed=0
# shellcheck source-path=SCRIPTDIR source=test_folder.sh
. "$(dirname "$0")/test_folder.sh"
make_test_folder empty-root

fail() {
    echo "FAIL: $*" >&2
    failed=1
}

product=$work/product
mkdir -p "$product/bin" "$product/etc"
printf 'hello\n' > "$product/bin/hello"
printf 'setting=1\n' > "$product/etc/settings"
chmod 0750 "$product/bin/hello"
chmod 0640 "$product/etc/settings"
printf 'Empty root\nPlease start ORVA/bin/hello\n' > "$work/comment.txt"
"$packer" -q --stub "$stub" -c "$work/comment.txt" "$product" -o "$work/pkg"

# The banner and the closing hint each end in a line break of the stub's
# own; command substitution drops the trailing ones on both sides.
expected_output() {
    printf 'Empty root\n\nPlease start ORVA/bin/hello\n\n\nInstallation folder is [%s/ORVA]\n' "$1"
    printf 'ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n'
}

# The installed tree, with modes, as "mode path" lines.
describe() {
    (cd "$1" && find ORVA -printf '%m %y %p\n' | sort)
}
expected_tree='640 f ORVA/etc/settings
750 f ORVA/bin/hello
755 d ORVA
755 d ORVA/bin
755 d ORVA/etc'

# Checks one run: its status, its output and the tree it left in ROOT/dest.
check_run() {
    name=$1 status=$2 output=$3 root=$4
    if [ "$status" -ne 0 ]; then
        fail "$name: exit status $status, output: $output"
        return
    fi
    if [ "$output" != "$(expected_output /dest)" ]; then
        fail "$name: unexpected output:
$output"
    fi
    tree=$(describe "$root/dest" 2>&1 | sort)
    if [ "$tree" != "$(printf '%s\n' "$expected_tree" | sort)" ]; then
        fail "$name: unexpected tree:
$tree"
    fi
    if ! cmp -s "$root/dest/ORVA/bin/hello" "$product/bin/hello"; then
        fail "$name: the installed file's content differs"
    fi
    left=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name launcher | sort | tr '\n' ' ')
    case $left in
    "./dest ./pkg " | "./dest ./pkg ./proc ") ;;
    *) fail "$name: the root folder holds more than the package and the destination: $left" ;;
    esac
}

# The root folder for one run: the package, and the launcher if any.
make_root() {
    mkdir -p "$1"
    cp "$work/pkg" "$1/pkg"
    [ -z "$launcher" ] || cp "$launcher" "$1/launcher"
}
start=
[ -z "$launcher" ] || start=/launcher

# With /proc: the package's own file is /proc/self/exe.
root=$work/with-proc
make_root "$root"
mkdir -p "$root/proc"
status=0
output=$(unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && exec chroot "$1" $2 /pkg -p /dest' \
    sh "$root" "$start" 2>&1) || status=$?
check_run "with /proc" "$status" "$output" "$root"

# Without /proc, started by a relative path and with an argv[0] that names
# nothing: only the path given at exec leads to the package.
root=$work/without-proc
make_root "$root"
status=0
output=$(perl -e 'my ($root, $launcher) = @ARGV;
                  chroot($root) or die "chroot: $!\n"; chdir("/") or die "chdir: $!\n";
                  if ($launcher) {
                      exec { "/launcher" } "/launcher", "-0", "/nonexistent/pkg", "./pkg", "-p", "/dest"
                          or die "exec: $!\n";
                  }
                  exec { "./pkg" } "/nonexistent/pkg", "-p", "/dest" or die "exec: $!\n";' \
    "$root" "$launcher" 2>&1) || status=$?
check_run "without /proc" "$status" "$output" "$root"
if [ -e "$root/proc" ]; then
    fail "without /proc: the test's root folder must not hold /proc"
fi

# Signed: the check of the whole package needs nothing the root folder
# lacks (no /dev, no /proc).
"$packer" --new-key "$work/key" --no-passphrase >/dev/null
"$packer" -q --stub "$stub" --sign "$work/key.key" -c "$work/comment.txt" "$product" -o "$work/pkg-signed"
root=$work/signed
mkdir -p "$root"
cp "$work/pkg-signed" "$root/pkg"
[ -z "$launcher" ] || cp "$launcher" "$root/launcher"
status=0
output=$(unshare --mount --fork sh -c 'exec chroot "$1" $2 /pkg -p /dest' sh "$root" "$start" 2>&1) ||
    status=$?
check_run "signed, without /proc and /dev" "$status" "$output" "$root"

[ "$failed" -eq 0 ] || exit 1
echo "passed: the package installs in an empty root folder, with and without /proc, signed too"
