// The stub reads the file it runs from, whatever name it was started by.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <elf.h>
#include <sys/stat.h>

namespace orva::test {
namespace {

// Another valid package: extracting it instead of the started one is the
// fault, and a fixture that is not a package would hide it.
ZipPlan decoy()
{
    // Both the banner and the file differ from those of the started package, so a run that opened
    // this one shows it in the output and in the tree.
    ZipPlan plan;
    plan.comment = "Decoy";
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/decoy.txt", "wrong package\n")};
    return plan;
}

struct StartCase {
    const char* name;
    const char* argv0;      // nullptr: the package's full path
    const char* decoyName;  // a decoy package of this name in the current folder
    bool throughPath;       // the package's folder is on PATH
};

// In the third case PATH leads to bin/pkg while the current folder holds a decoy of the same name:
// opening "pkg" as a relative path would extract the decoy. The last two cases leave nothing to
// open through argv[0].
const StartCase kCases[] = {
    {"full_path", nullptr, nullptr, false},
    {"bare_name_through_path", "pkg", nullptr, true},
    {"bare_name_through_path_with_same_named_file_in_cwd", "pkg", "pkg", true},
    {"argv0_names_another_package", "./other", "other", false},
    {"argv0_names_nothing", "/nonexistent/orva-sfx", nullptr, false},
    {"argv0_empty", "", nullptr, false},
};

class OwnFile : public StubTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(OwnFile, ExtractsThePackageThatRuns)
{
    const StartCase& c = GetParam();
    makeFolders(path("bin"));
    makeFolders(path("work"));
    const std::string package = makePackage(smallProduct("Banner"), "bin/pkg");
    // The decoy package is itself a file in work, so it belongs to the expected tree. The tree is
    // compared as a whole vector, which makes the order count.
    std::vector<std::string> expected{"ORVA/", "ORVA/a.txt"};
    if (c.decoyName != nullptr) {
        makePackage(decoy(), std::string("work/") + c.decoyName);
        expected.push_back(c.decoyName);
        std::sort(expected.begin(), expected.end());
    }

    RunOptions options;
    options.cwd = path("work");
    // An empty string is a value of its own here: it is passed on as argv[0], while nullptr leaves
    // the default.
    if (c.argv0 != nullptr)
        options.argv0 = c.argv0;
    if (c.throughPath)
        options.env["PATH"] = path("bin") + ":/usr/bin:/bin";
    const RunResult result = run(package, options);

    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "Banner\n" + completionLines(physicalPath(path("work")) + "/ORVA"))
        << "the started package must be read, not the file argv[0] names";
    EXPECT_EQ(listTree(path("work")), expected) << "only the started package's entries";
    EXPECT_EQ(readFile(path("work/ORVA/a.txt")), "alpha\n");
}

INSTANTIATE_TEST_SUITE_P(, OwnFile, ::testing::ValuesIn(kCases), CaseName());

// Whether the ELF file names a program interpreter, as a dynamically
// linked program does.
bool hasInterpreter(const std::string& image)
{
    // Walks the program header table for a PT_INTERP segment. An image too short for the header,
    // or a table that runs past its end, counts as having none.
    Elf64_Ehdr header{};
    if (image.size() < sizeof header)
        return false;
    std::memcpy(&header, image.data(), sizeof header);
    for (size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        // Takes entries to be the size of Elf64_Phdr, 56 bytes: with a table at offset 64, entry 2
        // starts at 64 + 2 * 56 = 176.
        const size_t at = header.e_phoff + i * sizeof segment;
        if (at + sizeof segment > image.size())
            return false;
        std::memcpy(&segment, image.data() + at, sizeof segment);
        if (segment.p_type == PT_INTERP)
            return true;
    }
    return false;
}

// The dynamic loader of the stub's architecture: for a stub of another
// architecture, the cross C library's, which runs through the launcher too.
std::string loaderFor(const std::string& image)
{
    // Stays zeroed for an image too short to hold a header; e_machine then is not EM_AARCH64, and
    // the x86-64 path is returned, as for any other machine.
    Elf64_Ehdr header{};
    if (image.size() >= sizeof header)
        std::memcpy(&header, image.data(), sizeof header);
    if (header.e_machine == EM_AARCH64)
        return launcher().empty() ? "/lib/ld-linux-aarch64.so.1"
                                  : "/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1";
    return "/lib64/ld-linux-x86-64.so.2";
}

// Starts the loader with the package as its argument, so the program started and the package are
// two files. What to expect depends on the stub: a dynamic one must report the loader as
// unreadable, a static one must install or list as usual.
TEST_F(OwnFile, StartedThroughTheDynamicLoader)
{
    const std::string loader = loaderFor(stubImage());
    if (!exists(loader))
        GTEST_SKIP() << "no " << loader << " on this system";
    const std::string package = makePackage(smallProduct("Banner"));
    makeFolders(path("work"));
    // The loader hands a static program to the kernel to start, so that
    // package runs as itself, as it would started directly.
    const bool loaderRunsStub = hasInterpreter(stubImage());
    if (!loaderRunsStub && !launcher().empty())
        GTEST_SKIP() << underLauncher(
            "the loader hands the static package to this machine's kernel, which cannot start "
            "it without binfmt_misc");
    // Both modes share the folder work. The check for an empty tree applies only to the dynamic
    // stub, which must leave nothing behind; the static one installs there in the first round.
    for (const bool testMode : {false, true}) {
        RunOptions options;
        options.cwd = path("work");
        options.args = {"../pkg"};
        if (testMode)
            options.args.push_back("-t");
        const RunResult result = runPackage(loader, options);
        if (!loaderRunsStub) {
            EXPECT_EQ(result.out, testMode ? std::string("ORVA/a.txt\n")
                                           : "Banner\n" + completionLines(
                                                 physicalPath(path("work")) + "/ORVA"))
                << "a static package started through the loader must read itself"
                << (testMode ? " (test mode)" : "");
            EXPECT_EQ(result.exitCode, 0) << result;
            continue;
        }
        // physicalPath matters here, as the loader is often reached through a symbolic link such
        // as /lib64.
        EXPECT_EQ(result.out, unreadablePackage(physicalPath(loader)))
            << "the running file is the loader, which holds no archive; the stub must not "
               "fall back to argv[0]"
            << (testMode ? " (test mode)" : "");
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(listTree(path("work")), std::vector<std::string>{})
            << "nothing may be extracted";
    }
}

TEST_F(OwnFile, PackageWithoutReadPermissionCannotBeOpened)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    if (!launcher().empty())
        GTEST_SKIP() << underLauncher(
            "an emulator started by name must read the program it runs, so an execute-only "
            "package cannot even start");
    const std::string package = makePackage(smallProduct("Banner"));
    // 0711 leaves others execute permission only: the kernel still starts the package, but opening
    // it for reading gives EACCES. The run needs a user who is neither the owner nor root, whom
    // the mode bits do not stop.
    ASSERT_EQ(chmod(package.c_str(), 0711), 0);
    const std::string work = unprivilegedFolder("work");
    for (const bool testMode : {false, true}) {
        RunOptions options;
        options.cwd = work;
        options.unprivileged = true;
        if (testMode)
            options.args = {"-t"};
        const RunResult result = run(package, options);
        EXPECT_EQ(result.out, unopenablePackage(physicalPath(package), EACCES))
            << "an execute-only package must be reported as unopenable"
            << (testMode ? " (test mode)" : "");
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(listTree(work), std::vector<std::string>{}) << "nothing may be extracted";
    }
    // The same unreadable package must still print its help and exit with 0, so the stub cannot
    // make -h depend on opening the package first.
    RunOptions help;
    help.cwd = work;
    help.unprivileged = true;
    help.args = {"-h"};
    const RunResult result = run(package, help);
    EXPECT_EQ(result.out, helpText()) << "-h must not need the package";
    EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
}  // namespace orva::test
