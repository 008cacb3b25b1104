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

CORPUS is big, small, mixed or incompressible (default: all four).

Options:
  -n N          runs of every tool per corpus (default 5; medians need 5+)
  -w DIR        work folder for corpora, packages, destinations and results
                (default $ORVA_BENCH_WORK, else bench/work)
  -B DIR        build folder holding orva-sfx and orva-pack (default
                $ORVA_BUILD, else build)
  -s FILE       the stub to pack (default: orva-sfx in the build folder)
  -c, --cold    drop the page cache before every run (needs root)
  --verify      compare every tool's first extraction with the corpus
  --no-list     skip the listing (-t) measurements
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
cold=0
verify=0
list=1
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
    -c | --cold) cold=1 ;;
    --verify) verify=1 ;;
    --no-list) list=0 ;;
    --smoke) smoke=1 ;;
    --report) report=${2:?--report needs a file}; shift ;;
    -h | --help) usage; exit 0 ;;
    big | small | mixed | incompressible) corpora+=("$1") ;;
    *) usage >&2; die "unknown argument '$1'" ;;
    esac
    shift
done
case $runs in '' | *[!0-9]* | 0) die "-n needs a positive number, not '$runs'" ;; esac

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
    work=$(mktemp -d "${TMPDIR:-/tmp}/orva-bench-smoke.XXXXXX")
    trap 'rm -rf "$work"' EXIT
elif [ ${#corpora[@]} -eq 0 ]; then
    corpora=(big small mixed incompressible)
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
compile "$tools/noflush.so" "$bench/noflush.c" -shared -fPIC

# ---- corpora and packages, cached ----

# Rough space a corpus needs: its tree, its package and one extraction.
need_mib() {
    case $1 in
    big) echo 2600 ;; small) echo 400 ;; mixed) echo 800 ;; incompressible) echo 1600 ;; *) echo 10 ;;
    esac
}
free_mib() { df -Pm "$work" | awk 'NR == 2 { print $4 }'; }

generator_id=$(sha256sum "$bench/make_corpora.c" | cut -c1-16)
stub_id=$(cat "$stub" "$packer" | sha256sum | cut -c1-16)

# A corpus is rebuilt only when it is missing or its generator changed.
make_corpus() {
    local name=$1 dir=$work/corpora/$1
    if [ -f "$dir/.made" ] && [ "$(cat "$dir/.made")" = "$generator_id" ]; then
        return
    fi
    local want have
    want=$(need_mib "$name")
    have=$(free_mib)
    [ "$have" -ge "$want" ] || die "$name needs about $want MiB free in $work, $have MiB left"
    note "making the $name corpus"
    rm -rf "$dir" "$dir.tmp"
    mkdir -p "$dir.tmp"
    "$tools/make_corpora" "$name" "$dir.tmp/ORVA" || die "cannot make the $name corpus"
    echo "$generator_id" >"$dir.tmp/.made"
    mv "$dir.tmp" "$dir"
}

# A package is rebuilt when its corpus, the stub or the packer changed: the
# package carries its own copy of the stub.
make_package() {
    local name=$1 pkg=$work/packages/$1.pkg
    local id="$generator_id $stub_id"
    if [ -f "$pkg" ] && [ -f "$pkg.made" ] && [ "$(cat "$pkg.made")" = "$id" ]; then
        return
    fi
    note "packing the $name corpus with $packer"
    rm -f "$pkg" "$pkg.made"
    SOURCE_DATE_EPOCH=1683792000 "$packer" --stub "$stub" "$work/corpora/$name/ORVA" -o "$pkg.tmp" >"$work/logs/pack-$name.log" 2>&1 ||
        die "orva-pack failed on the $name corpus: $(tail -n 3 "$work/logs/pack-$name.log")"
    chmod +x "$pkg.tmp"
    mv "$pkg.tmp" "$pkg"
    echo "$id" >"$pkg.made"
}

# ---- timing ----

csv=$work/results/$(date +%Y%m%d-%H%M%S).csv
[ "$smoke" = 0 ] || csv=$work/results/smoke.csv
dest=$work/dest
out=$work/logs/out
err=$work/logs/err
tfile=$work/logs/time

# measure CORPUS MODE TOOL RUN COMMAND...: one whole process, its wall time
# from the shell's microsecond clock, CPU and peak RSS from GNU time.
measure() {
    local corpus=$1 mode=$2 tool=$3 run=$4
    shift 4
    sync
    [ "$cold" = 0 ] || echo 3 >/proc/sys/vm/drop_caches
    local sink=$out
    [ "$mode" = extract ] || sink=/dev/null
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
    local wall=$((${t1/./} - ${t0/./}))
    echo "$corpus,$mode,$tool,$run,$wall,$user,$sys,$rss" >>"$csv"
    printf '  %-14s %-12s %-7s run %d: %8.3f s\n' "$corpus" "$tool" "$mode" "$run" "$(awk -v w="$wall" 'BEGIN { print w / 1e6 }')" >&2
}

fresh_dest() {
    rm -rf "$dest"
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

bench_corpus() {
    local c=$1 pkg=$work/packages/$1.pkg noflush=$tools/noflush.so
    local info
    info=$("$tools/inflate_limit" "$pkg") || die "the $c package does not check out"
    local files
    files=$(find "$work/corpora/$c/ORVA" -type f | wc -l)
    # info row: corpus,info,-,entries,uncompressed,compressed,files,package bytes
    echo "$info" | awk -F'[ =]' -v c="$c" -v f="$files" -v s="$(stat -c %s "$pkg")" \
        '{ print c ",info,-," $2 "," $10 "," $8 "," f "," s }' >>"$csv"
    note "$c: $files files, $info"

    local i
    for i in $(seq 1 "$runs"); do
        fresh_dest
        measure "$c" extract stub "$i" "$pkg" -p "$dest"
        [ "$i" != 1 ] || check_dest "$c" stub
        # Again over that installation: every file is replaced.
        measure "$c" upgrade stub "$i" "$pkg" -p "$dest"
        [ "$i" != 1 ] || check_dest "$c" stub
        fresh_dest
        measure "$c" extract bsdtar "$i" sh -c 'bsdtar -xf "$1" -C "$2" && sync -f "$2"' sh "$pkg" "$dest"
        [ "$i" != 1 ] || check_dest "$c" bsdtar
        fresh_dest
        measure "$c" extract unzip "$i" sh -c 'unzip -q -o "$1" -d "$2" && sync -f "$2"' sh "$pkg" "$dest"
        [ "$i" != 1 ] || check_dest "$c" unzip
        fresh_dest
        measure "$c" extract stub-noflush "$i" env LD_PRELOAD="$noflush" NOFLUSH_REPORT=1 "$pkg" -p "$dest"
        grep -q '^noflush: .*=[1-9]' "$err" ||
            note "warning: the flush-skipping shim caught no flush in the stub ($(cat "$err"))"
        measure "$c" extract limit "$i" "$tools/inflate_limit" "$pkg"
    done
    rm -rf "$dest"
    if [ "$list" = 1 ]; then
        for i in $(seq 1 "$runs"); do
            measure "$c" list stub "$i" "$pkg" -t
            measure "$c" list unzip "$i" unzip -l "$pkg"
            measure "$c" list bsdtar "$i" bsdtar -tf "$pkg"
        done
    fi
}

# ---- the run ----

if [ "$smoke" = 0 ]; then
    need_total=0
    for c in "${corpora[@]}"; do
        [ -f "$work/corpora/$c/.made" ] || need_total=$((need_total + $(need_mib "$c")))
    done
    [ "$(free_mib)" -ge "$need_total" ] || die "the corpora need about $need_total MiB free in $work, $(free_mib) MiB left"
fi
for c in "${corpora[@]}"; do
    make_corpus "$c"
    make_package "$c"
done

{
    echo "#,date,$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "#,host,$(uname -srm) $(nproc) cpus"
    echo "#,commit,$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)"
    echo "#,stub,$(sha256sum "$stub" | cut -c1-16) $stub"
    echo "#,runs,$runs"
    echo "#,cache,$([ "$cold" = 1 ] && echo cold || echo warm)"
    echo "#,filesystem,$(df -PT "$work" | awk 'NR == 2 { print $2 " on " $1 }') ($work)"
    echo "#,load before,$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$csv"

for c in "${corpora[@]}"; do
    note "benchmarking the $c corpus ($runs runs)"
    bench_corpus "$c"
done
echo "#,load after,$(cut -d' ' -f1-3 /proc/loadavg)" >>"$csv"

md=${csv%.csv}.md
summarize "$csv" | tee "$md"
[ "$smoke" = 1 ] || note "results in $csv and $md"
