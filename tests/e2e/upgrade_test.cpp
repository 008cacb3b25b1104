// A package installed over an earlier installation replaces each file
// under its name: hard links to the old file, programs that run it or map
// it, and the old file's bits are all kept; a failed entry leaves the old
// file as it was and no temporary file beside it.
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orva::test {
namespace {

uid_t ownerOf(const std::string& path)
{
    // lstat does not follow links, so a link reports its own owner. A path that cannot be read
    // gives the uid -1, which belongs to no user, so the comparison in the test fails.
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

struct UpgradeCase {
    const char* name;
    // Lays out the earlier installation in the folder the run starts in.
    std::function<void(const std::string& work)> prepare;
    std::vector<ZipEntryPlan> entries;
    // The flag does not change who owns what prepare makes: the test process creates it, so such a
    // row hands its folders and files over with giveToUnprivileged.
    bool unprivileged;       // the run and the earlier installation are nobody's
    const char* failedName;  // nullptr: the upgrade completes
    // The errno expected in the failure message; read only when failedName is set.
    int error;
    // The rows list their lines in byte order: "ORVA.bak/" precedes "ORVA/" because '.' is 0x2E
    // and '/' is 0x2F, and upper case precedes "conf/".
    std::vector<std::string> tree;  // the folder afterwards
    std::function<void(const std::string& work)> check;  // beyond the tree
};

// Makes an entry that fails late: a checksum over the data can be judged only once all of it has
// been read, so the new content has already been produced when the error appears.
ZipEntryPlan withWrongCrc(ZipEntryPlan entry)
{
    entry.method = 0;
    // Flipping the lowest bit guarantees a mismatch whatever the data is: a CRC ending in 0x10
    // becomes one ending in 0x11.
    entry.crc = crc32Of(entry.data) ^ 1;
    return entry;
}

const UpgradeCase kCases[] = {
    {"new_file_beside_old_ones",
     [](const std::string& work) {
         makeFolders(work + "/ORVA");
         // The package has no entry for this file, so it must come through untouched, while
         // new.txt, which has no predecessor, takes its entry's 0750.
         writeFile(work + "/ORVA/old.txt", "old");
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/new.txt", "new", 0750)}, false, nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/new.txt", 0750, "new"),
      fileLine("ORVA/old.txt", 0644, "old")},
     nullptr},
    {"hard_linked_backup_keeps_the_old_content",
     [](const std::string& work) {
         makeFolders(work + "/ORVA");
         makeFolders(work + "/ORVA.bak");
         writeFile(work + "/ORVA/a.txt", "old");
         // Both names now share one inode. Writing into the old file would change the backup too;
         // only a new inode under ORVA/a.txt leaves "old" in ORVA.bak.
         ASSERT_EQ(link((work + "/ORVA/a.txt").c_str(), (work + "/ORVA.bak/a.txt").c_str()), 0);
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "new")}, false, nullptr, 0,
     {folderLine("ORVA.bak/", 0755), fileLine("ORVA.bak/a.txt", 0644, "old"),
      folderLine("ORVA/", 0755), fileLine("ORVA/a.txt", 0644, "new")},
     nullptr},
    {"read_only_file_replaced_by_its_owner",
     [](const std::string& work) {
         makeFolders(work + "/ORVA");
         // With 0444 even the owner cannot open the file for writing. Putting another file under
         // the name needs write permission on the folder only, which is why the folder is handed
         // over as well.
         writeFile(work + "/ORVA/a.txt", "old", 0444);
         giveToUnprivileged(work + "/ORVA");
         giveToUnprivileged(work + "/ORVA/a.txt");
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "new")}, true, nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a.txt", 0444, "new")}, nullptr},
    {"existing_bits_kept_and_the_file_is_the_running_users",
     [](const std::string& work) {
         makeFolders(work + "/ORVA");
         // The old 0600 differs from the entry's 0755, so the expected tree shows which of the two
         // wins.
         writeFile(work + "/ORVA/a.txt", "old", 0600);
         giveToUnprivileged(work + "/ORVA/a.txt");
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "new", 0755)}, false, nullptr, 0,
     {folderLine("ORVA/", 0755), fileLine("ORVA/a.txt", 0600, "new")},
     [](const std::string& work) {
         EXPECT_EQ(ownerOf(work + "/ORVA/a.txt"), geteuid())
             << "the new file belongs to the user who runs the installation";
     }},
    {"administrators_link_to_a_file_stays_a_link",
     [](const std::string& work) {
         makeFolders(work + "/ORVA");
         makeFolders(work + "/conf");
         writeFile(work + "/conf/settings", "old", 0640);
         giveToUnprivileged(work + "/ORVA");
         // The link's target is relative to the link's own folder, so ../conf/settings is
         // work/conf/settings. Replacing that file takes write permission on conf, not just on
         // ORVA.
         giveToUnprivileged(work + "/conf");
         giveToUnprivileged(work + "/conf/settings");
         // Root's link in the user's installation.
         ASSERT_EQ(symlink("../conf/settings", (work + "/ORVA/settings").c_str()), 0);
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/settings", "new")}, true, nullptr, 0,
     {folderLine("ORVA/", 0755), linkLine("ORVA/settings", "../conf/settings"),
      folderLine("conf/", 0755), fileLine("conf/settings", 0640, "new")},
     nullptr},
    {"failed_entry_keeps_the_old_file_and_leaves_no_temporary_file",
     [](const std::string& work) {
         makeFolders(work + "/ORVA");
         writeFile(work + "/ORVA/a.txt", "old", 0755);
     },
     {folderEntry("ORVA/"), withWrongCrc(fileEntry("ORVA/a.txt", "new data"))}, false,
     "ORVA/a.txt", EIO, {folderLine("ORVA/", 0755), fileLine("ORVA/a.txt", 0755, "old")},
     nullptr},
};

// Shared by the table's TEST_P and the TEST_F at the end. The latter has no parameter, so it must
// not call GetParam().
class Upgrade : public StubTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(Upgrade, ReplacesFilesUnderTheirNames)
{
    const UpgradeCase& c = GetParam();
    if (c.unprivileged && !canSwitchUser())
        GTEST_SKIP() << "needs root to run the package as an unprivileged user; root itself "
                        "ignores permission bits";
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = c.entries;
    const std::string package = makePackage(plan);
    const std::string work = c.unprivileged ? unprivilegedFolder("work") : path("work");
    makeFolders(work);
    c.prepare(work);
    // A failed ASSERT inside prepare returns from the lambda only. Without this check the package
    // would run over a half-made installation.
    if (HasFatalFailure())
        return;

    RunOptions options;
    options.cwd = work;
    options.unprivileged = c.unprivileged;
    const RunResult result = run(package, options);

    if (c.failedName == nullptr) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(work) + "/ORVA"));
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        // The whole output is compared, so this also shows that no completion lines follow the
        // failure.
        EXPECT_EQ(result.out, "B\n" + entryFailure(c.failedName, c.error));
    }
    EXPECT_EQ(describeTree(work), tree(c.tree))
        << "every file replaced under its name, what else existed as it was, and no "
           "temporary file left";
    // Rows with nullptr hold an empty std::function, and calling one throws.
    if (c.check)
        c.check(work);
}

INSTANTIATE_TEST_SUITE_P(, Upgrade, ::testing::ValuesIn(kCases), CaseName());

// A child that maps the product's library as a running program does, and
// reports at the end whether the mapping still holds what it held.
class MappingChild {
public:
    // Two pipes keep the order: the child sends a byte on ready once the library is mapped, then
    // blocks on go until finish() writes, so its comparison happens after the upgrade.
    // Close-on-exec keeps programs started in between from holding the pipe ends.
    MappingChild(const std::string& library, const std::string& content)
    {
        int ready[2];
        int go[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(library.c_str(), O_RDONLY | O_CLOEXEC);
            // A private mapping still reads untouched pages from the file, and the child touches
            // none before the comparison. Changes made in the old inode can therefore show up
            // there.
            void* map = fd < 0 ? MAP_FAILED
                               : mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0);
            // Leaving without writing to ready makes the parent's read return 0, so mapped() is
            // false. _exit skips the exit handlers and buffered output copied from the test
            // process.
            if (map == MAP_FAILED)
                _exit(3);
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
                _exit(4);
            _exit(std::memcmp(map, content.data(), content.size()) == 0 ? 0 : 1);
        }
        // The parent must drop its own write end first, or its read below would never see end of
        // file when the child exits early.
        close(ready[1]);
        close(go[0]);
        char byte = 0;
        mapped_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        go_ = go[1];
    }
    ~MappingChild()
    {
        if (go_ >= 0)
            close(go_);
        if (pid_ > 0)
            (void)finish();
    }

    bool mapped() const { return mapped_; }
    // The child's status: 0 when the mapping held the old content.
    int finish()
    {
        // The byte's value is irrelevant; its arrival releases the child. The result is the raw
        // wait status: exit code 1 gives 256, death by a signal gives a nonzero value too, and a
        // failed wait gives -1.
        char byte = 'g';
        (void)write(go_, &byte, 1);
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            status = -1;
        // Marks the child as reaped, so the destructor does not wait for it again.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool mapped_ = false;
};

TEST_F(Upgrade, RunningProgramKeepsRunningAndItsFilesAreReplaced)
{
    if (!isRegularFile("/bin/sleep"))
        GTEST_SKIP() << "needs /bin/sleep as the product's running program";
    // Three 4 KiB pages, 12,288 bytes, against a new library of 3 bytes. Had the old file been
    // truncated in place, the second and third pages would lie past its end and raise SIGBUS when
    // touched.
    const std::string oldLibrary(3 * 4096, 'o');
    const std::string work = path("work");
    makeFolders(work + "/ORVA/bin");
    makeFolders(work + "/ORVA/lib");
    // A real executable is needed, because Linux refuses to open a running program's file for
    // writing (ETXTBSY); an upgrade that wrote into it would fail here.
    writeFile(work + "/ORVA/bin/tool", readFile("/bin/sleep"), 0755);
    writeFile(work + "/ORVA/lib/libw1.so", oldLibrary, 0644);
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {folderEntry("ORVA/"), folderEntry("ORVA/bin/"),
                    fileEntry("ORVA/bin/tool", "#!/bin/sh\necho new\n", 0755),
                    folderEntry("ORVA/lib/"), fileEntry("ORVA/lib/libw1.so", "new", 0644)};
    const std::string package = makePackage(plan);

    const pid_t running = fork();
    if (running == 0) {
        const std::string tool = work + "/ORVA/bin/tool";
        execl(tool.c_str(), tool.c_str(), "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(running, 0);
    // Running once its image is the tool.
    const std::string exe = "/proc/" + std::to_string(running) + "/exe";
    // Until execl takes effect, the link in /proc still names the test program. The loop polls
    // every 10 ms, at most 500 times, about 5 seconds.
    for (int wait = 0; wait < 500 && physicalPath(exe) != physicalPath(work + "/ORVA/bin/tool");
         ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MappingChild mapping(work + "/ORVA/lib/libw1.so", oldLibrary);
    ASSERT_TRUE(mapping.mapped());

    RunOptions options;
    options.cwd = work;
    const RunResult result = run(package, options);

    int status = 0;
    // With WNOHANG, 0 means the child exists and has not ended. This has to be asked before the
    // kill, which would hide an earlier death.
    const bool stillRunning = waitpid(running, &status, WNOHANG) == 0;
    kill(running, SIGKILL);
    (void)waitpid(running, &status, 0);
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(work) + "/ORVA"))
        << "a running executable must not make its entry fail";
    EXPECT_EQ(readFile(work + "/ORVA/bin/tool"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(readFile(work + "/ORVA/lib/libw1.so"), "new");
    EXPECT_TRUE(stillRunning) << "the running program must keep running";
    // Only now is the child told to compare, with the new library already in place under the name.
    EXPECT_EQ(mapping.finish(), 0)
        << "a program that maps the old library must keep its content (and not die of "
           "SIGBUS)";
}

}  // namespace
}  // namespace orva::test
