// A stop signal between the last entry and the post-install script, at a
// moment made exact: the run is held at one of its system calls (a seccomp
// user notification) and signalled there. A stop during the final flushes
// ends the run as a stop among the entries does (the interruption line, no
// summary); one after them leaves a complete installation, so the summary
// is printed whole, the script is not started, a line says so, and the run
// ends by the signal.
#include "harness.h"
#include "seccomp_arch.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orva::test {
namespace {

// Where the run is held and signalled.
enum class Moment {
    kNone,             // the positive control
    kFirstFlush,       // its first fsync, fdatasync or syncfs: the final flushes
    kSummaryFolder,    // the write of the summary's "Installation folder is [" line
    kCompletionLine,   // the write of the completion line
};

struct StopCase {
    const char* name;
    Moment moment;
    int signal;
    bool script;  // the package carries a post-install script
};

const StopCase kCases[] = {
    {"control_with_script", Moment::kNone, 0, true},
    {"control_without_script", Moment::kNone, 0, false},
    {"sigterm_in_the_final_flushes", Moment::kFirstFlush, SIGTERM, true},
    {"sigint_in_the_final_flushes", Moment::kFirstFlush, SIGINT, false},
    {"sigterm_in_the_summary", Moment::kSummaryFolder, SIGTERM, true},
    {"sighup_at_the_end_of_the_summary", Moment::kCompletionLine, SIGHUP, true},
    {"sigint_in_the_summary", Moment::kSummaryFolder, SIGINT, true},
    {"sigquit_in_the_summary_without_script", Moment::kSummaryFolder, SIGQUIT, false},
    {"sigterm_in_the_summary_without_script", Moment::kCompletionLine, SIGTERM, false},
};

struct HeldRun {
    bool intercepted = false;
    int refusedWith = 0;  // why no listener, when there is none
    bool signalled = false;
    int exitCode = -1;
    int signal = 0;
    std::string out;  // standard output and error
};

// Up to size bytes at address in the held process.
std::string readMemory(pid_t pid, uint64_t address, size_t size)
{
    std::string bytes(size, '\0');
    iovec local{bytes.data(), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

bool isMoment(Moment moment, const seccomp_notif& call, bool& flushed)
{
    const long number = call.data.nr;
    if (number == __NR_fsync || number == __NR_fdatasync || number == __NR_syncfs) {
        const bool first = !flushed;
        flushed = true;
        return moment == Moment::kFirstFlush && first;
    }
    if (number != __NR_write || call.data.args[0] != STDOUT_FILENO)
        return false;
    const std::string line = moment == Moment::kSummaryFolder ? "Installation folder is ["
                             : moment == Moment::kCompletionLine
                                 ? "ORVA-SE 9.6.1.20230511 installation successfully completed."
                                 : "";
    return !line.empty() &&
           readMemory(static_cast<pid_t>(call.pid), call.data.args[1], line.size()) == line;
}

// In the child: holds write, fsync, fdatasync and syncfs for the parent,
// which takes the listener's descriptor with pidfd_getfd once it has its
// number. Once the parent holds a call, a signal no longer ends the wait
// (WAIT_KILLABLE_RECV): it lands when the call has gone on, as it would
// have an instant after it.
[[noreturn]] void startHeld(int numberOut, int go, const std::string& package,
                            const std::vector<std::string>& args)
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_syncfs, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    int listener = -1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        listener = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                            SECCOMP_FILTER_FLAG_NEW_LISTENER |
                                                SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                                            &filter));
    // The number, or minus the errno; sent, since a write would be held
    // before the parent has the listener.
    const int message = listener >= 0 ? listener : -errno;
    char byte;
    if (send(numberOut, &message, sizeof message, 0) != sizeof message || listener < 0 ||
        read(go, &byte, 1) != 1)
        _exit(127);
    close(listener);
    execPackage(package, args);
}

// Runs the package in cwd, held at each call of the filter, and sends
// signal to it while it is held at the moment.
HeldRun runHeld(const std::string& package, const std::string& cwd, Moment moment, int signal)
{
    HeldRun outcome;
    int number[2];
    int go[2];
    int output[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, number) != 0 ||
        pipe2(go, O_CLOEXEC) != 0 ||
        pipe2(output, O_CLOEXEC) != 0)
        return outcome;
    const pid_t child = fork();
    if (child == 0) {
        const int input = open("/dev/null", O_RDONLY);
        if (chdir(cwd.c_str()) != 0 || dup2(input, 0) < 0 || dup2(output[1], 1) < 0 ||
            dup2(output[1], 2) < 0)
            _exit(125);
        startHeld(number[1], go[0], package, {});
    }
    close(number[1]);
    close(go[0]);
    close(output[1]);
    int message = 0;
    int listener = -1;
    if (read(number[0], &message, sizeof message) == sizeof message) {
        if (message < 0) {
            outcome.refusedWith = -message;
        } else {
            const int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
            listener = process < 0 ? -1
                                   : static_cast<int>(syscall(SYS_pidfd_getfd, process, message, 0));
            outcome.refusedWith = listener < 0 ? errno : 0;
            if (process >= 0)
                close(process);
        }
    }
    outcome.intercepted = listener >= 0 && write(go[1], "g", 1) == 1;
    close(number[0]);
    close(go[1]);

    bool flushed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reading = outcome.intercepted;
    while (reading && std::chrono::steady_clock::now() < deadline) {
        pollfd ready[2] = {{output[0], POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(ready, listener >= 0 ? 2 : 1, 1000) < 0 && errno != EINTR)
            break;
        if (ready[0].revents != 0) {
            char buffer[4096];
            const ssize_t got = read(output[0], buffer, sizeof buffer);
            if (got <= 0)
                reading = false;
            else
                outcome.out.append(buffer, static_cast<size_t>(got));
        }
        if (listener < 0 || ready[1].revents == 0)
            continue;
        seccomp_notif held{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &held) != 0) {
            if (ready[1].revents & POLLHUP) {
                close(listener);
                listener = -1;
            }
            continue;
        }
        if (!outcome.signalled && signal != 0 && static_cast<pid_t>(held.pid) == child &&
            isMoment(moment, held, flushed))
            outcome.signalled = kill(child, signal) == 0;
        seccomp_notif_resp answer{};
        answer.id = held.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
    if (listener >= 0)
        close(listener);
    close(output[0]);
    if (reading)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
}

std::string signalText(int signal)
{
    return signal == SIGINT    ? "Interrupt"
           : signal == SIGTERM ? "Terminated"
           : signal == SIGHUP  ? "Hangup"
                               : "Quit";
}

class StopBeforeTheScript : public StubTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopBeforeTheScript, EndsTheRunWithOneLineThatSaysWhatHappened)
{
    const StopCase& c = GetParam();
    std::vector<ZipEntryPlan> entries = {fileEntry("ORVA/a.txt", "alpha\n")};
    if (c.script) {
        entries.push_back(folderEntry("ORVA/scripts/"));
        entries.push_back(
            fileEntry("ORVA/scripts/autorun.sh", "#!/bin/sh\necho script ran\n", 0755));
    }
    const std::string package = makePackage(productWith(entries));
    const std::string work = path("work");
    makeFolders(work);
    const HeldRun result = runHeld(package, work, c.moment, c.signal);
    if (!result.intercepted)
        GTEST_SKIP() << "needs seccomp's user notifications that a signal does not cut short "
                        "(Linux 5.19 or newer) and pidfd_getfd (Linux 5.6): "
                     << std::strerror(result.refusedWith);
    ASSERT_EQ(result.signalled, c.signal != 0) << "the run must reach the moment\n" << result.out;

    // An emulator says on its own that its program died of a signal that
    // dumps core; the stub itself says nothing there.
    const std::string emulatorLine = !launcher().empty() && c.signal == SIGQUIT
                                         ? "qemu: uncaught target signal 3 (Quit) - core dumped\n"
                                         : "";
    const std::string installed = physicalPath(work) + "/ORVA";
    const std::string script = installed + "/scripts/autorun.sh";
    const std::string summary = "B\n" + completionLines(installed);
    if (c.signal == 0) {
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, summary + (c.script ? "Execute [" + script + "]\nscript ran\n" : ""));
    } else if (c.moment == Moment::kFirstFlush) {
        EXPECT_EQ(result.signal, c.signal) << "the run must end by the signal it got";
        EXPECT_EQ(result.out, "B\n" + interruptedLine(c.signal) + emulatorLine)
            << "a stop before all of it is known to be on disk ends the run as among the "
               "entries: the interruption line, no summary, no script";
    } else {
        EXPECT_EQ(result.signal, c.signal) << "the run must end by the signal it got";
        const std::string notStarted =
            c.script ? "Not executing [" + script + "]: installation interrupted by signal " +
                           std::to_string(c.signal) + " (" + signalText(c.signal) + ").\n"
                     : "";
        EXPECT_EQ(result.out, summary + notStarted + emulatorLine)
            << "a stop after the final flushes: the summary whole, then the script not "
               "started, and a line that says so";
    }
    EXPECT_EQ(readFile(work + "/ORVA/a.txt"), "alpha\n") << "the entries stay installed";
}

INSTANTIATE_TEST_SUITE_P(, StopBeforeTheScript, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
