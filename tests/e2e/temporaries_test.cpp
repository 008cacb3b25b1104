// A temporary that an earlier run left (killed while it wrote a named
// temporary, or a run of an earlier version) is removed by the next run
// that writes a file into its folder: only a regular file of the exact
// form, the running user's own, and none that a running installation is
// still writing.
// A run holds the lock on the named temporary it writes, which is what
// keeps that file from another run's removal.
#include "harness.h"
#include "refusing_runs.h"
#include "run_watch.h"

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {

struct LeftoverCase {
    const char* name;
    // Lays out the earlier run's leftovers in the folder the run starts in,
    // which holds ORVA/ and ORVA/quiet/ already.
    std::function<void(const std::string& work)> prepare;
    std::vector<ZipEntryPlan> entries;  // beside ORVA/a.txt and ORVA/quiet/
    bool twoUsers;      // files of root and of nobody: needs root
    bool unprivileged;  // the run is nobody's, and so is the folder
    // Refused, as on a file system without unnamed files, so that the run
    // writes named temporaries itself.
    bool withoutUnnamedFiles;
    std::vector<std::string> left;  // below the folder, beside the product
};

const char kLeftover[] = ".orva-0123456789ab";

const LeftoverCase kCases[] = {
    {"exact_form_removed",
     [](const std::string& work) { writeFile(work + "/ORVA/" + kLeftover, "cut sh"); }, {},
     false, false, false, {}},
    {"exact_form_removed_where_named_temporaries_are_written",
     [](const std::string& work) { writeFile(work + "/ORVA/" + kLeftover, "cut sh"); }, {},
     false, false, true, {}},
    {"every_leftover_of_the_folder_removed",
     [](const std::string& work) {
         writeFile(work + "/ORVA/.orva-000000000000", "");
         writeFile(work + "/ORVA/.orva-ffffffffffff", "x", 0);
         writeFile(work + "/ORVA/.orva-5a5a5a5a5a5a", "y", 0755);
     },
     {}, false, false, false, {}},
    {"kept_in_a_folder_that_gets_no_file",
     [](const std::string& work) { writeFile(work + "/ORVA/quiet/" + kLeftover, "cut sh"); },
     {}, false, false, false, {"ORVA/quiet/.orva-0123456789ab"}},
    {"other_names_kept",
     [](const std::string& work) {
         for (const char* name : {".orva-0123456789a", ".orva-0123456789abc", ".orva-0123456789AB",
                                  ".orva-0123456789ag", "orva-0123456789ab", ".orva_0123456789ab",
                                  ".orva-0123456789ab~", ".Orva-0123456789ab"})
             writeFile(work + "/ORVA/" + name, "someone's");
     },
     {}, false, false, false,
     {"ORVA/.Orva-0123456789ab", "ORVA/.orva-0123456789AB", "ORVA/.orva-0123456789a",
      "ORVA/.orva-0123456789ab~", "ORVA/.orva-0123456789abc", "ORVA/.orva-0123456789ag",
      "ORVA/.orva_0123456789ab", "ORVA/orva-0123456789ab"}},
    {"folder_link_and_fifo_kept",
     [](const std::string& work) {
         makeFolders(work + "/ORVA/.orva-aaaaaaaaaaaa");
         makeLink("a.txt", work + "/ORVA/.orva-bbbbbbbbbbbb");
         ASSERT_EQ(mkfifo((work + "/ORVA/.orva-cccccccccccc").c_str(), 0600), 0);
     },
     {}, false, false, false,
     {"ORVA/.orva-aaaaaaaaaaaa/", "ORVA/.orva-bbbbbbbbbbbb", "ORVA/.orva-cccccccccccc"}},
    {"another_users_file_kept",
     [](const std::string& work) {
         writeFile(work + "/ORVA/" + kLeftover, "nobody's");
         giveToUnprivileged(work + "/ORVA/" + kLeftover);
     },
     {}, true, false, false, {"ORVA/.orva-0123456789ab"}},
    {"as_a_user_roots_file_kept_and_the_users_own_removed",
     [](const std::string& work) {
         writeFile(work + "/ORVA/.orva-111111111111", "root's");
         writeFile(work + "/ORVA/.orva-222222222222", "nobody's");
         giveToUnprivileged(work + "/ORVA/.orva-222222222222");
     },
     {}, true, true, false, {"ORVA/.orva-111111111111"}},
    {"removed_in_the_folder_a_trusted_link_leads_to",
     [](const std::string& work) {
         makeFolders(work + "/conf");
         writeFile(work + "/conf/" + std::string(kLeftover), "cut sh");
         makeLink("../conf/settings", work + "/ORVA/settings");
     },
     {fileEntry("ORVA/settings", "new settings\n")}, false, false, false,
     {"ORVA/settings", "conf/", "conf/settings"}},
};

class OldTemporaries : public StubTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(OldTemporaries, GoWithTheNextRunThatWritesIntoTheirFolder)
{
    const LeftoverCase& c = GetParam();
    if (c.twoUsers && !canSwitchUser())
        GTEST_SKIP() << "needs root to lay out files of two users";
    ZipPlan plan = productWith({fileEntry("ORVA/a.txt", "alpha\n"), folderEntry("ORVA/quiet/")});
    plan.entries.insert(plan.entries.end(), c.entries.begin(), c.entries.end());
    const std::string package = makePackage(plan);
    const std::string work = c.unprivileged ? unprivilegedFolder("work") : path("work");
    makeFolders(work + "/ORVA/quiet");
    if (c.unprivileged) {
        giveToUnprivileged(work + "/ORVA");
        giveToUnprivileged(work + "/ORVA/quiet");
    }
    c.prepare(work);
    if (HasFatalFailure())
        return;

    RunOptions options;
    options.cwd = work;
    options.unprivileged = c.unprivileged;
    RunResult result;
    if (c.withoutUnnamedFiles) {
        result = runPackageUnder(
            {ORVA_REFUSE_CALLS_PATH, "tmpfile=" + std::to_string(EOPNOTSUPP)}, package, options);
    } else {
        result = runPackage(package, options);
    }

    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(work) + "/ORVA"));
    std::vector<std::string> expected = {"ORVA/", "ORVA/a.txt", "ORVA/quiet/"};
    expected.insert(expected.end(), c.left.begin(), c.left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listTree(work), expected)
        << "only the run's own leftovers, of the exact form, in the folders it writes into, go";
}

INSTANTIATE_TEST_SUITE_P(, OldTemporaries, ::testing::ValuesIn(kCases), CaseName());

// A temporary that another installation is writing into the same folder
// at the same time stays: that run holds a lock on it.
TEST_F(OldTemporaries, OneThatARunningInstallationWritesStays)
{
    const std::string package = makePackage(productWith({fileEntry("ORVA/a.txt", "alpha\n")}));
    const std::string work = path("work");
    makeFolders(work + "/ORVA");
    const std::string written = work + "/ORVA/" + kLeftover;
    writeFile(written, "being writ");
    const int fd = open(written.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);

    RunOptions options;
    options.cwd = work;
    const RunResult result = runPackage(package, options);
    close(fd);

    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(listTree(work),
              (std::vector<std::string>{"ORVA/", "ORVA/.orva-0123456789ab", "ORVA/a.txt"}))
        << "a temporary that a live run holds must stay";
    EXPECT_EQ(readFile(written), "being writ");
}

// Where files are written under a temporary name, the run holds a lock on
// that file while it writes it, so that another run into the same folder
// does not take it for a leftover.
class NamedTemporary : public StubTest {};

TEST_F(NamedTemporary, IsLockedWhileItIsWritten)
{
    const std::string package = makePackage(productWith({largeEntry("ORVA/big.bin")}));
    for (const Refusal refusal : {Refusal::kTmpfileUnsupported, Refusal::kNoLinkForm}) {
        SCOPED_TRACE(refusalRules(refusal));
        const std::string work = path("work-" + std::to_string(static_cast<int>(refusal)));
        makeFolders(work + "/ORVA");
        const std::string product = physicalPath(work + "/ORVA");
        std::string temporary;
        bool locked = false;
        RunOptions options;
        options.cwd = work;
        options.whileRunning = [&](pid_t pid) {
            if (waitFor(pid, [&] { return writePosition(pid, product) >= kLargeProgressMark; }) &&
                stopRun(pid)) {
                for (const std::string& name : listTree(work + "/ORVA")) {
                    if (!isTemporaryName(name))
                        continue;
                    temporary = name;
                    const int fd = open((work + "/ORVA/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                    locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
                    if (fd >= 0)
                        close(fd);
                }
            }
            kill(pid, SIGCONT);
        };
        const RunResult result = runRefusing(package, options, refusal);

        ASSERT_FALSE(temporary.empty()) << "the run must write under a temporary name\n" << result;
        EXPECT_TRUE(locked) << "the temporary " << temporary << " of a live run must be locked";
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_TRUE(isNewLarge(work + "/ORVA/big.bin"));
    }
}

}  // namespace
}  // namespace orva::test
