// Writes the packages that scripts/measure-memory.sh runs: entries that
// claim huge sizes, a deflate bomb and a package with many entries, each
// the given stub with the archive appended (absolute offsets).
// Usage: hostile_packages STUB FOLDER
#include "harness.h"
#include "zip_builder.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <zlib.h>

using namespace orva::test;

namespace {

constexpr uint32_t kClaimedSize = 0xffffffffu;
constexpr uint64_t kBombSize = 4000000000ull;  // just below the 32-bit limit
constexpr int kManyFolders = 200;
// With the folder ORVA/ that makes 20,001 entries, which still fit the 16-bit count in a ZIP end
// record (at most 65,535).
constexpr int kFilesPerFolder = 99;  // 200 folders + 19,800 files + ORVA/

void writePackage(const std::string& path, const std::string& stub, const ZipPlan& plan)
{
    std::ofstream out(path, std::ios::binary);
    out << stub << buildZip(plan, stub.size());
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Only the stated sizes are false: the entries hold 11 and 1000 bytes of content, while both claim
// 4,294,967,295.
ZipPlan claimedSizes()
{
    ZipEntryPlan stored = fileEntry("ORVA/stored", "a few bytes");
    stored.method = 0;
    stored.size = kClaimedSize;
    ZipEntryPlan deflated = fileEntry("ORVA/deflated", std::string(1000, 'd'));
    deflated.size = kClaimedSize;
    ZipPlan plan;
    plan.comment = "Huge sizes";
    plan.entries = {folderEntry("ORVA/"), deflated, stored};
    return plan;
}

// kBombSize zero bytes, deflated as a stream, without holding them whole.
ZipEntryPlan bombEntry(const std::string& name)
{
    // Zeroed fields make zlib use its own allocator, and an avail_in of 0 makes the first pass
    // load input.
    z_stream stream{};
    // Negative window bits give raw deflate data without a zlib header or trailer, the form a ZIP
    // entry holds. Z_RLE looks for matches at distance one only, which is enough for a run of
    // equal bytes.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK)
        throw std::runtime_error("deflateInit2");
    const std::string zeros(1 << 20, '\0');
    std::string compressed;
    std::string chunk(1 << 16, '\0');
    uLong crc = crc32(0, nullptr, 0);
    // The one buffer of zeros is fed repeatedly: 3814 full pieces of 1,048,576 bytes, then a last
    // one of 731,136.
    for (uint64_t left = kBombSize; left > 0 || stream.avail_in > 0;) {
        if (stream.avail_in == 0) {
            const uInt piece = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            stream.avail_in = piece;
            crc = crc32(crc, stream.next_in, piece);
            left -= piece;
        }
        // left reaches 0 as soon as the last piece is loaded, so that same piece is deflated with
        // Z_FINISH and the loop ends on Z_STREAM_END.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status;
        // A completely filled chunk means deflate may hold more output, so it is called again
        // until room remains; by then it has used up its input too.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            status = deflate(&stream, flush);
            compressed.append(chunk.data(), chunk.size() - stream.avail_out);
        } while (stream.avail_out == 0);
        if (status == Z_STREAM_END)
            break;
    }
    deflateEnd(&stream);
    ZipEntryPlan entry = fileEntry(name, "");
    // The checksum and size below describe the zeros, not these compressed bytes.
    entry.rawData = compressed;
    entry.crc = static_cast<uint32_t>(crc);
    entry.size = static_cast<uint32_t>(kBombSize);
    return entry;
}

ZipPlan deflateBomb()
{
    ZipPlan plan;
    plan.comment = "Deflate bomb";
    plan.entries = {folderEntry("ORVA/"), bombEntry("ORVA/zeros")};
    return plan;
}

ZipPlan manyEntries()
{
    ZipPlan plan;
    plan.comment = "Many entries";
    plan.entries.push_back(folderEntry("ORVA/"));
    for (int folder = 0; folder < kManyFolders; ++folder) {
        const std::string name = "ORVA/d" + std::to_string(folder) + "/";
        plan.entries.push_back(folderEntry(name));
        for (int file = 0; file < kFilesPerFolder; ++file)
            plan.entries.push_back(
                fileEntry(name + "f" + std::to_string(file), "file " + std::to_string(file) + "\n"));
    }
    return plan;
}

}  // namespace

// Returns 2 for a wrong number of arguments and 1 when an exception stops the work; packages
// written before that stay in FOLDER, which must already exist.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STUB FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const std::string stub = readFile(argv[1]);
        const std::string folder = argv[2];
        writePackage(folder + "/small", stub, smallProduct("Small"));
        writePackage(folder + "/claimed_sizes", stub, claimedSizes());
        writePackage(folder + "/deflate_bomb", stub, deflateBomb());
        writePackage(folder + "/many_entries", stub, manyEntries());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
