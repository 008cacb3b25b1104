// Compressing on many threads: files of one piece and of many, joined into
// one deflate stream per entry, give the same package whatever the number of
// threads, and every reader takes it.
#include "pack_support.h"

#include "orva_pack.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace orva::test {
namespace {

// Words from a small vocabulary: compresses about as well as source text.
std::string wordText(size_t size, uint32_t seed)
{
    static const char* const kWords[] = {"install", "package", "folder", "the", "a",
                                         "entry",   "stream",  "of",     "bytes", "zip",
                                         "deflate", "piece",   "thread", "and",   "to"};
    std::string text;
    text.reserve(size + 16);
    uint32_t state = seed;
    while (text.size() < size) {
        state = state * 1103515245 + 12345;
        text += kWords[(state >> 16) % (sizeof kWords / sizeof kWords[0])];
        text += (state >> 8) % 11 == 0 ? "\n" : " ";
    }
    text.resize(size);
    return text;
}

// Raw deflate of the whole file in one go, at the packer's level.
size_t zlibDeflatedSize(const std::string& data)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<unsigned char*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    const size_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

// Sizes around the piece size: one piece, one piece and a byte, several
// pieces compressible and not, and many small files so that pieces of many
// entries are in flight at once.
std::vector<TreeItem> piecesTree()
{
    std::vector<TreeItem> tree = {
        fileItem("empty", ""),
        fileItem("one-piece", wordText(kPieceBytes, 1)),
        fileItem("piece-and-a-byte", wordText(kPieceBytes + 1, 2)),
        fileItem("text", wordText(2 * kPieceBytes + kPieceBytes / 2, 3)),
        fileItem("noise", incompressibleData(2 * kPieceBytes + 17, 4)),
        folderItem("small"),
    };
    for (int i = 0; i < 40; ++i)
        tree.push_back(fileItem("small/" + std::to_string(i), wordText(100 + 997 * i, 10 + i)));
    return tree;
}

class Threads : public PackTest {
protected:
    std::string packWith(const std::vector<std::string>& threadArgs, const std::string& name)
    {
        std::vector<std::string> args = threadArgs;
        args.insert(args.end(), {"product", "-o", name});
        const RunResult result = pack(args);
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out + result.err, "") << "a clean pack prints nothing";
        return readFile(path(name));
    }
};

TEST_F(Threads, SameBytesWhateverTheNumberOfThreads)
{
    const std::vector<TreeItem> tree = piecesTree();
    makeTree(path("product"), tree);
    const std::string one = packWith({"-j", "1"}, "one.pkg");
    EXPECT_TRUE(one == packWith({"-j", "2"}, "two.pkg")) << "-j 2 must give the bytes of -j 1";
    EXPECT_TRUE(one == packWith({"-j", "7"}, "seven.pkg")) << "-j 7 must give the bytes of -j 1";
    EXPECT_TRUE(one == packWith({}, "default.pkg"))
        << "one thread per core must give the bytes of -j 1";

    const RunResult test = runTool("/usr/bin/unzip", {"-tq", path("seven.pkg")});
    EXPECT_EQ(test.exitCode, 0) << "joined pieces must inflate with their CRC-32\n" << test;
    const RunResult listing = runTool("/usr/bin/bsdtar", {"-tf", path("seven.pkg")});
    EXPECT_EQ(listing.exitCode, 0) << listing;
    EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'),
              static_cast<long>(tree.size() + 1))
        << listing.out;

    const RunResult installed = run(path("seven.pkg"), {"-p", "dest"});
    ASSERT_EQ(installed.exitCode, 0) << installed;
    for (const TreeItem& item : tree) {
        if (item.path.back() == '/')
            continue;
        EXPECT_TRUE(readFile(path("dest/ORVA/" + item.path)) == item.data)
            << item.path << " must come out as it went in";
    }
}

// Each piece is primed with the end of the one before, so splitting costs
// no more than a few bytes per piece against one stream made in one go.
TEST_F(Threads, PiecesOfAFileCompressAsOneStream)
{
    const std::string text = wordText(4 * kPieceBytes + 1000, 5);
    makeTree(path("product"), {fileItem("text", text)});
    const PackageRecords records = readPackageRecords(packWith({"-j", "3"}, "pkg"));
    ASSERT_EQ(records.entries.size(), 2u);
    const size_t pieces = 5;
    EXPECT_LE(records.entries[1].compressedSize, zlibDeflatedSize(text) + 64 * pieces)
        << "pieces compressed without the history before them lose the window at each start";
}

// A file whose size changes between planning and reading (here one that
// stat calls empty) must not be packed cut short or with part of its end.
TEST_F(Threads, FileThatGrowsWhilePackedIsRefused)
{
    makeTree(path("product"), {fileItem("a.txt", "a\n")});
    ASSERT_EQ(symlink("/proc/self/stat", path("product/stat").c_str()), 0);
    const RunResult result = pack({"--follow-outside-links", "product", "-o", "pkg"});
    EXPECT_EQ(result.exitCode, 1) << result;
    EXPECT_EQ(result.err, "orva-pack: product/stat grew while it was packed\n");
    EXPECT_FALSE(exists(path("pkg"))) << "nothing may be left behind";
}

}  // namespace
}  // namespace orva::test
