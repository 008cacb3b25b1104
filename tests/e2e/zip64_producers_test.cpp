// ZIP64 archives as the ordinary tools write them, appended to the stub and
// installed: Python's zipfile with more than 65,535 entries (appending to
// the stub itself, and archived apart and joined with cat, whose offsets
// then count from the archive's own start) and with ZIP64 forced on small
// entries (to a file and to a pipe, where the sizes follow the data), and
// Info-ZIP zip with ZIP64 forced. (Info-ZIP zip 3.0 with ZIP64 forced and
// writing to a pipe records a central directory offset of 0xFFFFFFFF and no
// ZIP64 end record: unzip and Python refuse that too.) Entries over 4 GiB
// are the tests labelled "large".
#include "harness.h"

#include <cstdlib>

namespace orva::test {
namespace {

constexpr int kFolders = 70;
constexpr int kFilesPerFolder = 1000;

// zipper.py OUT MODE: OUT "-" is standard output, "+" appends to the file
// named by $STUB_COPY. MODE "many" writes 70 folders of 1,000 files each
// (ORVA/dNN/fNNNN holding "NN/NNNN\n"); "forced" writes the small product
// from src/ with ZIP64 forced on every file.
const char kZipperScript[] = R"(import os, sys, zipfile
out, mode = sys.argv[1], sys.argv[2]
target = sys.stdout.buffer if out == '-' else os.environ['STUB_COPY'] if out == '+' else out
def folder(z, name, bits):
    info = zipfile.ZipInfo(name)
    info.external_attr = (0o40000 | bits) << 16 | 0x10
    z.writestr(info, b'')
def file(z, name, data, bits, force):
    info = zipfile.ZipInfo(name)
    info.external_attr = (0o100000 | bits) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    with z.open(info, 'w', force_zip64=force) as entry:
        entry.write(data)
with zipfile.ZipFile(target, 'a' if out == '+' else 'w') as z:
    folder(z, 'ORVA/', 0o755)
    if mode == 'many':
        for d in range(70):
            folder(z, 'ORVA/d%02d/' % d, 0o755)
            for f in range(1000):
                file(z, 'ORVA/d%02d/f%04d' % (d, f), b'%d/%d\n' % (d, f), 0o644, False)
    else:
        folder(z, 'ORVA/bin/', 0o755)
        file(z, 'ORVA/bin/tool', b'#!/bin/sh\necho tool\n', 0o755, True)
        file(z, 'ORVA/a.txt', b'alpha\n' * 1000, 0o644, True)
        file(z, 'ORVA/empty', b'', 0o600, True)
)";

struct ProducerCase {
    const char* name;
    const char* tool;     // must be on the path, or the row is skipped
    const char* command;  // run by sh in the test folder; makes "pkg"
    bool many;            // the 70,000 files, else the small product
};

const ProducerCase kCases[] = {
    {"python_zipfile_70000_entries_appended_to_the_stub", "python3",
     "cp \"$STUB\" pkg && STUB_COPY=pkg python3 zipper.py + many", true},
    {"python_zipfile_70000_entries_joined_with_cat", "python3",
     "python3 zipper.py a.zip many && package", true},
    {"python_zipfile_forced_zip64", "python3", "python3 zipper.py a.zip forced && package",
     false},
    {"python_zipfile_forced_zip64_to_a_pipe", "python3",
     "python3 zipper.py - forced | cat > a.zip && package", false},
    {"zip_forced_zip64", "zip", "(cd src && zip -qr -fz ../a.zip ORVA) && package", false},
};

class Zip64Producers : public StubTest, public ::testing::WithParamInterface<ProducerCase> {
protected:
    void makeSmallProduct()
    {
        makeFolders(path("src/ORVA/bin"));
        writeFile(path("src/ORVA/bin/tool"), "#!/bin/sh\necho tool\n", 0755);
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += "alpha\n";
        writeFile(path("src/ORVA/a.txt"), text, 0644);
        writeFile(path("src/ORVA/empty"), "", 0600);
    }

    static std::string smallTree()
    {
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += "alpha\n";
        return tree({folderLine("ORVA/", 0755), fileLine("ORVA/a.txt", 0644, text),
                     folderLine("ORVA/bin/", 0755),
                     fileLine("ORVA/bin/tool", 0755, "#!/bin/sh\necho tool\n"),
                     fileLine("ORVA/empty", 0600, "")});
    }
};

TEST_P(Zip64Producers, InstallExactlyWhatTheArchiveHolds)
{
    const ProducerCase& c = GetParam();
    if (!isOnPath(c.tool))
        GTEST_SKIP() << c.tool << " is not installed (scripts/install-packages.sh installs it)";
    if (!c.many)
        makeSmallProduct();
    writeFile(path("zipper.py"), kZipperScript);
    RunOptions make;
    make.args = {"-c", std::string("package() { cat \"$STUB\" a.zip > pkg && chmod 755 pkg; }\n") +
                           c.command + " && chmod 755 pkg"};
    make.cwd = root();
    make.env["STUB"] = stubPath();
    make.env["HOME"] = root();
    make.timeoutSeconds = 300;
    const RunResult made = runProgram("/bin/sh", make);
    ASSERT_EQ(made.exitCode, 0) << "the producer must make the package\n" << made;
    const std::string package = readFile(path("pkg"));
    if (c.many)
        EXPECT_NE(package.find("PK\x06\x06", stubImage().size()), std::string::npos)
            << "the archive must hold a ZIP64 end record";
    else
        EXPECT_NE(package.find(std::string("\x01\x00\x10\x00", 4), stubImage().size()),
                  std::string::npos)
            << "a local header must hold a ZIP64 block with both sizes";

    makeFolders(path("dest"));
    RunOptions install;
    install.cwd = path("dest");
    install.timeoutSeconds = 300;
    const RunResult installed = run(path("pkg"), install);
    ASSERT_EQ(installed.exitCode, 0) << installed.out.substr(0, 2000);
    EXPECT_NE(installed.out.find("installation successfully completed"), std::string::npos);
    if (!c.many) {
        EXPECT_EQ(describeTree(path("dest")), smallTree());
        return;
    }
    EXPECT_EQ(listTree(path("dest/ORVA")).size(), size_t{kFolders} * (kFilesPerFolder + 1));
    for (const int folder : {0, 41, kFolders - 1})
        for (const int file : {0, 700, kFilesPerFolder - 1})
            EXPECT_EQ(readFile(path("dest/ORVA/" + folderName(folder) + "/" + fileName(file))),
                      std::to_string(folder) + "/" + std::to_string(file) + "\n");
}

INSTANTIATE_TEST_SUITE_P(, Zip64Producers, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
