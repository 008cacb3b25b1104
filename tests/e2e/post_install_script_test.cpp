// The post-install script, seen from outside: what it receives and what its
// status makes of the run (PostInstallScript, PostInstallScriptOutcome),
// what counts as one (PostInstallScriptShape), that it runs only when no
// other user could have put it in place or changed it
// (PostInstallScriptTrust, PostInstallScriptRace: root installs, the
// unprivileged user prepares the destination as another local user could),
// and that the stub waits for it with SIGINT and SIGQUIT ignored, as
// system() does (PostInstallScriptSignals).
#include "defined_messages.h"
#include "exchange_racer.h"
#include "harness.h"
#include "script_packages.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace orva::test {
namespace {

std::vector<std::string> ownArguments()
{
    const std::string bytes = readFile("/proc/self/cmdline");
    std::vector<std::string> args;
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find('\0', at);
        args.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

// The descriptors open in this process, as "0,1,2"; with
// inheritedOnly, only those a child would inherit.
std::string openDescriptors(bool inheritedOnly = false)
{
    std::vector<int> numbers;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* item = readdir(folder)) {
            if (item->d_name[0] == '.')
                continue;
            const int fd = std::atoi(item->d_name);
            const bool inherited = (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
            if (fd != dirfd(folder) && (inherited || !inheritedOnly))
                numbers.push_back(fd);
        }
        closedir(folder);
    }
    std::sort(numbers.begin(), numbers.end());
    std::string list;
    for (const int fd : numbers)
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    return list;
}

// Started as a post-install script through a link to this binary, the test
// binary reports what it received and ends before any test runs: a shell
// script cannot show its own argument zero, since the kernel replaces it.
// Known by its name, not by the environment, which is under test. Kept for
// the side effect alone, so nothing reads the flag.
[[maybe_unused]] const bool kProbeReported = [] {
    const std::vector<std::string> args = ownArguments();
    if (args.empty() || !endsWith(args[0], "/autorun.sh"))
        return false;
    std::string report = "argc=" + std::to_string(args.size()) + "\n";
    for (size_t i = 0; i < args.size(); ++i)
        report += "argv[" + std::to_string(i) + "]=" + args[i] + "\n";
    char cwd[PATH_MAX];
    report += "cwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        variables.push_back(*variable);
    std::sort(variables.begin(), variables.end());
    for (const std::string& variable : variables)
        report += "env " + variable + "\n";
    report += "fds=" + openDescriptors() + "\n";
    report += "stdin=" + readFile("/dev/stdin");
    // The probe has nowhere to report a failed write; the test sees it.
    (void)!write(1, report.data(), report.size());
    (void)!write(2, "probe stderr\n", 13);
    _exit(0);
}();

constexpr uid_t kThirdUid = 12345;  // a user that is neither root nor the installer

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

// ==== Running the script ====

class PostInstallScript : public StubTest {};

TEST_F(PostInstallScript, ReceivesItsPathAloneAndTheStubsSurroundings)
{
    makeFolders(path("start"));
    makeFolders(path("dest/ORVA/scripts"));
    makeLink(physicalPath("/proc/self/exe"), path("dest/ORVA/scripts/autorun.sh"));
    ZipPlan plan = productWithoutScript(kBannerWithHint);
    plan.entries.push_back(folderEntry("ORVA/scripts/"));
    const std::string package = makePackage(plan);

    RunOptions options;
    options.cwd = path("start");
    options.args = {"-p", "../dest"};
    options.env["ODD"] = "a b\tc\\d";
    options.env["EMPTY"] = "";
    options.stdinText = "typed at the terminal\n";
    const RunResult result = run(package, options);

    const std::string physicalRoot = physicalPath(root());
    const std::string folder = physicalRoot + "/dest/ORVA";
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "Banner\n" + completionLines(folder) + executeLine(folder) +
                              "argc=1\n"
                              "argv[0]=" + scriptIn(folder) + "\n"
                              "cwd=" + physicalRoot + "/start\n"
                              "env EMPTY=\n"
                              "env LC_ALL=C\n"
                              "env ODD=a b\tc\\d\n"
                              "env PATH=/usr/bin:/bin\n"
                              "fds=" + openDescriptors(true) + "\n"
                              "stdin=typed at the terminal\n")
        << "the script gets its path alone as argument zero, the stub's folder, its "
           "environment unchanged, its standard input and none of the stub's own files";
    EXPECT_EQ(result.err, "probe stderr\n") << "the script writes to the stub's standard error";
}

TEST_F(PostInstallScript, ClosedStandardInputNeverBecomesThePackage)
{
    makeFolders(path("ORVA/scripts"));
    makeLink(physicalPath("/proc/self/exe"), path("ORVA/scripts/autorun.sh"));
    ZipPlan plan = productWithoutScript(kBanner);
    plan.entries.push_back(folderEntry("ORVA/scripts/"));
    const std::string package = makePackage(plan);

    RunOptions options;
    options.args = {"-c", "exec " + launcherForShell() + "\"$0\" <&-", package};
    options.env["LC_ALL"] = "C";
    options.cwd = root();
    const RunResult result = runProgram("/bin/sh", options);

    const std::string folder = physicalPath(root()) + "/ORVA";
    EXPECT_EQ(result.exitCode, 0) << result;
    // What the test itself hands down (0, 1, 2 and whatever it inherited),
    // nothing of the stub's.
    const std::string tail = "fds=" + openDescriptors(true) + "\nstdin=";
    EXPECT_TRUE(endsWith(result.out, tail))
        << "a standard input closed at start reads as empty in the script, never as the "
           "package file, and the package's descriptors stay with the stub\n"
        << result;
    EXPECT_EQ(result.out.find("Execute [" + scriptIn(folder) + "]\n"),
              ("Banner\n" + completionLines(folder)).size())
        << result;
}

TEST_F(PostInstallScript, RunsAScriptThatIsTheOnlyFileWritten)
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/"), folderEntry("ORVA/scripts/"),
                    fileEntry("ORVA/scripts/autorun.sh", "#!/bin/sh\necho ran\n", 0755)};
    plan.comment = kBanner;
    const RunResult result = run(makePackage(plan), std::vector<std::string>{});
    const std::string folder = physicalPath(root()) + "/ORVA";
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "Banner\n" + completionLines(folder) + executeLine(folder) + "ran\n")
        << "the stub must hold no writable handle on the script it starts";
    EXPECT_EQ(result.err, "");
}

TEST_F(PostInstallScript, InheritsNoDescriptorOfTheRun)
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/"), folderEntry("ORVA/lib/"),
                    fileEntry("ORVA/lib/data", "data"), folderEntry("ORVA/scripts/"),
                    fileEntry("ORVA/scripts/autorun.sh",
                              "#!/bin/sh\n"
                              "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; exit 0\n",
                              0755)};
    plan.comment = kBanner;
    const std::string package = makePackage(plan);
    const RunResult result = run(package, std::vector<std::string>{});
    const std::string folder = physicalPath(root()) + "/ORVA";
    ASSERT_EQ(result.exitCode, 0) << result;
    const std::string head = "Banner\n" + completionLines(folder) + executeLine(folder);
    ASSERT_EQ(result.out.compare(0, head.size(), head), 0) << result;
    std::istringstream targets(result.out.substr(head.size()));
    for (std::string target; std::getline(targets, target);) {
        // The shell reads its script through a descriptor of its own.
        if (target == folder + "/scripts/autorun.sh")
            continue;
        EXPECT_NE(target, physicalPath(package)) << "the package file must not reach the script";
        EXPECT_NE(target.compare(0, physicalPath(root()).size(), physicalPath(root())), 0)
            << "no file or folder the run wrote may be open in the script: " << target;
    }
}

TEST_F(PostInstallScript, OutputFollowsTheExecuteLineInAFileToo)
{
    const std::string package = makePackage(productWithScript(
        "#!/bin/sh\necho one\necho two\n", kBannerWithHint));
    const std::string expected = "Banner\n" + completionLines(physicalPath(root()) + "/ORVA") +
                                 executeLine(physicalPath(root()) + "/ORVA") + "one\ntwo\n";
    // Standard output as a regular file, where stdio buffers whole blocks.
    RunOptions options;
    options.cwd = root();
    options.args = {"-c", "exec " + launcherForShell() + "\"$0\" >out.txt", package};
    const RunResult result = runProgram("/bin/sh", options);
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(readFile(path("out.txt")), expected)
        << "every line of the stub must be out, once, before the script writes";
}

TEST_F(PostInstallScript, WaitsForTheScriptToEnd)
{
    // The script lets go of the pipes first, so only the stub's wait keeps
    // the run going until the file is written.
    const std::string package = makePackage(productWithScript(
        "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\nsleep 1\necho done >finished\n", kBanner));
    const RunResult result = run(package, std::vector<std::string>{});
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_TRUE(isRegularFile(path("finished")))
        << "the stub must not end before its script has ended";
}

struct ScriptOutcomeCase {
    const char* name;
    std::string script;
    uint32_t mode;
    bool unprivileged;
    int exitCode;
    std::string scriptOut;  // %SH% stands for the standard shell's program
    std::string err;        // %SCRIPT% stands for the script path
};

const ScriptOutcomeCase kScriptOutcomeCases[] = {
    {"exits_zero", "#!/bin/sh\necho ran\nexit 0\n", 0755, false, 0, "ran\n", ""},
    {"exits_three", "#!/bin/sh\necho ran\nexit 3\n", 0755, false, 1, "ran\n", ""},
    {"exits_255", "#!/bin/sh\nexit 255\n", 0755, false, 1, "", ""},
    {"killed_by_signal", "#!/bin/sh\necho ran\nkill -KILL $$\n", 0755, false, 1, "ran\n", ""},
    {"hung_up", "#!/bin/sh\nkill -HUP $$\n", 0755, false, 1, "", ""},
    {"no_interpreter_line", "echo ran under $(readlink /proc/$$/exe)\n", 0755, false, 0,
     "ran under %SH%\n", ""},
    // Run by its interpreter line, argument included, not read by a shell.
    {"interpreter_line_with_argument", "#!/bin/sh -e\nfalse\necho not reached\n", 0755, false,
     1, "", ""},
    {"missing_interpreter", "#!/nonexistent/interpreter\n", 0755, false, 1, "",
     "execvp(%SCRIPT%) failed with error 2!\n"},
    {"not_executable", "#!/bin/sh\necho ran\n", 0644, true, 1, "",
     "execvp(%SCRIPT%) failed with error 13!\n"},
    {"executable_for_the_user", "#!/bin/sh\necho ran\n", 0700, true, 0, "ran\n", ""},
};

class PostInstallScriptOutcome : public StubTest,
                                public ::testing::WithParamInterface<ScriptOutcomeCase> {};

TEST_P(PostInstallScriptOutcome, ExitsZeroOnlyWhenTheScriptDid)
{
    const ScriptOutcomeCase& c = GetParam();
    RunOptions options;
    if (c.unprivileged) {
        SKIP_WITHOUT_UNPRIVILEGED_USER();
        options.cwd = unprivilegedFolder("user");
        options.unprivileged = true;
    }
    const std::string package =
        makePackage(productWithScript(c.script, kBannerWithHint, c.mode));
    const RunResult result = run(package, options);

    const std::string folder =
        physicalPath(options.cwd.empty() ? root() : options.cwd) + "/ORVA";
    EXPECT_EQ(result.exitCode, c.exitCode)
        << "a script that fails to start, exits non-zero or dies by a signal fails the run\n"
        << result;
    EXPECT_EQ(result.out, "Banner\n" + completionLines(folder) + executeLine(folder) +
                              replaceAll(c.scriptOut, "%SH%", physicalPath("/bin/sh")))
        << "the hint stays hidden and nothing follows the script's own output";
    EXPECT_EQ(result.err, replaceAll(c.err, "%SCRIPT%", scriptIn(folder)));
}

INSTANTIATE_TEST_SUITE_P(, PostInstallScriptOutcome, ::testing::ValuesIn(kScriptOutcomeCases),
                         CaseName());

// ==== What counts as a script ====

struct ScriptShapeCase {
    const char* name;
    // Makes ORVA/scripts/autorun.sh in the given scripts folder.
    std::function<void(const std::string& scripts)> make;
    bool present;
    bool unprivileged = false;
};

const char kRunScript[] = "#!/bin/sh\necho \"ran $0\"\n";

const ScriptShapeCase kScriptShapeCases[] = {
    {"left_by_earlier_installation",
     [](const std::string& s) { writeFile(s + "/autorun.sh", kRunScript, 0755); }, true},
    {"link_to_file",
     [](const std::string& s) {
         writeFile(s + "/target.sh", kRunScript, 0755);
         makeLink("target.sh", s + "/autorun.sh");
     },
     true},
    {"folder", [](const std::string& s) { makeFolders(s + "/autorun.sh"); }, false},
    {"link_to_folder",
     [](const std::string& s) {
         makeFolders(s + "/elsewhere");
         makeLink("elsewhere", s + "/autorun.sh");
     },
     false},
    {"dangling_link", [](const std::string& s) { makeLink("missing.sh", s + "/autorun.sh"); },
     false},
    {"link_loop", [](const std::string& s) { makeLink("autorun.sh", s + "/autorun.sh"); },
     false},
    {"link_to_device", [](const std::string& s) { makeLink("/dev/null", s + "/autorun.sh"); },
     false},
    {"fifo",
     [](const std::string& s) {
         ASSERT_EQ(mkfifo((s + "/autorun.sh").c_str(), 0755), 0);
     },
     false},
    // Root owns a scripts folder that the installing user may not search.
    {"unsearchable_scripts_folder",
     [](const std::string& s) {
         writeFile(s + "/autorun.sh", kRunScript, 0755);
         ASSERT_EQ(chmod(s.c_str(), 0700), 0);
     },
     false, true},
};

class PostInstallScriptShape : public StubTest,
                              public ::testing::WithParamInterface<ScriptShapeCase> {};

TEST_P(PostInstallScriptShape, RunsOnlyARegularFileFoundByFollowingLinks)
{
    const ScriptShapeCase& c = GetParam();
    RunOptions options;
    options.cwd = root();
    if (c.unprivileged) {
        SKIP_WITHOUT_UNPRIVILEGED_USER();
        options.cwd = unprivilegedFolder("user");
        options.unprivileged = true;
    }
    options.timeoutSeconds = 20;  // a stub that opens the fifo would hang
    makeFolders(options.cwd + "/ORVA/scripts");
    c.make(options.cwd + "/ORVA/scripts");
    // The package carries no script: only the file system decides.
    const RunResult result = run(makePackage(productWithoutScript(kBannerWithHint)), options);

    const std::string folder = physicalPath(options.cwd) + "/ORVA";
    EXPECT_EQ(result.exitCode, 0) << result;
    if (c.present) {
        EXPECT_EQ(result.out, "Banner\n" + completionLines(folder) + executeLine(folder) +
                                  "ran " + scriptIn(folder) + "\n")
            << "a regular file there, also through a link, is the script, started by the "
               "link's own path";
    } else {
        EXPECT_EQ(result.out, std::string("Banner\n") + kHintShown + completionLines(folder))
            << "anything but a reachable regular file counts as absent: hint, nothing started";
    }
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(, PostInstallScriptShape, ::testing::ValuesIn(kScriptShapeCases),
                         CaseName());

}  // namespace
}  // namespace orva::test
