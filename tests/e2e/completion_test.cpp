// The installation summary, the closing hint and the post-install script,
// seen from outside: real packages run as children, their output read
// through a pipe.
#include "defined_messages.h"
#include "harness.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

const char kBanner[] = "Banner";
const char kBannerWithHint[] = "Banner\nPlease start ORVA";
const char kHintShown[] = "\nPlease start ORVA\n";

std::string scriptIn(const std::string& installationFolder)
{
    return installationFolder + "/scripts/autorun.sh";
}

std::string executeLine(const std::string& installationFolder)
{
    return "Execute [" + scriptIn(installationFolder) + "]\n";
}

// A product file comes first, as in real packages; a script that is the
// only file written is a case of its own.
ZipPlan productWithScript(const std::string& script, const std::string& comment,
                          uint32_t mode = 0755)
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/readme.txt", "read me\n"),
                    folderEntry("ORVA/scripts/"),
                    fileEntry("ORVA/scripts/autorun.sh", script, mode)};
    plan.comment = comment;
    return plan;
}

ZipPlan productWithoutScript(const std::string& comment)
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/")};
    plan.comment = comment;
    return plan;
}

// -- the three output forms -------------------------------------------------

struct OutputFormCase {
    const char* name;
    std::string comment;
    bool withScript;
    std::string expected;  // %DIR% stands for the installation folder
};

const OutputFormCase kOutputFormCases[] = {
    {"hint_without_script", "Banner\n\nPlease start ORVA\r\n  then log in \n", false,
     "Banner\n"
     "\nPlease start ORVA\r\n  then log in \n\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"},
    {"hint_is_the_whole_comment", "Please start", false,
     "\n"
     "\nPlease start\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"},
    {"script_hides_the_hint", "Banner\n\nPlease start ORVA\r\n  then log in \n", true,
     "Banner\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"
     "Execute [%DIR%/scripts/autorun.sh]\n"
     "script ran\n"},
    {"script_without_hint", "Banner", true,
     "Banner\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"
     "Execute [%DIR%/scripts/autorun.sh]\n"
     "script ran\n"},
    // Without a closing hint the whole comment is the banner, its white
    // space included.
    {"banner_ending_in_a_line_feed_without_hint", "Banner\n", false,
     "Banner\n\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"},
    {"neither_hint_nor_script", "Banner", false,
     "Banner\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"},
};

class CompletionOutput : public StubTest,
                         public ::testing::WithParamInterface<OutputFormCase> {};

TEST_P(CompletionOutput, PrintsOneOfTheThreeFormsByteForByte)
{
    const OutputFormCase& c = GetParam();
    const std::string package =
        makePackage(c.withScript ? productWithScript("#!/bin/sh\necho script ran\n", c.comment)
                                 : productWithoutScript(c.comment));
    const RunResult result = run(package, std::vector<std::string>{});
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, replaceAll(c.expected, "%DIR%", physicalPath(root()) + "/ORVA"))
        << "the hint is shown only without a script, unchanged and followed by a line feed";
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(, CompletionOutput, ::testing::ValuesIn(kOutputFormCases),
                         CaseName());

// -- the installation folder ------------------------------------------------

struct DestinationCase {
    const char* name;
    std::function<void(const std::string& root)> setup;
    std::string startIn;             // relative to the test folder; "" for itself
    std::vector<std::string> args;   // %ROOT% stands for the test folder
    std::string installed;           // physical, relative to the test folder
    std::string startedInPhysical;   // where the script must find itself
};

void makeRealAndLink(const std::string& root)
{
    makeFolders(root + "/real/inner");
    makeLink("real", root + "/link");
}

const DestinationCase kDestinationCases[] = {
    {"default_folder", nullptr, "", {}, "ORVA", ""},
    {"relative", nullptr, "", {"-p", "sub"}, "sub/ORVA", ""},
    {"relative_nested", nullptr, "", {"-p", "a/b"}, "a/b/ORVA", ""},
    {"dot_components_folded", [](const std::string& r) { makeFolders(r + "/x"); }, "",
     {"-p", "./x/../sub/."}, "sub/ORVA", ""},
    {"parent_of_current", [](const std::string& r) { makeFolders(r + "/work"); }, "work",
     {"-p", "../dest"}, "dest/ORVA", "work"},
    {"absolute", nullptr, "", {"-p", "%ROOT%/abs"}, "abs/ORVA", ""},
    {"trailing_separator", nullptr, "", {"-p", "sub/"}, "sub/ORVA", ""},
    {"trailing_separators", nullptr, "", {"-p", "sub///"}, "sub/ORVA", ""},
    {"absolute_trailing_separator", nullptr, "", {"-p", "%ROOT%/abs/"}, "abs/ORVA", ""},
    {"doubled_inner_separator", nullptr, "", {"-p", "%ROOT%//abs"}, "abs/ORVA", ""},
    {"symlink", makeRealAndLink, "", {"-p", "link"}, "real/ORVA", ""},
    {"symlink_trailing_separator", makeRealAndLink, "", {"-p", "link/"}, "real/ORVA", ""},
    {"symlink_on_the_way", makeRealAndLink, "", {"-p", "link/inner"}, "real/inner/ORVA",
     ""},
    {"absolute_symlink",
     [](const std::string& r) {
         makeFolders(r + "/real");
         makeLink(r + "/real", r + "/alink");
     },
     "", {"-p", "%ROOT%/alink"}, "real/ORVA", ""},
    {"chained_symlinks",
     [](const std::string& r) {
         makeRealAndLink(r);
         makeLink("link", r + "/link2");
     },
     "", {"-p", "link2"}, "real/ORVA", ""},
    // The parent of the folder the link leads to, not the folder holding the
    // link: ".." is folded after links are resolved.
    {"parent_through_symlink",
     [](const std::string& r) {
         makeFolders(r + "/real/deep");
         makeLink("real/deep", r + "/link");
     },
     "", {"-p", "link/.."}, "real/ORVA", ""},
    {"current_folder_through_symlink", makeRealAndLink, "link", {}, "real/ORVA", "real"},
    {"relative_from_symlinked_current", makeRealAndLink, "link", {"-p", "sub"},
     "real/sub/ORVA", "real"},
};

class CompletionFolder : public StubTest,
                         public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(CompletionFolder, NamesTheResolvedFolderAndKeepsTheCurrentOne)
{
    const DestinationCase& c = GetParam();
    if (c.setup)
        c.setup(root());
    const std::string physicalRoot = physicalPath(root());
    const std::string package = makePackage(
        productWithScript("#!/bin/sh\necho \"started in $(pwd -P)\"\n", kBannerWithHint));
    RunOptions options;
    options.cwd = c.startIn.empty() ? root() : path(c.startIn);
    // A shell hands down its logical folder; the summary must not take it.
    options.env["PWD"] = options.cwd;
    for (const std::string& arg : c.args)
        options.args.push_back(replaceAll(arg, "%ROOT%", root()));
    const RunResult result = run(package, options);

    const std::string folder = physicalRoot + "/" + c.installed;
    const std::string startedIn =
        c.startedInPhysical.empty() ? physicalRoot : physicalRoot + "/" + c.startedInPhysical;
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "Banner\n" + completionLines(folder) + executeLine(folder) +
                              "started in " + startedIn + "\n")
        << "the summary must name the folder with links resolved, no '.' or '..' and one "
           "separator before ORVA; the script must run in the folder the stub started in";
    EXPECT_TRUE(isRegularFile(scriptIn(folder))) << "the named folder must be the one written";
}

INSTANTIATE_TEST_SUITE_P(, CompletionFolder, ::testing::ValuesIn(kDestinationCases),
                         CaseName());

class CompletionRootFolder : public StubTest {};

TEST_F(CompletionRootFolder, RootDestinationGivesOneSeparator)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may create /ORVA";
    if (exists("/ORVA"))
        GTEST_SKIP() << "/ORVA exists already; the case would write into it";
    // Whatever /ORVA holds afterwards came from this test.
    struct RemoveCreated {
        ~RemoveCreated() { removeTree("/ORVA"); }
    } removeCreated;
    // The folder entry alone, so nothing but /ORVA itself is written.
    const std::string package = makePackage(productWithoutScript(kBanner));

    for (const char* destination : {"/", "//", "/./", "/tmp/.."}) {
        const RunResult result = run(package, {"-p", destination});
        EXPECT_EQ(result.exitCode, 0) << "-p " << destination << "\n" << result;
        EXPECT_EQ(result.out, "Banner\n" + completionLines("/ORVA"))
            << "-p " << destination << ": the root folder must give /ORVA with one separator";
    }
}

// A current folder whose path outgrows PATH_MAX: the folder cannot be named
// absolutely, so the summary and the script path must start from the
// destination as given, never from the root folder.
struct UnresolvableCase {
    const char* name;
    std::vector<std::string> args;
    std::string installed;
};

const UnresolvableCase kUnresolvableCases[] = {
    {"default_folder", {}, "./ORVA"},
    {"relative", {"-p", "sub"}, "sub/ORVA"},
    {"relative_trailing_separator", {"-p", "sub/"}, "sub/ORVA"},
};

class CompletionUnresolvableFolder : public BelowALongPathTest,
                                     public ::testing::WithParamInterface<UnresolvableCase> {};

TEST_P(CompletionUnresolvableFolder, NamesTheDestinationAsGiven)
{
    const UnresolvableCase& c = GetParam();
    makeFolderChain(root(), step_, kDepth);
    ASSERT_GT(root().size() + kDepth * (step_.size() + 1), size_t{PATH_MAX});
    const std::string package =
        makePackage(productWithScript("#!/bin/sh\necho \"ran $0\"\n", kBannerWithHint));
    RunOptions options;
    options.args = c.args;
    options.cwdSteps.assign(kDepth, step_);
    const RunResult result = run(package, options);

    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "Banner\n" + completionLines(c.installed) + executeLine(c.installed) +
                              "ran " + scriptIn(c.installed) + "\n")
        << "an unresolvable current folder must give the destination as given, relative to "
           "it, and the package's script there must run (never /ORVA, never a path no call "
           "accepts)";
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(, CompletionUnresolvableFolder,
                         ::testing::ValuesIn(kUnresolvableCases), CaseName());

// -- running the script ---------------------------------------------------

class CompletionScript : public StubTest {};

TEST_F(CompletionScript, ReceivesItsPathAloneAndTheStubsSurroundings)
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

TEST_F(CompletionScript, ClosedStandardInputNeverBecomesThePackage)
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

TEST_F(CompletionScript, RunsAScriptThatIsTheOnlyFileWritten)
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

TEST_F(CompletionScript, InheritsNoDescriptorOfTheRun)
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

TEST_F(CompletionScript, OutputFollowsTheExecuteLineInAFileToo)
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

TEST_F(CompletionScript, WaitsForTheScriptToEnd)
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

class CompletionScriptOutcome : public StubTest,
                                public ::testing::WithParamInterface<ScriptOutcomeCase> {};

TEST_P(CompletionScriptOutcome, ExitsZeroOnlyWhenTheScriptDid)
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

INSTANTIATE_TEST_SUITE_P(, CompletionScriptOutcome, ::testing::ValuesIn(kScriptOutcomeCases),
                         CaseName());

// -- what counts as a script ------------------------------------------------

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

class CompletionScriptShape : public StubTest,
                              public ::testing::WithParamInterface<ScriptShapeCase> {};

TEST_P(CompletionScriptShape, RunsOnlyARegularFileFoundByFollowingLinks)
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

INSTANTIATE_TEST_SUITE_P(, CompletionScriptShape, ::testing::ValuesIn(kScriptShapeCases),
                         CaseName());

// -- destination names that a shell would split or expand -----------------------

struct OddNameCase {
    const char* name;
    std::string folder;
};

const OddNameCase kOddNameCases[] = {
    {"plain", "plain"},  // positive control
    {"spaces", "two words  here"},
    {"single_quote", "it's"},
    {"double_quotes", "say \"hi\""},
    {"backslashes", "back\\slash\\"},
    {"shell_expansion", "$(touch expanded) `touch expanded` $HOME *"},
    {"semicolon", "a;touch expanded"},
    {"leading_dash", "-x"},
    {"high_bytes", "caf\xc3\xa9 \xff"},
};

class CompletionOddName : public StubTest,
                          public ::testing::WithParamInterface<OddNameCase> {};

TEST_P(CompletionOddName, UsesThePathWhole)
{
    const OddNameCase& c = GetParam();
    // What a command line split at the first blank would start instead.
    if (c.folder.find(' ') != std::string::npos)
        writeFile(path(c.folder.substr(0, c.folder.find(' '))), "#!/bin/sh\necho decoy\n",
                  0755);
    const std::string package = makePackage(productWithScript(
        "#!/bin/sh\nprintf 'ran %s with %s arguments\\n' \"$0\" \"$#\"\n", kBannerWithHint));
    RunOptions options;
    options.args = {"-p", c.folder};
    const RunResult result = run(package, options);

    const std::string folder = physicalPath(root()) + "/" + c.folder + "/ORVA";
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "Banner\n" + completionLines(folder) + executeLine(folder) + "ran " +
                              scriptIn(folder) + " with 0 arguments\n")
        << "blanks, quotes and backslashes are part of the path: shown unchanged, and the "
           "script at exactly that path started without arguments";
    EXPECT_FALSE(exists(path("expanded"))) << "no shell may read the path";
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(, CompletionOddName, ::testing::ValuesIn(kOddNameCases), CaseName());

}  // namespace
}  // namespace orva::test
