// Packages made the way packagers make them: one small product archived by
// each ordinary ZIP tool, appended to the stub and installed. The installed
// tree must be the product: names byte for byte, kinds, content, and the
// stored bits less the umask.
#include "harness.h"

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

namespace orva::test {
namespace {

struct ProductItem {
    std::string path;  // "/" at the end for a folder
    mode_t mode;
    std::string content;
};

std::string binaryContent()
{
    std::string bytes;
    for (int i = 0; i < 4096; ++i)
        bytes += static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

std::string textContent()
{
    std::string text;
    for (int line = 1; line <= 2000; ++line)
        text += std::to_string(line) + "\n";
    return text;
}

// Folders with bits that the umask leaves alone and ones it cuts, a script,
// an empty file and an empty folder, binary data, a name ending in a
// backslash and a UTF-8 name.
const std::vector<ProductItem> kProduct = {
    {"ORVA/", 0755, ""},
    {"ORVA/bin/", 0755, ""},
    {"ORVA/bin/tool", 0755, "#!/bin/sh\necho tool\n"},
    {"ORVA/caf\xc3\xa9.txt", 0644, "caf\n"},
    {"ORVA/data.bin", 0600, binaryContent()},
    {"ORVA/doc/", 0750, ""},
    {"ORVA/doc/empty", 0644, ""},
    {"ORVA/doc/readme.txt", 0664, textContent()},
    {"ORVA/trail\\", 0644, "data\n"},
    {"ORVA/var/", 0700, ""},
};
// A name that is not UTF-8, for the tools that store names as bytes.
const ProductItem kRawName = {"ORVA/\xff\xfe.bin", 0644, "raw\n"};

constexpr mode_t kUmask = 027;

const char kZipperScript[] = R"(import os, sys, zipfile
# zipper.py OUT stored|deflated: the product folder in walk order, folders
# before their contents; OUT "-" writes to standard output.
target = sys.stdout.buffer if sys.argv[1] == '-' else sys.argv[1]
method = zipfile.ZIP_STORED if sys.argv[2] == 'stored' else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(target, 'w', method) as z:
    for top, folders, files in os.walk('ORVA'):
        folders.sort()
        z.write(top)
        for name in sorted(files):
            z.write(os.path.join(top, name))
)";

// Eight lines of 1,013 bytes; zip -z ends every line but the last with CR LF
// and drops the last line end, so it stores 1,019 bytes.
std::string zipCommentInput()
{
    std::string text;
    for (int line = 0; line < 7; ++line)
        text += "Line " + std::to_string(line) + " " + std::string(119, 'x') + "\n";
    text += "Last " + std::string(118, 'y') + "\n";
    return text;
}
constexpr size_t kZipStoredCommentLength = 1019;

struct ProducerCase {
    const char* name;
    const char* tool;     // must be on the path, or the row is skipped
    const char* command;  // run by sh in the test folder; package() makes "pkg" of "a.zip"
    bool rawNames;        // the tool stores names as bytes
    bool unixModes;       // the tool stores the Unix bits; others give 0644 / 0755
    size_t commentLength; // of the package's comment, when the row sets one
};

const ProducerCase kCases[] = {
    {"zip", "zip", "(cd src && zip -qr ../a.zip ORVA) && package", true, true, 0},
    {"zip_stored", "zip", "(cd src && zip -qr -0 ../a.zip ORVA) && package", true, true, 0},
    {"zip_best_without_extra_fields", "zip",
     "(cd src && zip -qr -9 -X ../a.zip ORVA) && package", true, true, 0},
    {"zip_to_a_pipe", "zip", "(cd src && zip -qr - ORVA | cat > ../a.zip) && package", true,
     true, 0},
    {"zip_stored_to_a_pipe", "zip", "(cd src && zip -qr -0 - ORVA | cat > ../a.zip) && package",
     true, true, 0},
    {"zip_offsets_adjusted_with_A", "zip",
     "(cd src && zip -qr ../a.zip ORVA) && package && zip -qA pkg", true, true, 0},
    {"zip_comment_of_1019_bytes", "zip",
     "(cd src && zip -qr ../a.zip ORVA) && zip -qz a.zip < comment.txt && package", true, true,
     kZipStoredCommentLength},
    {"python_zipfile", "python3", "(cd src && python3 ../zipper.py ../a.zip deflated) && package",
     false, true, 0},
    {"python_zipfile_stored", "python3",
     "(cd src && python3 ../zipper.py ../a.zip stored) && package", false, true, 0},
    {"python_zipfile_stored_to_a_pipe", "python3",
     "(cd src && python3 ../zipper.py - stored | cat > ../a.zip) && package", false, true, 0},
    {"python_zipfile_to_a_pipe", "python3",
     "(cd src && python3 ../zipper.py - deflated | cat > ../a.zip) && package", false, true, 0},
    {"bsdtar", "bsdtar", "(cd src && bsdtar --format zip -cf ../a.zip ORVA) && package", true,
     true, 0},
    {"bsdtar_stored", "bsdtar",
     "(cd src && bsdtar --format zip --options zip:compression=store -cf ../a.zip ORVA) && "
     "package",
     true, true, 0},
    // Under a UTF-8 locale bsdtar flags every name as UTF-8, valid or not.
    {"bsdtar_utf8_locale", "bsdtar",
     "(cd src && LC_ALL=C.UTF-8 bsdtar --format zip -cf ../a.zip ORVA) && package", true, true,
     0},
    {"7z", "7z", "(cd src && 7z a -tzip -bd ../a.zip ORVA >/dev/null) && package", true, true, 0},
    {"7z_stored", "7z", "(cd src && 7z a -tzip -mx=0 -bd ../a.zip ORVA >/dev/null) && package",
     true, true, 0},
    // jar encodes names by the locale and stores no Unix bits.
    {"jar", "jar",
     "(cd src && LC_ALL=C.UTF-8 jar --create --no-manifest --file ../a.zip ORVA) && package",
     false, false, 0},
};

bool isFolderPath(const std::string& path)
{
    return !path.empty() && path.back() == '/';
}

class Producers : public StubTest, public ::testing::WithParamInterface<ProducerCase> {
protected:
    std::vector<ProductItem> product(const ProducerCase& c) const
    {
        std::vector<ProductItem> items = kProduct;
        if (c.rawNames)
            items.push_back(kRawName);
        return items;
    }

    void makeSource(const std::vector<ProductItem>& items)
    {
        for (const ProductItem& item : items) {
            if (isFolderPath(item.path))
                makeFolders(path("src/" + item.path));
            else
                writeFile(path("src/" + item.path), item.content, item.mode);
        }
        // Bits are given last: a folder that shuts out its owner (none
        // here, but 0700 and 0750 ones) is filled first.
        for (const ProductItem& item : items)
            ASSERT_EQ(chmod(path("src/" + item.path).c_str(), item.mode), 0) << item.path;
    }

    std::string expectedTree(const ProducerCase& c, const std::vector<ProductItem>& items) const
    {
        std::vector<std::string> lines;
        for (const ProductItem& item : items) {
            const bool folder = isFolderPath(item.path);
            const mode_t stored = c.unixModes ? item.mode : (folder ? 0755 : 0644);
            const mode_t bits = stored & ~kUmask;
            lines.push_back(folder ? folderLine(item.path, bits)
                                   : fileLine(item.path, bits, item.content));
        }
        return tree(lines);
    }

    std::string expectedListing(const std::vector<ProductItem>& items) const
    {
        std::vector<std::string> files;
        for (const ProductItem& item : items)
            if (!isFolderPath(item.path))
                files.push_back(item.path);
        std::sort(files.begin(), files.end());
        std::string listing;
        for (const std::string& file : files)
            listing += file + "\n";
        return listing;
    }
};

std::vector<std::string> sortedLines(const std::string& text)
{
    std::vector<std::string> lines = splitLines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_P(Producers, InstallExactlyWhatTheArchiveHolds)
{
    const ProducerCase& c = GetParam();
    if (!isOnPath(c.tool))
        GTEST_SKIP() << c.tool << " is not installed (scripts/install-packages.sh installs it)";
    const std::vector<ProductItem> items = product(c);
    makeSource(items);
    if (HasFatalFailure())
        return;
    writeFile(path("zipper.py"), kZipperScript);
    writeFile(path("comment.txt"), zipCommentInput());

    RunOptions make;
    make.args = {"-c", std::string("package() { cat \"$STUB\" a.zip > pkg && chmod 755 pkg; }\n") +
                           c.command};
    make.cwd = root();
    make.env["STUB"] = stubPath();
    make.env["HOME"] = root();
    const RunResult made = runProgram("/bin/sh", make);
    ASSERT_EQ(made.exitCode, 0) << "the producer must make the package\n" << made;
    const std::string package = path("pkg");
    if (c.commentLength != 0) {
        const std::string bytes = readFile(package);
        ASSERT_GE(bytes.size(), c.commentLength + 22);
        EXPECT_EQ(bytes.compare(bytes.size() - c.commentLength - 22, 4, "PK\x05\x06"), 0)
            << "the row must store a comment of " << c.commentLength << " bytes";
    }

    RunOptions test;
    test.args = {"-t"};
    test.umask = kUmask;
    const RunResult listed = run(package, test);
    EXPECT_EQ(listed.exitCode, 0) << listed;
    EXPECT_EQ(sortedLines(listed.out), sortedLines(expectedListing(items)))
        << "test mode must list every file under its stored name";

    makeFolders(path("dest"));
    RunOptions install;
    install.cwd = path("dest");
    install.umask = kUmask;
    const RunResult installed = run(package, install);
    EXPECT_EQ(installed.exitCode, 0) << installed;
    EXPECT_NE(installed.out.find("installation successfully completed"), std::string::npos)
        << installed;
    EXPECT_EQ(describeTree(path("dest")), expectedTree(c, items))
        << "the installed tree must be the product: names, kinds, content and bits";
}

INSTANTIATE_TEST_SUITE_P(, Producers, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
