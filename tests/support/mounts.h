// Small file systems mounted in a test's destination: a tmpfs of a given
// size, inode count or read-only, or an ext2 image with blocks kept back
// for root. Unmounted when the test ends.
#pragma once

#include <functional>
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

// A test whose run goes into out/dest, on or beside the file systems the
// row mounts.
class MountingTest : public StubTest {
protected:
    void TearDown() override;

    // Makes out/dest, owned by root (writable for the unprivileged user only
    // where prepare hands a part of it over), mounts on it, runs prepare,
    // then mounts inside it. False where the test stops there: skipped (no
    // mounts here, or prepare said so) or failed.
    bool makeDestination(const Mount& mount,
                         const std::function<void(const std::string& destination)>& prepare);
    std::string destination() const { return path("out/dest"); }
    // The package of entries, with the banner "B", run in the destination
    // with args (as the unprivileged user where unprivileged).
    RunResult runInDestination(const std::vector<ZipEntryPlan>& entries, bool unprivileged,
                               const std::vector<std::string>& args = {});
    // The run ended with the product installed and its summary.
    void expectInstalled(const RunResult& result);
    // out/ after the run: dest/ with the lines below it and nothing else.
    void expectDestinationTree(const std::vector<std::string>& lines);

    // False, with errno, when this process may not mount.
    bool mountTmpfs(const std::string& at, const Mount& mount);
    // An ext2 image of 16 MiB (512 inodes) mounted at at through a loop
    // device, its backing file in a tmpfs of backingSize ("3m"): a device
    // that takes writes and flush requests and fails them in the kernel
    // once the tmpfs is full. False, with why, when it cannot be made.
    bool mountExt2InTmpfs(const std::string& at, const char* backingSize, std::string& why,
                          const char* imageSize = "16M");

private:
    // False, with errno, when the image cannot be made or no loop device
    // can take it.
    bool mountHalfReservedExt2(const std::string& at);

    std::vector<std::string> mounted_;
};

}  // namespace orva::test
