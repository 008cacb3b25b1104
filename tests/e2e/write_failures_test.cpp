// Folders and files that cannot be made, and destinations that give way in
// the middle of a run (one that is read-only, a folder the user may not
// write to): the entry failure message names the entry and the errno of the
// call that failed, the run stops there, and everything extracted before it
// stays in place. A file system too small for the package is SpaceCheck's.
#include "harness.h"
#include "mounts.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/mount.h>  // MS_RDONLY
#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {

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

class WriteFailures : public MountingTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFailures, NameTheEntryAndTheFailedCallsErrno)
{
    const WriteCase& c = GetParam();
    if (c.unprivileged)
        SKIP_WITHOUT_UNPRIVILEGED_USER();
    if (!makeDestination(c.mount, c.prepare))
        return;
    const RunResult result = runInDestination(c.entries, c.unprivileged);

    if (c.failedName == nullptr) {
        expectInstalled(result);
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(result.out, "B\n" + entryFailure(c.failedName, c.error))
            << "the message must carry the errno of the call that failed";
    }
    EXPECT_EQ(result.err, "");
    expectDestinationTree(c.tree);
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
