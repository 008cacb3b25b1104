// The run holds a bounded number of descriptors whatever the number of
// entries: only the folders of the current entry stay open, and each file
// and folder is handed on once it is done.
#include "harness.h"

namespace orva::test {
namespace {

class OpenDescriptors : public StubTest {};

TEST_F(OpenDescriptors, ManyEntriesInstallUnderALowDescriptorLimit)
{
    if (!exists("/usr/bin/prlimit"))
        GTEST_SKIP() << "needs prlimit to limit the open descriptors";
    constexpr int kFolders = 150;
    constexpr int kFilesPerFolder = 4;
    constexpr int kDescriptorLimit = 128;
    ZipPlan plan;
    plan.comment = "B";
    plan.entries.push_back(folderEntry("ORVA/"));
    for (int folder = 0; folder < kFolders; ++folder) {
        const std::string name = "ORVA/d" + std::to_string(folder) + "/";
        plan.entries.push_back(folderEntry(name));
        plan.entries.push_back(folderEntry(name + "inner/"));
        for (int file = 0; file < kFilesPerFolder; ++file)
            plan.entries.push_back(
                fileEntry(name + "inner/f" + std::to_string(file), std::to_string(file)));
    }
    const std::string package = makePackage(plan);
    makeFolders(path("work"));
    RunOptions options;
    options.cwd = path("work");
    options.args = {"-c", "exec /usr/bin/prlimit --nofile=" + std::to_string(kDescriptorLimit) +
                              " " + launcherForShell() + "../pkg"};
    const RunResult result = runProgram("/bin/sh", options);

    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(path("work")) + "/ORVA"))
        << kFolders * kFilesPerFolder << " files must install with " << kDescriptorLimit
        << " descriptors";
    EXPECT_EQ(listTree(path("work")).size(),
              static_cast<size_t>(1 + kFolders * (2 + kFilesPerFolder)));
}

}  // namespace
}  // namespace orva::test
