#!/usr/bin/env bash
# Extraction benchmark: the stub against bsdtar and Info-ZIP unzip on the
# same package, and against the zlib limit. See bench/README.md.
set -euo pipefail
export LC_ALL=C

usage() {
    cat <<'EOF'
usage: bench/run.sh [options] [CORPUS...]
       bench/run.sh --smoke
       bench/run.sh --report RESULTS.csv

CORPUS is product, big, small, mixed or incompressible (default: all five),
or huge (one 5 GiB file) or many (100,000 small files), only when named.

Options:
  -n N          runs of every tool per corpus (default 5; medians need 5+)
  -w DIR        work folder for corpora, packages, destinations and results
                (default $ORVA_BENCH_WORK, else bench/work)
  -B DIR        build folder holding orva-sfx and orva-pack (default
                $ORVA_BUILD, else build)
  -s FILE       the stub to pack (default: orva-sfx in the build folder)
  -z FILE       a second stub, timed beside the first on packages of its
                own (e.g. build-zlib/orva-sfx, built with -DORVA_INFLATE=zlib)
  --signed      also time each corpus packed with --sign, in the same rounds
                as the unsigned package (a key without passphrase is made in
                the work folder)
  -c, --cold    drop the page cache before every run (needs root)
  --verify      compare every tool's first extraction with the corpus
  --no-list     skip the listing (-t) measurements
  --no-busy     skip the busy file system runs (product and small corpora)
  --busy-mib N  unwritten data put on the file system before each busy run
                (default 2000)
  --loaded      also time the product and small corpora on a loaded machine:
                a busy loop on all CPUs this script may use but one, and one
                process writing and flushing files of its own in a loop on
                the destination's file system (pin the script with taskset
                to keep the load off the rest of the machine)
  --fs LIST     where the destinations are, comma-separated: disk (the work
                folder's file system, the default), ext4, xfs, btrfs (each a
                fresh file system in a loop file in the work folder, made for
                each corpus and removed afterwards; needs root), or loops
                (ext4, and xfs and btrfs where their mkfs is installed)
  --smoke       tiny corpus, one run each, in a temporary folder: checks
                that the benchmark works end to end; asserts no figures
  --report CSV  print the tables of an earlier run's results file
  -h, --help    show this help
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
runs=5
work=${ORVA_BENCH_WORK:-$bench/work}
build=${ORVA_BUILD:-$root/build}
stub=
stub2=
signed=0
cold=0
verify=0
list=1
busy=1
busy_mib=2000
loaded=0
filesystems=disk
smoke=0
report=
corpora=()

die() {
    echo "bench: $*" >&2
    exit 1
}
note() { echo "bench: $*" >&2; }

while [ $# -gt 0 ]; do
    case $1 in
    -n) runs=${2:?-n needs a number}; shift ;;
    -w) work=${2:?-w needs a folder}; shift ;;
    -B) build=${2:?-B needs a folder}; shift ;;
    -s) stub=${2:?-s needs a file}; shift ;;
    -z) stub2=${2:?-z needs a file}; shift ;;
    --signed) signed=1 ;;
    -c | --cold) cold=1 ;;
    --verify) verify=1 ;;
    --no-list) list=0 ;;
    --no-busy) busy=0 ;;
    --busy-mib) busy_mib=${2:?--busy-mib needs a number}; shift ;;
    --loaded) loaded=1 ;;
    --fs) filesystems=${2:?--fs needs a list of file systems}; shift ;;
    --smoke) smoke=1 ;;
    --report) report=${2:?--report needs a file}; shift ;;
    -h | --help) usage; exit 0 ;;
    product | big | small | mixed | incompressible | huge | many) corpora+=("$1") ;;
    *) usage >&2; die "unknown argument '$1'" ;;
    esac
    shift
done
case $runs in '' | *[!0-9]* | 0) die "-n needs a positive number, not '$runs'" ;; esac
case $busy_mib in '' | *[!0-9]* | 0) die "--busy-mib needs a positive number, not '$busy_mib'" ;; esac
fs_list=()
IFS=, read -r -a fs_asked <<<"$filesystems"
for fs in "${fs_asked[@]}"; do
    case $fs in
    disk | ext4 | xfs | btrfs) fs_list+=("$fs") ;;
    loops)
        fs_list+=(ext4)
        ! command -v mkfs.xfs >/dev/null 2>&1 || fs_list+=(xfs)
        ! command -v mkfs.btrfs >/dev/null 2>&1 || fs_list+=(btrfs)
        ;;
    *) die "--fs takes disk, ext4, xfs, btrfs or loops, not '$fs'" ;;
    esac
done
[ ${#fs_list[@]} -gt 0 ] || die "--fs needs at least one file system"

summarize() { awk -F, -f "$bench/summarize.awk" "$1"; }

if [ -n "$report" ]; then
    [ -r "$report" ] || die "cannot read $report"
    summarize "$report"
    exit 0
fi

if [ "$smoke" = 1 ]; then
    runs=1
    verify=1
    corpora=(smoke)
    busy_mib=16
    work=$(mktemp -d "${TMPDIR:-/tmp}/orva-bench-smoke.XXXXXX")
    trap 'rm -rf "$work"' EXIT
elif [ ${#corpora[@]} -eq 0 ]; then
    corpora=(product big small mixed incompressible)
fi
[ "$runs" -ge 5 ] || [ "$smoke" = 1 ] || note "warning: fewer than 5 runs, medians are rough"

# ---- what it needs ----

need() { command -v "$1" >/dev/null 2>&1 || die "$1 not found: install the Debian package $2"; }
need bsdtar libarchive-tools
need unzip unzip
need cc build-essential
need sha256sum coreutils
if ! /usr/bin/time -f '%M' true >/dev/null 2>&1; then
    die "/usr/bin/time is missing or not GNU time: install the Debian package time"
fi
stub=${stub:-$build/orva-sfx}
packer=$build/orva-pack
[ -x "$packer" ] || die "no packer at $packer: build orva-pack (cmake --build build) or name the build folder with -B"
[ -x "$stub" ] || die "no stub at $stub: build orva-sfx or name it with -s"
[ -z "$stub2" ] || [ -x "$stub2" ] || die "no stub at $stub2 (-z)"
for fs in "${fs_list[@]}"; do
    [ "$fs" = disk ] && continue
    [ "$(id -u)" = 0 ] || die "--fs $fs makes and mounts a loop file system: run as root"
    need "mkfs.$fs" "$(case $fs in ext4) echo e2fsprogs ;; xfs) echo xfsprogs ;; btrfs) echo btrfs-progs ;; esac)"
    need losetup mount
done
if [ "$cold" = 1 ]; then
    { sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null ||
        die "--cold needs to write /proc/sys/vm/drop_caches (root, writable /proc/sys)"
fi

mkdir -p "$work"/{tools,corpora,packages,logs,results}
work=$(cd "$work" && pwd)
tools=$work/tools

# ---- helpers, rebuilt when their source changes ----

compile() { # output source flags...
    local out=$1 src=$2
    shift 2
    if [ ! -x "$out" ] || [ "$src" -nt "$out" ]; then
        cc -O2 -Wall -o "$out.tmp" "$src" "$@" || die "cannot build $out from $src (zlib1g-dev installed?)"
        mv "$out.tmp" "$out"
    fi
}
compile "$tools/make_corpora" "$bench/make_corpora.c" -lm
compile "$tools/inflate_limit" "$bench/inflate_limit.c" -lz
compile "$tools/noflush" "$bench/noflush.c"

# ---- corpora and packages, cached ----

# Rough space a corpus needs: its tree, its package and one extraction
# (huge: two, as the upgrade writes the new file beside the old one).
need_mib() {
    case $1 in
    big) echo 2600 ;; small) echo 400 ;; mixed) echo 800 ;; incompressible) echo 1600 ;;
    huge) echo 17000 ;; many) echo 2000 ;; *) echo 10 ;;
    esac
}
free_mib() { df -Pm "$work" | awk 'NR == 2 { print $4 }'; }

generator_id=$(sha256sum "$bench/make_corpora.c" | cut -c1-16)
product_id=$(find "$root/examples/product/ORVA" -type f -print0 | sort -z | xargs -0 cat | sha256sum | cut -c1-16)
corpus_id() { if [ "$1" = product ]; then echo "$product_id"; else echo "$generator_id"; fi; }
stub_id=$(cat "$stub" "$packer" | sha256sum | cut -c1-16)

# A corpus is rebuilt only when it is missing or its generator changed.
make_corpus() {
    local name=$1 dir=$work/corpora/$1
    if [ -f "$dir/.made" ] && [ "$(cat "$dir/.made")" = "$(corpus_id "$name")" ]; then
        return
    fi
    local want have
    want=$(need_mib "$name")
    have=$(free_mib)
    [ "$have" -ge "$want" ] || die "$name needs about $want MiB free in $work, $have MiB left"
    note "making the $name corpus"
    rm -rf "$dir" "$dir.tmp"
    mkdir -p "$dir.tmp"
    if [ "$name" = product ]; then
        # The example product: a package of a few small files.
        cp -a "$root/examples/product/ORVA" "$dir.tmp/ORVA" || die "cannot copy the example product"
    else
        "$tools/make_corpora" "$name" "$dir.tmp/ORVA" || die "cannot make the $name corpus"
    fi
    corpus_id "$name" >"$dir.tmp/.made"
    mv "$dir.tmp" "$dir"
}

# A package is rebuilt when its corpus, the stub or the packer changed: the
# package carries its own copy of the stub.
make_package() { # corpus [stub suffix [packer options...]]
    local name=$1 with=${2:-$stub} suffix=${3:-}
    shift $(($# < 3 ? $# : 3))
    local pkg=$work/packages/$name$suffix.pkg
    local id
    id="$(corpus_id "$name") $(cat "$with" "$packer" | sha256sum | cut -c1-16) $*"
    if [ -f "$pkg" ] && [ -f "$pkg.made" ] && [ "$(cat "$pkg.made")" = "$id" ]; then
        return
    fi
    note "packing the $name corpus with $packer"
    rm -f "$pkg" "$pkg.made"
    SOURCE_DATE_EPOCH=1683792000 "$packer" --stub "$with" "$@" "$work/corpora/$name/ORVA" -o "$pkg.tmp" >"$work/logs/pack-$name.log" 2>&1 ||
        die "orva-pack failed on the $name corpus: $(tail -n 3 "$work/logs/pack-$name.log")"
    chmod +x "$pkg.tmp"
    mv "$pkg.tmp" "$pkg"
    echo "$id" >"$pkg.made"
}

# ---- timing ----

csv=$work/results/$(date +%Y%m%d-%H%M%S).csv
[ "$smoke" = 0 ] || csv=$work/results/smoke.csv
dest_root=$work/dest
dest=$dest_root/1
out=$work/logs/out
err=$work/logs/err
tfile=$work/logs/time
ballast=$work/ballast

# The busy file system: another writer's unwritten data, put on the
# destination's file system after the sync that starts every run, so that
# the timed run finds it there still unwritten. A peer's sync -f writes it
# out; the stub must not wait for it.
put_ballast() {
    rm -f "$ballast"
    dd if=/dev/zero of="$ballast" bs=1M count="$busy_mib" status=none || die "cannot write $busy_mib MiB to $ballast"
}

# The loaded machine: a busy loop on every CPU the script may use but one,
# and one writer that writes files of its own and flushes each (fsync) in a
# loop on the destination's file system, as test suites and fuzzers on a
# shared machine do. Started before a round's loaded runs and stopped after
# them, outside their timing.
load_pids=()
writer_pid=
start_load() {
    local cpus burners n
    cpus=$(nproc)
    burners=$((cpus > 1 ? cpus - 1 : 1))
    for n in $(seq 1 "$burners"); do
        sh -c 'while :; do :; done' &
        load_pids+=($!)
    done
    # A process group of its own, so that stop_load ends the dd it is
    # running too: left alone, that dd went on writing and flushing into
    # the next round's first runs.
    setsid sh -c 'while :; do dd if=/dev/zero of="$1" bs=1M count=32 conv=fsync status=none; done' sh "$ballast.load" &
    writer_pid=$!
    load_pids+=($!)
    sleep 1
}
stop_load() {
    [ ${#load_pids[@]} -gt 0 ] || return 0
    kill -- -"$writer_pid" 2>/dev/null || true
    kill "${load_pids[@]}" 2>/dev/null || true
    wait "${load_pids[@]}" 2>/dev/null || true
    load_pids=()
    rm -f "$ballast.load"
}

# measure CORPUS MODE TOOL RUN COMMAND...: one whole process, its wall time
# from the shell's microsecond clock, CPU and peak RSS from GNU time.
measure() {
    local corpus=$1 mode=$2 tool=$3 run=$4
    shift 4
    sync
    [ "$cold" = 0 ] || echo 3 >/proc/sys/vm/drop_caches
    [ "$mode" != busy ] || put_ballast
    local sink=$out
    case $mode in extract | busy | loaded) ;; *) sink=/dev/null ;; esac
    local status=0 t0 t1
    t0=$EPOCHREALTIME
    /usr/bin/time -o "$tfile" -f '%U %S %M' "$@" >"$sink" 2>"$err" || status=$?
    t1=$EPOCHREALTIME
    if [ "$status" != 0 ]; then
        cat "$err" >&2
        die "$tool ($mode) failed on the $corpus corpus with status $status: $*"
    fi
    local user sys rss
    read -r user sys rss < <(tail -n 1 "$tfile")
    # A removed file's unwritten pages are dropped, never written.
    [ "$mode" != busy ] || rm -f "$ballast"
    local wall=$((${t1/./} - ${t0/./}))
    echo "$corpus,$mode,$tool,$run,$wall,$user,$sys,$rss" >>"$csv"
    printf '  %-14s %-12s %-7s run %d: %8.3f s\n' "$corpus" "$tool" "$mode" "$run" "$(awk -v w="$wall" 'BEGIN { print w / 1e6 }')" >&2
}

# measure_against_peers CORPUS MODE RUN PACKAGE: the stub, bsdtar+sync and
# unzip+sync in one mode (busy, loaded), each into a fresh destination.
measure_against_peers() {
    local corpus=$1 mode=$2 run=$3 pkg=$4
    fresh_dest
    measure "$corpus" "$mode" stub "$run" "$pkg" -p "$dest"
    fresh_dest
    measure "$corpus" "$mode" bsdtar "$run" sh -c 'bsdtar -xf "$1" -C "$2" && sync -f "$2"' sh "$pkg" "$dest"
    fresh_dest
    measure "$corpus" "$mode" unzip "$run" sh -c 'unzip -q -o "$1" -d "$2" && sync -f "$2"' sh "$pkg" "$dest"
}

# Each run extracts into a new folder. On ext4 without a journal the inode
# allocator passes over inodes freed in the last minutes, scanning from the
# start of the group for every new file, so a tree of many files removed
# just before a run makes that run pay for the removal, and more the longer
# it runs (a stub run on the 20,000-file corpus took 5 to 16 s after one,
# 3 to 4.5 s without). Trees of many files are kept until the corpus is done.
keep_trees=0
trees_made=0
fresh_dest() {
    if [ "$keep_trees" = 1 ]; then
        trees_made=$((trees_made + 1))
        dest=$dest_root/$trees_made
    else
        rm -rf "$dest_root"
        dest=$dest_root/1
    fi
    mkdir -p "$dest"
}

# Every tool's first extraction must hold the corpus: all files with
# --verify, else at least as many files.
check_dest() {
    local corpus=$1 tool=$2 src=$work/corpora/$1/ORVA
    [ -d "$dest/ORVA" ] || die "$tool left no ORVA folder in $dest"
    if [ "$verify" = 1 ]; then
        diff -r "$src" "$dest/ORVA" >/dev/null || die "$tool extracted the $corpus corpus wrongly"
    else
        local a b
        a=$(find "$src" -type f | wc -l)
        b=$(find "$dest/ORVA" -type f | wc -l)
        [ "$a" = "$b" ] || die "$tool extracted $b of the $a files of the $corpus corpus"
    fi
}

# The busy runs: a package of a few files and the one of many files.
busy_corpus() {
    [ "$busy" = 1 ] || return 1
    case $1 in product | small | smoke) return 0 ;; *) return 1 ;; esac
}

loaded_corpus() {
    [ "$loaded" = 1 ] || return 1
    case $1 in product | small | smoke) return 0 ;; *) return 1 ;; esac
}

# bench_corpus CORPUS: every tool on one corpus, into destinations under
# $dest_root; the package is read from $pkg_dir, results are labelled $label.
bench_corpus() {
    local c=$1 pkg=$pkg_dir/$1.pkg noflush=$tools/noflush
    local info
    info=$("$tools/inflate_limit" "$pkg") || die "the $c package does not check out"
    local files
    files=$(find "$work/corpora/$c/ORVA" -type f | wc -l)
    # info row: corpus,info,-,entries,uncompressed,compressed,files,package bytes
    echo "$info" | awk -F'[ =]' -v c="$label" -v f="$files" -v s="$(stat -c %s "$pkg")" \
        '{ print c ",info,-," $2 "," $10 "," $8 "," f "," s }' >>"$csv"
    note "$label: $files files, $info"
    keep_trees=0
    [ "$files" -le 1000 ] || keep_trees=1
    rm -rf "$dest_root"

    local i l=$label
    for i in $(seq 1 "$runs"); do
        fresh_dest
        measure "$l" extract stub "$i" "$pkg" -p "$dest"
        [ "$i" != 1 ] || check_dest "$c" stub
        # Again over that installation: every file is replaced.
        measure "$l" upgrade stub "$i" "$pkg" -p "$dest"
        [ "$i" != 1 ] || check_dest "$c" stub
        if [ -n "$stub2" ]; then
            fresh_dest
            measure "$l" extract stub2 "$i" "$pkg_dir/$c-2.pkg" -p "$dest"
            [ "$i" != 1 ] || check_dest "$c" stub2
        fi
        if [ "$signed" = 1 ]; then
            fresh_dest
            measure "$l" extract stub-signed "$i" "$pkg_dir/$c-signed.pkg" -p "$dest"
            [ "$i" != 1 ] || check_dest "$c" stub-signed
        fi
        fresh_dest
        measure "$l" extract bsdtar "$i" sh -c 'bsdtar -xf "$1" -C "$2" && sync -f "$2"' sh "$pkg" "$dest"
        [ "$i" != 1 ] || check_dest "$c" bsdtar
        fresh_dest
        measure "$l" extract unzip "$i" sh -c 'unzip -q -o "$1" -d "$2" && sync -f "$2"' sh "$pkg" "$dest"
        [ "$i" != 1 ] || check_dest "$c" unzip
        fresh_dest
        measure "$l" extract stub-noflush "$i" "$noflush" "$pkg" -p "$dest"
        measure "$l" extract limit "$i" "$tools/inflate_limit" "$pkg"
        if busy_corpus "$c"; then
            measure_against_peers "$l" busy "$i" "$pkg"
        fi
        if loaded_corpus "$c"; then
            start_load
            measure_against_peers "$l" loaded "$i" "$pkg"
            stop_load
        fi
    done
    rm -rf "$dest_root"
    if [ "$list" = 1 ]; then
        for i in $(seq 1 "$runs"); do
            measure "$l" list stub "$i" "$pkg" -t
            measure "$l" list unzip "$i" unzip -l "$pkg"
            measure "$l" list bsdtar "$i" bsdtar -tf "$pkg"
        done
    fi
}

# ---- loop file systems ----

# A fresh file system in a loop file for one corpus: room for every tree the
# corpus keeps at once (see fresh_dest), its packages and the ballast, and
# inodes for all those trees. ext4 gets its default journal; its inode count
# is set (its default of one per 16 KiB runs out long before the space), and
# its inode tables are written by mkfs, not by a kernel thread in the
# background while the timed runs go on.
loop_image=
loop_mount=
loop_device=
unmount_loop() {
    [ -n "$loop_mount" ] || return 0
    cd "$work"
    umount "$loop_mount" 2>/dev/null || { sleep 1; umount "$loop_mount" || note "cannot unmount $loop_mount"; }
    [ -z "$loop_device" ] || losetup -d "$loop_device" 2>/dev/null || true
    rmdir "$loop_mount" 2>/dev/null || true
    rm -f "$loop_image"
    loop_mount=
    loop_device=
    loop_image=
}
mount_loop() { # FS CORPUS
    local fs=$1 c=$2 corpus=$work/corpora/$2/ORVA
    local tree_mib entries trees image_mib inodes
    tree_mib=$(du -sm "$corpus" | cut -f1)
    entries=$(find "$corpus" | wc -l)
    # Kept trees: the stub's (and its upgrade), the second stub's, bsdtar's,
    # unzip's, the stub's without flushes, three busy ones and three loaded
    # ones, each round.
    trees=2
    [ "$(find "$corpus" -type f | wc -l)" -le 1000 ] || trees=$((runs * (loaded ? 11 : 8)))
    [ -z "$stub2" ] || trees=$((trees + runs))
    [ "$signed" = 0 ] || trees=$((trees + runs))
    local packages_mib
    packages_mib=$(du -cm "$work/packages/$c.pkg" ${stub2:+"$work/packages/$c-2.pkg"} | tail -n 1 | cut -f1)
    local need_mib
    need_mib=$(((tree_mib * trees + packages_mib * 2) * 13 / 10 + busy_mib + 1024))
    # Where its free space is under twice its unwritten data, ext4 starts
    # writing that data back, and under 1.5 times it stops delaying
    # allocation: every flush's journal commit then waits for the busy
    # runs' ballast. Room for twice the ballast beside it keeps the busy
    # runs about another writer's unwritten data, not a nearly full file
    # system. The image is sparse.
    image_mib=$((need_mib + busy_mib * 2))
    inodes=$((entries * trees * 12 / 10 + 16384))
    [ "$(free_mib)" -ge "$need_mib" ] || die "a $fs loop file system for the $c corpus needs about $need_mib MiB free in $work, $(free_mib) MiB left"
    loop_image=$work/loop-$fs.img
    loop_mount=$work/loop-$fs
    rm -f "$loop_image"
    mkdir -p "$loop_mount"
    truncate -s "${image_mib}M" "$loop_image"
    case $fs in
    ext4) mkfs.ext4 -q -F -N "$inodes" -E lazy_itable_init=0,lazy_journal_init=0 "$loop_image" ;;
    xfs) mkfs.xfs -q -f "$loop_image" ;;
    btrfs) mkfs.btrfs -q -f "$loop_image" >/dev/null ;;
    esac || die "mkfs.$fs failed on $loop_image"
    # Direct I/O: the loop device writes to the disk below as a disk would,
    # not into the image file's page cache, where a flush of the device
    # would become an fsync of everything any writer had put through it.
    loop_device=$(losetup --find --show --direct-io=on "$loop_image") || die "no loop device for $loop_image"
    mount "$loop_device" "$loop_mount" || die "cannot mount $loop_device ($fs) on $loop_mount"
    note "$c on $fs: a fresh $image_mib MiB file system on $loop_device, room for $trees trees of $entries entries"
    mkdir -p "$loop_mount/packages"
    cp "$work/packages/$c.pkg" "$loop_mount/packages/"
    [ -z "$stub2" ] || cp "$work/packages/$c-2.pkg" "$loop_mount/packages/"
    [ "$signed" = 0 ] || cp "$work/packages/$c-signed.pkg" "$loop_mount/packages/"
    sync
}

# ---- the run ----

if [ "$smoke" = 0 ]; then
    need_total=0
    for c in "${corpora[@]}"; do
        [ -f "$work/corpora/$c/.made" ] || need_total=$((need_total + $(need_mib "$c")))
        # The small corpus keeps its trees (see fresh_dest): eight a round.
        [ "$c" != small ] || need_total=$((need_total + runs * (loaded ? 1500 : 1100)))
        [ "$c" != many ] || need_total=$((need_total + runs * 5500))
    done
    [ "$busy" = 0 ] || need_total=$((need_total + busy_mib))
    [ "$(free_mib)" -ge "$need_total" ] || die "the corpora need about $need_total MiB free in $work, $(free_mib) MiB left"
fi
# Above the background threshold the kernel starts writing the ballast out
# at once, and the busy runs find less of it unwritten.
if [ "$busy" = 1 ]; then
    background_mib=$(awk -v ratio="$(cat /proc/sys/vm/dirty_background_ratio)" \
        -v bytes="$(cat /proc/sys/vm/dirty_background_bytes)" \
        '/^MemAvailable:/ { print (bytes > 0 ? bytes / 1048576 : $2 / 1024 * ratio / 100) }' /proc/meminfo)
    awk -v a="$busy_mib" -v b="$background_mib" 'BEGIN { exit !(a > b) }' &&
        note "warning: $busy_mib MiB is above the background writeback threshold ($background_mib MiB): the busy runs are less busy"
fi
if [ "$signed" = 1 ] && [ ! -f "$work/signing.key" ]; then
    "$packer" --new-key "$work/signing" --no-passphrase >/dev/null || die "cannot make the signing key"
fi
for c in "${corpora[@]}"; do
    make_corpus "$c"
    make_package "$c"
    [ -z "$stub2" ] || make_package "$c" "$stub2" -2
    [ "$signed" = 0 ] || make_package "$c" "$stub" -signed --sign "$work/signing.key"
done

{
    echo "#,date,$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "#,host,$(uname -srm) $(nproc) cpus"
    echo "#,commit,$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)"
    echo "#,stub,$(sha256sum "$stub" | cut -c1-16) $stub"
    [ -z "$stub2" ] || echo "#,stub2,$(sha256sum "$stub2" | cut -c1-16) $stub2"
    echo "#,runs,$runs"
    echo "#,cache,$([ "$cold" = 1 ] && echo cold || echo warm)"
    echo "#,busy,$([ "$busy" = 1 ] && echo "$busy_mib MiB unwritten on the file system before each busy run" || echo "no busy runs")"
    echo "#,loaded,$([ "$loaded" = 1 ] && echo "$(($(nproc) > 1 ? $(nproc) - 1 : 1)) busy loops on $(nproc) cpus and a writer flushing 32 MiB files in a loop during each loaded run" || echo "no loaded runs")"
    echo "#,filesystem,$(df -PT "$work" | awk 'NR == 2 { print $2 " on " $1 }') ($work)"
    for fs in "${fs_list[@]}"; do
        [ "$fs" = disk ] || echo "#,loop $fs,a fresh $fs file system in a loop file on the work folder's for each corpus ($(case $fs in ext4) echo "mkfs.ext4 defaults, journaled; inode count set to fit" ;; *) echo "mkfs.$fs defaults" ;; esac))"
    done
    echo "#,load before,$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$csv"

trap 'stop_load; unmount_loop' EXIT
[ "$smoke" = 0 ] || trap 'stop_load; unmount_loop; rm -rf "$work"' EXIT
for fs in "${fs_list[@]}"; do
    for c in "${corpora[@]}"; do
        if [ "$fs" = disk ]; then
            label=$c
            pkg_dir=$work/packages
            dest_root=$work/dest
            ballast=$work/ballast
        else
            mount_loop "$fs" "$c"
            label="$c on $fs"
            pkg_dir=$loop_mount/packages
            dest_root=$loop_mount/dest
            ballast=$loop_mount/ballast
        fi
        note "benchmarking the $label corpus ($runs runs)"
        bench_corpus "$c"
        unmount_loop
    done
done
echo "#,load after,$(cut -d' ' -f1-3 /proc/loadavg)" >>"$csv"

md=${csv%.csv}.md
summarize "$csv" | tee "$md"
[ "$smoke" = 1 ] || note "results in $csv and $md"
