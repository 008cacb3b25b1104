// Runs the real stub as a child in a fresh temporary folder and looks at
// what it left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "zip_builder.h"

namespace orva::test {

inline constexpr uid_t kUnprivilegedUid = 65534;  // nobody
inline constexpr gid_t kUnprivilegedGid = 65534;

struct RunOptions {
    std::vector<std::string> args;         // after argv[0]
    std::string cwd;                       // default: the test's folder
    std::optional<std::string> argv0;      // default: the program path
    mode_t umask = 022;
    bool unprivileged = false;             // run as nobody
    std::vector<gid_t> groups;             // nobody's supplementary groups then
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    std::string stdinText;
    int timeoutSeconds = 60;
    // Entered one by one after cwd, so the child's current folder may have
    // a path longer than any system call accepts.
    std::vector<std::string> cwdSteps;
    // When set, the child runs in a mount namespace of its own in which
    // everything but this folder is read-only, so that a fault that would
    // write outside the folder fails (EROFS) instead, even as root. Tests
    // check canSandbox() first.
    std::string writableOnly;
    // Signals the child starts with ignored (as under nohup); the others
    // start at their default dispositions, none of them blocked.
    std::vector<int> ignoredSignals;
    // Called once the child runs, with its process id, before its end is
    // waited for, so a test can watch the run and signal it. The child's
    // output is read once it returns: what the child writes meanwhile must
    // fit in a pipe (64 KiB).
    std::function<void(pid_t)> whileRunning;
};

struct RunResult {
    int exitCode = -1;      // -1 when killed by a signal
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const RunResult& result);

RunResult runProgram(const std::string& program, const RunOptions& options);
// A program run with arguments only, in the test's environment.
RunResult runTool(const std::string& program, const std::vector<std::string>& args);

// The built stub, as CTest hands it over (ORVA_SFX, else the build's path).
const std::string& stubPath();
const std::string& stubImage();
// The test build with an injectable flush failure (ORVA_SFX_FLUSH_FAULTS,
// else the build's path).
const std::string& faultStubPath();

// What starts a package of a stub for another architecture: a qemu-user
// emulator such as qemu-aarch64-static, with its options (ORVA_LAUNCHER,
// words separated by spaces, set by the build for that architecture's
// suite); empty where packages start by themselves, natively or through
// binfmt_misc. The first word is resolved on PATH.
const std::vector<std::string>& launcher();
// The launcher's words quoted for a shell command, each followed by a
// space; empty without a launcher. "exec " + launcherForShell() + "\"$0\"".
std::string launcherForShell();
// Runs a package (or any program of the stub's architecture) through the
// launcher when there is one; RunOptions::argv0 reaches the package as its
// argv[0] either way.
RunResult runPackage(const std::string& package, const RunOptions& options);
// The words that start package with args: the launcher's, the package,
// then args.
std::vector<std::string> packageCommand(const std::string& package,
                                        const std::vector<std::string>& args);
// In a forked child: becomes the package started by packageCommand's
// words, with umask 022 and only PATH=/usr/bin:/bin and LC_ALL=C in its
// environment; the child ends with 124 when it cannot start.
[[noreturn]] void execPackage(const std::string& package, const std::vector<std::string>& args);
// Runs a package through a program that starts the one it is given, such
// as a seccomp launcher: wrapper's first word with its other words, then
// the launcher's, the package and options.args. RunOptions::argv0 is not
// passed on.
RunResult runPackageUnder(const std::vector<std::string>& wrapper, const std::string& package,
                          RunOptions options);
// Why a test cannot run through the launcher, with the launcher named.
std::string underLauncher(const std::string& why);

// Files and folders.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
void makeFolders(const std::string& path, mode_t mode = 0755);
// A symbolic link at path that leads to target.
void makeLink(const std::string& target, const std::string& path);
bool exists(const std::string& path);       // without following a last link
bool isFolder(const std::string& path);
bool isRegularFile(const std::string& path);
mode_t permissionBits(const std::string& path);
// Everything at path, folders without search or write bits included.
void removeTree(const std::string& path);
// size bytes that deflate cannot shrink, the same on every call.
std::string incompressibleData(size_t size, uint32_t seed = 12345);
// The lines of text, without their newlines.
std::vector<std::string> splitLines(const std::string& text);
// text with every from replaced by to, left to right.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);
// Whether the shell finds tool, so that a test of what it makes can run.
bool isOnPath(const std::string& tool);
// Every path below root, relative, sorted; folders end in "/".
std::vector<std::string> listTree(const std::string& root);

// Damage done to an archive's bytes, knowing where its parts lie.
using ArchiveDamage = std::function<void(std::string& archive, const ZipLayout& layout)>;

// Each test gets a fresh folder, kept (and named) when the test failed.
class StubTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& relative) const { return root_ + "/" + relative; }
    const std::string& root() const { return root_; }

    // Writes stub + archive as an executable package.
    std::string makePackage(const ZipPlan& plan, const std::string& name = "pkg",
                            ZipLayout* layout = nullptr);
    std::string makePackageFromArchive(const std::string& archive,
                                       const std::string& name = "pkg");
    // The package of plan, its archive damaged first unless damage is empty.
    std::string makeDamagedPackage(const ZipPlan& plan, const ArchiveDamage& damage);
    // Runs a package with cwd = the test folder unless options say otherwise.
    RunResult run(const std::string& package, RunOptions options = {});
    RunResult run(const std::string& package, std::vector<std::string> args);

    // A folder that the unprivileged user owns; "" where canSwitchUser() is
    // false.
    std::string unprivilegedFolder(const std::string& relative);

private:
    std::string root_;
};

// A test whose current folder lies below a chain of folders longer than
// PATH_MAX (see makeFolderChain); the chain goes with the test folder.
class BelowALongPathTest : public StubTest {
protected:
    void TearDown() override;

    const std::string step_ = std::string(200, 'd');
    static constexpr int kDepth = 25;
};

// Names the rows of a kCases table in test names.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& row) const
    {
        return row.param.name;
    }
};

// Whether this process may run children as another user.
bool canSwitchUser();

// Whether this process may run children with RunOptions::writableOnly.
bool canSandbox();

// Hands path (a link itself, not what it leads to) to the unprivileged
// user, as if that user had made it; fails the calling test otherwise.
void giveToUnprivileged(const std::string& path);
// The same for everything at and below path.
void giveTreeToUnprivileged(const std::string& path);

// Why a test that needs the unprivileged user is skipped: the one wording.
inline constexpr char kNoUnprivilegedUser[] =
    "needs root to run the package as the unprivileged user nobody; root itself ignores "
    "permission bits";


// The system's texts.
std::string helpText();
std::string entryFailure(const std::string& name, int code);
std::string completionLines(const std::string& installationFolder);
// The line of a run that SIGINT, SIGTERM, SIGHUP or SIGQUIT ended.
std::string interruptedLine(int signal);
// ".orva-" and 12 hex digits: a file being written, or left by a run that
// was killed.
bool isTemporaryName(const std::string& name);

// base/step/step/... depth levels deep, made and removed through folder
// handles, since the whole path may exceed PATH_MAX.
void makeFolderChain(const std::string& base, const std::string& step, int depth);
void removeTreeBelow(const std::string& base, const std::string& name);

// The path with every link resolved.
std::string physicalPath(const std::string& path);

// Package-level failure lines, newline included; shownPath is the package's
// real path.
std::string unopenablePackage(const std::string& shownPath, int code);
std::string unreadablePackage(const std::string& shownPath);
std::string damagedPackage(const std::string& shownPath);

// The tree below root, one line per path, sorted: "<path> folder <mode>",
// "<path> file <mode> \"<content>\"" or "<path> link -> <target>"; bytes
// outside printable ASCII written as \xHH, so a mismatch reads as a diff.
std::string describeTree(const std::string& root);
std::string folderLine(const std::string& path, mode_t mode);
std::string fileLine(const std::string& path, mode_t mode, const std::string& content);
std::string linkLine(const std::string& path, const std::string& target);
// The lines of an expected tree, in describeTree's order.
std::string tree(std::vector<std::string> lines);

}  // namespace orva::test

// Skips the calling test, with the reason, where canSwitchUser() is false.
#define SKIP_WITHOUT_UNPRIVILEGED_USER()                       \
    do {                                                       \
        if (!::orva::test::canSwitchUser())                    \
            GTEST_SKIP() << ::orva::test::kNoUnprivilegedUser; \
    } while (false)

// Skips the calling test, with the reason, where canSandbox() is false.
#define SKIP_WITHOUT_SANDBOX()                                                                   \
    do {                                                                                         \
        if (!::orva::test::canSandbox())                                                         \
            GTEST_SKIP() << "needs root to run the package where everything outside the test's " \
                            "folder is read-only, so that a fault cannot write outside it";      \
    } while (false)
