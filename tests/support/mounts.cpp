#include "mounts.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace orva::test {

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
