#!/bin/sh
# The installed packer and the CMake package, from outside the build tree.
#
# Usage: installed_test.sh MODE SOURCE_DIR BUILD_DIR
#   MODE install        installs into a temporary prefix, moves the prefix,
#                       and packs and runs a package with the installed
#                       packer alone
#   MODE find_package   builds tests/consumer against the installed package
#   MODE add_subdirectory  builds tests/consumer with this source tree in it
set -eu
umask 022
mode=$1
source_dir=$2
build_dir=$3

failed=1
# shellcheck source-path=SCRIPTDIR source=test_folder.sh
. "$(dirname "$0")/test_folder.sh"
make_test_folder installed
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4

# Configures and builds tests/consumer with the given CMake definitions; the
# build runs the packer it found.
build_consumer() {
    cmake -S "$source_dir/tests/consumer" -B "$work/consumer" "$@" >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log" >&2; fail "the consumer did not configure"; }
    cmake --build "$work/consumer" -j"$jobs" >"$work/build.log" 2>&1 ||
        { cat "$work/build.log" >&2; fail "the consumer did not build"; }
    grep -q 'orva-pack 9.6.1' "$work/build.log" || fail "the consumer could not run OrvaPack::orva-pack"
}

install_prefix() {
    cmake --install "$build_dir" --prefix "$1" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; fail "cmake --install failed"; }
}

# Installs, runs the package, compares the tree with the product.
check_package() {
    package=$1 product=$2
    mkdir -p "$work/dest"
    (cd "$work" && "$package" -p dest >"$work/run.log" 2>&1) ||
        { cat "$work/run.log" >&2; fail "the package did not install"; }
    diff -r "$product" "$work/dest/ORVA" || fail "the installed tree differs from the product"
}

# The architecture of a stub built for another one (ORVA_CROSS_ARCHES), if
# any: the consumer then packs for it too.
cross=
for stub in "$build_dir"/orva-sfx-*; do
    name=${stub##*/}
    case $name in *.debug | orva-sfx-flush-faults*) continue ;; esac
    [ -f "$stub" ] && cross=${name#orva-sfx-} && break
done

# The consumer's package for the other architecture: it starts with STUB and
# installs the product through the emulator, when there is one.
check_cross_package() {
    package=$1 stub=$2 product=$3
    cmp -s -n "$(stat -c %s "$stub")" "$stub" "$package" ||
        fail "$package does not start with the $cross stub $stub"
    command -v "qemu-$cross-static" >/dev/null 2>&1 || return 0
    mkdir -p "$work/dest-$cross"
    (cd "$work" && "qemu-$cross-static" "$package" -p "dest-$cross" >"$work/run-$cross.log" 2>&1) ||
        { cat "$work/run-$cross.log" >&2; fail "the $cross package did not install"; }
    diff -r "$product" "$work/dest-$cross/ORVA" || fail "the $cross package installed another tree"
}

case $mode in
install)
    install_prefix "$work/prefix"
    for file in bin/orva-pack libexec/orva-pack/orva-sfx libexec/orva-pack/orva-sfx.debug \
        share/man/man1/orva-pack.1 share/man/man1/orva-sfx.1 share/doc/orva-pack/README.md \
        share/doc/orva-pack/packer.md share/doc/orva-pack/packaging.md \
        lib/cmake/OrvaPack/OrvaPackConfig.cmake lib/cmake/OrvaPack/OrvaPackFunctions.cmake; do
        [ -f "$work/prefix/$file" ] || fail "not installed: $file"
    done
    # The packer finds its stub from its own place, so the tree may move.
    mv "$work/prefix" "$work/moved"
    version=$(env -i PATH=/usr/bin:/bin "$work/moved/bin/orva-pack" --version)
    [ "$version" = "orva-pack 9.6.1" ] || fail "--version printed '$version'"
    (cd "$work" && env -i PATH=/usr/bin:/bin "$work/moved/bin/orva-pack" \
        -c "$source_dir/examples/product/comment.txt" "$source_dir/examples/product/ORVA" \
        -o "$work/example.run") || fail "the installed packer did not pack"
    cmp -s "$work/moved/libexec/orva-pack/orva-sfx" "$build_dir/orva-sfx" ||
        fail "the installed stub is not the built one"
    check_package "$work/example.run" "$source_dir/examples/product/ORVA"
    # Each stub built for another architecture (ORVA_CROSS_ARCHES) is
    # installed beside it, and the moved packer finds it.
    for stub in "$build_dir"/orva-sfx-*; do
        name=${stub##*/}
        case $name in *.debug | orva-sfx-flush-faults*) continue ;; esac
        [ -f "$stub" ] || continue
        cmp -s "$work/moved/libexec/orva-pack/$name" "$stub" || fail "not installed: $name"
        [ -f "$work/moved/libexec/orva-pack/$name.debug" ] || fail "not installed: $name.debug"
        (cd "$work" && env -i PATH=/usr/bin:/bin "$work/moved/bin/orva-pack" --arch "${name#orva-sfx-}" \
            "$source_dir/examples/product/ORVA" -o "$work/cross.run") ||
            fail "the installed packer did not pack for ${name#orva-sfx-}"
        cmp -s -n "$(stat -c %s "$stub")" "$stub" "$work/cross.run" ||
            fail "the package for ${name#orva-sfx-} does not start with its stub"
    done
    ;;
find_package)
    install_prefix "$work/prefix"
    build_consumer -DCMAKE_PREFIX_PATH="$work/prefix" ${cross:+-DORVA_CONSUMER_ARCH=$cross}
    check_package "$work/consumer/consumer.run" "$source_dir/tests/consumer/product"
    [ -z "$cross" ] || check_cross_package "$work/consumer/consumer-$cross.run" \
        "$work/prefix/libexec/orva-pack/orva-sfx-$cross" "$source_dir/tests/consumer/product"
    ;;
add_subdirectory)
    build_consumer -DORVA_PACK_SOURCE_DIR="$source_dir" \
        ${cross:+-DORVA_CROSS_ARCHES=$cross -DORVA_CONSUMER_ARCH=$cross}
    [ ! -e "$work/consumer/orva-pack/tests" ] || fail "a project taken in must not build its tests"
    check_package "$work/consumer/consumer.run" "$source_dir/tests/consumer/product"
    [ -z "$cross" ] || check_cross_package "$work/consumer/consumer-$cross.run" \
        "$work/consumer/orva-pack/orva-sfx-$cross" "$source_dir/tests/consumer/product"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
failed=0
echo "passed: $mode"
