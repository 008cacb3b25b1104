// Root installs into a destination that another user (nobody) prepared:
// that user's links are refused wherever they are met, so nothing outside
// the destination changes; the user's own links, and the run of the owner
// of a shared folder, keep working.
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orva::test {
namespace {

void giveToUnprivileged(const std::string& path)
{
    ASSERT_EQ(lchown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid), 0) << path;
}

void makeOthersFolder(const std::string& path, mode_t mode = 0755)
{
    makeFolders(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    giveToUnprivileged(path);
}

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
         ASSERT_EQ(chmod((out + "/dest").c_str(), 01777), 0);
         makeOthersLink("../secret/folder", out + "/dest/ORVA");
     },
     false, "ORVA/", {},
     "another user's link in a sticky folder must be refused whatever the kernel protects"},

    // Positive controls.
    {"root_installs_over_its_own_link", [](const std::string& out) {
         makeFolders(out + "/dest/ORVA");
         makeFolders(out + "/elsewhere");
         ASSERT_EQ(symlink("../../elsewhere", (out + "/dest/ORVA/bin").c_str()), 0);
     },
     false, nullptr, {"elsewhere/tool"},
     "a link that root, the running user, made in an earlier installation is followed"},
    {"user_installs_over_its_own_link",
     [](const std::string& out) {
         makeOthersFolder(out + "/dest");
         makeOthersFolder(out + "/dest/ORVA");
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
    if (HasFatalFailure())
        return;
    const std::string secretBefore = describeTree(out + "/secret");

    RunOptions options;
    options.cwd = out;
    options.args = {"-p", "dest"};
    options.unprivileged = c.asUnprivileged;
    const RunResult result = run(package, options);

    if (c.failedName == nullptr) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(out + "/dest") + "/ORVA"))
            << c.why;
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(result.out, "B\n" + entryFailure(c.failedName, EACCES)) << c.why;
    }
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
class SwappingRacer {
public:
    // Exchanges first and second, as nobody, until stopped or for at most
    // a few seconds.
    SwappingRacer(const std::string& first, const std::string& second)
    {
        pid_ = fork();
        if (pid_ != 0)
            return;
        if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedGid) != 0 ||
            setuid(kUnprivilegedUid) != 0)
            _exit(126);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end)
            (void)renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(),
                            RENAME_EXCHANGE);
        _exit(0);
    }
    ~SwappingRacer() { stop(); }
    SwappingRacer(const SwappingRacer&) = delete;
    SwappingRacer& operator=(const SwappingRacer&) = delete;

    bool started() const { return pid_ > 0; }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        int status = 0;
        (void)waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct DecoyCase {
    const char* name;
    // Makes the decoy folder, the other user's, at the path given.
    std::function<void(const std::string& decoy)> prepare;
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
     "a link in a swapped folder must not pass on the bits of a created folder"},
    // Empty and private: root's files would land in it, or ORVA's bits.
    {"empty_private_decoy", [](const std::string& decoy) { makeOthersFolder(decoy, 0700); },
     "a swapped folder must not be taken for one the run created"},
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

    constexpr int kRuns = 8;
    int swappedRuns = 0;
    for (int runNumber = 0; runNumber < kRuns; ++runNumber) {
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
        SwappingRacer racer(dest + "/ORVA", dest + "/decoy");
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
        EXPECT_TRUE((result.exitCode == 0 && completed) || (result.exitCode == 1 && refusedSwap))
            << "a swapped folder must fail the run with EACCES naming it; run " << runNumber
            << ": " << result;
        swappedRuns += result.exitCode == 1;
        ASSERT_EQ(describeTree(out + "/secret"), secretBefore)
            << "the root-only file must keep its bits and content, run " << runNumber;
        // The racer leaves the decoy at either name.
        std::string decoyNow;
        for (const std::string name : {"decoy", "ORVA"}) {
            struct stat info;
            if (lstat((dest + "/" + name).c_str(), &info) == 0 && info.st_ino == decoy.st_ino &&
                info.st_dev == decoy.st_dev)
                decoyNow = dest + "/" + name;
        }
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
