# Turns a results file of bench/run.sh into Markdown tables (plain POSIX awk,
# as Debian's default mawk has no sort).
#
# Rows: "#,key,value" about the run; "corpus,info,-,entries,uncompressed,
# compressed,files,package bytes"; "corpus,mode,tool,run,wall us,user s,
# sys s,peak RSS KiB" for each timed process.

function median(key, n,    i, j, v, tmp) {
    for (i = 1; i <= n; i++) {
        v = val[key, i]
        for (j = i - 1; j >= 1 && tmp[j] > v; j--)
            tmp[j + 1] = tmp[j]
        tmp[j + 1] = v
    }
    if (n % 2)
        return tmp[(n + 1) / 2]
    return (tmp[n / 2] + tmp[n / 2 + 1]) / 2
}

# wall of the tool in a mode, by run
function wall(c, mode, tool, r) { return walls[c, mode, tool, r] }

function has(c, mode, tool) { return ((c, mode, tool) in count) }

function med_wall(c, mode, tool) { return median("w" SUBSEP c SUBSEP mode SUBSEP tool, count[c, mode, tool]) }
function med_cpu(c, mode, tool) { return median("u" SUBSEP c SUBSEP mode SUBSEP tool, count[c, mode, tool]) }

# "ratio of medians (min pair)": the stub against a peer, run by run
function ratio(c, mode, peer) { return ratio_of(c, mode, "stub", peer) }

function ratio_of(c, mode, who, peer) { return pair_ratio(c, mode, who, mode, peer) }

# "ratio of medians (min pair)": runs of (m1, t1) against runs of (m2, t2),
# pair by pair in the order they ran
function pair_ratio(c, m1, t1, m2, t2,    r, n, m, x, low) {
    if (!has(c, m1, t1) || !has(c, m2, t2))
        return "-"
    n = count[c, m1, t1]
    if (count[c, m2, t2] < n)
        n = count[c, m2, t2]
    low = ""
    for (r = 1; r <= n; r++) {
        if (wall(c, m2, t2, r) <= 0)
            continue
        x = wall(c, m1, t1, r) / wall(c, m2, t2, r)
        if (low == "" || x < low)
            low = x
    }
    m = med_wall(c, m2, t2)
    if (m <= 0)
        return "-"
    return sprintf("%.2f (min %.2f)", med_wall(c, m1, t1) / m, low)
}

# the rows of the busy or loaded table: each tool's quiet and mode wall
# (and, with difference, the mode's cost in seconds), mode / quiet, and the
# stub against the tool in that mode
function mode_rows(mode, difference,    k, c, t, tool, q, b, tools) {
    split("stub bsdtar unzip", tools, " ")
    for (k = 1; k <= ncorpora; k++) {
        c = order[k]
        for (t = 1; t <= 3; t++) {
            tool = tools[t]
            if (!has(c, mode, tool) || !has(c, "extract", tool))
                continue
            q = med_wall(c, "extract", tool) / 1e6
            b = med_wall(c, mode, tool) / 1e6
            printf "| %s | %s | %.3f | %.3f |", c, name["extract", tool], q, b
            if (difference)
                printf " %+.3f |", b - q
            printf " %s | %s |\n", pair_ratio(c, mode, tool, "extract", tool),
                tool == "stub" ? "-" : ratio(c, mode, tool)
        }
    }
}

# the stub installing over its own installation against a fresh one
function upgrade_ratio(c) { return pair_ratio(c, "upgrade", "stub", "extract", "stub") }

# true when some corpus has runs of this mode and tool
function any_has(mode, tool,    k) {
    for (k = 1; k <= ncorpora; k++)
        if (has(order[k], mode, tool))
            return 1
    return 0
}

function mbps(c, w) { return w > 0 ? sprintf("%.1f", bytes[c] / w / 1e6) : "-" }

BEGIN { ncorpora = 0 }

$1 == "#" { meta[++nmeta] = $2 ": " $3; next }

$2 == "info" {
    if (!($1 in bytes))
        order[++ncorpora] = $1
    entries[$1] = $4; bytes[$1] = $5; compressed[$1] = $6; files[$1] = $7; pkgsize[$1] = $8
    next
}

NF >= 8 {
    c = $1; mode = $2; tool = $3
    if (!(c in bytes) && !(c in seen)) {
        order[++ncorpora] = c
        seen[c] = 1
    }
    n = ++count[c, mode, tool]
    val["w", c, mode, tool, n] = $5
    val["u", c, mode, tool, n] = $6 + $7
    walls[c, mode, tool, $4] = $5
    if ($8 > rss[c, mode, tool])
        rss[c, mode, tool] = $8
}

END {
    name["extract", "stub"] = "stub"
    name["extract", "stub-noflush"] = "stub, flush skipped"
    name["extract", "stub2"] = "second stub (-z)"
    name["extract", "stub-signed"] = "stub, signed package"
    name["extract", "bsdtar"] = "bsdtar+sync"
    name["extract", "unzip"] = "unzip+sync"
    name["extract", "limit"] = "limit (zlib to memory)"
    name["list", "stub"] = "stub -t"
    name["list", "unzip"] = "unzip -l"
    name["list", "bsdtar"] = "bsdtar -tf"
    tools = "stub stub2 stub-signed stub-noflush bsdtar unzip limit"
    ntools = split(tools, tool_list, " ")

    print "# Extraction benchmark"
    print ""
    for (i = 1; i <= nmeta; i++)
        print "- " meta[i]
    print ""
    print "Wall: median over the runs, whole processes, from the driver's microsecond clock;"
    print "CPU: median of user+sys from GNU time (10 ms resolution); peak RSS: the largest of"
    print "the runs. MB = 10^6 bytes of uncompressed data."
    print ""
    print "| corpus | files | data MB | package MB |"
    print "|---|---:|---:|---:|"
    for (k = 1; k <= ncorpora; k++) {
        c = order[k]
        printf "| %s | %d | %.1f | %.1f |\n", c, files[c], bytes[c] / 1e6, pkgsize[c] / 1e6
    }
    print ""
    print "## Extraction"
    print ""
    print "| corpus | tool | wall s | CPU s | peak RSS MiB | MB/s |"
    print "|---|---|---:|---:|---:|---:|"
    for (k = 1; k <= ncorpora; k++) {
        c = order[k]
        for (t = 1; t <= ntools; t++) {
            tool = tool_list[t]
            if (!has(c, "extract", tool))
                continue
            w = med_wall(c, "extract", tool) / 1e6
            printf "| %s | %s | %.3f | %.2f | %.1f | %s |\n", c, name["extract", tool], w,
                med_cpu(c, "extract", tool), rss[c, "extract", tool] / 1024, mbps(c, w)
        }
    }
    print ""
    print "## Ratios"
    print ""
    print "Stub wall over peer wall: ratio of the medians, and in brackets the lowest ratio of"
    print "the interleaved pairs (run i of the stub against run i of the peer). Share of the"
    print "limit: the limit's median wall over the stub's (the same bytes, so a throughput share)."
    print ""
    print "| corpus | stub / bsdtar+sync | stub / unzip+sync | stub MB/s | limit MB/s | stub / limit | stub, flush skipped / limit | flush cost s |"
    print "|---|---:|---:|---:|---:|---:|---:|---:|"
    for (k = 1; k <= ncorpora; k++) {
        c = order[k]
        if (!has(c, "extract", "stub"))
            continue
        s = med_wall(c, "extract", "stub")
        lim = has(c, "extract", "limit") ? med_wall(c, "extract", "limit") : 0
        nf = has(c, "extract", "stub-noflush") ? med_wall(c, "extract", "stub-noflush") : 0
        printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", c,
            ratio(c, "extract", "bsdtar"), ratio(c, "extract", "unzip"),
            mbps(c, s / 1e6), lim ? mbps(c, lim / 1e6) : "-",
            lim ? sprintf("%.0f %%", 100 * lim / s) : "-",
            lim && nf ? sprintf("%.0f %%", 100 * lim / nf) : "-",
            nf ? sprintf("%.3f", (s - nf) / 1e6) : "-"
    }
    if (any_has("busy", "stub")) {
        print ""
        print "## Busy file system"
        print ""
        print "Each busy run starts with another writer's data unwritten on the destination's file"
        print "system (see busy above), written after the sync that starts every run. Quiet: the"
        print "extraction runs above, interleaved with these."
        print ""
        print "| corpus | tool | quiet wall s | busy wall s | busy - quiet s | busy / quiet | stub / tool, busy |"
        print "|---|---|---:|---:|---:|---:|---:|"
        mode_rows("busy", 1)
    }
    if (any_has("loaded", "stub")) {
        print ""
        print "## Loaded machine"
        print ""
        print "Each loaded run has busy loops on all CPUs the benchmark may use but one, and a"
        print "writer flushing files of its own in a loop on the destination's file system (see"
        print "loaded above). Quiet: the extraction runs above, interleaved with these."
        print ""
        print "| corpus | tool | quiet wall s | loaded wall s | loaded / quiet | stub / tool, loaded |"
        print "|---|---|---:|---:|---:|---:|"
        mode_rows("loaded", 0)
    }
    if (any_has("extract", "stub2")) {
        print ""
        print "The second stub (-z), timed in the same rounds on packages of its own:"
        print ""
        print "| corpus | second stub / bsdtar+sync | second stub / unzip+sync | stub / second stub | second stub MB/s |"
        print "|---|---:|---:|---:|---:|"
        for (k = 1; k <= ncorpora; k++) {
            c = order[k]
            if (!has(c, "extract", "stub2"))
                continue
            printf "| %s | %s | %s | %s | %s |\n", c, ratio_of(c, "extract", "stub2", "bsdtar"),
                ratio_of(c, "extract", "stub2", "unzip"), ratio_of(c, "extract", "stub", "stub2"),
                mbps(c, med_wall(c, "extract", "stub2") / 1e6)
        }
    }
    if (any_has("extract", "stub-signed")) {
        print ""
        print "Signed packages (--signed), timed in the same rounds as the unsigned ones:"
        print ""
        print "| corpus | unsigned s | signed s | signed / unsigned | signed - unsigned s |"
        print "|---|---:|---:|---:|---:|"
        for (k = 1; k <= ncorpora; k++) {
            c = order[k]
            if (!has(c, "extract", "stub-signed"))
                continue
            u = med_wall(c, "extract", "stub") / 1e6
            v = med_wall(c, "extract", "stub-signed") / 1e6
            printf "| %s | %.3f | %.3f | %s | %+.3f |\n", c, u, v,
                ratio_of(c, "extract", "stub-signed", "stub"), v - u
        }
    }
    print ""
    print "## Upgrade"
    print ""
    print "The stub run again over the installation it has just made (every file replaced by"
    print "a new one under its name), against that fresh installation: ratio of the medians,"
    print "and in brackets the lowest ratio of the pairs."
    print ""
    print "| corpus | fresh s | upgrade s | upgrade / fresh |"
    print "|---|---:|---:|---:|"
    for (k = 1; k <= ncorpora; k++) {
        c = order[k]
        if (!has(c, "extract", "stub") || !has(c, "upgrade", "stub"))
            continue
        printf "| %s | %.3f | %.3f | %s |\n", c, med_wall(c, "extract", "stub") / 1e6,
            med_wall(c, "upgrade", "stub") / 1e6, upgrade_ratio(c)
    }
    print ""
    print "## Listing"
    print ""
    print "| corpus | stub -t s | unzip -l s | bsdtar -tf s | stub / unzip -l | stub / bsdtar -tf | stub -t peak RSS MiB |"
    print "|---|---:|---:|---:|---:|---:|---:|"
    for (k = 1; k <= ncorpora; k++) {
        c = order[k]
        if (!has(c, "list", "stub"))
            continue
        printf "| %s | %.3f | %s | %s | %s | %s | %.1f |\n", c, med_wall(c, "list", "stub") / 1e6,
            has(c, "list", "unzip") ? sprintf("%.3f", med_wall(c, "list", "unzip") / 1e6) : "-",
            has(c, "list", "bsdtar") ? sprintf("%.3f", med_wall(c, "list", "bsdtar") / 1e6) : "-",
            ratio(c, "list", "unzip"), ratio(c, "list", "bsdtar"), rss[c, "list", "stub"] / 1024
    }
}
