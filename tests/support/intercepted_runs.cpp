#include "intercepted_runs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "seccomp_arch.h"

namespace orva::test {
namespace {

// One byte over a socket, with room for one descriptor beside it: how the
// child hands the parent its seccomp listener.
struct DescriptorMessage {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    DescriptorMessage()
    {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// The NUL-terminated name at address in the stopped process.
std::string readName(pid_t pid, uint64_t address)
{
    std::string name;
    char chunk[16];
    while (name.size() < 4096) {
        iovec local{chunk, sizeof chunk};
        iovec remote{reinterpret_cast<void*>(address + name.size()), sizeof chunk};
        const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (got <= 0)
            break;
        const size_t end = strnlen(chunk, static_cast<size_t>(got));
        name.append(chunk, end);
        if (end < static_cast<size_t>(got))
            break;
    }
    return name;
}

// Installs a filter that holds the given calls of this process (and of
// what it starts) for a listener; the listener's descriptor, or -1 with
// errno.
int holdCalls(const std::vector<long>& calls, unsigned flags)
{
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (size_t at = 0; at < calls.size(); ++at)
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[at]),
                                   static_cast<unsigned char>(calls.size() - at), 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER | flags,
                &filter));
}

// In the child: stops mkdirat, openat and renameat2 for the parent to look
// at, and hands the parent the descriptor it answers them through.
[[noreturn]] void startIntercepted(int channel, const std::string& package,
                                   const std::vector<std::string>& args, const std::string& cwd)
{
    if (chdir(cwd.c_str()) != 0)
        _exit(125);
    const int listener = holdCalls({__NR_mkdirat, __NR_openat, __NR_renameat2}, 0);
    const int refusedWith = listener < 0 ? errno : 0;
    // The descriptor, or nothing when there is none.
    DescriptorMessage message;
    if (listener >= 0) {
        cmsghdr* header = CMSG_FIRSTHDR(&message.header);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
    } else {
        // Why not, so that the parent tells a system without these stops
        // from a handover that failed.
        message.byte = static_cast<char>(refusedWith);
        message.header.msg_controllen = 0;
    }
    if (sendmsg(channel, &message.header, 0) != 1 || listener < 0)
        _exit(127);
    close(listener);
    // Started only once the parent holds the descriptor.
    if (read(channel, &message.byte, 1) != 1)
        _exit(127);
    // An emulator makes the system calls of the program it runs, so they
    // are stopped all the same.
    execPackage(package, args);
}

// Reads the run's output and answers the calls it is held at, until its
// output ends (true) or a minute has passed; decide fills in each answer,
// which lets the call go on unless decide says otherwise.
bool serveHeldCalls(int output, int listener, std::string& out,
                    const std::function<void(const seccomp_notif&, seccomp_notif_resp&)>& decide)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready[2] = {{output, POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(ready, listener >= 0 ? 2 : 1, 1000) < 0 && errno != EINTR)
            return false;
        if (ready[0].revents != 0) {
            char buffer[4096];
            const ssize_t got = read(output, buffer, sizeof buffer);
            if (got <= 0)
                break;
            out.append(buffer, static_cast<size_t>(got));
        }
        if (listener < 0 || ready[1].revents == 0)
            continue;
        seccomp_notif held{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &held) != 0) {
            if (ready[1].revents & POLLHUP)
                listener = -1;
            continue;
        }
        seccomp_notif_resp answer{};
        answer.id = held.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        decide(held, answer);
        (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
    return std::chrono::steady_clock::now() < deadline;
}

}  // namespace

InterceptedRun runSwappingAt(long trigger, int renameError, const std::string& package,
                             const std::vector<std::string>& args, const std::string& cwd,
                             const std::string& folder, const std::string& decoy)
{
    InterceptedRun outcome;
    int channel[2];
    int output[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 ||
        pipe2(output, O_CLOEXEC) != 0)
        return outcome;
    const pid_t child = fork();
    if (child == 0) {
        // Closed, so that the child's wait for the parent's byte ends when
        // the parent lets go of the channel.
        close(channel[0]);
        const int input = open("/dev/null", O_RDONLY);
        dup2(input, 0);
        dup2(output[1], 1);
        dup2(output[1], 2);
        startIntercepted(channel[1], package, args, cwd);
    }
    close(channel[1]);
    close(output[1]);
    DescriptorMessage message;
    int listener = -1;
    if (recvmsg(channel[0], &message.header, 0) == 1) {
        if (CMSG_FIRSTHDR(&message.header) != nullptr)
            std::memcpy(&listener, CMSG_DATA(CMSG_FIRSTHDR(&message.header)), sizeof(int));
        else
            outcome.refusedWith = static_cast<unsigned char>(message.byte);
    }
    outcome.intercepted = listener >= 0 && write(channel[0], &message.byte, 1) == 1;
    close(channel[0]);

    const int at = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string made;
    (void)serveHeldCalls(output[0], listener, outcome.out,
                         [&](const seccomp_notif& stopped, seccomp_notif_resp& answer) {
        const long call = stopped.data.nr;
        const std::string name = readName(static_cast<pid_t>(stopped.pid), stopped.data.args[1]);
        // The name is relative to the folder the descriptor argument names.
        const bool inFolder =
            static_cast<int>(stopped.data.args[0]) >= 0 && name.find('/') == std::string::npos;
        if (call == __NR_mkdirat && made.empty() && inFolder)
            made = name;
        else if (call == trigger && !outcome.swapped && !made.empty() && name == made)
            outcome.swapped = renameat2(at, decoy.c_str(), at, made.c_str(), RENAME_EXCHANGE) == 0;
        if (call == __NR_renameat2 && renameError != 0) {
            answer.flags = 0;
            answer.error = -renameError;
        }
    });
    if (listener >= 0)
        close(listener);
    close(at);
    close(output[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

namespace {

// In the child: holds write, fsync, fdatasync and syncfs for the parent,
// which takes the listener's descriptor with pidfd_getfd once it has its
// number.
[[noreturn]] void startHeld(int numberOut, int go, const std::string& package)
{
    const int listener = holdCalls({__NR_write, __NR_fsync, __NR_fdatasync, __NR_syncfs},
                                   SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV);
    // The number, or minus the errno; sent, since a write would be held
    // before the parent has the listener.
    const int message = listener >= 0 ? listener : -errno;
    char byte;
    if (send(numberOut, &message, sizeof message, 0) != sizeof message || listener < 0 ||
        read(go, &byte, 1) != 1)
        _exit(127);
    close(listener);
    execPackage(package, {});
}

}  // namespace

std::string readHeldMemory(pid_t pid, uint64_t address, size_t size)
{
    std::string bytes(size, '\0');
    iovec local{bytes.data(), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

SignalledRun runSignalledAt(const std::string& package, const std::string& cwd,
                            const std::function<bool(const HeldCall&)>& isMoment, int signal)
{
    SignalledRun outcome;
    int number[2];
    int go[2];
    int output[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, number) != 0 ||
        pipe2(go, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        return outcome;
    const pid_t child = fork();
    if (child == 0) {
        const int input = open("/dev/null", O_RDONLY);
        if (chdir(cwd.c_str()) != 0 || dup2(input, 0) < 0 || dup2(output[1], 1) < 0 ||
            dup2(output[1], 2) < 0)
            _exit(125);
        startHeld(number[1], go[0], package);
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

    const bool ended = outcome.intercepted &&
        serveHeldCalls(output[0], listener, outcome.out,
                       [&](const seccomp_notif& held, seccomp_notif_resp&) {
        HeldCall call{static_cast<pid_t>(held.pid), held.data.nr, {}};
        std::copy(std::begin(held.data.args), std::end(held.data.args), call.args);
        // The script the run starts inherits the filter; only the run's own
        // calls count.
        if (!outcome.signalled && signal != 0 && call.pid == child && isMoment(call))
            outcome.signalled = kill(child, signal) == 0;
    });
    if (listener >= 0)
        close(listener);
    close(output[0]);
    if (!ended)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
}

}  // namespace orva::test
