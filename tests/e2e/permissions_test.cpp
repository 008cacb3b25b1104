// The permission bits that folders and files end with: the entry's nine
// bits reduced by the creation mask, host defaults, existing objects left
// alone, and read-only objects installed whole for an ordinary user.
#include "harness.h"

#include <cerrno>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {

// The rows below expect these hosts to read the external attributes differently: for kBeOs the
// upper half gives the mode, for kMsDos it does so when it holds one, and for kNtfs and kOsX it is
// passed over and the host's default counts, 0644 for a file and 0755 for a folder.
constexpr uint8_t kMsDos = 0;
constexpr uint8_t kNtfs = 10;
constexpr uint8_t kOsX = 19;
constexpr uint8_t kBeOs = 16;
// Both flags lie in the lower half of the attributes. Read-only takes the three write bits from
// the host's default, so 0644 becomes 0444 and 0755 becomes 0555.
constexpr uint32_t kReadOnly = 0x01;
constexpr uint32_t kFolderAttribute = 0x10;

// Overrides the host and attributes that fileEntry or folderEntry chose and keeps the name and
// content. The entry is taken by value, so the change is made on a copy.
ZipEntryPlan fromHost(ZipEntryPlan entry, uint8_t host, uint32_t externalAttributes)
{
    entry.host = host;
    entry.externalAttributes = externalAttributes;
    return entry;
}

// Puts a Unix mode, file type included, into the upper 16 bits: 0100750 is 0x81E8 and becomes
// 0x81E80000. The lower half stays zero, so a row that also wants MS-DOS flags must OR them in, as
// ntfs_read_only_folder does.
uint32_t unixAttributes(uint32_t mode)
{
    return mode << 16;
}

struct ModeCase {
    const char* name;
    // The test expects the name to be ORVA/e for a file or ORVA/e/ for a folder, and a file's
    // content to be "x".
    ZipEntryPlan entry;  // inside the product folder, whose entry has 0755
    // Applies to the product folder as well, so under 077 ORVA/ itself is expected to end as 0700.
    mode_t umask;
    mode_t bits;         // the entry's bits on disk
    // The bits of a file that the entry replaces; none: nothing is there.
    std::optional<mode_t> existingBits = std::nullopt;
};

// For a new Unix entry the expected bits are the mode's lowest nine without those of the umask:
// 0775 under 022 gives 0755. With umask 0, 06755 must still end as 0755, so dropping the set-uid
// and set-gid bits does not depend on the mask. A Unix mode of 0 is a real mode and ends as 0,
// while attributes of 0 from kMsDos mean the default 0644.
const ModeCase kCases[] = {
    {"unix_file_0644", fileEntry("ORVA/e", "x", 0644), 022, 0644},
    {"unix_file_0775_under_umask_022", fileEntry("ORVA/e", "x", 0775), 022, 0755},
    {"unix_file_0664_under_umask_002", fileEntry("ORVA/e", "x", 0664), 002, 0664},
    {"unix_file_0666_under_umask_077", fileEntry("ORVA/e", "x", 0666), 077, 0600},
    {"unix_file_without_any_bit", fileEntry("ORVA/e", "x", 0), 022, 0},
    {"unix_folder_0775_under_umask_022", folderEntry("ORVA/e/", 0775), 022, 0755},
    {"unix_folder_0700", folderEntry("ORVA/e/", 0700), 022, 0700},
    {"set_uid_and_set_gid_dropped_from_file", fileEntry("ORVA/e", "x", 06755), 0, 0755},
    {"sticky_bit_dropped_from_folder", folderEntry("ORVA/e/", 01777), 022, 0755},
    {"set_gid_dropped_from_folder", folderEntry("ORVA/e/", 02775), 002, 0775},
    {"msdos_file", fromHost(fileEntry("ORVA/e", "x"), kMsDos, 0), 022, 0644},
    {"msdos_folder", fromHost(folderEntry("ORVA/e/"), kMsDos, kFolderAttribute), 022, 0755},
    {"msdos_read_only_file", fromHost(fileEntry("ORVA/e", "x"), kMsDos, kReadOnly), 022,
     0444},
    {"msdos_read_only_folder",
     fromHost(folderEntry("ORVA/e/"), kMsDos, kFolderAttribute | kReadOnly), 022, 0555},
    {"msdos_default_reduced_by_umask", fromHost(fileEntry("ORVA/e", "x"), kMsDos, 0), 077,
     0600},
    {"msdos_with_unix_bits_in_upper_half",
     fromHost(fileEntry("ORVA/e", "x"), kMsDos, unixAttributes(0100750)), 0, 0750},
    {"ntfs_file_ignores_upper_half",
     fromHost(fileEntry("ORVA/e", "x"), kNtfs, unixAttributes(0100777)), 0, 0644},
    {"ntfs_read_only_file", fromHost(fileEntry("ORVA/e", "x"), kNtfs, kReadOnly), 0, 0444},
    {"ntfs_read_only_folder",
     fromHost(folderEntry("ORVA/e/"), kNtfs,
              unixAttributes(040777) | kFolderAttribute | kReadOnly),
     0, 0555},
    {"osx_host_19_file_ignores_upper_half",
     fromHost(fileEntry("ORVA/e", "x"), kOsX, unixAttributes(0100700)), 0, 0644},
    {"osx_host_19_folder", fromHost(folderEntry("ORVA/e/"), kOsX, kFolderAttribute), 0, 0755},
    {"osx_host_19_read_only_file", fromHost(fileEntry("ORVA/e", "x"), kOsX, kReadOnly), 0,
     0444},
    {"beos_host_carries_unix_bits",
     fromHost(fileEntry("ORVA/e", "x"), kBeOs, unixAttributes(0100640)), 0, 0640},
    // A replaced file keeps its own bits, even those the umask would take
    // from a new one.
    {"replaced_file_keeps_0664_under_umask_022", fileEntry("ORVA/e", "x", 0644), 022, 0664,
     0664},
};

// The TEST_F cases further down share this fixture but run without a parameter, so they must not
// call GetParam().
class Permissions : public StubTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Permissions, AppliesTheEntrysBitsReducedByTheUmask)
{
    const ModeCase& c = GetParam();
    ZipPlan plan;
    plan.comment = "B";
    // The folder has to come before what lies in it: a run stops with ENOENT at an entry whose
    // folder does not exist.
    plan.entries = {folderEntry("ORVA/", 0755), c.entry};
    const std::string package = makePackage(plan);
    makeFolders(path("work"));
    if (c.existingBits) {
        // Made with the bits the run would give a new ORVA/, so the expected line for that folder
        // holds with and without an existing file.
        makeFolders(path("work/ORVA"), 0755 & ~c.umask);
        writeFile(path("work/ORVA/e"), "old");
        // chmod sets the bits exactly, while bits passed at creation would be reduced by the test
        // process's own umask.
        ASSERT_EQ(chmod(path("work/ORVA/e").c_str(), *c.existingBits), 0);
    }
    RunOptions options;
    options.cwd = path("work");
    options.umask = c.umask;
    const RunResult result = run(package, options);

    ASSERT_EQ(result.exitCode, 0) << result;
    // The trailing slash is what marks a folder entry, so it also picks the kind of line to
    // expect.
    const bool folder = c.entry.name.back() == '/';
    const std::string entryLine = folder ? folderLine("ORVA/e/", c.bits)
                                         : fileLine("ORVA/e", c.bits, "x");
    // The whole tree is compared, so an object left over beside the entry fails the row too.
    EXPECT_EQ(describeTree(path("work")),
              tree({folderLine("ORVA/", 0755 & ~c.umask), entryLine}))
        << "nine permission bits, reduced by the umask, and nothing else";
}

INSTANTIATE_TEST_SUITE_P(, Permissions, ::testing::ValuesIn(kCases), CaseName());

// ==== What exists already ====

TEST_F(Permissions, ExistingFoldersKeepTheirBits)
{
    ZipPlan plan;
    plan.comment = "B";
    // The bits of the two existing folders, 0755 and 0775 here, differ from the 0700 and 0751 set
    // below, so applying an entry's bits to either would show. ORVA/old/new/ is the one folder the
    // run has to create.
    plan.entries = {folderEntry("ORVA/", 0755), folderEntry("ORVA/old/", 0775),
                    folderEntry("ORVA/old/new/", 0750), fileEntry("ORVA/old/new/f", "f", 0640)};
    const std::string package = makePackage(plan);
    makeFolders(path("work/ORVA/old"));
    ASSERT_EQ(chmod(path("work/ORVA").c_str(), 0700), 0);
    ASSERT_EQ(chmod(path("work/ORVA/old").c_str(), 0751), 0);
    RunOptions options;
    options.cwd = path("work");
    const RunResult result = run(package, options);

    ASSERT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(describeTree(path("work")),
              tree({folderLine("ORVA/", 0700), folderLine("ORVA/old/", 0751),
                    folderLine("ORVA/old/new/", 0750), fileLine("ORVA/old/new/f", 0640, "f")}))
        << "only folders the run creates get the entry's bits";
}

TEST_F(Permissions, ExistingFileIsReplacedAndKeepsItsBits)
{
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {folderEntry("ORVA/", 0755), fileEntry("ORVA/a.txt", "new", 0644)};
    const std::string package = makePackage(plan);
    makeFolders(path("work/ORVA"));
    // The old content is longer than the new, so writing over it without cutting the file would
    // leave a tail behind. 0600 differs from the entry's 0644, which tells kept bits from applied
    // ones.
    writeFile(path("work/ORVA/a.txt"), "old content, longer than the new one", 0600);
    RunOptions options;
    options.cwd = path("work");
    const RunResult result = run(package, options);

    ASSERT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(describeTree(path("work")),
              tree({folderLine("ORVA/", 0755), fileLine("ORVA/a.txt", 0600, "new")}))
        << "an existing file must get the new content and keep its own bits";
}

// ==== Read-only objects for an ordinary user ====

class ReadOnlyInstall : public StubTest {
protected:
    // Runs the package as the unprivileged user in a folder of its own.
    RunResult runUnprivileged(const ZipPlan& plan, mode_t umask, std::string& work)
    {
        const std::string package = makePackage(plan);
        // Handed back through the parameter because the caller needs the folder afterwards, for
        // the completion lines and the tree it compares.
        work = unprivilegedFolder("work");
        RunOptions options;
        options.cwd = work;
        // Root is not held back by permission bits, so a run as root would pass even if the stub
        // closed a folder before filling it.
        options.unprivileged = true;
        options.umask = umask;
        return run(package, options);
    }
};

// Neither ORVA/ nor ORVA/ro/ nor ORVA/ro/sub/ may be written by its owner in the end, yet each
// receives entries. The run can only succeed if a folder's final bits are set after its contents
// are in place.
TEST_F(ReadOnlyInstall, ReadOnlyFilesAndFoldersInstallWhole)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {folderEntry("ORVA/", 0555),
                    fileEntry("ORVA/ro.txt", "read only\n", 0444),
                    fileEntry("ORVA/run", "#!/bin/sh\n", 0555),
                    folderEntry("ORVA/ro/", 0555),
                    fileEntry("ORVA/ro/inner", "inner", 0400),
                    folderEntry("ORVA/ro/sub/", 0500),
                    fileEntry("ORVA/ro/sub/deep", "deep", 0600)};
    std::string work;
    const RunResult result = runUnprivileged(plan, 022, work);

    // EXPECT lets the test go on after a failed run, so the output and the tree are reported along
    // with the status.
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(work) + "/ORVA"));
    EXPECT_EQ(describeTree(work),
              tree({folderLine("ORVA/", 0555), fileLine("ORVA/ro.txt", 0444, "read only\n"),
                    fileLine("ORVA/run", 0555, "#!/bin/sh\n"), folderLine("ORVA/ro/", 0555),
                    fileLine("ORVA/ro/inner", 0400, "inner"),
                    folderLine("ORVA/ro/sub/", 0500),
                    fileLine("ORVA/ro/sub/deep", 0600, "deep")}))
        << "read-only files must be written whole and read-only folders filled, each ending "
           "with its own bits";
}

// Each folder gets its bits before the folder that holds it: the other way
// round, the owner could no longer reach ORVA/a/b through ORVA/a.
TEST_F(ReadOnlyInstall, FolderWithoutItsOwnersSearchBitStillHoldsItsFolders)
{
    // Root is needed for the check as well as for the run: describeTree must reach ORVA/a/b/f
    // through ORVA/a, which ends as 0600 and so cannot be searched even by its owner.
    if (!canSwitchUser())
        GTEST_SKIP() << "needs root to run the package as an unprivileged user; root itself "
                        "ignores permission bits";
    ZipPlan plan;
    plan.comment = "B";
    // ORVA/a/ has no search bit and ORVA/ro/ no write bit, so the first must stay open until b is
    // filled and has its own bits, and the second until both of its files are written.
    plan.entries = {folderEntry("ORVA/", 0755),      folderEntry("ORVA/a/", 0600),
                    folderEntry("ORVA/a/b/", 0755),  fileEntry("ORVA/a/b/f", "f", 0644),
                    folderEntry("ORVA/ro/", 0500),   fileEntry("ORVA/ro/one", "1", 0644),
                    fileEntry("ORVA/ro/two", "2", 0755)};
    std::string work;
    const RunResult result = runUnprivileged(plan, 022, work);

    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(work) + "/ORVA"));
    EXPECT_EQ(describeTree(work),
              tree({folderLine("ORVA/", 0755), folderLine("ORVA/a/", 0600),
                    folderLine("ORVA/a/b/", 0755), fileLine("ORVA/a/b/f", 0644, "f"),
                    folderLine("ORVA/ro/", 0500), fileLine("ORVA/ro/one", 0644, "1"),
                    fileLine("ORVA/ro/two", 0755, "2")}))
        << "every folder must end with its own bits, the inner ones too";
}

// The mask 0222 takes every write bit, the owner's too: 0755 and 0775 end as 0555, 0644 and 0664
// as 0444. A folder created plainly under it would be closed to its owner at once, and the entries
// inside could not be created.
TEST_F(ReadOnlyInstall, UmaskWithoutOwnerWriteStillInstallsWhole)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {folderEntry("ORVA/", 0755), fileEntry("ORVA/a", "a", 0644),
                    folderEntry("ORVA/sub/", 0775), fileEntry("ORVA/sub/b", "b", 0664)};
    std::string work;
    const RunResult result = runUnprivileged(plan, 0222, work);

    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(work) + "/ORVA"));
    EXPECT_EQ(describeTree(work),
              tree({folderLine("ORVA/", 0555), fileLine("ORVA/a", 0444, "a"),
                    folderLine("ORVA/sub/", 0555), fileLine("ORVA/sub/b", 0444, "b")}))
        << "folders the run creates must stay writable for their owner until the last "
           "entry, whatever the umask";
}

TEST_F(ReadOnlyInstall, FoldersGetTheirBitsWhenTheRunStopsAtAFailedEntry)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    ZipPlan plan;
    plan.comment = "B";
    // No entry makes ORVA/missing/, so ORVA/missing/x fails with ENOENT. By then both read-only
    // folders exist and one holds a file, while ORVA/later is still to come.
    plan.entries = {folderEntry("ORVA/", 0555), folderEntry("ORVA/ro/", 0500),
                    fileEntry("ORVA/ro/a", "a", 0444), fileEntry("ORVA/missing/x", "x"),
                    fileEntry("ORVA/later", "later")};
    std::string work;
    const RunResult result = runUnprivileged(plan, 022, work);

    EXPECT_EQ(result.exitCode, 1) << result;
    // The failure line takes the place of the completion lines.
    EXPECT_EQ(result.out, "B\n" + entryFailure("ORVA/missing/x", ENOENT));
    // ORVA/later is absent from the expected tree: nothing after the failed entry may be written,
    // while what was installed before it stays.
    EXPECT_EQ(describeTree(work),
              tree({folderLine("ORVA/", 0555), folderLine("ORVA/ro/", 0500),
                    fileLine("ORVA/ro/a", 0444, "a")}))
        << "a run that stops must still leave every folder it created with its own bits";
}

}  // namespace
}  // namespace orva::test
