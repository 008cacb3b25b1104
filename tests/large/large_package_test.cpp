// Packages whose files or archive really pass 4 GiB. Each install writes
// more than 4 GiB of zeros, so these tests carry the CTest label "large"
// (CI runs them once), run one at a time, and are skipped with the reason
// when the test folder's file system has not room for what they write.
// The inputs are sparse and the packages a few MB, or sparse themselves.
#include "pack_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

namespace orva::test {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kPackedZeros = 9 * kGiB / 2;        // 4.5 GiB, through the packer
constexpr uint64_t kArchivedZeros = 17 * kGiB / 4;     // 4.25 GiB, through other tools
constexpr uint64_t kRoomToSpare = kGiB / 2;
constexpr size_t kChunk = size_t{1} << 20;

uint64_t freeBytes(const std::string& folder)
{
    struct statvfs info;
    if (statvfs(folder.c_str(), &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

void makeSparseFile(const std::string& path, uint64_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path;
    close(fd);
}

// Whether the file holds exactly size zeros: read back whole.
bool holdsZeros(const std::string& path, uint64_t size)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    const std::unique_ptr<char[]> zeros(new char[kChunk]());
    uint64_t total = 0;
    bool zero = true;
    for (;;) {
        const ssize_t got = read(fd, buffer.get(), kChunk);
        if (got <= 0) {
            zero = zero && got == 0;
            break;
        }
        zero = zero && std::memcmp(buffer.get(), zeros.get(), static_cast<size_t>(got)) == 0;
        total += static_cast<uint64_t>(got);
    }
    close(fd);
    return zero && total == size;
}

uint32_t crcOfZeros(uint64_t size)
{
    const std::unique_ptr<unsigned char[]> zeros(new unsigned char[kChunk]());
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t left = size; left > 0;) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        crc = crc32(crc, zeros.get(), static_cast<uInt>(part));
        left -= part;
    }
    return static_cast<uint32_t>(crc);
}

class LargePackages : public PackTest {
protected:
    // Skips the test, with the reason, unless the test folder can take
    // bytes more.
    bool hasRoomFor(uint64_t bytes)
    {
        const uint64_t room = freeBytes(root());
        if (room >= bytes + kRoomToSpare)
            return true;
        std::printf("skipped: the test writes %llu bytes and %llu are free under %s\n",
                    static_cast<unsigned long long>(bytes + kRoomToSpare),
                    static_cast<unsigned long long>(room), root().c_str());
        return false;
    }

    // Installs the package into dest/ and checks ORVA/zeros.bin and
    // ORVA/after.txt.
    void expectInstalled(const std::string& package, uint64_t zeros)
    {
        makeFolders(path("dest"));
        RunOptions install;
        install.cwd = path("dest");
        install.timeoutSeconds = 600;
        const RunResult installed = run(package, install);
        ASSERT_EQ(installed.exitCode, 0) << installed;
        EXPECT_NE(installed.out.find("installation successfully completed"), std::string::npos);
        EXPECT_EQ(readFile(path("dest/ORVA/after.txt")), "after\n");
        EXPECT_TRUE(holdsZeros(path("dest/ORVA/zeros.bin"), zeros))
            << "the whole file, every byte of it";
    }

    RunResult shell(const std::string& command)
    {
        RunOptions options;
        options.args = {"-c", command};
        options.cwd = root();
        options.env["STUB"] = stubPath();
        options.env["HOME"] = root();
        options.timeoutSeconds = 900;
        return runProgram("/bin/sh", options);
    }
};

// ==== The packer's package of a 4.5 GiB file ====

struct PackedReaderCase {
    const char* name;
    const char* tool;     // "" for the stub itself; skipped when not on the path
    const char* command;  // {pkg} is replaced
    const char* expected;
};

const PackedReaderCase kPackedReaders[] = {
    {"unzip", "unzip", "unzip -tq {pkg}", "No errors detected"},
    {"7z", "7z", "7z t {pkg}", "Everything is Ok"},
    {"python_zipfile", "python3",
     "python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())' {pkg}",
     "None"},
};

TEST_F(LargePackages, PackedFileOf4_5GibInstallsWholeAndReadersTestIt)
{
    if (!hasRoomFor(kPackedZeros))
        GTEST_SKIP() << "not enough room for the installed file";
    makeFolders(path("product"));
    writeFile(path("product/after.txt"), "after\n");
    makeSparseFile(path("product/zeros.bin"), kPackedZeros);
    RunOptions options;
    options.timeoutSeconds = 600;
    const RunResult packed = pack({"-q", "product", "-o", "pkg"}, options);
    ASSERT_EQ(packed.exitCode, 0) << packed;
    for (const PackedReaderCase& c : kPackedReaders) {
        SCOPED_TRACE(c.name);
        if (!isOnPath(c.tool)) {
            std::printf("%s is not installed; its row is skipped\n", c.tool);
            continue;
        }
        std::string command = c.command;
        command.replace(command.find("{pkg}"), 5, path("pkg"));
        const RunResult result = shell(command);
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_NE(result.out.find(c.expected), std::string::npos) << result;
    }
    expectInstalled(path("pkg"), kPackedZeros);
}

// ==== An incompressible file just under 4 GiB ====

// Deflate cannot shrink it, and it stays in stored blocks of at most 64 KiB
// with 5 bytes each on top: its deflate form passes 4 GiB (by about 160 KB)
// while the file does not.
constexpr uint64_t kJustUnder4Gib = 4294800000;

// The incompressible bytes from offset 0 of such a file, chunk after chunk,
// the same on every pass.
class IncompressibleStream {
public:
    void next(char* out, size_t size)
    {
        for (size_t at = 0; at < size; at += 8) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            std::memcpy(out + at, &state_, std::min<size_t>(8, size - at));
        }
    }

private:
    uint64_t state_ = 0x9e3779b97f4a7c15;
};

bool writeIncompressible(const std::string& path, uint64_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    IncompressibleStream stream;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    bool written = true;
    for (uint64_t left = size; left > 0 && written;) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        stream.next(buffer.get(), part);
        written = write(fd, buffer.get(), part) == static_cast<ssize_t>(part);
        left -= part;
    }
    return close(fd) == 0 && written;
}

bool holdsIncompressible(const std::string& path, uint64_t size)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    IncompressibleStream stream;
    std::unique_ptr<char[]> expected(new char[kChunk]);
    std::unique_ptr<char[]> got(new char[kChunk]);
    uint64_t left = size;
    bool same = true;
    while (same && left > 0) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        stream.next(expected.get(), part);
        same = read(fd, got.get(), part) == static_cast<ssize_t>(part) &&
               std::memcmp(expected.get(), got.get(), part) == 0;
        left -= part;
    }
    char after;
    same = same && read(fd, &after, 1) == 0;
    close(fd);
    return same;
}

// Whether the local header of the package's second entry (after ORVA/, the
// one file) holds a ZIP64 block with both sizes, the compressed one past the
// size; the archive starts right after the stub.
bool secondLocalHeaderHasZip64Sizes(const std::string& package, uint64_t size,
                                    std::string& seen)
{
    const int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string head(4096, '\0');
    const ssize_t got = pread(fd, head.data(), head.size(), static_cast<off_t>(stubImage().size()));
    close(fd);
    if (got < 0)
        return false;
    head.resize(static_cast<size_t>(got));
    auto u16 = [&](size_t at) {
        return at + 2 <= head.size() ? static_cast<unsigned>(static_cast<unsigned char>(head[at]) |
                                                             static_cast<unsigned char>(head[at + 1]) << 8)
                                     : 0u;
    };
    auto u64 = [&](size_t at) {
        uint64_t value = 0;
        for (int i = 7; i >= 0 && at + 8 <= head.size(); --i)
            value = value << 8 | static_cast<unsigned char>(head[at + static_cast<size_t>(i)]);
        return value;
    };
    // The folder's header: 30 bytes, its name and its extra field, no data.
    const size_t second = 30 + u16(26) + u16(28);
    const size_t extra = second + 30 + u16(second + 26);
    const size_t extraEnd = extra + u16(second + 28);
    seen = "the extra field of " + head.substr(second + 30, u16(second + 26)) + ": " +
           std::to_string(u16(second + 28)) + " bytes";
    for (size_t at = extra; at + 4 <= extraEnd && at + 4 <= head.size(); at += 4 + u16(at + 2)) {
        if (u16(at) != 1)
            continue;
        seen += ", a ZIP64 block of " + std::to_string(u16(at + 2)) + " bytes: size " +
                std::to_string(u64(at + 4)) + ", compressed " + std::to_string(u64(at + 12));
        return u16(at + 2) >= 16 && u64(at + 4) == size && u64(at + 12) > size;
    }
    return false;
}

// The packer decides on a local ZIP64 block before the file is deflated,
// by the most that deflate can make of it: a file whose deflate form passes
// 4 GiB though it does not must get the block, or its compressed size
// would be cut to 32 bits.
TEST_F(LargePackages, IncompressibleFileJustUnder4GibGetsZip64Sizes)
{
    if (!hasRoomFor(2 * kJustUnder4Gib))
        GTEST_SKIP() << "not enough room for the product and its package, then the package "
                        "and the installed file";
    makeFolders(path("product"));
    ASSERT_TRUE(writeIncompressible(path("product/big.bin"), kJustUnder4Gib));
    RunOptions options;
    options.timeoutSeconds = 900;
    const RunResult packed = pack({"-q", "product", "-o", "pkg"}, options);
    ASSERT_EQ(packed.exitCode, 0) << packed;
    removeTree(path("product"));

    std::string seen;
    EXPECT_TRUE(secondLocalHeaderHasZip64Sizes(path("pkg"), kJustUnder4Gib, seen))
        << "the local header must carry a ZIP64 block with both sizes; " << seen;
    makeFolders(path("dest"));
    RunOptions install;
    install.cwd = path("dest");
    install.timeoutSeconds = 900;
    const RunResult installed = run(path("pkg"), install);
    ASSERT_EQ(installed.exitCode, 0) << installed;
    EXPECT_TRUE(holdsIncompressible(path("dest/ORVA/big.bin"), kJustUnder4Gib))
        << "the whole file, every byte of it";
}

// ==== An archive that passes 4 GiB ====

struct SparseEntry {
    std::string name;
    uint64_t size;     // stored: the data is size zeros, a hole in the file
    std::string data;  // for the others, stored as it is
    uint32_t mode;
};

// A local header; every size in its ZIP64 block (version 4.5).
std::string localHeader(const SparseEntry& entry, uint32_t crc, uint64_t size)
{
    std::string out;
    add32(out, 0x04034b50);
    add16(out, 45);
    add16(out, 0);
    add16(out, 0);                 // stored
    add32(out, 0x58216000);        // 2024-01-01 12:00
    add32(out, crc);
    add32(out, 0xFFFFFFFF);
    add32(out, 0xFFFFFFFF);
    add16(out, static_cast<uint16_t>(entry.name.size()));
    add16(out, 20);
    out += entry.name;
    add16(out, 1);
    add16(out, 16);
    add64(out, size);
    add64(out, size);
    return out;
}

// The central record: what passes a classic field goes to the ZIP64 block.
std::string centralRecord(const SparseEntry& entry, uint32_t crc, uint64_t size,
                          uint64_t offset)
{
    std::string block;
    for (const uint64_t value : {size, size, offset})
        if (value >= 0xFFFFFFFF)
            add64(block, value);
    std::string out;
    add32(out, 0x02014b50);
    add16(out, 0x031e);
    add16(out, 45);
    add16(out, 0);
    add16(out, 0);
    add32(out, 0x58216000);
    add32(out, crc);
    add32(out, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFF)));
    add32(out, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFF)));
    add16(out, static_cast<uint16_t>(entry.name.size()));
    add16(out, static_cast<uint16_t>(block.empty() ? 0 : block.size() + 4));
    add16(out, 0);
    add16(out, 0);
    add16(out, 0);
    add32(out, entry.mode << 16 | (entry.name.back() == '/' ? 0x10 : 0));
    add32(out, static_cast<uint32_t>(std::min<uint64_t>(offset, 0xFFFFFFFF)));
    out += entry.name;
    if (!block.empty()) {
        add16(out, 1);
        add16(out, static_cast<uint16_t>(block.size()));
        out += block;
    }
    return out;
}

// The stub and a stored archive of the entries, its zeros left as holes:
// the package takes a few KB of disk. Offsets count from the package's
// start, or from the archive's own with relative.
void writeSparsePackage(const std::string& path, const std::vector<SparseEntry>& entries,
                        bool relative)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0) << path;
    const auto writeAt = [fd](const std::string& bytes, uint64_t at) {
        return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
               static_cast<ssize_t>(bytes.size());
    };
    const uint64_t base = stubImage().size();
    const uint64_t shift = relative ? base : 0;
    ASSERT_TRUE(writeAt(stubImage(), 0));
    uint64_t at = base;
    std::string directory;
    for (const SparseEntry& entry : entries) {
        const uint64_t size = entry.data.empty() ? entry.size : entry.data.size();
        const uint32_t crc = entry.data.empty() ? crcOfZeros(size) : crc32Of(entry.data);
        const std::string header = localHeader(entry, crc, size);
        ASSERT_TRUE(writeAt(header + entry.data, at));
        directory += centralRecord(entry, crc, size, at - shift);
        at += header.size() + size;
    }
    const uint64_t directoryStart = at - shift;
    std::string tail = directory;
    const uint64_t zip64End = at + tail.size() - shift;
    add32(tail, 0x06064b50);
    add64(tail, 44);
    add16(tail, 0x031e);
    add16(tail, 45);
    add32(tail, 0);
    add32(tail, 0);
    add64(tail, entries.size());
    add64(tail, entries.size());
    add64(tail, directory.size());
    add64(tail, directoryStart);
    add32(tail, 0x07064b50);
    add32(tail, 0);
    add64(tail, zip64End);
    add32(tail, 1);
    add32(tail, 0x06054b50);
    add32(tail, 0);
    add16(tail, static_cast<uint16_t>(entries.size()));
    add16(tail, static_cast<uint16_t>(entries.size()));
    add32(tail, static_cast<uint32_t>(directory.size()));
    add32(tail, 0xFFFFFFFF);
    add16(tail, 6);
    tail += "Banner";
    ASSERT_TRUE(writeAt(tail, at));
    close(fd);
}

class ArchivePastFourGib : public LargePackages, public ::testing::WithParamInterface<bool> {};

// The zeros end past 4 GiB, so the entry after them, the central directory
// and the ZIP64 end record start there.
TEST_P(ArchivePastFourGib, InstallsWhole)
{
    if (!hasRoomFor(kArchivedZeros))
        GTEST_SKIP() << "not enough room for the installed file";
    writeSparsePackage(path("pkg"),
                       {{"ORVA/", 0, "", 040755},
                        {"ORVA/zeros.bin", kArchivedZeros, "", 0100644},
                        {"ORVA/after.txt", 0, "after\n", 0100644}},
                       GetParam());
    const RunResult listed = run(path("pkg"), {"-t"});
    EXPECT_EQ(listed.exitCode, 0) << listed;
    EXPECT_EQ(listed.out, "ORVA/zeros.bin\nORVA/after.txt\n");
    expectInstalled(path("pkg"), kArchivedZeros);
}

INSTANTIATE_TEST_SUITE_P(, ArchivePastFourGib, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? "relative_offsets" : "absolute_offsets";
                         });

// ==== Other tools' archives with an entry over 4 GiB ====

struct ToolCase {
    const char* name;
    const char* tool;
    const char* command;  // in the test folder, from src/ORVA; makes a.zip
};

const ToolCase kToolCases[] = {
    {"bsdtar", "bsdtar", "(cd src && bsdtar --format zip -cf ../a.zip ORVA)"},
    // The fastest level: at the default, 7-Zip takes minutes over the zeros.
    {"7z", "7z", "(cd src && 7z a -tzip -mx=1 -bd ../a.zip ORVA >/dev/null)"},
    {"zip_to_a_pipe", "zip", "(cd src && zip -qr -1 - ORVA | cat > ../a.zip)"},
};

class ToolArchives : public LargePackages, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolArchives, WithAnEntryOver4GibInstallWhole)
{
    const ToolCase& c = GetParam();
    if (!isOnPath(c.tool))
        GTEST_SKIP() << c.tool << " is not installed (scripts/install-packages.sh installs it)";
    if (!hasRoomFor(kArchivedZeros))
        GTEST_SKIP() << "not enough room for the installed file";
    makeFolders(path("src/ORVA"));
    writeFile(path("src/ORVA/after.txt"), "after\n");
    makeSparseFile(path("src/ORVA/zeros.bin"), kArchivedZeros);
    const RunResult made =
        shell(std::string(c.command) + " && cat \"$STUB\" a.zip > pkg && chmod 755 pkg");
    ASSERT_EQ(made.exitCode, 0) << made;
    expectInstalled(path("pkg"), kArchivedZeros);
}

INSTANTIATE_TEST_SUITE_P(, ToolArchives, ::testing::ValuesIn(kToolCases), CaseName());

}  // namespace
}  // namespace orva::test
