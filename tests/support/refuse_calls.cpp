// Runs a program where the system refuses some of the calls that write a
// file or flush it, as old kernels, some file systems and container
// sandboxes do:
//
//     refuse_calls RULE[,RULE...] PROGRAM [ARGS...]
//
// Each RULE is WHAT=ERRNO, and a refused call fails with that errno:
//   tmpfile       opening an unnamed file (open or openat with O_TMPFILE):
//                 EOPNOTSUPP as a file system without them answers, EISDIR
//                 as a kernel before 3.11 does
//   link-fd       linking a descriptor in (linkat with AT_EMPTY_PATH):
//                 ENOENT, as for a process without CAP_DAC_READ_SEARCH
//                 before Linux 6.10
//   link-follow   linking what a path leads to (linkat with
//                 AT_SYMLINK_FOLLOW, as /proc/self/fd/N is linked): ENOENT,
//                 as where /proc is missing
//   io_setup      a Linux AIO context: ENOSYS without AIO, EPERM from a
//                 seccomp profile, EAGAIN once fs.aio-max-nr is used up
//   io_submit     AIO requests: EINVAL, as kernels before 4.18 refuse a
//                 flush request
//   io_getevents  a context that stops answering
//   syncfs        the flush of a whole file system: ENOSYS or EPERM, as a
//                 seccomp profile answers
// An emulator's system calls are this machine's: refused for it, they are
// refused for the program it runs.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "seccomp_arch.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A call whose flags argument, when it holds any of flags, refuses it; a
// rule without flags refuses every such call.
struct FlaggedCall {
    int number;
    unsigned flagsArgument;
};

#if defined(__NR_open)
const FlaggedCall kOpenCalls[] = {{__NR_open, 1}, {__NR_openat, 2}};
#else
const FlaggedCall kOpenCalls[] = {{__NR_openat, 2}};
#endif
const FlaggedCall kLinkCalls[] = {{__NR_linkat, 4}};
const FlaggedCall kSetupCall[] = {{__NR_io_setup, 0}};
const FlaggedCall kSubmitCall[] = {{__NR_io_submit, 0}};
const FlaggedCall kEventsCall[] = {{__NR_io_getevents, 0}};
const FlaggedCall kSyncfsCall[] = {{__NR_syncfs, 0}};

struct Rule {
    const char* what;
    const FlaggedCall* calls;
    size_t callCount;
    unsigned flags;
};

// O_TMPFILE holds O_DIRECTORY too, which folders are opened with.
constexpr unsigned kUnnamedFileBit = O_TMPFILE & ~O_DIRECTORY;

const Rule kRules[] = {
    {"tmpfile", kOpenCalls, sizeof kOpenCalls / sizeof kOpenCalls[0], kUnnamedFileBit},
    {"link-fd", kLinkCalls, 1, AT_EMPTY_PATH},
    {"link-follow", kLinkCalls, 1, AT_SYMLINK_FOLLOW},
    {"io_setup", kSetupCall, 1, 0},
    {"io_submit", kSubmitCall, 1, 0},
    {"io_getevents", kEventsCall, 1, 0},
    {"syncfs", kSyncfsCall, 1, 0},
};

constexpr unsigned kArgumentOffset = offsetof(seccomp_data, args);

// Refuses the call when its flags hold any of flags; the accumulator holds
// the call's number before and after.
void addRefusal(std::vector<sock_filter>& program, const FlaggedCall& call, unsigned flags,
                unsigned error)
{
    const unsigned refusal = SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA);
    if (flags == 0) {
        const sock_filter block[] = {
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, refusal),
        };
        program.insert(program.end(), std::begin(block), std::end(block));
        return;
    }
    const unsigned argument = kArgumentOffset + 8 * call.flagsArgument;
    const sock_filter block[] = {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument),  // the low half, little-endian
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refusal),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    program.insert(program.end(), std::begin(block), std::end(block));
}

bool addRule(std::vector<sock_filter>& program, const std::string& text)
{
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        return false;
    const std::string what = text.substr(0, equals);
    const unsigned error = static_cast<unsigned>(std::atoi(text.c_str() + equals + 1));
    for (const Rule& rule : kRules) {
        if (what != rule.what)
            continue;
        for (size_t at = 0; at < rule.callCount; ++at)
            addRefusal(program, rule.calls[at], rule.flags, error);
        return true;
    }
    return false;
}

bool refuseCalls(const std::string& rules)
{
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, orva::test::kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    size_t start = 0;
    while (start <= rules.size()) {
        size_t end = rules.find(',', start);
        if (end == std::string::npos)
            end = rules.size();
        if (!addRule(program, rules.substr(start, end - start))) {
            errno = EINVAL;
            return false;
        }
        start = end + 1;
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: refuse_calls WHAT=ERRNO[,WHAT=ERRNO...] PROGRAM [ARGS...]\n");
        return 2;
    }
    if (!refuseCalls(argv[1])) {
        std::perror("refuse_calls");
        return 2;
    }
    execv(argv[2], argv + 2);
    std::perror("refuse_calls: execv");
    return 2;
}
