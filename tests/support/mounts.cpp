#include "mounts.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace orva::test {

namespace {

void skipWithoutMount()
{
    GTEST_SKIP() << "mounting a tmpfs (or, through a loop device, an ext2 image made with "
                    "mke2fs) is not permitted here ("
                 << std::strerror(errno)
                 << "); run the tests as root, with loop devices, to cover full and "
                    "read-only disks";
}

}  // namespace

bool MountingTest::makeDestination(
    const Mount& mount, const std::function<void(const std::string& destination)>& prepare)
{
    const std::string at = destination();
    makeFolders(at);
    const bool mountsInside = mount.at != nullptr && *mount.at != '\0';
    if (mount.at != nullptr && !mountsInside && !mountTmpfs(at, mount)) {
        skipWithoutMount();
        return false;
    }
    if (prepare)
        prepare(at);
    if (HasFatalFailure() || IsSkipped())
        return false;
    if (mountsInside && !mountTmpfs(at + "/" + mount.at, mount)) {
        skipWithoutMount();
        return false;
    }
    return true;
}

RunResult MountingTest::runInDestination(const std::vector<ZipEntryPlan>& entries,
                                         bool unprivileged, const std::vector<std::string>& args)
{
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = entries;
    RunOptions options;
    options.args = args;
    options.cwd = destination();
    options.unprivileged = unprivileged;
    return run(makePackage(plan), options);
}

void MountingTest::expectInstalled(const RunResult& result)
{
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(destination()) + "/ORVA"));
}

void MountingTest::expectDestinationTree(const std::vector<std::string>& lines)
{
    std::vector<std::string> expected{folderLine("dest/", 0755)};
    for (const std::string& line : lines)
        expected.push_back("dest/" + line);
    EXPECT_EQ(describeTree(path("out")), tree(expected))
        << "what existed must stay as it was, everything extracted before the failing entry "
           "must stay in place, no part of the failing file may stay, and nothing may appear "
           "elsewhere";
}

void MountingTest::TearDown()
{
    for (const std::string& mountPoint : mounted_)
        EXPECT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0)
            << "cannot unmount " << mountPoint << ": " << std::strerror(errno);
    StubTest::TearDown();
}

bool MountingTest::mountTmpfs(const std::string& at, const Mount& mount)
{
    if (mount.halfReservedExt2)
        return mountHalfReservedExt2(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", mount.flags, mount.options) != 0)
        return false;
    mounted_.push_back(at);
    return true;
}

bool MountingTest::mountHalfReservedExt2(const std::string& at)
{
    const std::string image = path("ext2.img");
    RunOptions make;
    make.args = {"-q", "-F", "-m", "50", "-b", "1024", image, "1024"};
    if (runProgram("/usr/sbin/mke2fs", make).exitCode != 0) {
        errno = ENOENT;
        return false;
    }
    RunOptions loop;
    loop.args = {"-t", "ext2", "-o", "loop", image, at};
    if (runProgram("/usr/bin/mount", loop).exitCode != 0) {
        errno = ENXIO;
        return false;
    }
    mounted_.push_back(at);
    return true;
}

}  // namespace orva::test
