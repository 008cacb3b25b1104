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

// The last mounted first: an image before the tmpfs that holds it.
void MountingTest::TearDown()
{
    for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at)
        EXPECT_EQ(umount2(at->c_str(), MNT_DETACH), 0)
            << "cannot unmount " << *at << ": " << std::strerror(errno);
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

bool MountingTest::mountExt2InTmpfs(const std::string& at, const char* backingSize,
                                   std::string& why, const char* imageSize)
{
    const std::string backing = path("backing");
    makeFolders(backing);
    const std::string size = std::string("size=") + backingSize;
    if (::mount("tmpfs", backing.c_str(), "tmpfs", 0, size.c_str()) != 0) {
        why = std::string("mounting a tmpfs: ") + std::strerror(errno);
        return false;
    }
    mounted_.push_back(backing);
    // Sparse, with few inodes, so that the image itself fits.
    RunOptions make;
    make.args = {"-q", "-F", "-t", "ext2", "-N", "512", backing + "/ext2.img", imageSize};
    const RunResult made = runProgram("/usr/sbin/mke2fs", make);
    if (made.exitCode != 0) {
        why = "mke2fs: " + made.out + made.err;
        return false;
    }
    makeFolders(at);
    RunOptions loop;
    loop.args = {"-t", "ext2", "-o", "loop", backing + "/ext2.img", at};
    const RunResult mounted = runProgram("/usr/bin/mount", loop);
    if (mounted.exitCode != 0) {
        why = "mounting the image through a loop device: " + mounted.out + mounted.err;
        return false;
    }
    // Its loop device goes with it (autoclear).
    mounted_.push_back(at);
    return true;
}

}  // namespace orva::test
