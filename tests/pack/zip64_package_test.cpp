// Products past the classic ZIP fields: 70,000 files (more entries than a
// classic end record counts) and a sparse file of 4.5 GiB of zeros (more
// bytes than a classic size field holds; the package is a few MB). The
// packer writes the ZIP64 records they need and no others; the stub and the
// ordinary ZIP readers read them. Installing the 4.5 GiB file writes all of
// it, so that is left to the tests labelled "large".
#include "pack_support.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace orva::test {
namespace {

constexpr int kFolders = 70;
constexpr int kFilesPerFolder = 1000;
constexpr size_t kManyEntries = 1 + kFolders + kFolders * kFilesPerFolder;  // ORVA/ too
constexpr uint64_t kSparseBytes = uint64_t{9} << 29;                        // 4.5 GiB
constexpr uint32_t kSeeZip64 = 0xFFFFFFFF;

class Zip64Packages : public PackTest {
protected:
    // 70,000 files in 70 folders, each holding its own place.
    std::string packManyFiles()
    {
        for (int folder = 0; folder < kFolders; ++folder) {
            makeFolders(path("many/" + folderName(folder)));
            for (int file = 0; file < kFilesPerFolder; ++file)
                writeFile(path("many/" + folderName(folder) + "/" + fileName(file)),
                          content(folder, file));
        }
        return packProduct("many");
    }

    // A sparse file of 4.5 GiB of zeros and a small file.
    std::string packSparseFile()
    {
        makeFolders(path("sparse"));
        writeFile(path("sparse/after.txt"), "after\n");
        const int fd = open(path("sparse/zeros.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(kSparseBytes)), 0);
        close(fd);
        return packProduct("sparse");
    }

    static std::string content(int folder, int file)
    {
        return std::to_string(folder) + "/" + std::to_string(file) + "\n";
    }

private:
    std::string packProduct(const std::string& product)
    {
        RunOptions options;
        options.timeoutSeconds = 300;
        const RunResult result = pack({"-q", product, "-o", product + ".pkg"}, options);
        EXPECT_EQ(result.exitCode, 0) << result;
        return path(product + ".pkg");
    }
};

// The readers people already have read the packer's ZIP64 packages. Those
// that inflate every entry test the many small files; the 4.5 GiB of zeros
// are only listed, with their size.
struct ReaderCase {
    const char* name;
    const char* tool;     // skipped when none of these is on the path
    const char* command;  // {tool} and {pkg} are replaced
    const char* expected; // in standard output
};

const ReaderCase kManyEntryReaders[] = {
    {"unzip", "unzip", "unzip -tq {pkg}", "No errors detected"},
    {"bsdtar", "bsdtar", "bsdtar -tf {pkg} | wc -l", "70071"},
    {"7z", "7zz 7z 7za", "{tool} t {pkg}", "Everything is Ok"},
    {"python_zipfile", "python3",
     "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
     "print(len(z.infolist()), z.testzip())' {pkg}",
     "70071 None"},
};

const ReaderCase kLargeFileReaders[] = {
    {"unzip", "unzip", "unzip -l {pkg}", "4831838208"},
    {"bsdtar", "bsdtar", "bsdtar -tvf {pkg}", "4831838208"},
    {"7z", "7zz 7z 7za", "{tool} l {pkg}", "4831838208"},
    {"python_zipfile", "python3",
     "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
     "print(z.getinfo(\"ORVA/zeros.bin\").file_size)' {pkg}",
     "4831838208"},
};

std::string firstOnPath(const std::string& tools)
{
    size_t start = 0;
    while (start < tools.size()) {
        size_t end = tools.find(' ', start);
        if (end == std::string::npos)
            end = tools.size();
        const std::string tool = tools.substr(start, end - start);
        if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0)
            return tool;
        start = end + 1;
    }
    return "";
}

std::string replaced(std::string text, const std::string& key, const std::string& value)
{
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
    }
    return text;
}

template <size_t N>
void expectReadersRead(const ReaderCase (&readers)[N], const std::string& package)
{
    for (const ReaderCase& c : readers) {
        SCOPED_TRACE(c.name);
        const std::string tool = firstOnPath(c.tool);
        if (tool.empty()) {
            std::printf("%s is not installed (scripts/install-packages.sh installs it); "
                        "its row is skipped\n", c.tool);
            continue;
        }
#if defined(ORVA_TEST_SANITIZED_STUB)
        // 7-Zip (p7zip 16.02) cannot open a package behind the sanitized
        // stub, a dynamically linked 9 MB executable with its debug
        // information ("Cannot open the file as [Xar] archive"); behind the
        // shipped stub it reads it, and that is what this row is about.
        if (std::string(c.name) == "7z") {
            std::printf("7-Zip cannot open a package behind the sanitized stub; "
                        "its row runs with the shipped stub only\n");
            continue;
        }
#endif
        RunOptions options;
        options.args = {"-c",
                        replaced(replaced(c.command, "{tool}", tool), "{pkg}", package)};
        options.timeoutSeconds = 300;
        const RunResult result = runProgram("/bin/sh", options);
        EXPECT_EQ(result.exitCode, 0) << result.out.substr(0, 2000) << result.err;
        EXPECT_NE(result.out.find(c.expected), std::string::npos) << result.out.substr(0, 2000);
    }
}

TEST_F(Zip64Packages, ManyEntriesGetOnlyAZip64EndRecordAndInstall)
{
    const std::string package = packManyFiles();
    const PackageRecords records = readPackageRecords(readFile(package));
    EXPECT_TRUE(records.zip64End) << "more than 65,535 entries need the ZIP64 end record";
    EXPECT_EQ(records.totalEntries, 0xFFFF) << "the classic count says \"see ZIP64\"";
    EXPECT_EQ(records.entriesOnDisk, 0xFFFF);
    EXPECT_EQ(records.wideTotalEntries, kManyEntries);
    EXPECT_EQ(uint64_t{records.directoryOffset}, records.wideDirectoryOffset)
        << "a directory below 4 GiB keeps its classic offset";
    EXPECT_EQ(uint64_t{records.directorySize}, records.wideDirectorySize);
    ASSERT_EQ(records.entries.size(), kManyEntries);
    size_t blocks = 0;
    for (const CentralRecord& record : records.entries)
        blocks += (record.zip64Block || record.local.zip64Block || record.versionNeeded > 20);
    EXPECT_EQ(blocks, 0u) << "no entry of a few bytes needs a ZIP64 block";

    const RunResult listed = run(package, {"-t"});
    ASSERT_EQ(listed.exitCode, 0) << listed.out.substr(0, 2000);
    EXPECT_EQ(splitLines(listed.out).size(), size_t{kFolders} * kFilesPerFolder);

    makeFolders(path("dest"));
    RunOptions install;
    install.cwd = path("dest");
    install.timeoutSeconds = 300;
    const RunResult installed = run(package, install);
    ASSERT_EQ(installed.exitCode, 0) << installed.out.substr(0, 2000);
    EXPECT_NE(installed.out.find("installation successfully completed"), std::string::npos);
    EXPECT_EQ(listTree(path("dest/ORVA")).size(), kManyEntries - 1);
    for (const int folder : {0, 37, kFolders - 1})
        for (const int file : {0, 512, kFilesPerFolder - 1})
            EXPECT_EQ(readFile(path("dest/ORVA/" + folderName(folder) + "/" + fileName(file))),
                      content(folder, file));
}

TEST_F(Zip64Packages, ManyEntriesReadByZipReaders)
{
    expectReadersRead(kManyEntryReaders, packManyFiles());
}

TEST_F(Zip64Packages, LargeFileGetsZip64BlocksForItsSizeOnly)
{
    const std::string package = packSparseFile();
    const std::string bytes = readFile(package);
    EXPECT_LT(bytes.size(), size_t{16} << 20) << "zeros compress to a few MB";
    const PackageRecords records = readPackageRecords(bytes);
    EXPECT_FALSE(records.zip64End) << "three entries below 4 GiB need no ZIP64 end record";
    ASSERT_EQ(records.entries.size(), 3u);
    for (const CentralRecord& record : records.entries) {
        SCOPED_TRACE(record.name);
        const bool large = record.name == "ORVA/zeros.bin";
        EXPECT_EQ(record.zip64Block, large);
        EXPECT_EQ(record.local.zip64Block, large);
        if (!large) {
            EXPECT_LE(record.versionNeeded, 20);
            continue;
        }
        EXPECT_EQ(record.versionNeeded, 45);
        EXPECT_EQ(record.local.versionNeeded, 45);
        EXPECT_EQ(record.size, kSeeZip64);
        EXPECT_EQ(record.wideSize, kSparseBytes);
        EXPECT_LT(record.compressedSize, kSeeZip64) << "the compressed size fits its field";
        EXPECT_EQ(record.extraLength, 12) << "the block holds the size alone";
        EXPECT_EQ(record.local.size, kSeeZip64) << "the local block holds both sizes";
        EXPECT_EQ(record.local.compressedSize, kSeeZip64);
        EXPECT_EQ(record.local.wideSize, kSparseBytes);
        EXPECT_EQ(record.local.wideCompressedSize, record.wideCompressedSize);
    }
    const RunResult listed = run(package, {"-t"});
    EXPECT_EQ(listed.exitCode, 0) << listed;
    EXPECT_EQ(listed.out, "ORVA/after.txt\nORVA/zeros.bin\n");
    expectReadersRead(kLargeFileReaders, package);
}

}  // namespace
}  // namespace orva::test
