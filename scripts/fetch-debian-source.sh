#!/bin/sh
# Fetches a Debian source package into WORK/src through a private apt setup:
# the system's own sources, turned into deb-src, with private lists and
# cache, so the system's apt state is left as it was.
#
# Usage: scripts/fetch-debian-source.sh WORK PACKAGE=VERSION PACKAGE FILE
#   The exact version is asked for first, then whatever version the sources
#   hold. Prints the unpacked source folder, which must hold FILE.
set -eu
work=$1
exact=$2
any=$3
marker=$4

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

# $aptopts is a list of options: split into words on purpose, here and below.
# shellcheck disable=SC2086
apt-get $aptopts -qq update >&2
mkdir -p "$work/src"
cd "$work/src"
# shellcheck disable=SC2086
apt-get $aptopts -qq source "$exact" >/dev/null 2>&1 ||
    apt-get $aptopts -qq source "$any" >/dev/null 2>&1 || true
srcdir=$(find "$work/src" -maxdepth 1 -type d -name "$any-*" | head -n 1)
if [ -z "$srcdir" ] || [ ! -f "$srcdir/$marker" ]; then
    echo "error: could not fetch the $any source package" >&2
    exit 1
fi
echo "$srcdir"
