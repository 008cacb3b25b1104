// Folders and files that cannot be made, and destinations that give way in
// the middle of a run (one that is read-only, a folder the user may not
// write to): the entry failure message names the entry and the errno of the
// call that failed, the run stops there, and everything extracted before it
// stays in place. A file system too small for the package is refused before
// anything is written.
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {

std::string repeated(const std::string& text, size_t size)
{
    std::string out;
    while (out.size() < size)
        out += text;
    out.resize(size);
    return out;
}

const std::string kBigData = repeated("a line of a file too big for its disk\n", 1 << 20);

// A file whose central record claims 2^63 - 1 bytes in a ZIP64 block.
ZipEntryPlan hugeEntry(const std::string& name)
{
    ZipEntryPlan entry = fileEntry(name, "x");
    entry.zip64Central = true;
    entry.zip64Size = 0x7FFFFFFFFFFFFFFF;
    return entry;
}

// A tmpfs mounted in the destination before the run.
struct Mount {
    const char* at = nullptr;  // below the destination, "" for itself; nullptr: no mount
    const char* options = nullptr;
    unsigned long flags = 0;
    // Instead of a tmpfs, an ext2 image of 1024 blocks of 1 KiB, half of
    // them kept back for root (mke2fs -m 50), mounted through a loop device.
    bool halfReservedExt2 = false;
};

struct WriteCase {
    const char* name;
    // Runs after a mount on the destination itself, before one inside it.
    std::function<void(const std::string& destination)> prepare;
    std::vector<ZipEntryPlan> entries;
    const char* failedName;  // nullptr: the run must succeed
    int error;
    std::vector<std::string> tree;  // the destination afterwards
    bool unprivileged;              // the case depends on permission bits
    Mount mount = {};
    const char* needed = nullptr;       // failedName "": what the refusal says is needed
    const char* refusedFolder = ".";    // and where
};

void makeFoldersIn(const std::string& destination, const std::string& folders)
{
    makeFolders(destination + "/" + folders);
}

const WriteCase kCases[] = {
    {"sound_destination", nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a.txt", 0644, "a")}, false},
    {"folder_entry_where_a_regular_file_is",
     [](const std::string& destination) { writeFile(destination + "/ORVA", "plain"); },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, "ORVA/", EEXIST,
     {fileLine("ORVA", 0644, "plain")}, false},
    {"folder_entry_below_a_regular_file",
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         writeFile(destination + "/ORVA/f", "plain");
     },
     {folderEntry("ORVA/"), folderEntry("ORVA/f/d/")}, "ORVA/f/d/", EEXIST,
     {folderLine("ORVA/", 0755), fileLine("ORVA/f", 0644, "plain")}, false},
    {"file_entry_where_a_folder_is",
     [](const std::string& destination) { makeFolders(destination + "/ORVA/a.txt"); },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, "ORVA/a.txt", EISDIR,
     {folderLine("ORVA/", 0755), folderLine("ORVA/a.txt/", 0755)}, false},
    {"file_entry_whose_folder_is_missing", nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/sub/a.txt", "a")}, "ORVA/sub/a.txt", ENOENT,
     {folderLine("ORVA/", 0755)}, false},
    {"file_entry_below_a_regular_file",
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         writeFile(destination + "/ORVA/f", "plain");
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/f/x", "x")}, "ORVA/f/x", ENOTDIR,
     {folderLine("ORVA/", 0755), fileLine("ORVA/f", 0644, "plain")}, false},
    // The failing write's own errno, not that of the close after it.
    {"file_entry_through_a_link_to_a_full_device",
     [](const std::string& destination) {
         if (access("/dev/full", W_OK) != 0)
             GTEST_SKIP() << "/dev/full is not writable here";
         makeFolders(destination + "/ORVA");
         makeLink("/dev/full", destination + "/ORVA/a.txt");
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "data that cannot be stored")},
     "ORVA/a.txt", ENOSPC, {folderLine("ORVA/", 0755), linkLine("ORVA/a.txt", "/dev/full")},
     false},
    // An administrator's link to /dev/null: written, with nothing to flush.
    {"file_entry_through_a_link_to_dev_null",
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         makeLink("/dev/null", destination + "/ORVA/a.txt");
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "data nobody keeps")}, nullptr, 0,
     {folderLine("ORVA/", 0755), linkLine("ORVA/a.txt", "/dev/null")}, false},
    // Links that lead back to themselves, at a file's path and in a folder
    // path: a bounded number of links is followed, then the entry fails.
    {"file_entry_through_a_link_loop",
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         makeLink("a.txt", destination + "/ORVA/a.txt");
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, "ORVA/a.txt", ELOOP,
     {folderLine("ORVA/", 0755), linkLine("ORVA/a.txt", "a.txt")}, false},
    {"file_entry_below_a_folder_link_loop",
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         makeLink("d", destination + "/ORVA/d");
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/d/x", "x")}, "ORVA/d/x", ELOOP,
     {folderLine("ORVA/", 0755), linkLine("ORVA/d", "d")}, false},
    // A FIFO at an entry's path, with a reader (this test holds it open):
    // the data goes to the reader, with nothing to flush either.
    {"file_entry_into_a_fifo_with_a_reader",
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         const std::string fifo = destination + "/ORVA/a.txt";
         ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << fifo;
         ASSERT_EQ(chmod(fifo.c_str(), 0644), 0) << fifo;
         // Open for the whole test, so that the run's open does not wait.
         ASSERT_GE(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), 0) << fifo;
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "data for the reader")}, nullptr, 0,
     {folderLine("ORVA/", 0755), "ORVA/a.txt other 0644"}, false},
    {"destination_not_writable_for_a_folder", nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, "ORVA/", EACCES, {}, true},
    {"folder_not_writable_for_a_file",
     [](const std::string& destination) { makeFolders(destination + "/ORVA"); },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, "ORVA/a.txt", EACCES,
     {folderLine("ORVA/", 0755)}, true},
    // A file is replaced, not rewritten: the folder's write permission
    // counts, not the old file's.
    {"existing_file_writable_in_a_folder_that_is_not",
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         writeFile(destination + "/ORVA/a.txt", "old", 0666);
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "new")}, "ORVA/a.txt", EACCES,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a.txt", 0666, "old")}, true},
    // A folder that root made inside the user's destination.
    {"folder_without_write_permission",
     [](const std::string& destination) {
         giveToUnprivileged(destination);
         makeFoldersIn(destination, "ORVA/locked");
         giveToUnprivileged(destination + "/ORVA");
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), folderEntry("ORVA/locked/"),
      fileEntry("ORVA/locked/x", "x")},
     "ORVA/locked/x", EACCES,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, "a"),
      folderLine("ORVA/locked/", 0755)},
     true},

    // -- file systems that give way --
    {"small_filesystem_with_room", nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/first", "first\n")}, nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/first", 0644, "first\n")}, false,
     {"", "size=256k,mode=0755", 0}},
    // A folder and a file of fifteen pages fill the sixteen blocks as the
    // space check counts them.
    {"filesystem_that_just_fits", nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/fits", std::string(15 * 4096, 'f'))}, nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/fits", 0644, std::string(15 * 4096, 'f'))},
     false, {"", "size=64k,mode=0755", 0}},
    // No size limit: nothing to check against.
    {"filesystem_without_limit", nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/big", kBigData)}, nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/big", 0644, kBigData)}, false,
     {"", "size=0,nr_inodes=0,mode=0755", 0}},
    // Refused before anything is written: failedName "" and what the
    // refusal says the package needs.
    {"filesystem_too_small", nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/first", "first\n"), fileEntry("ORVA/big", kBigData),
      fileEntry("ORVA/after", "after\n")},
     "", ENOSPC, {}, false, {"", "size=64k,mode=0755", 0},
     "1060864 bytes and 4 inodes"},
    // Recorded sizes that add up past 64 bits need more than any disk holds.
    {"sizes_that_add_up_past_64_bits", nullptr,
     {folderEntry("ORVA/"), hugeEntry("ORVA/a"), hugeEntry("ORVA/b"), hugeEntry("ORVA/c")},
     "", ENOSPC, {}, false, {"", "size=256k,mode=0755", 0},
     "18446744073709551615 bytes and 4 inodes"},
    // The root folder takes one of the four inodes; the package needs four.
    {"filesystem_with_too_few_inodes", nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), fileEntry("ORVA/b", "b"),
      fileEntry("ORVA/c", "c")},
     "", ENOSPC, {}, false, {"", "size=256k,nr_inodes=4,mode=0755", 0},
     "16384 bytes and 4 inodes"},
    // Its positive control: three inodes left, three needed.
    {"filesystem_with_just_enough_inodes", nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), fileEntry("ORVA/b", "b")}, nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, "a"), fileLine("ORVA/b", 0644, "b")},
     false, {"", "size=256k,nr_inodes=4,mode=0755", 0}},
    // Four pages free: the new files take six, but the first old one gives
    // its six back before the second new one is written.
    {"upgrade_that_fits_by_what_it_replaces",
     [](const std::string& destination) {
         makeFoldersIn(destination, "ORVA");
         writeFile(destination + "/ORVA/a", std::string(6 * 4096, 'o'));
         writeFile(destination + "/ORVA/b", std::string(6 * 4096, 'o'));
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a", std::string(3 * 4096, 'n')),
      fileEntry("ORVA/b", std::string(3 * 4096, 'n'))},
     nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, std::string(3 * 4096, 'n')),
      fileLine("ORVA/b", 0644, std::string(3 * 4096, 'n'))},
     false, {"", "size=64k,mode=0755", 0}},
    // The old file has another link, which keeps its blocks: the second
    // new file no longer fits.
    {"upgrade_whose_replaced_file_has_another_link",
     [](const std::string& destination) {
         makeFoldersIn(destination, "ORVA");
         writeFile(destination + "/ORVA/a", std::string(6 * 4096, 'o'));
         ASSERT_EQ(link((destination + "/ORVA/a").c_str(), (destination + "/ORVA/a.bak").c_str()),
                   0);
         writeFile(destination + "/ORVA/b", std::string(6 * 4096, 'o'));
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a", std::string(3 * 4096, 'n')),
      fileEntry("ORVA/b", std::string(3 * 4096, 'n'))},
     "", ENOSPC,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, std::string(6 * 4096, 'o')),
      fileLine("ORVA/a.bak", 0644, std::string(6 * 4096, 'o')),
      fileLine("ORVA/b", 0644, std::string(6 * 4096, 'o'))},
     false, {"", "size=64k,mode=0755", 0}, "24576 bytes and 1 inodes", "./ORVA"},
    // 970 blocks are free, 458 of them for an ordinary user: the package
    // needs 601, which only root may take.
    {"user_cannot_count_the_blocks_kept_for_root",
     [](const std::string& destination) { giveToUnprivileged(destination); },
     {folderEntry("ORVA/"), fileEntry("ORVA/big", std::string(600 * 1024, 'b'))}, "", ENOSPC,
     {folderLine("lost+found/", 0700)}, true, {"", nullptr, 0, true},
     "615424 bytes and 2 inodes"},
    // Each file system is checked for what lands on it.
    {"folder_on_a_smaller_filesystem",
     [](const std::string& destination) { makeFoldersIn(destination, "ORVA/lib"); },
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), folderEntry("ORVA/lib/"),
      fileEntry("ORVA/lib/big", kBigData)},
     "", ENOSPC, {folderLine("ORVA/", 0755), folderLine("ORVA/lib/", 0755)}, false,
     {"ORVA/lib", "size=64k,mode=0755", 0}, "1048576 bytes and 1 inodes",
     "./ORVA/lib"},
    {"read_only_destination", nullptr, {folderEntry("ORVA/"), fileEntry("ORVA/a", "a")},
     "ORVA/", EROFS, {}, false, {"", "size=64k,mode=0755", MS_RDONLY}},
    {"read_only_folder_inside_the_destination",
     [](const std::string& destination) { makeFoldersIn(destination, "ORVA/ro"); },
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), folderEntry("ORVA/ro/"),
      fileEntry("ORVA/ro/x", "x")},
     "ORVA/ro/x", EROFS,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, "a"), folderLine("ORVA/ro/", 0755)},
     false, {"ORVA/ro", "size=64k,mode=0755", MS_RDONLY}},
};

class WriteFailures : public StubTest, public ::testing::WithParamInterface<WriteCase> {
protected:
    void TearDown() override
    {
        for (const std::string& mountPoint : mounted_)
            EXPECT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0)
                << "cannot unmount " << mountPoint << ": " << std::strerror(errno);
        StubTest::TearDown();
    }

    // False, with errno, when this process may not mount.
    bool mountTmpfs(const std::string& at, const Mount& mount)
    {
        if (mount.halfReservedExt2)
            return mountHalfReservedExt2(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", mount.flags, mount.options) != 0)
            return false;
        mounted_.push_back(at);
        return true;
    }

    // False, with errno, when the image cannot be made or no loop device
    // can take it.
    bool mountHalfReservedExt2(const std::string& at)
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

private:
    std::vector<std::string> mounted_;
};

#define SKIP_WITHOUT_MOUNT()                                                                \
    GTEST_SKIP() << "mounting a tmpfs (or, through a loop device, an ext2 image made with "  \
                    "mke2fs) is not permitted here ("                                          \
                 << std::strerror(errno)                                                     \
                 << "); run the tests as root, with loop devices, to cover full and "         \
                    "read-only disks"

TEST_P(WriteFailures, NameTheEntryAndTheFailedCallsErrno)
{
    const WriteCase& c = GetParam();
    if (c.unprivileged)
        SKIP_WITHOUT_UNPRIVILEGED_USER();
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = c.entries;
    const std::string package = makePackage(plan);
    // Owned by root: writable for the unprivileged user only where a case
    // hands a part of it over.
    const std::string destination = path("out/dest");
    makeFolders(destination);
    const bool mountsInside = c.mount.at != nullptr && *c.mount.at != '\0';
    if (c.mount.at != nullptr && !mountsInside && !mountTmpfs(destination, c.mount))
        SKIP_WITHOUT_MOUNT();
    if (c.prepare)
        c.prepare(destination);
    if (HasFatalFailure() || IsSkipped())
        return;
    if (mountsInside && !mountTmpfs(destination + "/" + c.mount.at, c.mount))
        SKIP_WITHOUT_MOUNT();

    RunOptions options;
    options.cwd = destination;
    options.unprivileged = c.unprivileged;
    const RunResult result = run(package, options);

    if (c.failedName == nullptr) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(destination) + "/ORVA"));
    } else if (*c.failedName == '\0') {
        EXPECT_EQ(result.exitCode, 1) << result;
        const std::string refusal = "Can not install into '" + std::string(c.refusedFolder) +
                                    "' (error 28: No space left on device): the package "
                                    "needs " + c.needed + " there, ";
        EXPECT_EQ(result.out.substr(0, 2 + refusal.size()), "B\n" + refusal)
            << "a destination too small for the package must be refused up front, naming "
               "what it needs";
        EXPECT_NE(result.out.find(" inodes are available.\n"), std::string::npos) << result;
        options.args = {"-t"};
        const RunResult test = run(package, options);
        EXPECT_EQ(test.exitCode, 1) << "test mode refuses as well\n" << test;
        EXPECT_EQ(test.out.substr(0, refusal.size()), refusal) << test;
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(result.out, "B\n" + entryFailure(c.failedName, c.error))
            << "the message must carry the errno of the call that failed";
    }
    EXPECT_EQ(result.err, "");
    const std::string after = describeTree(path("out"));
    std::vector<std::string> expected{folderLine("dest/", 0755)};
    for (const std::string& line : c.tree)
        expected.push_back("dest/" + line);
    EXPECT_EQ(after, tree(expected))
        << "what existed must stay as it was, everything extracted before the failing entry "
           "must stay in place, no part of the failing file may stay, and nothing may appear "
           "elsewhere";
}

INSTANTIATE_TEST_SUITE_P(, WriteFailures, ::testing::ValuesIn(kCases), CaseName());

// A write that the file-size limit cuts short, then refuses: the refused
// write's errno must be shown, and no part of the file stays.
TEST_F(WriteFailures, FileSizeLimitShowsTheWritesOwnErrno)
{
    std::string data;
    for (int line = 0; line < 20000; ++line)
        data += "row " + std::to_string(line) + "\n";
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/big", data, 0755)};
    const std::string package = makePackage(plan);
    makeFolders(path("work"));

    if (!exists("/usr/bin/prlimit"))
        GTEST_SKIP() << "needs prlimit to limit the file size";
    constexpr size_t kLimit = 32768;
    RunOptions options;
    options.cwd = path("work");
    // SIGXFSZ ignored, so the write past the limit reports EFBIG instead of
    // killing the stub.
    options.args = {"-c", "trap '' XFSZ && exec /usr/bin/prlimit --fsize=" +
                              std::to_string(kLimit) + " " + launcherForShell() + "../pkg"};
    const RunResult result = runProgram("/bin/sh", options);

    EXPECT_EQ(result.exitCode, 1) << result;
    EXPECT_EQ(result.out, "B\n" + entryFailure("ORVA/big", EFBIG))
        << "a failed write must show its own errno";
    EXPECT_EQ(listTree(path("work")), std::vector<std::string>{"ORVA/"})
        << "a file cut short must not stay, under its name or another, least of all with "
           "its execute bits";
}

}  // namespace
}  // namespace orva::test
