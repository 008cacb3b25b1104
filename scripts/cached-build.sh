# Sourced by the scripts that build a static dependency from Debian's
# source package (build-wx.sh, build-isal.sh, build-zlib.sh,
# build-sodium.sh): the architecture switch, and the reuse and keeping of
# finished builds. The sourcing script sets root (the clone) first, and
# prefix, stamp, key and shared_cache before reuse_build; the variables set
# here are its own.
# shellcheck shell=sh disable=SC2034,SC2154

# parse_arch "$@": a leading "--arch ARCH" names another architecture (a
# machine name as uname -m gives it); sets arch, host (ARCH-linux-gnu, or
# empty for this machine's), flavour (-ARCH or empty), deps (.deps or
# .deps/ARCH) and arch_shift (how many arguments it took). The native
# build keeps the names it always had.
parse_arch() {
    arch=$(uname -m)
    arch_shift=0
    if [ "${1:-}" = --arch ]; then
        arch=${2:?usage: $0 [--arch ARCH] [PREFIX]}
        arch_shift=2
    fi
    host=
    flavour=
    deps=$root/.deps
    if [ "$arch" != "$(uname -m)" ]; then
        host=$arch-linux-gnu
        flavour=-$arch
        deps=$root/.deps/$arch
    fi
}

# The stamp in a build folder holds the key of the build it marks.
is_current() {
    [ -f "$1/$stamp" ] && [ "$(cat "$1/$stamp")" = "$key" ]
}

# reuse_build WHAT: ends the script when prefix holds the build of key, or
# once it is copied there from the shared cache.
reuse_build() {
    is_current "$prefix" && exit 0
    if [ "$shared_cache" != "$prefix" ] && is_current "$shared_cache"; then
        echo "Reusing static $1 from $shared_cache"
        mkdir -p "$(dirname "$prefix")"
        # Copied beside it and then moved in: a copy cut short, whose stamp
        # may have come first, is never taken for a build.
        partial=$prefix.tmp.$$
        rm -rf "$partial"
        if ! cp -a "$shared_cache" "$partial"; then
            rm -rf "$partial"
            echo "error: could not copy $shared_cache" >&2
            exit 1
        fi
        rm -rf "$prefix"
        mv "$partial" "$prefix"
        exit 0
    fi
}

# Marks prefix as the build of key and keeps a copy in the shared cache,
# never half of one: it is copied beside it and then moved in.
keep_build() {
    echo "$key" >"$prefix/$stamp"
    if [ "$shared_cache" != "$prefix" ] && mkdir -p "$(dirname "$shared_cache")" 2>/dev/null; then
        partial=$shared_cache.tmp.$$
        rm -rf "$partial"
        if cp -a "$prefix" "$partial"; then
            rm -rf "$shared_cache"
            mv "$partial" "$shared_cache" || rm -rf "$partial"
        else
            rm -rf "$partial"
        fi
    fi
}
