#include "mounts.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace orva::test {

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
                                   std::string& why)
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
    make.args = {"-q", "-F", "-t", "ext2", "-N", "512", backing + "/ext2.img", "16M"};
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
