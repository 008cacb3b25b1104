// Other tools read a signed package as any other ZIP archive: Info-ZIP's
// unzip, bsdtar, 7-Zip and Python's zipfile; minisign checks its detached
// signature and refuses it once one byte has changed.
#include <unistd.h>

#include "pack_support.h"
#include "signing_support.h"

namespace orva::test {
namespace {

// Other tools read a signed package as any other ZIP archive, and check
// its detached signature.
struct ReaderCase {
    const char* name;
    const char* tool;  // skipped with the reason where it is missing
    std::vector<std::string> args;  // "PKG" stands for the package, "DIR" for a new folder
};

const ReaderCase kReaders[] = {
    {"unzip_t", "/usr/bin/unzip", {"-t", "PKG"}},
    {"bsdtar", "/usr/bin/bsdtar", {"-xf", "PKG", "-C", "DIR"}},
    {"seven_zip", "/usr/bin/7z", {"t", "PKG"}},
    {"python_zipfile",
     "/usr/bin/python3",
     {"-c",
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "bad = z.testzip()\n"
      "sys.exit('damaged: %s' % bad if bad else 0)\n",
      "PKG"}},
    {"minisign_V", "/usr/bin/minisign", {"-V", "-m", "PKG", "-p", "KEY"}},
};

class SignedPackageReaders : public SignedPackTest,
                             public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(SignedPackageReaders, ReadTheSignedPackage)
{
    const ReaderCase& row = GetParam();
    if (access(row.tool, X_OK) != 0)
        GTEST_SKIP() << "needs " << row.tool;
#if defined(ORVA_TEST_SANITIZED_STUB)
    if (std::string(row.name) == "seven_zip")
        GTEST_SKIP() << "7-Zip cannot open a package that carries the sanitized stub";
#endif
    ASSERT_EQ(packSigned("pkg", {"--detached"}).exitCode, 0);
    makeFolders(path("out"));
    RunOptions options;
    for (const std::string& arg : row.args)
        options.args.push_back(arg == "PKG" ? path("pkg") : arg == "DIR" ? path("out")
                                                          : arg == "KEY" ? path("key.pub")
                                                                         : arg);
    const RunResult read = runProgram(row.tool, options);
    EXPECT_EQ(read.exitCode, 0) << row.tool << " must read a signed package\n" << read;
    if (std::string(row.name) == "bsdtar") {
        EXPECT_EQ(readFile(path("out/ORVA/big")), bigFile());
    }
    if (std::string(row.name) != "minisign_V")
        return;
    // One byte changed anywhere, and minisign refuses the detached
    // signature.
    std::string package = readFile(path("pkg"));
    package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 0x01);
    writeFile(path("pkg"), package, 0755);
    const RunResult changed = runProgram(row.tool, options);
    EXPECT_EQ(changed.exitCode, 1) << "minisign must refuse a changed package\n" << changed;
}

INSTANTIATE_TEST_SUITE_P(, SignedPackageReaders, ::testing::ValuesIn(kReaders), CaseName());

}  // namespace
}  // namespace orva::test
