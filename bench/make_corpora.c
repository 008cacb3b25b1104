/* Writes one benchmark corpus: the files of a product folder, the same bytes
 * on every machine for a given corpus name (a fixed seed, our own PRNG, no
 * libc randomness).
 *
 * usage: make_corpora CORPUS DIR
 *   CORPUS  big | small | mixed | incompressible | huge | many | smoke
 *   DIR     the product folder to create (it must not exist yet)
 *
 * Compressible files are a seeded word text (a Zipf vocabulary with a little
 * phrase memory) interleaved with log-like records, which deflates 2-4x like
 * real product data, unlike runs of one byte.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

/* Enters every generator through rng_seed, so another value changes the vocabulary, the sizes and
   the contents alike. */
#define SEED 0x4f52564142454e43ULL /* fixed: the corpora must not change */
/* The ULL factors make products such as 512 * MIB 64-bit on every platform. */
#define MIB (1024ULL * 1024ULL)

/* ---- PRNG: xoshiro256** seeded through splitmix64 ---- */

typedef struct {
    uint64_t s[4];
} Rng;

/* Moves the counter x on by a fixed odd step and returns a scrambled copy of it. The scrambling is
   reversible, so successive calls give different values. */
static uint64_t splitmix64(uint64_t *x)
{
    uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

/* a is the key, mostly a name's hash, and b tells the uses apart: 0 for the vocabulary, 1 for file
   contents, 2 and 3 for the plans of the small and mixed corpora. The four words of state come
   from successive splitmix64 calls and so differ, which rules out the all-zero state that xoshiro
   could never leave. */
static void rng_seed(Rng *r, uint64_t a, uint64_t b)
{
    uint64_t x = SEED ^ (a * 0x100000001b3ULL) ^ (b << 17) ^ b;
    for (int i = 0; i < 4; i++)
        r->s[i] = splitmix64(&x);
}

/* k must be 1 to 63, since a shift by 64 is undefined; the callers use 7 and 45. */
static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static uint64_t rng_next(Rng *r)
{
    uint64_t *s = r->s;
    /* The result is taken from the state before it moves on. The steps below depend on their
       order, as later ones use words already changed; reordering them would change every corpus. */
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

/* Uniform in [0, n); the tiny modulo bias does not matter here. */
static uint32_t rng_below(Rng *r, uint32_t n) { return (uint32_t)((rng_next(r) >> 32) % n); }

/* Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result is
   in [0, 1) and never 1. */
static double rng_unit(Rng *r) { return (double)(rng_next(r) >> 11) * (1.0 / 9007199254740992.0); }

/* 64-bit FNV-1a. The cast to unsigned char gives bytes above 127 the same hash whether plain char
   is signed or not. */
static uint64_t hash_name(const char *text)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (; *text; text++)
        h = (h ^ (unsigned char)*text) * 0x100000001b3ULL;
    return h;
}

/* ---- vocabulary ---- */

#define VOCAB 4096
/* How many likely successors each word has; next_word picks among them to make phrases recur. */
#define FOLLOWERS 4

/* Words are at most 20 letters long, which leaves room for the closing NUL. */
static char vocab[VOCAB][24];
static uint8_t vocab_len[VOCAB];
static uint16_t followers[VOCAB][FOLLOWERS];
static uint32_t zipf_cdf[VOCAB]; /* scaled to 2^32 - 1 */

/* Fills the four tables above from one generator. It must run before any text is made, and an
   added or removed draw shifts all the words after it. */
static void build_vocabulary(void)
{
    static const char *onsets[] = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p",
                                   "r", "s", "t", "v", "w", "z", "br", "ch", "cl", "dr", "fr",
                                   "gr", "pl", "pr", "sh", "sk", "st", "th", "tr", "qu", ""};
    static const char *vowels[] = {"a", "e", "i", "o", "u", "y", "ai", "ea", "ee", "io", "ou", "oa"};
    static const char *codas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ck", "ng", "x"};
    Rng r;
    rng_seed(&r, hash_name("vocabulary"), 0);
    double weights[VOCAB], total = 0;
    /* w is the word's rank, the most frequent first, and sets its syllables: rank 10 gets 1 or 2,
       rank 1000 gets 3 or 4, rank 3000 gets 3 to 5. */
    for (int w = 0; w < VOCAB; w++) {
        /* Frequent words are short, as in natural text. */
        int syllables = 1 + (w > 60) + (w > 700) + (int)rng_below(&r, w > 2500 ? 3 : 2);
        char *out = vocab[w];
        int len = 0;
        /* No syllable is begun at 16 letters or more, and the inner loop cuts one off at 20, so
           the word fits its slot. */
        for (int s = 0; s < syllables && len < 16; s++) {
            const char *parts[3] = {onsets[rng_below(&r, sizeof onsets / sizeof *onsets)],
                                    vowels[rng_below(&r, sizeof vowels / sizeof *vowels)],
                                    s + 1 == syllables ? codas[rng_below(&r, sizeof codas / sizeof *codas)] : ""};
            for (int p = 0; p < 3; p++)
                for (const char *c = parts[p]; *c && len < 20; c++)
                    out[len++] = *c;
        }
        if (len == 0)
            out[len++] = 'a';
        out[len] = '\0';
        vocab_len[w] = (uint8_t)len;
        /* Followers come from the first 1500 ranks, so remembered phrases consist of the more
           frequent words. */
        for (int f = 0; f < FOLLOWERS; f++)
            followers[w][f] = (uint16_t)rng_below(&r, 1500);
        /* Zipf weight: rank 0 weighs 1 and rank 1 about 0.48. Only the share of the total counts,
           as the second loop divides by it. */
        weights[w] = 1.0 / pow((double)(w + 1), 1.05);
        total += weights[w];
    }
    double acc = 0;
    for (int w = 0; w < VOCAB; w++) {
        acc += weights[w];
        zipf_cdf[w] = (uint32_t)(acc / total * 4294967295.0);
    }
    /* Rounding could leave the last sum slightly low; with it pinned, every 32-bit draw has an
       entry that is not below it. */
    zipf_cdf[VOCAB - 1] = UINT32_MAX;
}

/* Binary search for the first word whose cumulative value is at least u. A word's chance is thus
   the step between its entry and the one before, and 4096 words take 12 steps. */
static int zipf_word(Rng *r)
{
    const uint32_t u = (uint32_t)(rng_next(r) >> 32);
    int lo = 0, hi = VOCAB - 1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (zipf_cdf[mid] < u)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* ---- bounded output buffer ---- */

typedef struct {
    /* Borrowed memory: write_file points it at the shared chunk. */
    char *data;
    size_t used, size;
} Buf;

/* Cuts off silently what does not fit, so files get their exact size and may end inside a word:
   with 3 bytes free, "hello" leaves "hel". */
static void put(Buf *b, const char *text, size_t len)
{
    if (len > b->size - b->used)
        len = b->size - b->used;
    memcpy(b->data + b->used, text, len);
    b->used += len;
}

/* put never lets used pass size, so equality is enough. */
static int full(const Buf *b) { return b->used == b->size; }

/* ---- generators ---- */

typedef struct {
    /* One file's whole generator state. It lives across the chunks of a file, so the random
       sequence and the log time go on from one chunk to the next. */
    Rng rng;
    int previous;   /* last word, for the phrase memory */
    int column;     /* for line wrapping */
    uint64_t clock; /* log time, milliseconds */
    /* A small pool that the records draw from, so session numbers recur and give deflate something
       to match. */
    uint32_t sessions[64];
} Text;

static void text_init(Text *t, uint64_t file_key)
{
    /* Comes first, because the clock and the sessions below are drawn from this generator. */
    rng_seed(&t->rng, file_key, 1);
    t->previous = 0;
    t->column = 0;
    /* The log starts at a random millisecond within one day. */
    t->clock = 1683792000000ULL + rng_below(&t->rng, 86400000);
    for (int i = 0; i < 64; i++)
        t->sessions[i] = (uint32_t)rng_next(&t->rng);
}

/* In 35 of 100 cases the word is a follower of the previous one, else a fresh Zipf draw. Either
   way it becomes the previous word, so phrases can chain. */
static int next_word(Text *t)
{
    const int w = rng_below(&t->rng, 100) < 35 ? followers[t->previous][rng_below(&t->rng, FOLLOWERS)]
                                                : zipf_word(&t->rng);
    t->previous = w;
    return w;
}

/* Adds whole sentences until at least bytes have been written, so a run can overshoot by part of a
   sentence; only a full buffer cuts it short. */
static void prose(Text *t, Buf *b, size_t bytes)
{
    const size_t stop = b->used + bytes < b->size ? b->used + bytes : b->size;
    while (b->used < stop) {
        /* 5 to 20 words in a sentence. */
        const int words = 5 + (int)rng_below(&t->rng, 16);
        for (int i = 0; i < words && !full(b); i++) {
            const int w = next_word(t);
            /* Holds the longest word, 20 letters, and one punctuation mark. No NUL is copied, as
               put takes a length. */
            char word[32];
            int len = vocab_len[w];
            memcpy(word, vocab[w], (size_t)len);
            /* Works because vocabulary words consist of the letters a to z only. */
            if (i == 0)
                word[0] = (char)(word[0] - 'a' + 'A');
            if (i + 1 == words)
                word[len++] = rng_below(&t->rng, 12) == 0 ? '?' : '.';
            else if (rng_below(&t->rng, 12) == 0)
                word[len++] = ',';
            put(b, word, (size_t)len);
            t->column += len;
            /* The line is broken after the word that passes column 72, so lines run somewhat
               longer than that. */
            if (t->column > 72) {
                put(b, "\n", 1);
                t->column = 0;
            } else {
                put(b, " ", 1);
                t->column++;
            }
        }
        if (rng_below(&t->rng, 6) == 0) {
            /* Column 0 means that a newline was just written, and one more makes the blank line;
               otherwise two are needed. */
            put(b, "\n\n", t->column ? 2 : 1);
            t->column = 0;
        }
    }
}

/* Adds log lines until at least bytes have been written. The fixed wording and short value lists
   repeat, while the numbers vary. */
static void records(Text *t, Buf *b, size_t bytes)
{
    static const char *levels[] = {"INFO ", "INFO ", "INFO ", "INFO ", "INFO ", "INFO ", "INFO ",
                                   "DEBUG", "DEBUG", "WARN "};
    static const char *parts[] = {"net", "db", "cache", "auth", "sched", "store", "ui", "rpc"};
    static const char *ops[] = {"fetch", "store", "open", "close", "sync", "scan", "update", "drop"};
    static const int statuses[] = {200, 200, 200, 200, 200, 200, 204, 304, 404, 500};
    const size_t stop = b->used + bytes < b->size ? b->used + bytes : b->size;
    while (b->used < stop) {
        Rng *r = &t->rng;
        /* Steps of 0 to 39 ms, so neighbouring lines share most of their timestamp. */
        t->clock += rng_below(r, 40);
        const uint64_t seconds = t->clock / 1000;
        /* With four words of 20 letters a record takes about 210 bytes, so it fits and len is the
           count really held in line. Longer words or more fields need this checked again. */
        char line[256];
        const int len = snprintf(
            line, sizeof line,
            "2023-05-%02u %02u:%02u:%02u.%03u %s [%s.worker-%02u] session=%08x user=%s op=%s path=/%s/%s/%s.dat "
            "bytes=%u ms=%u.%03u status=%d\n",
            (unsigned)(11 + seconds / 86400 % 18), (unsigned)(seconds / 3600 % 24), (unsigned)(seconds / 60 % 60),
            (unsigned)(seconds % 60), (unsigned)(t->clock % 1000), levels[rng_below(r, 10)], parts[rng_below(r, 8)],
            rng_below(r, 16), t->sessions[rng_below(r, 64)], vocab[zipf_word(r)], ops[rng_below(r, 8)],
            vocab[zipf_word(r)], vocab[zipf_word(r)], vocab[zipf_word(r)], (unsigned)(1u << rng_below(r, 20)) + rng_below(r, 1000),
            rng_below(r, 200), rng_below(r, 1000), statuses[rng_below(r, 10)]);
        put(b, line, (size_t)len);
    }
}

/* Compressible content: runs of prose and of records, 4-64 KiB each. */
static void text_fill(Text *t, Buf *b)
{
    while (!full(b)) {
        /* Run lengths from 4096 to 65535 bytes; about six runs in ten are prose. */
        const size_t run = 4096 + rng_below(&t->rng, 61440);
        if (rng_below(&t->rng, 10) < 6)
            prose(t, b, run);
        else
            records(t, b, run);
    }
}

/* ---- files ---- */

static char *chunk;
/* Part of what defines the contents: text is cut at each chunk's end and a new run begins in the
   next, so another value would change text files larger than 4 MiB. */
#define CHUNK (4 * MIB)

/* Prints errno, so it has to be called before another library call can change it. */
static void fail(const char *what, const char *path)
{
    fprintf(stderr, "make_corpora: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

/* Makes one level only, so callers create parents first. A folder that exists already is accepted. */
static void make_folder(const char *path)
{
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        fail("cannot create", path);
}

/* Random bytes when random is set, else compressible text; the contents
 * depend only on the file's path inside the product and its size. */
static void write_file(const char *root, const char *relative, uint64_t size, int random)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", root, relative);
    FILE *f = fopen(path, "wb");
    if (!f)
        fail("cannot create", path);
    /* The key leaves root out, so a file gets the same contents whatever DIR is. */
    const uint64_t key = hash_name(relative);
    Text text;
    text_init(&text, key);
    /* A size of 0 skips the loop and leaves an empty file. Otherwise chunks are written in turn:
       10 MiB goes out as 4, 4 and 2 MiB. */
    while (size > 0) {
        Buf b = {chunk, 0, size < CHUNK ? (size_t)size : CHUNK};
        if (random) {
            for (size_t i = 0; i + 8 <= b.size; i += 8) {
                const uint64_t v = rng_next(&text.rng);
                memcpy(chunk + i, &v, 8);
            }
            /* The bytes after the last whole group of 8, one draw each: for a size of 100 the loop
               above fills 96 and this one the last 4. */
            for (size_t i = b.size & ~(size_t)7; i < b.size; i++)
                chunk[i] = (char)rng_next(&text.rng);
        } else {
            text_fill(&text, &b);
        }
        if (fwrite(chunk, 1, b.size, f) != b.size)
            fail("cannot write", path);
        size -= b.size;
    }
    /* stdio may hold back data until now, so a full disk can first show here. */
    if (fclose(f) != 0)
        fail("cannot write", path);
}

/* Four text files of 256 MiB, 1 GiB in all. name first holds folder paths with root, then paths
   relative to it, which is what write_file expects. */
static void corpus_big(const char *root)
{
    char name[64];
    make_folder(root);
    snprintf(name, sizeof name, "%s/data", root);
    make_folder(name);
    for (int i = 0; i < 4; i++) {
        snprintf(name, sizeof name, "data/stream-%d.txt", i);
        write_file(root, name, 256 * MIB, 0);
    }
}

/* One file of 5 GiB, text like big's: beyond every 32-bit size and offset. */
static void corpus_huge(const char *root)
{
    char name[64];
    make_folder(root);
    snprintf(name, sizeof name, "%s/data", root);
    make_folder(name);
    write_file(root, "data/stream-huge.txt", 5120 * MIB, 0);
}

/* Files of 1-8 KiB: FOLDERS folders of 10 folders of 100 files (small: 20,
 * 20,000 files; many: 100, 100,000 files, beyond a 16-bit entry count). */
static void corpus_small(const char *root, const char *corpus, int folders)
{
    static const char *ext[] = {"txt", "cfg", "log", "xml", "json"};
    char name[128];
    Rng r;
    rng_seed(&r, hash_name(corpus), 2);
    make_folder(root);
    for (int a = 0; a < folders; a++) {
        snprintf(name, sizeof name, "%s/pkg%02d", root, a);
        make_folder(name);
        for (int m = 0; m < 10; m++) {
            snprintf(name, sizeof name, "%s/pkg%02d/mod%d", root, a, m);
            make_folder(name);
            for (int f = 0; f < 100; f++) {
                snprintf(name, sizeof name, "pkg%02d/mod%d/file%03d.%s", a, m, f, ext[rng_below(&r, 5)]);
                write_file(root, name, 1024 + rng_below(&r, 7 * 1024 + 1), 0);
            }
        }
    }
}

/* Sizes from 100 B to 20 MiB (both ends present), spread over every decade
 * with small files the more common (log size = log 100 B + u^2 of the log
 * range), until the total reaches 300 MiB: a few hundred files. One file in
 * five is random, like packed assets. */
static void corpus_mixed(const char *root)
{
    /* Parents stand before their children, as make_folder creates one level at a time. */
    static const char *folders[] = {"bin", "lib", "lib/plugins", "share", "share/doc", "share/data",
                                    "share/data/maps", "etc", "res", "res/img"};
    const int nfolders = (int)(sizeof folders / sizeof *folders);
    const double lo = 100.0, hi = 20.0 * MIB;
    char name[128];
    Rng r;
    rng_seed(&r, hash_name("mixed"), 3);
    make_folder(root);
    for (int i = 0; i < nfolders; i++) {
        snprintf(name, sizeof name, "%s/%s", root, folders[i]);
        make_folder(name);
    }
    uint64_t total = 0;
    for (int i = 0; total < 300 * MIB; i++) {
        /* Files 0 and 1 take the two end sizes without a draw. For the others the square favours
           small sizes: a draw of 0.5 uses a quarter of the log range and gives about 2.1 kB. */
        uint64_t size = i == 0 ? (uint64_t)lo : i == 1 ? (uint64_t)hi : (uint64_t)(lo * exp(log(hi / lo) * pow(rng_unit(&r), 2.0)));
        /* Trims the last file, so the total comes to exactly 300 MiB and the loop ends. */
        if (size > 300 * MIB - total && i > 1)
            size = 300 * MIB - total;
        const int random = rng_below(&r, 5) == 0;
        /* The running number keeps names unique in whichever folder the file lands. */
        snprintf(name, sizeof name, "%s/item%04d.%s", folders[rng_below(&r, (uint32_t)nfolders)], i,
                 random ? "bin" : "txt");
        write_file(root, name, size, random);
        total += size;
    }
}

static void corpus_incompressible(const char *root)
{
    make_folder(root);
    write_file(root, "payload.bin", 512 * MIB, 1);
}

/* A few files, enough to drive every tool through a package end to end. */
static void corpus_smoke(const char *root)
{
    char name[64];
    make_folder(root);
    snprintf(name, sizeof name, "%s/docs", root);
    make_folder(name);
    snprintf(name, sizeof name, "%s/docs/deep", root);
    make_folder(name);
    write_file(root, "text.txt", 300 * 1024, 0);
    write_file(root, "random.bin", 64 * 1024, 1);
    write_file(root, "docs/a.txt", 1500, 0);
    write_file(root, "docs/deep/b.txt", 7000, 0);
    /* The empty file covers the case of an entry without data. */
    write_file(root, "empty.txt", 0, 0);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_corpora big|small|mixed|incompressible|huge|many|smoke DIR\n");
        return 2;
    }
    const char *corpus = argv[1], *root = argv[2];
    struct stat info;
    if (stat(root, &info) == 0) {
        fprintf(stderr, "make_corpora: %s exists already\n", root);
        return 1;
    }
    chunk = malloc(CHUNK);
    if (!chunk)
        return 1;
    build_vocabulary();
    if (strcmp(corpus, "big") == 0)
        corpus_big(root);
    else if (strcmp(corpus, "small") == 0)
        corpus_small(root, "small", 20);
    else if (strcmp(corpus, "mixed") == 0)
        corpus_mixed(root);
    else if (strcmp(corpus, "incompressible") == 0)
        corpus_incompressible(root);
    else if (strcmp(corpus, "huge") == 0)
        corpus_huge(root);
    else if (strcmp(corpus, "many") == 0)
        corpus_small(root, "many", 100);
    else if (strcmp(corpus, "smoke") == 0)
        corpus_smoke(root);
    else {
        fprintf(stderr, "make_corpora: unknown corpus %s\n", corpus);
        return 2;
    }
    free(chunk);
    return 0;
}
