// The post-install script runs only when no other user could have put it in
// place or changed it: root installs, the unprivileged user prepares the
// destination as another local user could.
// While the script runs, the stub waits for it with SIGINT and SIGQUIT
// ignored, as system() does, and passes its status on.
#include "exchange_racer.h"
#include "harness.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace orva::test {
namespace {

constexpr uid_t kThirdUid = 12345;  // a user that is neither root nor the installer

const char kBanner[] = "Banner";
const char kOwnScript[] = "#!/bin/sh\necho ran\n";
// Run as root, this would prove the other user's code ran.
const char kForeignScript[] = "#!/bin/sh\necho foreign script ran\n";

void changeOwner(const std::string& path, uid_t uid, gid_t gid)
{
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << "lchown " << path;
}

void makeScript(const std::string& installation, const std::string& script)
{
    makeFolders(installation + "/ORVA/scripts");
    writeFile(installation + "/ORVA/scripts/autorun.sh", script, 0755);
}

ZipPlan packageWithScript(uint32_t folderMode = 0755)
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/", folderMode), folderEntry("ORVA/scripts/", folderMode),
                    fileEntry("ORVA/scripts/autorun.sh", kOwnScript, 0755)};
    plan.comment = kBanner;
    return plan;
}

// Only the product folder: whatever script is found was there before.
ZipPlan packageWithoutScript()
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/")};
    plan.comment = kBanner;
    return plan;
}

std::string refusal(const std::string& script, const std::string& object)
{
    return "Not executing [" + script + "]: '" + object +
           "' can be changed by another user.\n";
}

struct TrustCase {
    const char* name;
    // Prepares the test folder; the destination is dest/ inside it.
    std::function<void(const std::string& root)> setup;
    bool packageCarriesScript;
    bool installerUnprivileged;
    mode_t umask;
    // Relative to the test folder: the object that is named; empty when the
    // script must run.
    std::string changeable;
    uint32_t folderMode = 0755;  // of the package's folder entries
};

const TrustCase kTrustCases[] = {
    // -- positive controls --
    {"own_script_of_earlier_installation",
     [](const std::string& r) { makeScript(r + "/dest", kOwnScript); }, false, false, 022, ""},
    {"package_script", [](const std::string& r) { makeFolders(r + "/dest"); }, true, false,
     022, ""},
    {"owner_of_sticky_folder",
     [](const std::string& r) {
         makeFolders(r + "/dest");
         ASSERT_EQ(chmod((r + "/dest").c_str(), 01777), 0);
     },
     true, false, 022, ""},
    // The package's folders end writable by the installer's own group.
    {"umask_002", [](const std::string& r) { makeFolders(r + "/dest"); }, true, false, 002, "",
     0775},
    {"link_of_earlier_installation",
     [](const std::string& r) {
         makeFolders(r + "/dest/ORVA/scripts");
         writeFile(r + "/dest/ORVA/scripts/real.sh", kOwnScript, 0755);
         makeLink("real.sh", r + "/dest/ORVA/scripts/autorun.sh");
     },
     false, false, 022, ""},
    {"user_runs_own_script_of_earlier_installation",
     [](const std::string& r) {
         makeScript(r + "/dest", kOwnScript);
         giveTreeToUnprivileged(r + "/dest");
     },
     false, true, 022, ""},
    {"user_with_umask_002",
     [](const std::string& r) {
         makeFolders(r + "/dest");
         giveTreeToUnprivileged(r + "/dest");
     },
     true, true, 002, "", 0775},
    // Root is trusted by every user.
    {"user_runs_scripts_of_root",
     [](const std::string& r) {
         makeScript(r + "/dest", kOwnScript);
         changeOwner(r + "/dest", kUnprivilegedUid, kUnprivilegedGid);
     },
     false, true, 022, ""},

    // -- another user had a hand in it --
    // In a sticky shared folder, the other user's own product tree.
    {"foreign_tree_in_sticky_folder",
     [](const std::string& r) {
         makeFolders(r + "/dest");
         ASSERT_EQ(chmod((r + "/dest").c_str(), 01777), 0);
         makeScript(r + "/dest", kForeignScript);
         giveTreeToUnprivileged(r + "/dest/ORVA");
     },
     false, false, 022, "dest/ORVA"},
    {"foreign_tree_under_the_package_script",
     [](const std::string& r) {
         makeFolders(r + "/dest");
         ASSERT_EQ(chmod((r + "/dest").c_str(), 01777), 0);
         makeFolders(r + "/dest/ORVA");
         giveTreeToUnprivileged(r + "/dest/ORVA");
     },
     true, false, 022, "dest/ORVA"},
    {"foreign_script_file",
     [](const std::string& r) {
         makeScript(r + "/dest", kForeignScript);
         changeOwner(r + "/dest/ORVA/scripts/autorun.sh", kUnprivilegedUid, kUnprivilegedGid);
     },
     false, false, 022, "dest/ORVA/scripts/autorun.sh"},
    {"script_writable_by_all",
     [](const std::string& r) {
         makeScript(r + "/dest", kOwnScript);
         ASSERT_EQ(chmod((r + "/dest/ORVA/scripts/autorun.sh").c_str(), 0757), 0);
     },
     false, false, 022, "dest/ORVA/scripts/autorun.sh"},
    // A sticky bit protects the names in a folder, not a file's content.
    {"script_writable_by_all_with_sticky_bit",
     [](const std::string& r) {
         makeScript(r + "/dest", kOwnScript);
         ASSERT_EQ(chmod((r + "/dest/ORVA/scripts/autorun.sh").c_str(), 01757), 0);
     },
     false, false, 022, "dest/ORVA/scripts/autorun.sh"},
    {"folder_writable_by_another_group",
     [](const std::string& r) {
         makeScript(r + "/dest", kOwnScript);
         changeOwner(r + "/dest/ORVA/scripts", 0, kUnprivilegedGid);
         ASSERT_EQ(chmod((r + "/dest/ORVA/scripts").c_str(), 0775), 0);
     },
     false, false, 022, "dest/ORVA/scripts"},
    {"foreign_link_to_own_script",
     [](const std::string& r) {
         makeFolders(r + "/dest/ORVA/scripts");
         writeFile(r + "/dest/ORVA/scripts/real.sh", kOwnScript, 0755);
         makeLink("real.sh", r + "/dest/ORVA/scripts/autorun.sh");
         changeOwner(r + "/dest/ORVA/scripts/autorun.sh", kUnprivilegedUid, kUnprivilegedGid);
     },
     false, false, 022, "dest/ORVA/scripts/autorun.sh"},
    // The link is root's, the folder it leads into is not: the real path counts.
    {"own_link_into_foreign_folder",
     [](const std::string& r) {
         makeFolders(r + "/home");
         writeFile(r + "/home/setup.sh", kForeignScript, 0755);
         giveTreeToUnprivileged(r + "/home");
         makeFolders(r + "/dest/ORVA/scripts");
         makeLink(physicalPath(r) + "/home/setup.sh", r + "/dest/ORVA/scripts/autorun.sh");
     },
     false, false, 022, "home"},
    // Anyone may rename what lies in it, the script's folder included.
    {"destination_writable_by_all",
     [](const std::string& r) {
         makeFolders(r + "/dest");
         ASSERT_EQ(chmod((r + "/dest").c_str(), 0777), 0);
     },
     true, false, 022, "dest"},
    {"user_and_a_third_users_script",
     [](const std::string& r) {
         makeScript(r + "/dest", kForeignScript);
         giveTreeToUnprivileged(r + "/dest");
         changeOwner(r + "/dest/ORVA/scripts/autorun.sh", kThirdUid, kThirdUid);
     },
     false, true, 022, "dest/ORVA/scripts/autorun.sh"},
};

class PostInstallScriptTrust : public StubTest,
                               public ::testing::WithParamInterface<TrustCase> {};

TEST_P(PostInstallScriptTrust, RunsOnlyWhatNoOtherUserCouldChange)
{
    const TrustCase& c = GetParam();
    if (!canSwitchUser())
        GTEST_SKIP() << "needs root to give files to another user and to run as one";
    c.setup(root());
    const std::string package =
        makePackage(c.packageCarriesScript ? packageWithScript(c.folderMode)
                                           : packageWithoutScript());
    RunOptions options;
    options.args = {"-p", "dest"};
    options.umask = c.umask;
    options.unprivileged = c.installerUnprivileged;
    const RunResult result = run(package, options);

    const std::string physicalRoot = physicalPath(root());
    const std::string folder = physicalRoot + "/dest/ORVA";
    const std::string script = folder + "/scripts/autorun.sh";
    const std::string summary = std::string(kBanner) + "\n" + completionLines(folder);
    if (c.changeable.empty()) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, summary + "Execute [" + script + "]\nran\n")
            << "a script that only root and the installing user could place must run";
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(result.out, summary + refusal(script, physicalRoot + "/" + c.changeable))
            << "a script another user could have placed or changed must not start, and the "
               "line must name the first such object on its real path";
    }
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(, PostInstallScriptTrust, ::testing::ValuesIn(kTrustCases),
                         CaseName());

// A current folder whose path outgrows PATH_MAX gives a relative script
// path; the folders above the current one are on its real path all the same.
class PostInstallScriptTrustBelowALongPath : public BelowALongPathTest {};

TEST_F(PostInstallScriptTrustBelowALongPath, NamesTheFolderAboveThatOthersMayWrite)
{
    makeFolderChain(root(), step_, kDepth);
    // The parent of the current folder, reached through handles.
    int folder = open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kDepth - 1 && folder >= 0; ++level) {
        const int next = openat(folder, step_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        folder = next;
    }
    ASSERT_GE(folder, 0);
    ASSERT_EQ(fchmod(folder, 0777), 0);
    close(folder);
    RunOptions options;
    options.args = {"-p", "sub"};
    options.cwdSteps.assign(kDepth, step_);
    const RunResult result = run(makePackage(packageWithScript()), options);

    EXPECT_EQ(result.exitCode, 1) << result;
    EXPECT_EQ(result.out, std::string(kBanner) + "\n" + completionLines("sub/ORVA") +
                              refusal("sub/ORVA/scripts/autorun.sh", ".."))
        << "a folder above the current one that everyone may write must stop the script";
}

// The other user swaps the product folder for one of their own, again and
// again, while root installs into a folder that everyone may write.
class PostInstallScriptRace : public StubTest {};

TEST_F(PostInstallScriptRace, SwappedProductFolderNeverRunsTheOtherUsersScript)
{
    if (!canSwitchUser())
        GTEST_SKIP() << "needs root to run the racing process as another user";
    makeFolders(path("dest"));
    ASSERT_EQ(chmod(path("dest").c_str(), 0777), 0);
    makeScript(path("dest/decoy"), "#!/bin/sh\ntouch " + path("foreign-ran") + "\n");
    // The decoy's own product folder takes the place of ORVA.
    ASSERT_EQ(rename(path("dest/decoy/ORVA").c_str(), path("dest/evil").c_str()), 0);
    removeTree(path("dest/decoy"));
    giveTreeToUnprivileged(root() + "/dest/evil");
    const std::string package = makePackage(packageWithScript());

    ExchangeRacer racer(path("dest/ORVA"), path("dest/evil"));
    ASSERT_TRUE(racer.started());

    int reachedCompletion = 0;
    const std::string physicalRoot = physicalPath(root());
    const std::string refusalOpening =
        "Not executing [" + physicalRoot + "/dest/ORVA/scripts/autorun.sh]: '";
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int attempt = 0; attempt < 200; ++attempt) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (attempt >= 20 && now.tv_sec - start.tv_sec >= 3)
            break;
        const RunResult result = run(package, {"-p", "dest"});
        // A run that met the product folder without its script finds none
        // (status 0); one that met an entry the swap broke fails it.
        EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result;
        EXPECT_EQ(result.out.find("Execute ["), std::string::npos)
            << "nothing may start from a folder that everyone may write\n" << result;
        if (result.out.find(refusalOpening) != std::string::npos)
            ++reachedCompletion;
        ASSERT_FALSE(exists(path("foreign-ran")))
            << "the other user's script ran as root\n" << result;
    }
    racer.stop();
    EXPECT_GT(racer.swaps(), 0) << "the racing process never swapped the folders";
    EXPECT_GT(reachedCompletion, 0) << "no run reached the script's check";
}

// While the post-install script runs, the stub ignores SIGINT and SIGQUIT
// as system() does: a Ctrl-C in the terminal goes to the script, which
// decides; the stub passes its status on.
struct ScriptSignalCase {
    const char* name;
    const char* script;
    std::vector<int> ignoredAtStart;
    int exitCode;  // with endSignal 0
    int endSignal;  // the signal that ends the run, or 0
    // The script's output; for "SigIgn:" the mask of the signals it
    // started with ignored, of which SIGINT and SIGQUIT are compared.
    const char* scriptOutput;
};

const char kShowIgnored[] = "#!/bin/sh\ngrep SigIgn /proc/$$/status\n";

const ScriptSignalCase kScriptCases[] = {
    {"control", "#!/bin/sh\necho done\n", {}, 0, 0, "done\n"},
    {"interrupt_and_quit_to_the_stub_are_ignored",
     "#!/bin/sh\nkill -INT $PPID\nkill -QUIT $PPID\necho done\n", {}, 0, 0, "done\n"},
    // SIGTERM is not the terminal's: at its default, it ends the stub.
    {"terminate_to_the_stub_ends_it", "#!/bin/sh\nkill -TERM $PPID\n", {}, -1, SIGTERM, ""},
    {"script_ended_by_interrupt_fails_the_run",
     "#!/bin/sh\necho before\nkill -INT $$\necho after\n", {}, 1, 0, "before\n"},
    {"script_gets_the_default_dispositions", kShowIgnored, {}, 0, 0, "SigIgn:\t0\n"},
    // As system() gives the child what its caller had.
    {"script_inherits_an_interrupt_ignored_at_start", kShowIgnored, {SIGINT}, 0, 0,
     "SigIgn:\t2\n"},
};

// The script's "SigIgn:" line with only SIGINT and SIGQUIT kept of its
// mask, in hex.
std::string keepInterruptBits(const std::string& output)
{
    const std::string label = "SigIgn:\t";
    if (output.rfind(label, 0) != 0)
        return output;
    const unsigned long long mask = std::strtoull(output.c_str() + label.size(), nullptr, 16);
    const unsigned long long kept = mask & (1ULL << (SIGINT - 1) | 1ULL << (SIGQUIT - 1));
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", kept);
    return label + hex + "\n";
}

class PostInstallScriptSignals : public StubTest,
                                 public ::testing::WithParamInterface<ScriptSignalCase> {};

TEST_P(PostInstallScriptSignals, StubWaitsForTheScriptAndPassesItsStatusOn)
{
    const ScriptSignalCase& c = GetParam();
    const std::string package = makePackage(
        productWith({folderEntry("ORVA/scripts/"), fileEntry("ORVA/scripts/autorun.sh", c.script, 0755)}));
    const std::string work = path("work");
    makeFolders(work);
    RunOptions options;
    options.cwd = work;
    options.ignoredSignals = c.ignoredAtStart;
    const RunResult result = runPackage(package, options);

    const std::string installed = physicalPath(work) + "/ORVA";
    EXPECT_EQ(result.signal, c.endSignal) << result;
    EXPECT_EQ(result.exitCode, c.exitCode) << result;
    const std::string head =
        "B\n" + completionLines(installed) + "Execute [" + installed + "/scripts/autorun.sh]\n";
    ASSERT_EQ(result.out.substr(0, head.size()), head) << result;
    EXPECT_EQ(keepInterruptBits(result.out.substr(head.size())), c.scriptOutput)
        << "SIGINT and SIGQUIT as the stub found them, in the script";
}

INSTANTIATE_TEST_SUITE_P(, PostInstallScriptSignals, ::testing::ValuesIn(kScriptCases),
                         CaseName());

}  // namespace
}  // namespace orva::test
