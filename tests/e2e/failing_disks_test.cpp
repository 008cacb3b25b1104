// Destinations that give way in the middle of a run: a file system that
// fills up, one that is read-only, a folder the user may not write to. The
// run stops at the entry concerned with the errno the kernel gave, and
// everything extracted before it stays in place.
#include "harness.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

namespace orva::test {
namespace {

// Appends whole copies of text until at least size bytes are there, then cuts the last copy, so
// the result is exactly size bytes long. text must not be empty when size is above zero, since the
// loop would never reach its end.
std::string repeated(const std::string& text, size_t size)
{
    std::string out;
    while (out.size() < size)
        out += text;
    out.resize(size);
    return out;
}

// 1 << 20 is 1048576 bytes, sixteen times the 64k tmpfs of filesystem_fills_up_mid_file, so the
// file cannot fit. It must stay above kCases, because globals of one source file are initialised
// from top to bottom and a row there reads it.
const std::string kBigData = repeated("a line of a file too big for its disk\n", 1 << 20);

// One row of the table. Rows are filled by position, so a field added in the middle shifts the
// values of each row in kCases.
struct DiskCase {
    const char* name;
    const char* mountAt;       // below the destination ("" for itself); nullptr: no mount
    const char* mountOptions;  // of the tmpfs
    // Handed to mount(2) as it is: 0 mounts a writable tmpfs, MS_RDONLY makes writes below it fail
    // with EROFS.
    unsigned long mountFlags;
    std::vector<const char*> folders;  // made in the destination before the run
    std::vector<ZipEntryPlan> entries;
    const char* failedName;  // nullptr: the run succeeds
    // Compared only when failedName is set; the row that succeeds holds 0 here.
    int error;
    std::vector<std::string> tree;  // the destination afterwards
    // Needed where permission bits decide the result, because root would pass them.
    bool unprivileged;
};

// The first row is the control: the same kind of tmpfs with room to spare must give a full
// success. In the failing rows the tree lists only what came before failedName, so with ORVA/big
// failing neither it nor ORVA/after may appear. In the read-only folder row the entry ORVA/ro/
// itself passes, as that folder already exists, and the first write into it fails.
const DiskCase kCases[] = {
    {"small_filesystem_with_room", "", "size=256k,mode=0755", 0, {},
     {folderEntry("ORVA/"), fileEntry("ORVA/first", "first\n")}, nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/first", 0644, "first\n")}, false},
    {"filesystem_fills_up_mid_file", "", "size=64k,mode=0755", 0, {},
     {folderEntry("ORVA/"), fileEntry("ORVA/first", "first\n"), fileEntry("ORVA/big", kBigData),
      fileEntry("ORVA/after", "after\n")},
     "ORVA/big", ENOSPC,
     {folderLine("ORVA/", 0755), fileLine("ORVA/first", 0644, "first\n")}, false},
    // The root folder, ORVA/ and two files use up the four inodes.
    {"filesystem_runs_out_of_inodes", "", "size=256k,nr_inodes=4,mode=0755", 0, {},
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), fileEntry("ORVA/b", "b"),
      fileEntry("ORVA/c", "c")},
     "ORVA/c", ENOSPC,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, "a"), fileLine("ORVA/b", 0644, "b")},
     false},
    {"read_only_destination", "", "size=64k,mode=0755", MS_RDONLY, {},
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a")}, "ORVA/", EROFS, {}, false},
    {"read_only_folder_inside_the_destination", "ORVA/ro", "size=64k,mode=0755", MS_RDONLY,
     {"ORVA/ro"},
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), folderEntry("ORVA/ro/"),
      fileEntry("ORVA/ro/x", "x")},
     "ORVA/ro/x", EROFS,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, "a"), folderLine("ORVA/ro/", 0755)},
     false},
    // A folder that root made inside the user's destination.
    {"folder_without_write_permission", nullptr, nullptr, 0, {"ORVA/locked"},
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), folderEntry("ORVA/locked/"),
      fileEntry("ORVA/locked/x", "x")},
     "ORVA/locked/x", EACCES,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, "a"),
      folderLine("ORVA/locked/", 0755)},
     true},
};

class FailingDisks : public StubTest, public ::testing::WithParamInterface<DiskCase> {
protected:
    // Runs after a skipped or failed test body too, so a mount does not outlive its test.
    // MNT_DETACH takes the tmpfs out of the tree even while something still has it open.
    void TearDown() override
    {
        for (const std::string& mountPoint : mounted_)
            EXPECT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0)
                << "cannot unmount " << mountPoint << ": " << std::strerror(errno);
        StubTest::TearDown();
    }

    // False, with errno, when this process may not mount.
    bool mountTmpfs(const std::string& at, const char* options, unsigned long flags)
    {
        if (mount("tmpfs", at.c_str(), "tmpfs", flags, options) != 0)
            return false;
        // Recorded only after mount succeeded, so TearDown does not try to unmount a folder that
        // carries no mount.
        mounted_.push_back(at);
        return true;
    }

private:
    std::vector<std::string> mounted_;
};

TEST_P(FailingDisks, StopAtTheEntryWithTheKernelsErrno)
{
    const DiskCase& c = GetParam();
    if (c.unprivileged && !canSwitchUser())
        GTEST_SKIP() << "needs root to run the package as an unprivileged user; root itself "
                        "ignores permission bits";
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = c.entries;
    const std::string package = makePackage(plan);
    const std::string destination =
        c.unprivileged ? unprivilegedFolder("dest") : path("dest");
    makeFolders(destination);
    // A tmpfs over the whole destination has to be mounted before the folders are made; mounted
    // later, it would hide them.
    if (c.mountAt != nullptr && *c.mountAt == '\0' &&
        !mountTmpfs(destination, c.mountOptions, c.mountFlags))
        GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(errno)
                     << "); run the tests as root to cover full and read-only disks";
    for (const char* folder : c.folders)
        makeFolders(destination + "/" + folder);
    // A mount point inside the destination must exist first, so this mount waits for the loop
    // above: ORVA/ro comes from the row's folders.
    if (c.mountAt != nullptr && *c.mountAt != '\0' &&
        !mountTmpfs(destination + "/" + c.mountAt, c.mountOptions, c.mountFlags))
        GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(errno)
                     << "); run the tests as root to cover full and read-only disks";
    // The loop made ORVA as the parent of ORVA/locked, both owned by root. Only ORVA is handed
    // over, so the user can write ORVA/a and is first refused at ORVA/locked/x. Without this the
    // run would already stop at ORVA/a.
    if (c.unprivileged && exists(destination + "/ORVA")) {
        ASSERT_EQ(chown((destination + "/ORVA").c_str(), kUnprivilegedUid, kUnprivilegedGid), 0);
    }

    RunOptions options;
    options.cwd = destination;
    options.unprivileged = c.unprivileged;
    const RunResult result = run(package, options);

    if (c.failedName == nullptr) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(destination) + "/ORVA"));
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(result.out, "B\n" + entryFailure(c.failedName, c.error))
            << "the message must carry the errno the kernel gave for the failing entry";
    }
    EXPECT_EQ(result.err, "");
    // Checked after successful runs as well as failed ones. A truncated ORVA/big left behind would
    // show up here as an extra line.
    EXPECT_EQ(describeTree(destination), tree(c.tree))
        << "everything extracted before the failing entry must stay in place, and no part "
           "of the failing file";
}

INSTANTIATE_TEST_SUITE_P(, FailingDisks, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
