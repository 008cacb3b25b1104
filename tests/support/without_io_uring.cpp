// Runs a program where io_uring is refused, as container sandboxes refuse
// it: without_io_uring ERRNO all|use|enter PROGRAM [ARGS...]. "all" refuses
// every io_uring call; "use" lets a ring be made but refuses registering and
// entering; "enter" refuses only entering (submitting and waiting).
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
// The filter compares this with the architecture of each system call, because system call numbers
// mean something only within one architecture.
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
constexpr unsigned kReturnErrno = SECCOMP_RET_ERRNO;

bool refuseIoUring(unsigned error, const char* scope)
{
    // The low 16 bits of a seccomp action carry the errno the caller sees, so the mask keeps a
    // large number from spilling into the action bits: error 1 gives 0x00050001.
    const unsigned refused = kReturnErrno | (error & SECCOMP_RET_DATA);
    const unsigned setupAction = std::strcmp(scope, "all") == 0 ? refused : SECCOMP_RET_ALLOW;
    const unsigned registerAction =
        std::strcmp(scope, "enter") == 0 ? SECCOMP_RET_ALLOW : refused;
    // In each jump the last two numbers are instructions to skip on a match and on a mismatch. A
    // matching call number skips 0 and falls into its return; a mismatch skips 1 to the next test.
    // Inserting an instruction means recounting these.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, setupAction),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, registerAction),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refused),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without privileges the kernel accepts a filter only after no_new_privs is set, hence the
    // order.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The scope is checked here because refuseIoUring would treat an unknown word like "use".
    if (argc < 4 || (std::strcmp(argv[2], "all") != 0 && std::strcmp(argv[2], "use") != 0 &&
                      std::strcmp(argv[2], "enter") != 0)) {
        std::fprintf(stderr, "usage: without_io_uring ERRNO all|use|enter PROGRAM [ARGS...]\n");
        return 2;
    }
    if (!refuseIoUring(static_cast<unsigned>(std::atoi(argv[1])), argv[2])) {
        std::perror("without_io_uring: seccomp");
        return 2;
    }
    // The filter survives execv, so PROGRAM starts under it. PATH is not searched, and execv
    // returns only on failure.
    execv(argv[3], argv + 3);
    std::perror("without_io_uring: execv");
    return 2;
}
