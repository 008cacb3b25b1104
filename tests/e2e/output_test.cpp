// What the stub prints when its standard output fails or is a terminal:
// an output that cannot take the lines never stops the installation, and
// names cannot rewrite the screen.
#include "harness.h"
#include "run_watch.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace orva::test {
namespace {

// Starts the package in cwd with standard input on /dev/null; prepare runs
// in the child before the start and sets up standard output.
pid_t startPackage(const std::string& package, std::vector<std::string> args,
                   const std::string& cwd, const std::function<void()>& prepare)
{
    const pid_t child = fork();
    if (child == 0) {
        // Standard input is set up before prepare runs: with descriptor 1 already closed, this
        // open could receive number 1, and the closed-output case would then write to /dev/null.
        const int input = open("/dev/null", O_RDONLY);
        dup2(input, 0);
        prepare();
        // _exit leaves the child without running the exit handlers and stdio flushes it inherited
        // from the test process. Status 125 differs from the expected statuses, 0 and 1, so a
        // failed chdir fails the test.
        if (chdir(cwd.c_str()) != 0)
            _exit(125);
        execPackage(package, args);
    }
    return child;
}

// The exit status, -1 for a signal or a run that outlived the deadline.
int waitForExit(pid_t child, long long deadline)
{
    // The deadline is an absolute time on the nowMs clock, so a caller can spend part of it on
    // other work first, as runOnTerminal does while it reads.
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || nowMs() > deadline) {
            // The killed child is reaped with a blocking wait, so it neither runs on into the next
            // test nor stays a zombie.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        poll(nullptr, 0, 5);
    }
}

// ==== Standard output that cannot take the lines ====

enum class Output { kFile, kReaderGone, kFullDisk, kClosed, kHeadReadsOneLine };

struct OutputCase {
    const char* name;
    Output output;
    int exitCode;
};

const OutputCase kOutputCases[] = {
    {"regular_file", Output::kFile, 0},  // positive control
    {"reader_gone", Output::kReaderGone, 1},
    {"head_reads_one_line", Output::kHeadReadsOneLine, 1},
    {"full_disk", Output::kFullDisk, 1},
    {"closed_descriptor", Output::kClosed, 1},
};

// Enough listing to overflow any pipe, so head is gone before the end.
constexpr int kListedFiles = 600;

// The index makes each name unique and the padding makes it long: entry 599 has a last component
// of 4 + 230 = 234 bytes, under the usual 255-byte limit. With newlines the 600 lines come to
// 143,890 bytes, more than the 65,536 a Linux pipe holds by default.
std::string listedName(int index)
{
    return "ORVA/" + std::to_string(index) + "-" + std::string(230, 'n');
}

// The script notes which signals it ignores, in the folder it starts in.
const char kScript[] = "#!/bin/sh\ngrep SigIgn /proc/$$/status >script-ran\n";

// The order of the plan matters: the regular-file case expects the files listed in this order,
// autorun.sh last, with no lines for the two folder entries.
ZipPlan listedProduct()
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/")};
    for (int i = 0; i < kListedFiles; ++i)
        plan.entries.push_back(fileEntry(listedName(i), "x"));
    plan.entries.push_back(folderEntry("ORVA/scripts/"));
    plan.entries.push_back(fileEntry("ORVA/scripts/autorun.sh", kScript, 0755));
    plan.comment = "Banner";
    return plan;
}

// Paths are relative to ORVA/, so substr(5) drops that prefix. They are sorted as strings because
// the whole vector is compared with listTree: "10-n..." comes before "2-n...", unlike in the plan.
std::vector<std::string> listedTree()
{
    std::vector<std::string> paths{"scripts/", "scripts/autorun.sh"};
    for (int i = 0; i < kListedFiles; ++i)
        paths.push_back(listedName(i).substr(5));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Reads the hexadecimal mask after the colon. Signal n has bit n - 1, so SIGPIPE, 13 on Linux, is
// bit 12: a mask of 0000000000001000 gives true and an all-zero mask gives false.
bool ignoresSigpipe(const std::string& sigIgnLine)
{
    const size_t colon = sigIgnLine.find(':');
    const unsigned long long mask = std::strtoull(sigIgnLine.c_str() + colon + 1, nullptr, 16);
    return (mask >> (SIGPIPE - 1)) & 1;
}

class OutputFailures : public StubTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputFailures, InstallEverythingRunTheScriptAndFailTheRun)
{
    const OutputCase& c = GetParam();
    const std::string package = makePackage(listedProduct());
    const std::vector<std::string> args{"-v", "-p", "dest"};
    const long long deadline = nowMs() + 120000;
    int exitCode = -1;
    // A shell is needed for a real head, but a pipeline's status is that of its last command. The
    // braces therefore make the left side report the stub's own status on standard error, which
    // bypasses the pipe.
    if (c.output == Output::kHeadReadsOneLine) {
        RunOptions options;
        options.args = {"-c",
                        "{ " + launcherForShell() +
                            "\"$0\" \"$@\"; echo \"status $?\" >&2; } | head -1",
                        package};
        // After -c and its command, sh takes the next argument as $0 and the rest as $@, so the
        // package has to come before its own arguments.
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.cwd = root();
        const RunResult result = runProgram("/bin/sh", options);
        EXPECT_EQ(result.out, "Banner\n") << result;
        // Text other than the two exact lines becomes -1. A stub killed by SIGPIPE, for example,
        // would make the shell print "status 141" (128 + 13), and stray error output is refused
        // the same way.
        exitCode = result.err == "status 1\n" ? 1 : result.err == "status 0\n" ? 0 : -1;
        EXPECT_NE(exitCode, -1) << result;
    } else {
        int out = -1;
        if (c.output == Output::kFile) {
            out = open(path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } else if (c.output == Output::kFullDisk) {
            out = open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else if (c.output == Output::kReaderGone) {
            // The read end is closed before the package starts, so its very first write already
            // finds no reader; head, in contrast, leaves after part of the output.
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            close(ends[0]);
            out = ends[1];
        }
        ASSERT_TRUE(c.output == Output::kClosed || out >= 0) << std::strerror(errno);
        // dup2 clears close-on-exec on descriptor 1, so the package keeps that copy alone, while
        // out itself, opened with O_CLOEXEC, vanishes at exec.
        const pid_t child = startPackage(package, args, root(), [out] {
            if (out >= 0)
                dup2(out, 1);
            else
                close(1);
        });
        if (out >= 0)
            close(out);
        exitCode = waitForExit(child, deadline);
    }

    EXPECT_EQ(exitCode, c.exitCode)
        << "a line that could not be written must fail the run, and nothing else may";
    EXPECT_EQ(listTree(path("dest/ORVA")), listedTree())
        << "the installation must complete although its output could not be delivered";
    ASSERT_TRUE(isRegularFile(path("script-ran")))
        << "the post-install script must still run";
    // An ignored signal stays ignored across exec, so a stub that ignores SIGPIPE for its own
    // writes has to restore the default before it starts the script.
    EXPECT_FALSE(ignoresSigpipe(readFile(path("script-ran"))))
        << "the script must start with SIGPIPE at its default disposition";
    if (c.output == Output::kFile) {
        std::string expected = "Banner\n";
        for (int i = 0; i < kListedFiles; ++i)
            expected += listedName(i) + "\n";
        expected += "ORVA/scripts/autorun.sh\n";
        const std::string folder = physicalPath(root()) + "/dest/ORVA";
        expected += completionLines(folder) + "Execute [" + folder + "/scripts/autorun.sh]\n";
        EXPECT_EQ(readFile(path("out.txt")), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(, OutputFailures, ::testing::ValuesIn(kOutputCases), CaseName());

// ==== Names on a terminal ====

struct Captured {
    // Stays -1 when the terminal cannot be set up, which no case expects, so such a run fails its
    // test.
    int exitCode = -1;
    std::string out;
};

// Runs the package with standard output on a pseudo-terminal in raw mode,
// so the bytes arrive as the stub wrote them.
Captured runOnTerminal(const std::string& package, const std::vector<std::string>& args,
                       const std::string& cwd)
{
    Captured captured;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return captured;
    const std::string terminal = ptsname(master);
    const pid_t child = startPackage(package, args, cwd, [&terminal] {
        setsid();
        const int slave = open(terminal.c_str(), O_RDWR);
        termios mode;
        tcgetattr(slave, &mode);
        // Raw mode must be in place before the package starts: it turns off output processing,
        // which could otherwise send each \n as \r\n.
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        dup2(slave, 1);
        // Descriptor 1 must be the last copy of the slave in the child, so that the terminal
        // closes, and the reading loop ends, when the package exits.
        close(slave);
    });
    const long long deadline = nowMs() + 60000;
    // Read until every end of the terminal is closed (EIO).
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        // Recomputed each round; a time already past must not reach poll, where a negative timeout
        // means waiting forever.
        const long long left = deadline - nowMs();
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        captured.out.append(buffer, static_cast<size_t>(got));
    }
    // Waiting comes after reading, because a package blocked on a full terminal buffer would never
    // exit. The master is closed last, since closing it hangs up the terminal.
    captured.exitCode = waitForExit(child, deadline);
    close(master);
    return captured;
}

struct TerminalCase {
    const char* name;
    std::vector<ZipEntryPlan> entries;
    std::string comment;
    std::vector<std::string> args;
    // %ROOT% stands for the test folder.
    std::string throughPipe;
    // The text of throughPipe with the control bytes in names shown as a backslash and three octal
    // digits: ESC, 0x1b, as \033 and DEL, 0x7f, as \177. Bytes from 0x80 up, such as those of a
    // UTF-8 letter, stay as they are.
    std::string onTerminal;
    int exitCode;
    // Run in the test folder before each of the two runs, when set.
    std::function<void(const std::string& root)> prepare = nullptr;
};

const char kSummary[] =
    "\nInstallation folder is [%ROOT%/dest/ORVA]\n"
    "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n";

// Some literals are split after \x1b because a hex escape takes in all hex digits that follow:
// "\x1bb" would be read as one escape, not as ESC and the letter b.
const TerminalCase kTerminalCases[] = {
    {"plain_name",  // positive control
     {fileEntry("ORVA/readme.txt", "x")}, "", {"-t"}, "ORVA/readme.txt\n",
     "ORVA/readme.txt\n", 0},
    {"name_that_erases_the_line_above",
     {fileEntry("ORVA/\x1b[1A\x1b[2K\rORVA/README", "x")}, "", {"-t"},
     "ORVA/\x1b[1A\x1b[2K\rORVA/README\n", "ORVA/\\033[1A\\033[2K\\015ORVA/README\n", 0},
    {"every_control_byte",
     {fileEntry("ORVA/\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
                "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f caf\xc3\xa9 ~",
                "x")},
     "", {"-t"},
     "ORVA/\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"
     "\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f caf\xc3\xa9 ~\n",
     "ORVA/\\001\\002\\003\\004\\005\\006\\007\\010\\011\\012\\013\\014\\015\\016\\017\\020"
     "\\021\\022\\023\\024\\025\\026\\027\\030\\031\\032\\033\\034\\035\\036\\037\\177 "
     "caf\xc3\xa9 ~\n",
     0},
    {"name_in_a_failure_message",
     {fileEntry("ORVA/\x1b]0;title\x07/../x", "x")}, "", {"-t"},
     "Can not create file/directory 'ORVA/\x1b]0;title\x07/../x' (error 22: Invalid "
     "argument).\n",
     "Can not create file/directory 'ORVA/\\033]0;title\\007/../x' (error 22: Invalid "
     "argument).\n",
     1},
    // The banner is the package author's text: it may colour itself.
    {"listing_while_installing_keeps_the_banner",
     {folderEntry("ORVA/"), fileEntry("ORVA/a\x1b" "b", "x")}, "\x1b[1mBanner\x1b[0m",
     {"-v", "-p", "dest"}, std::string("\x1b[1mBanner\x1b[0m\nORVA/a\x1b" "b\n") + kSummary,
     std::string("\x1b[1mBanner\x1b[0m\nORVA/a\\033b\n") + kSummary, 0},
    {"destination_with_control_bytes",
     {folderEntry("ORVA/")}, "Banner", {"-p", "d\x1b[2Jx"},
     "Banner\n\nInstallation folder is [%ROOT%/d\x1b[2Jx/ORVA]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n",
     "Banner\n\nInstallation folder is [%ROOT%/d\\033[2Jx/ORVA]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n",
     0},
    {"script_path_with_control_bytes",
     {folderEntry("ORVA/"), folderEntry("ORVA/scripts/"),
      fileEntry("ORVA/scripts/autorun.sh", "#!/bin/sh\n", 0755)},
     "Banner", {"-p", "d\x1b[2Jx"},
     "Banner\n\nInstallation folder is [%ROOT%/d\x1b[2Jx/ORVA]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"
     "Execute [%ROOT%/d\x1b[2Jx/ORVA/scripts/autorun.sh]\n",
     "Banner\n\nInstallation folder is [%ROOT%/d\\033[2Jx/ORVA]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"
     "Execute [%ROOT%/d\\033[2Jx/ORVA/scripts/autorun.sh]\n",
     0},
    // An earlier installation's script that others may write: the new one
    // keeps its bits and is refused, named as shown names are.
    {"refused_script_path_with_control_bytes",
     {folderEntry("ORVA/"), folderEntry("ORVA/scripts/"),
      fileEntry("ORVA/scripts/autorun.sh", "#!/bin/sh\n", 0755)},
     "Banner", {"-p", "d\x1b[2Jx"},
     "Banner\n\nInstallation folder is [%ROOT%/d\x1b[2Jx/ORVA]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"
     "Not executing [%ROOT%/d\x1b[2Jx/ORVA/scripts/autorun.sh]: "
     "'%ROOT%/d\x1b[2Jx/ORVA/scripts/autorun.sh' can be changed by another user.\n",
     "Banner\n\nInstallation folder is [%ROOT%/d\\033[2Jx/ORVA]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"
     "Not executing [%ROOT%/d\\033[2Jx/ORVA/scripts/autorun.sh]: "
     "'%ROOT%/d\\033[2Jx/ORVA/scripts/autorun.sh' can be changed by another user.\n",
     1,
     [](const std::string& root) {
         const std::string script = root + "/d\x1b[2Jx/ORVA/scripts/autorun.sh";
         makeFolders(root + "/d\x1b[2Jx/ORVA/scripts");
         writeFile(script, "#!/bin/sh\n");
         // chmod sets the mode exactly, free of the umask. The last digit of 0757 is 4 + 2 + 1,
         // and its 2 gives others the write permission for which the script is refused.
         ASSERT_EQ(chmod(script.c_str(), 0757), 0) << script;
     }},
};

class TerminalNames : public StubTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalNames, ShowControlBytesOnlyOnATerminal)
{
    const TerminalCase& c = GetParam();
    ZipPlan plan;
    plan.entries = c.entries;
    plan.comment = c.comment;
    const std::string package = makePackage(plan);
    const std::string physicalRoot = physicalPath(root());

    if (c.prepare)
        c.prepare(root());
    const RunResult piped = run(package, c.args);
    EXPECT_EQ(piped.exitCode, c.exitCode) << piped;
    EXPECT_EQ(piped.out, replaceAll(c.throughPipe, "%ROOT%", physicalRoot))
        << "through a pipe the bytes must be written unchanged";

    // The second run has to start from the same state as the first. The package stays; only the
    // two destinations the cases use are removed, so prepare must run again to put its script
    // back.
    removeTree(path("dest"));
    removeTree(path("d\x1b[2Jx"));
    if (c.prepare)
        c.prepare(root());
    const Captured terminal = runOnTerminal(package, c.args, root());
    EXPECT_EQ(terminal.exitCode, c.exitCode) << terminal.out;
    EXPECT_EQ(terminal.out, replaceAll(c.onTerminal, "%ROOT%", physicalRoot))
        << "on a terminal a name's control bytes must show as \\ooo, and the banner as it is";
}

INSTANTIATE_TEST_SUITE_P(, TerminalNames, ::testing::ValuesIn(kTerminalCases), CaseName());

}  // namespace
}  // namespace orva::test
