#!/bin/sh
# Installs the Debian packages that building, testing, fuzzing and the
# benchmark need, when any is missing. Needs root only when it installs.
set -eu

packages="build-essential cmake dpkg-dev ca-certificates zlib1g-dev libgtest-dev
zip unzip libarchive-tools time clang libclang-rt-14-dev patch libdeflate-dev pigz nasm
libsodium-dev minisign
autoconf automake libtool
python3 p7zip-full openjdk-17-jdk-headless
crossbuild-essential-arm64 qemu-user-static e2fsprogs mount"

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q ' installed$'; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-packages: these packages are missing:$missing" >&2
    echo "install-packages: run this as root, or install them with apt-get" >&2
    exit 1
fi
echo "Installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# $missing is a list of package names: split into words on purpose.
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
