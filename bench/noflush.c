/* Runs a command with the calls that wait for data to reach the disk
 * (fsync, fdatasync, syncfs, sync, sync_file_range) turned into successful
 * no-ops, so that a run of an unchanged binary shows what its extraction
 * costs without the flush. A seccomp filter does it, not a preloaded shim:
 * the stub is linked statically, so no preloaded library would see its
 * calls. Flushes submitted through Linux AIO (IOCB_CMD_FSYNC) or io_uring
 * never pass through these calls, so both are refused (ENOSYS, as a kernel
 * without them would answer) and the stub falls back to plain fsync, which
 * is skipped.
 *
 * usage: noflush COMMAND [ARGUMENTS...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#define ANSWER(nr, value)                                        \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1),             \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (value))

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: noflush COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        ANSWER(__NR_io_setup, ENOSYS),
        ANSWER(__NR_io_uring_setup, ENOSYS),
        /* An errno of 0 is a success that does nothing. */
        ANSWER(__NR_fsync, 0),
        ANSWER(__NR_fdatasync, 0),
        ANSWER(__NR_syncfs, 0),
        ANSWER(__NR_sync, 0),
        ANSWER(__NR_sync_file_range, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        fprintf(stderr, "noflush: cannot install the filter: %s\n", strerror(errno));
        return 2;
    }
    /* The filter answers before the descriptor is looked at. */
    if (fsync(-1) != 0) {
        fprintf(stderr, "noflush: the filter does not skip fsync\n");
        return 2;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "noflush: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
