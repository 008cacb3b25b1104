// Root installs into a destination that another user (nobody) prepared:
// that user's links are refused wherever they are met, so nothing outside
// the destination changes; the user's own links, and the run of the owner
// of a shared folder, keep working.
#include "exchange_racer.h"
#include "harness.h"
#include "intercepted_runs.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orva::test {
namespace {

// Sets the bits with chmod, since a mode given at creation would pass through the umask. Just the
// last folder of the path changes owner; a parent made on the way stays root's.
void makeOthersFolder(const std::string& path, mode_t mode = 0755)
{
    makeFolders(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    giveToUnprivileged(path);
}

// The target is stored as text and resolved from the folder that holds the link:
// "../../secret/folder" at out/dest/ORVA/bin starts from out/dest/ORVA and so reaches
// out/secret/folder.
void makeOthersLink(const std::string& target, const std::string& at)
{
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    giveToUnprivileged(at);
}

// "out/secret/" is root's alone: a root-only folder and file that no entry
// may reach.
void makeSecret(const std::string& out)
{
    makeFolders(out + "/secret/folder");
    ASSERT_EQ(chmod((out + "/secret/folder").c_str(), 0700), 0);
    writeFile(out + "/secret/file", "root only\n", 0600);
}

// Folders come before what they hold, and each of the three entries is a place where a case can
// plant a link. The comment "B" is the first line the run prints, hence the "B\n" in the expected
// outputs.
ZipPlan toolPackage()
{
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {folderEntry("ORVA/"), folderEntry("ORVA/bin/"),
                    fileEntry("ORVA/bin/tool", "#!/bin/sh\n", 0755)};
    return plan;
}

struct TrustCase {
    const char* name;
    // Lays out "out" (root's, 0755) with the destination "out/dest".
    std::function<void(const std::string& out)> prepare;
    bool asUnprivileged;     // the run itself is nobody's
    const char* failedName;  // nullptr: the installation completes
    std::vector<std::string> landed;  // files under out that then hold the package's data
    const char* why;
};

// failedName is the entry at whose own path the link stands: a link at ORVA/bin must already stop
// "ORVA/bin/", before "ORVA/bin/tool" is tried.
const TrustCase kCases[] = {
    {"other_users_link_to_a_root_only_folder",
     [](const std::string& out) {
         makeFolders(out + "/dest");
         makeOthersFolder(out + "/dest/ORVA");
         makeOthersLink("../../secret/folder", out + "/dest/ORVA/bin");
     },
     false, "ORVA/bin/", {},
     "another user's link on the way must not be followed into a root-only folder"},
    {"other_users_link_to_a_root_only_file",
     [](const std::string& out) {
         makeFolders(out + "/dest");
         makeOthersFolder(out + "/dest/ORVA");
         makeOthersFolder(out + "/dest/ORVA/bin");
         makeOthersLink("../../../secret/file", out + "/dest/ORVA/bin/tool");
     },
     false, "ORVA/bin/tool", {},
     "another user's link at an entry's own path must not lead a write to a root-only file"},
    {"product_folder_an_other_users_link_in_a_sticky_folder",
     [](const std::string& out) {
         makeFolders(out + "/dest");
         // In a sticky, world-writable folder Linux may itself refuse to follow another user's
         // link, depending on a system setting. The result must be the same with that setting off.
         ASSERT_EQ(chmod((out + "/dest").c_str(), 01777), 0);
         makeOthersLink("../secret/folder", out + "/dest/ORVA");
     },
     false, "ORVA/", {},
     "another user's link in a sticky folder must be refused whatever the kernel protects"},

    // Positive controls.
    {"root_installs_over_its_own_link", [](const std::string& out) {
         makeFolders(out + "/dest/ORVA");
         makeFolders(out + "/elsewhere");
         // The link leads from out/dest/ORVA to out/elsewhere, so the entry ORVA/bin/tool has to
         // turn up as elsewhere/tool.
         ASSERT_EQ(symlink("../../elsewhere", (out + "/dest/ORVA/bin").c_str()), 0);
     },
     false, nullptr, {"elsewhere/tool"},
     "a link that root, the running user, made in an earlier installation is followed"},
    {"user_installs_over_its_own_link",
     [](const std::string& out) {
         makeOthersFolder(out + "/dest");
         makeOthersFolder(out + "/dest/ORVA");
         // The link's target must be nobody's as well: this run has no root rights, and could not
         // create the tool in a folder of root's with mode 0755.
         makeOthersFolder(out + "/elsewhere");
         makeOthersLink("../../elsewhere", out + "/dest/ORVA/bin");
     },
     true, nullptr, {"elsewhere/tool"},
     "a link that the running user made in an earlier installation is followed"},
    {"owner_installs_into_a_sticky_folder",
     [](const std::string& out) { makeOthersFolder(out + "/dest", 01777); }, true, nullptr,
     {"dest/ORVA/bin/tool"}, "the owner of a shared sticky folder installs into it as usual"},
};

class UntrustedDestination : public StubTest,
                             public ::testing::WithParamInterface<TrustCase> {};

// Each case runs in a fixed order: secret, layout, snapshot, run, comparison. The refusing cases
// and the positive controls share this body and differ just in the output they expect.
TEST_P(UntrustedDestination, FollowsOnlyLinksOfRootAndTheRunningUser)
{
    if (!canSwitchUser())
        GTEST_SKIP() << "needs root to make objects of another user and to run as one";
    const TrustCase& c = GetParam();
    const std::string package = makePackage(toolPackage());
    const std::string out = path("out");
    makeFolders(out);
    makeSecret(out);
    c.prepare(out);
    // An ASSERT that fails inside prepare returns from the lambda alone; without this check the
    // run would start on a half-made layout.
    if (HasFatalFailure())
        return;
    const std::string secretBefore = describeTree(out + "/secret");

    RunOptions options;
    options.cwd = out;
    // The destination is relative to cwd, so the run reaches it as "dest", while the completion
    // lines carry its physical path.
    options.args = {"-p", "dest"};
    options.unprivileged = c.asUnprivileged;
    const RunResult result = run(package, options);

    if (c.failedName == nullptr) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(out + "/dest") + "/ORVA"))
            << c.why;
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        // Root passes ordinary permission checks, so a root-only target would not by itself
        // produce EACCES. The error shows that the link was refused and not merely that its target
        // was closed.
        EXPECT_EQ(result.out, "B\n" + entryFailure(c.failedName, EACCES)) << c.why;
    }
    // Compared after refused and completed runs alike, because a run could report the right
    // failure and still have changed the target first.
    EXPECT_EQ(describeTree(out + "/secret"), secretBefore)
        << "nothing outside the destination may change: " << c.why;
    for (const std::string& file : c.landed)
        EXPECT_EQ(readFile(out + "/" + file), "#!/bin/sh\n") << c.why;
}

INSTANTIATE_TEST_SUITE_P(, UntrustedDestination, ::testing::ValuesIn(kCases), CaseName());

// Another user swaps the product folder, while the run goes on, for a
// folder of theirs (the decoy). Whenever the swap lands, the run must take
// the decoy for nothing it made: it neither writes into it nor gives it
// bits, nor follows a link in it.

// The path in folder of the object with info's device and inode; "" when
// there is none.
std::string findByIdentity(const std::string& folder, const struct stat& identity)
{
    std::string found;
    for (const std::string& entry : listTree(folder)) {
        std::string path = folder + "/" + entry;
        if (path.back() == '/')
            path.pop_back();
        struct stat info;
        if (lstat(path.c_str(), &info) == 0 && info.st_dev == identity.st_dev &&
            info.st_ino == identity.st_ino)
            found = path;
    }
    return found;
}

enum class Swap {
    kRacing,         // a racing process exchanges ORVA and the decoy, run after run
    kBeforeOpening,  // once, between the making of the product folder and its opening
    kBeforeNaming,   // once, between its opening and the rename that names it
    // None, in a run that cannot rename without replacing (a kernel before
    // 3.15 answers renameat2 with ENOSYS): the positive control.
    kNoneWithoutRenameat2,
};

struct DecoyCase {
    const char* name;
    // Makes the decoy folder at the path given.
    std::function<void(const std::string& decoy)> prepare;
    Swap swap;
    const char* why;
};

const DecoyCase kDecoyCases[] = {
    // Its "d" leads to a root-only file: the bits of the created folder
    // ORVA/d must reach only that folder.
    {"decoy_with_a_link_to_a_root_only_file",
     [](const std::string& decoy) {
         makeOthersFolder(decoy);
         makeOthersLink("../../secret/file", decoy + "/d");
     },
     Swap::kRacing, "a link in a swapped folder must not pass on the bits of a created folder"},
    // Empty and private: root's files would land in it, or ORVA's bits.
    {"empty_private_decoy", [](const std::string& decoy) { makeOthersFolder(decoy, 0700); },
     Swap::kRacing, "a swapped folder must not be taken for one the run created"},
    {"other_users_folder_swapped_in_before_it_is_opened",
     [](const std::string& decoy) { makeOthersFolder(decoy, 0700); }, Swap::kBeforeOpening,
     "another user's folder at the name of a folder just made must not be taken for it"},
    // Root's own folders, which another user may rename in a folder that
    // everyone may write: one that holds something, and an empty one with
    // bits that no folder just made has.
    {"roots_own_folder_with_a_file_swapped_in_before_it_is_opened",
     [](const std::string& decoy) {
         makeFolders(decoy);
         ASSERT_EQ(chmod(decoy.c_str(), 0700), 0);
         writeFile(decoy + "/private", "root's own\n", 0600);
     },
     Swap::kBeforeOpening, "a folder of root's that holds something is not one just made"},
    {"roots_own_empty_folder_swapped_in_before_it_is_opened",
     [](const std::string& decoy) {
         makeFolders(decoy);
         ASSERT_EQ(chmod(decoy.c_str(), 0751), 0);
     },
     Swap::kBeforeOpening, "a folder of root's with bits for others is not one just made"},
    {"other_users_folder_swapped_in_before_it_is_named",
     [](const std::string& decoy) { makeOthersFolder(decoy, 0700); }, Swap::kBeforeNaming,
     "the folder that gets the name must be the one that was checked"},
    {"no_swap_on_a_kernel_without_renameat2",
     [](const std::string& decoy) { makeOthersFolder(decoy, 0700); },
     Swap::kNoneWithoutRenameat2,
     "without a rename that refuses to replace, folders are still made and named"},
};

class SwappedProductFolder : public StubTest,
                             public ::testing::WithParamInterface<DecoyCase> {};

TEST_P(SwappedProductFolder, GetsNoEntriesAndNoBits)
{
    if (!canSwitchUser())
        GTEST_SKIP() << "needs root to make objects of another user and to run as one";
    const DecoyCase& c = GetParam();
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {folderEntry("ORVA/"), folderEntry("ORVA/d/")};
    for (int file = 0; file < 300; ++file)
        plan.entries.push_back(fileEntry("ORVA/f" + std::to_string(file), "data"));
    const std::string package = makePackage(plan);
    const std::string out = path("out");
    const std::string dest = out + "/dest";
    makeFolders(out);
    makeSecret(out);
    const std::string secretBefore = describeTree(out + "/secret");

    const int runs = c.swap == Swap::kRacing ? 8 : 1;
    int swappedRuns = 0;
    for (int runNumber = 0; runNumber < runs; ++runNumber) {
        removeTree(dest);
        makeFolders(dest);
        // World-writable and not sticky: anyone may rename what is in it.
        ASSERT_EQ(chmod(dest.c_str(), 0777), 0);
        c.prepare(dest + "/decoy");
        if (HasFatalFailure())
            return;
        struct stat decoy;
        ASSERT_EQ(lstat((dest + "/decoy").c_str(), &decoy), 0);
        const std::string decoyBefore = describeTree(dest + "/decoy");
        if (c.swap == Swap::kRacing) {
            ExchangeRacer racer(dest + "/ORVA", dest + "/decoy");
            ASSERT_TRUE(racer.started());
            RunOptions options;
            options.cwd = out;
            options.args = {"-p", "dest"};
            const RunResult result = run(package, options);
            racer.stop();
            const bool completed =
                result.out == "B\n" + completionLines(physicalPath(dest) + "/ORVA");
            const bool refusedSwap =
                result.out == "B\n" + entryFailure("dest/ORVA", EACCES) ||
                result.out == "B\n" + entryFailure("dest/ORVA/d", EACCES) ||
                result.out == "B\n" + entryFailure("ORVA/", EACCES) ||
                result.out == "B\n" + entryFailure("ORVA/d/", EACCES);
            EXPECT_TRUE((result.exitCode == 0 && completed) ||
                        (result.exitCode == 1 && refusedSwap))
                << "a swapped folder must fail the run with EACCES naming it; run " << runNumber
                << ": " << result;
            swappedRuns += result.exitCode == 1;
        } else {
            const bool swaps = c.swap != Swap::kNoneWithoutRenameat2;
            const InterceptedRun result = runSwappingAt(
                c.swap == Swap::kBeforeOpening ? __NR_openat
                                               : swaps ? __NR_renameat2 : 0,
                swaps ? 0 : ENOSYS, package, {"-p", "dest"}, out, dest, "decoy");
            if (!result.intercepted && result.refusedWith != 0)
                GTEST_SKIP() << "needs seccomp's user notifications (Linux 5.5 or newer) to "
                                "stop the run between making a folder and naming it: "
                             << std::strerror(result.refusedWith);
            ASSERT_TRUE(result.intercepted)
                << "the run was not stopped at its calls although the system offers it: "
                << result.out;
            ASSERT_EQ(result.swapped, swaps) << result.out;
            EXPECT_EQ(result.exitCode, swaps ? 1 : 0) << result.out;
            EXPECT_EQ(result.out, swaps ? "B\n" + entryFailure("ORVA/", EACCES)
                                        : "B\n" + completionLines(physicalPath(dest) + "/ORVA"))
                << c.why;
            if (!swaps) {
                EXPECT_EQ(listTree(dest + "/ORVA").size(), 301u) << c.why;
            }
        }
        ASSERT_EQ(describeTree(out + "/secret"), secretBefore)
            << "the root-only file must keep its bits and content, run " << runNumber;
        const std::string decoyNow = findByIdentity(dest, decoy);
        ASSERT_NE(decoyNow, "") << "the decoy is gone, run " << runNumber;
        EXPECT_EQ(permissionBits(decoyNow), decoy.st_mode & 07777)
            << c.why << ": the decoy must keep its bits, run " << runNumber;
        EXPECT_EQ(describeTree(decoyNow), decoyBefore)
            << c.why << ": nothing may be written into the decoy, run " << runNumber;
    }
    RecordProperty("runs_that_met_a_swap", swappedRuns);
}

INSTANTIATE_TEST_SUITE_P(, SwappedProductFolder, ::testing::ValuesIn(kDecoyCases), CaseName());

}  // namespace
}  // namespace orva::test
