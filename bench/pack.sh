#!/usr/bin/env bash
# Packing benchmark: orva-pack on all cores and on one, against zip -r -6 and
# a tar piped through pigz -6, on the same trees. See bench/README.md.
set -euo pipefail
export LC_ALL=C

usage() {
    cat <<'EOF'
usage: bench/pack.sh [options] [CORPUS...]
       bench/pack.sh --smoke

CORPUS is mixed, big or small (default: all three), or incompressible.

Options:
  -n N       runs of every tool per corpus (default 3)
  -w DIR     work folder, shared with bench/run.sh (default $ORVA_BENCH_WORK,
             else bench/work)
  -B DIR     build folder holding orva-pack and orva-sfx (default $ORVA_BUILD,
             else build)
  -j N       also time orva-pack -j N (may be given more than once)
  --smoke    tiny corpus, one run each, in a temporary folder
  -h, --help show this help
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
runs=3
work=${ORVA_BENCH_WORK:-$bench/work}
build=${ORVA_BUILD:-$root/build}
smoke=0
corpora=()
extra_threads=()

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
    -j) extra_threads+=("${2:?-j needs a number}"); shift ;;
    --smoke) smoke=1 ;;
    -h | --help) usage; exit 0 ;;
    big | small | mixed | incompressible) corpora+=("$1") ;;
    *) usage >&2; die "unknown argument '$1'" ;;
    esac
    shift
done
case $runs in '' | *[!0-9]* | 0) die "-n needs a positive number, not '$runs'" ;; esac

need() { command -v "$1" >/dev/null 2>&1 || die "$1 not found: install the Debian package $2"; }
need zip zip
need unzip unzip
need pigz pigz
need bsdtar libarchive-tools
need cc build-essential
/usr/bin/time -f '%M' true >/dev/null 2>&1 || die "/usr/bin/time is missing or not GNU time: install the Debian package time"
packer=$build/orva-pack
stub=$build/orva-sfx
[ -x "$packer" ] || die "no packer at $packer: build it (cmake --build build) or name the build folder with -B"
[ -x "$stub" ] || die "no stub at $stub"

if [ "$smoke" = 1 ]; then
    runs=1
    corpora=(smoke)
    work=$(mktemp -d "${TMPDIR:-/tmp}/orva-pack-bench.XXXXXX")
    trap 'rm -rf "$work"' EXIT
elif [ ${#corpora[@]} -eq 0 ]; then
    corpora=(mixed big small)
fi
mkdir -p "$work"/{tools,corpora,results}
work=$(cd "$work" && pwd)
tools=$work/tools
out=$work/pack-out

if [ ! -x "$tools/make_corpora" ] || [ "$bench/make_corpora.c" -nt "$tools/make_corpora" ]; then
    cc -O2 -Wall -o "$tools/make_corpora.tmp" "$bench/make_corpora.c" -lm || die "cannot build make_corpora"
    mv "$tools/make_corpora.tmp" "$tools/make_corpora"
fi
# The same cache as bench/run.sh: a corpus is remade only when its generator changed.
generator_id=$(sha256sum "$bench/make_corpora.c" | cut -c1-16)
make_corpus() {
    local dir=$work/corpora/$1
    [ -f "$dir/.made" ] && [ "$(cat "$dir/.made")" = "$generator_id" ] && return
    note "making the $1 corpus"
    rm -rf "$dir" "$dir.tmp"
    mkdir -p "$dir.tmp"
    "$tools/make_corpora" "$1" "$dir.tmp/ORVA" || die "cannot make the $1 corpus"
    echo "$generator_id" >"$dir.tmp/.made"
    mv "$dir.tmp" "$dir"
}

csv=$work/results/pack-$(date +%Y%m%d-%H%M%S).csv
[ "$smoke" = 0 ] || csv=$work/results/pack-smoke.csv
tfile=$work/time

stub_bytes=$(stat -c %s "$stub")

# measure CORPUS TOOL OUTPUT COMMAND...: one whole process into OUTPUT (a
# fresh file), its wall time, CPU, peak RSS and the size of the archive it
# wrote (a package less its stub).
# The peers end with sync -f, as orva-pack flushes the package before it
# renames it into place.
measure() {
    local corpus=$1 tool=$2 file=$3
    shift 3
    rm -f "$file"
    sync
    local status=0 t0 t1
    t0=$EPOCHREALTIME
    /usr/bin/time -o "$tfile" -f '%U %S %M' "$@" >"$work/log" 2>&1 || status=$?
    t1=$EPOCHREALTIME
    [ "$status" = 0 ] || { cat "$work/log" >&2; die "$tool failed on the $corpus corpus: $*"; }
    local user sys rss
    read -r user sys rss < <(tail -n 1 "$tfile")
    local bytes
    bytes=$(stat -c %s "$file")
    case $tool in orva-pack*) bytes=$((bytes - stub_bytes)) ;; esac
    echo "$corpus,$tool,$((${t1/./} - ${t0/./})),$user,$sys,$rss,$bytes" >>"$csv"
    printf '  %-7s %-22s %8.3f s\n' "$corpus" "$tool" "$(awk -v w="$((${t1/./} - ${t0/./}))" 'BEGIN { print w / 1e6 }')" >&2
}

{
    echo "#,date,$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "#,host,$(uname -srm) $(nproc) cpus"
    echo "#,commit,$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)"
    echo "#,packer,$(sha256sum "$packer" | cut -c1-16) $packer"
    echo "#,filesystem,$(df -PT "$work" | awk 'NR == 2 { print $2 " on " $1 }') ($work)"
    echo "#,load before,$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$csv"

export SOURCE_DATE_EPOCH=1683792000
for c in "${corpora[@]}"; do
    make_corpus "$c"
    tree=$work/corpora/$c
    mkdir -p "$out"
    note "packing the $c corpus ($runs runs)"
    for i in $(seq 1 "$runs"); do
        measure "$c" "orva-pack" "$out/all.pkg" "$packer" --stub "$stub" "$tree/ORVA" -o "$out/all.pkg"
        measure "$c" "orva-pack -j 1" "$out/one.pkg" "$packer" -j 1 --stub "$stub" "$tree/ORVA" -o "$out/one.pkg"
        for j in "${extra_threads[@]}"; do
            measure "$c" "orva-pack -j $j" "$out/j.pkg" "$packer" -j "$j" --stub "$stub" "$tree/ORVA" -o "$out/j.pkg"
        done
        measure "$c" "zip -r -6" "$out/zip.zip" sh -c 'cd "$1" && zip -q -r -6 "$2" ORVA && sync -f "$2"' sh "$tree" "$out/zip.zip"
        measure "$c" "tar + pigz -6" "$out/tar.gz" sh -c 'cd "$1" && tar -cf - ORVA | pigz -6 >"$2" && sync -f "$2"' sh "$tree" "$out/tar.gz"
        if [ "$i" = 1 ]; then
            cmp -s "$out/all.pkg" "$out/one.pkg" || die "the $c package differs between all cores and -j 1"
            unzip -tq "$out/all.pkg" >/dev/null || die "unzip -t finds faults in the $c package"
            bsdtar -tf "$out/all.pkg" >/dev/null || die "bsdtar cannot list the $c package"
        fi
    done
    rm -rf "$out"
done
echo "#,load after,$(cut -d' ' -f1-3 /proc/loadavg)" >>"$csv"

md=${csv%.csv}.md
awk -F, '
function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
/^#/ { if ($2 != "") meta = meta "- " $2 ": " $3 "\n"; next }
{
    key = $1 SUBSEP $2
    if (!(key in walls)) { order[++rows] = key; corpus[key] = $1; tool[key] = $2 }
    walls[key] = walls[key] " " $3
    cpus[key] = cpus[key] " " ($4 + $5)
    if ($6 + 0 > rss[key]) rss[key] = $6 + 0
    size[key] = $7
}
END {
    printf "%s\n", meta
    print "| corpus | tool | wall s (median) | CPU s | peak RSS MiB | archive bytes | wall / zip -r -6 | size / zip -r -6 |"
    print "|---|---|---:|---:|---:|---:|---:|---:|"
    for (r = 1; r <= rows; r++) {
        k = order[r]
        z = corpus[k] SUBSEP "zip -r -6"
        w = median(walls[k]) / 1e6
        zw = (z in walls) ? median(walls[z]) / 1e6 : 0
        printf "| %s | %s | %.2f | %.2f | %.0f | %d | %s | %s |\n", corpus[k], tool[k], w, median(cpus[k]),
            rss[k] / 1024, size[k], (zw > 0 ? sprintf("%.3f", w / zw) : "-"),
            ((z in size) && size[z] > 0 ? sprintf("%.4f", size[k] / size[z]) : "-")
    }
}' "$csv" | tee "$md"
[ "$smoke" = 1 ] || note "results in $csv and $md"
