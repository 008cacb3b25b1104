// Small file systems mounted in a test's destination: a tmpfs of a given
// size, inode count or read-only, or an ext2 image with blocks kept back
// for root. Unmounted when the test ends.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace orva::test {

// A tmpfs mounted in the destination before the run.
struct Mount {
    const char* at = nullptr;  // below the destination, "" for itself; nullptr: no mount
    const char* options = nullptr;
    unsigned long flags = 0;
    // Instead of a tmpfs, an ext2 image of 1024 blocks of 1 KiB, half of
    // them kept back for root (mke2fs -m 50), mounted through a loop device.
    bool halfReservedExt2 = false;
};

class MountingTest : public StubTest {
protected:
    void TearDown() override;

    // False, with errno, when this process may not mount.
    bool mountTmpfs(const std::string& at, const Mount& mount);

private:
    // False, with errno, when the image cannot be made or no loop device
    // can take it.
    bool mountHalfReservedExt2(const std::string& at);

    std::vector<std::string> mounted_;
};

}  // namespace orva::test

#define SKIP_WITHOUT_MOUNT()                                                                \
    GTEST_SKIP() << "mounting a tmpfs (or, through a loop device, an ext2 image made with "  \
                    "mke2fs) is not permitted here ("                                          \
                 << std::strerror(errno)                                                     \
                 << "); run the tests as root, with loop devices, to cover full and "         \
                    "read-only disks"
