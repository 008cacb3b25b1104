/* The throughput limit for extracting a package: inflates every entry's data
 * with zlib into memory and checks its CRC-32 and length, the least work any
 * extractor must do, with no file system in the way.
 *
 * usage: inflate_limit [-b BYTES] PACKAGE
 *   -b BYTES  output buffer size (default 262144)
 *
 * Entries are found through the central directory at the end, so a stub or
 * any other bytes before the archive do not matter. Stored entries are only
 * CRC-checked. Prints one line: entries, deflated, stored, compressed and
 * uncompressed byte counts. Exit status 1 on any damage.
 */
#define _XOPEN_SOURCE 700
/* Makes off_t 64 bits wide on 32-bit systems too, so that fstat and pread can handle packages over
   2 GiB. It has to come before the first system header. */
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#define INPUT_BUFFER (256 * 1024)

static const char *package;

/* Ends the program with status 1, so callers release nothing first. package must be set by then,
   because the message prints it. */
static void die(const char *what)
{
    fprintf(stderr, "inflate_limit: %s: %s\n", package, what);
    exit(1);
}

/* These three readers build a value byte by byte, so neither the host's byte order nor an
   unaligned p matters: the bytes 50 4b 05 06 read as 0x06054b50. */
static uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t le32(const unsigned char *p) { return (uint32_t)le16(p) | (uint32_t)le16(p + 2) << 16; }
static uint64_t le64(const unsigned char *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

/* Fills all size bytes or ends the program, so callers need no check for a short read. */
static void read_at(int fd, void *to, size_t size, uint64_t offset)
{
    unsigned char *out = to;
    while (size > 0) {
        const ssize_t got = pread(fd, out, size, (off_t)offset);
        if (got < 0 && errno == EINTR)
            continue;
        /* A result of 0 is the end of the file before size bytes came; errno is not set then,
           hence the separate text. */
        if (got <= 0)
            die(got < 0 ? strerror(errno) : "truncated");
        out += got;
        size -= (size_t)got;
        offset += (uint64_t)got;
    }
}

typedef struct {
    uint64_t cd_position; /* where the central directory really is */
    uint64_t cd_offset;   /* where the archive says it is */
    uint64_t cd_size;
    uint64_t entries;
} Directory;

/* The end records; the archive's offsets may count from the start of the
 * archive rather than of the file, so the difference is kept. */
static Directory find_directory(int fd, uint64_t file_size)
{
    enum { EOCD = 22, MAX_COMMENT = 65535 };
    /* The end record is 22 bytes plus a comment whose length field has 16 bits, so it starts
       within the last 65557 bytes. */
    const uint64_t tail_size = file_size < EOCD + MAX_COMMENT ? file_size : EOCD + MAX_COMMENT;
    unsigned char *tail = malloc(tail_size);
    if (!tail)
        die("out of memory");
    read_at(fd, tail, tail_size, file_size - tail_size);
    int64_t at = -1;
    /* The search runs backwards and takes a signature only if the comment length stored with it
       leads exactly to the end of the file, which rules out most chance matches inside a comment.
       For a 10-byte file i starts at -12 and nothing is found. */
    for (int64_t i = (int64_t)tail_size - EOCD; i >= 0; i--)
        if (le32(tail + i) == 0x06054b50 && i + EOCD + le16(tail + i + 20) == (int64_t)tail_size) {
            at = i;
            break;
        }
    if (at < 0)
        die("no end of central directory record");
    const unsigned char *e = tail + at;
    /* Turns the index in tail into a file position: in a file of 100000 bytes tail starts at
       34443, so at = 65535 gives 99978. */
    const uint64_t eocd_position = file_size - tail_size + (uint64_t)at;
    Directory d = {0, le32(e + 16), le32(e + 12), le16(e + 10)};
    uint64_t end_position = eocd_position;
    /* A field with all bits set says that its real value is in the zip64 end record. */
    if (d.entries == 0xffff || d.cd_size == 0xffffffff || d.cd_offset == 0xffffffff) {
        unsigned char locator[20], record[56];
        /* Keeps the unsigned subtractions below from wrapping in a file too short for both zip64
           structures. */
        if (eocd_position < 20 + 56)
            die("no zip64 end record");
        read_at(fd, locator, 20, eocd_position - 20);
        if (le32(locator) != 0x07064b50)
            die("no zip64 end locator");
        /* The record sits just before the locator unless it has extra data. */
        uint64_t record_position = eocd_position - 20 - 56;
        read_at(fd, record, 56, record_position);
        if (le32(record) != 0x06064b50) {
            record_position = le64(locator + 8);
            read_at(fd, record, 56, record_position);
            if (le32(record) != 0x06064b50)
                die("no zip64 end record");
        }
        d.entries = le64(record + 32);
        d.cd_size = le64(record + 40);
        d.cd_offset = le64(record + 48);
        /* With zip64 the central directory ends where this record starts, not at the classic end
           record. */
        end_position = record_position;
    }
    free(tail);
    if (d.cd_size > end_position)
        die("central directory larger than the file");
    /* The directory is taken to end right where the end records begin, so its place follows from
       its size alone, whatever offset the archive states. */
    d.cd_position = end_position - d.cd_size;
    return d;
}

int main(int argc, char **argv)
{
    size_t out_size = 256 * 1024;
    int opt;
    while ((opt = getopt(argc, argv, "b:")) != -1) {
        if (opt == 'b' && atol(optarg) > 0)
            out_size = (size_t)atol(optarg);
        else {
            fprintf(stderr, "usage: inflate_limit [-b BYTES] PACKAGE\n");
            return 2;
        }
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "usage: inflate_limit [-b BYTES] PACKAGE\n");
        return 2;
    }
    package = argv[optind];
    const int fd = open(package, O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0)
        die(strerror(errno));
    const Directory d = find_directory(fd, (uint64_t)info.st_size);
    /* The shift to add to every offset in the archive: a directory found at 6000 but stated at
       5000 gives 1000, the length of the bytes before the archive. Unsigned wraparound keeps local
       + delta right even if the stated offset is the larger one. */
    const uint64_t delta = d.cd_position - d.cd_offset;

    /* malloc(0) may return NULL, which would be taken for a lack of memory. */
    unsigned char *cd = malloc(d.cd_size ? d.cd_size : 1);
    unsigned char *in = malloc(INPUT_BUFFER), *out = malloc(out_size);
    if (!cd || !in || !out)
        die("out of memory");
    read_at(fd, cd, d.cd_size, d.cd_position);

    z_stream z;
    /* Zeroed fields select zlib's default allocator and leave avail_in at 0, which makes the first
       deflated entry read its input. */
    memset(&z, 0, sizeof z);
    /* Negative window bits mean raw deflate data, without the zlib header and trailer that ZIP
       entries do not have. */
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        die("inflateInit2 failed");

    uint64_t deflated = 0, stored = 0, total_in = 0, total_out = 0;
    const unsigned char *p = cd, *end = cd + d.cd_size;
    for (uint64_t n = 0; n < d.entries; n++) {
        if (end - p < 46 || le32(p) != 0x02014b50)
            die("damaged central directory");
        const unsigned method = le16(p + 10);
        const uint32_t crc_expected = le32(p + 16);
        uint64_t csize = le32(p + 20), usize = le32(p + 24);
        const unsigned name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
        uint64_t local = le32(p + 42);
        /* Checked before the name and extra field are touched, and it keeps p from moving past end
           further down. */
        if ((size_t)(end - p) < 46u + name_len + extra_len + comment_len)
            die("damaged central directory");
        /* zip64 sizes and offset, in this order, only for fields that say so */
        for (const unsigned char *x = p + 46 + name_len, *xend = x + extra_len; xend - x >= 4;) {
            const unsigned id = le16(x), len = le16(x + 2);
            const unsigned char *v = x + 4;
            if (id == 0x0001) {
                /* A value is present only if its 32-bit field is saturated, so v moves on only
                   past values taken: if csize alone is 0xffffffff, its 8 bytes come first in the
                   block. */
                if (usize == 0xffffffff && v + 8 <= x + 4 + len)
                    usize = le64(v), v += 8;
                if (csize == 0xffffffff && v + 8 <= x + 4 + len)
                    csize = le64(v), v += 8;
                if (local == 0xffffffff && v + 8 <= x + 4 + len)
                    local = le64(v);
            }
            x += 4 + len;
        }
        p += 46 + name_len + extra_len + comment_len;

        unsigned char header[30];
        read_at(fd, header, 30, local + delta);
        if (le32(header) != 0x04034b50)
            die("damaged local header");
        /* The name and extra lengths come from the local header, as they may differ from the
           central ones. With local + delta = 1000, a name of 8 and an extra field of 28, the data
           starts at 1066. */
        uint64_t at = local + delta + 30 + le16(header + 26) + le16(header + 28);
        uint64_t left = csize, produced = 0;
        uint32_t crc = (uint32_t)crc32(0L, Z_NULL, 0);

        if (method == 0) {
            stored++;
            while (left > 0) {
                const size_t chunk = left < INPUT_BUFFER ? (size_t)left : INPUT_BUFFER;
                read_at(fd, in, chunk, at);
                crc = (uint32_t)crc32(crc, in, (uInt)chunk);
                at += chunk;
                left -= chunk;
                produced += chunk;
            }
        } else if (method == 8) {
            deflated++;
            inflateReset(&z);
            int status = Z_OK;
            while (status != Z_STREAM_END) {
                /* inflate can return with input left over because out is full; reading a new chunk
                   then would overwrite those bytes. */
                if (z.avail_in == 0) {
                    if (left == 0)
                        die("deflate stream ends early");
                    const size_t chunk = left < INPUT_BUFFER ? (size_t)left : INPUT_BUFFER;
                    read_at(fd, in, chunk, at);
                    at += chunk;
                    left -= chunk;
                    z.next_in = in;
                    z.avail_in = (uInt)chunk;
                }
                z.next_out = out;
                z.avail_out = (uInt)out_size;
                status = inflate(&z, Z_NO_FLUSH);
                /* Z_BUF_ERROR only says that this call could make no progress; it is not damage. */
                if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                    die("damaged deflate stream");
                const size_t got = out_size - z.avail_out;
                crc = (uint32_t)crc32(crc, out, (uInt)got);
                produced += got;
            }
            /* Drops input left after the end of the stream. inflateReset does not clear it, so the
               next entry would start on this entry's bytes. */
            z.avail_in = 0;
        } else {
            die("entry with a method other than stored or deflated");
        }
        if (crc != crc_expected || produced != usize)
            die("CRC-32 or length mismatch");
        total_in += csize;
        total_out += usize;
    }
    inflateEnd(&z);
    printf("entries=%llu deflated=%llu stored=%llu compressed=%llu uncompressed=%llu\n",
           (unsigned long long)d.entries, (unsigned long long)deflated, (unsigned long long)stored,
           (unsigned long long)total_in, (unsigned long long)total_out);
    return 0;
}
