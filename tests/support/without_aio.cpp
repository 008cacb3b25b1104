// Runs a program where one call of Linux AIO is refused, as a kernel, a
// sandbox or a system at its limit refuses it: without_aio CALL ERRNO
// PROGRAM [ARGS...], CALL one of io_setup (no context: ENOSYS without AIO,
// EPERM from a seccomp profile, EAGAIN once fs.aio-max-nr is used up),
// io_submit (requests refused: EINVAL, as kernels before 4.18 refuse a
// flush request) and io_getevents (a context that stops answering).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

struct Call {
    const char* name;
    long number;
};

const Call kCalls[] = {
    {"io_setup", SYS_io_setup},
    {"io_submit", SYS_io_submit},
    {"io_getevents", SYS_io_getevents},
};

bool refuseCall(long number, unsigned error)
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const Call* call = nullptr;
    for (const Call& known : kCalls) {
        if (argc >= 2 && std::strcmp(argv[1], known.name) == 0)
            call = &known;
    }
    if (argc < 4 || call == nullptr) {
        std::fprintf(stderr,
                     "usage: without_aio io_setup|io_submit|io_getevents ERRNO PROGRAM [ARGS...]\n");
        return 2;
    }
    if (!refuseCall(call->number, static_cast<unsigned>(std::atoi(argv[2])))) {
        std::perror("without_aio: seccomp");
        return 2;
    }
    execv(argv[3], argv + 3);
    std::perror("without_aio: execv");
    return 2;
}
