// What the packer shows on a terminal while it packs: files and bytes done,
// on standard error, and nothing with -q.
#include "pack_support.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace orva::test {
namespace {

struct TerminalRun {
    int exitCode = -1;
    std::string err;  // what reached the terminal on standard error
};

// Runs the packer with standard error on a raw terminal (no line-break
// translation) and standard output on /dev/null.
TerminalRun packOnTerminal(const std::string& folder, const std::vector<std::string>& args)
{
    TerminalRun result;
    int terminal = -1;
    int packerSide = -1;
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&terminal, &packerSide, nullptr, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return result;
    }
    std::vector<std::string> argv{packerPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 ||
            dup2(packerSide, STDERR_FILENO) < 0 || chdir(folder.c_str()) != 0)
            _exit(127);
        close(terminal);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    close(packerSide);
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // EIO once the packer's side is closed
        result.err.append(buffer, static_cast<size_t>(got));
    }
    close(terminal);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

struct ProgressCase {
    const char* name;
    std::vector<std::string> args;
    bool shown;
};

const ProgressCase kCases[] = {
    {"terminal", {"product", "-o", "pkg"}, true},
    {"quiet_short", {"-q", "product", "-o", "pkg"}, false},
    {"quiet_long", {"--quiet", "product", "-o", "pkg"}, false},
};

class Progress : public PackTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(Progress, ShowsFilesAndBytesDoneOnATerminal)
{
    const ProgressCase& c = GetParam();
    // 3 MiB in three files, and a script without execute permission, whose
    // warning -q silences too.
    makeTree(path("product"), {fileItem("a", std::string(1 << 20, 'a')),
                               fileItem("b", std::string(1 << 20, 'b')),
                               folderItem("scripts"),
                               fileItem("scripts/autorun.sh", "#!/bin/sh\n", 0644)});
    const TerminalRun result = packOnTerminal(root(), c.args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    if (!c.shown) {
        EXPECT_EQ(result.err, "") << "-q must silence the progress and the warnings";
        return;
    }
    const std::string warning =
        "orva-pack: warning: product/scripts/autorun.sh: the post-install script has no "
        "execute permission; the installation will fail to start it\n";
    ASSERT_EQ(result.err.compare(0, warning.size(), warning), 0) << result.err;
    const std::string progress = result.err.substr(warning.size());
    const std::string last = "\rorva-pack: 3/3 files, 2.0/2.0 MiB\n";
    ASSERT_GE(progress.size(), last.size()) << progress;
    EXPECT_EQ(progress.substr(progress.size() - last.size()), last)
        << "the last state, all files and bytes done, ends the line";
    EXPECT_EQ(progress.front(), '\r') << "each state rewrites the line";
    EXPECT_EQ(progress.find('\n'), progress.size() - 1) << "one line, rewritten in place";
}

INSTANTIATE_TEST_SUITE_P(, Progress, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
