/* LD_PRELOAD shim that turns the calls which wait for data to reach the disk
 * (syncfs, fsync, fdatasync, sync) into successful no-ops, so that a run of
 * an unchanged binary shows what its extraction costs without the flush.
 * Calls made through syscall(2) or by a static binary are not caught; the
 * counts printed at exit (when NOFLUSH_REPORT is set) show what was skipped.
 * sync_file_range, with which the stub starts writeback early, is skipped
 * too: it is part of what the flush costs. Flushes submitted through
 * io_uring never pass through the C library, so the shim refuses io_uring
 * (ENOSYS, as a sandbox would) and the stub flushes with plain fsync.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <errno.h>
#include <stddef.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

__attribute__((constructor)) static void refuse_io_uring(void)
{
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        (void)write(2, "noflush: cannot refuse io_uring\n", 32);
}

static unsigned long skipped_syncfs, skipped_fsync, skipped_fdatasync, skipped_sync,
    skipped_range;

int syncfs(int fd)
{
    (void)fd;
    skipped_syncfs++;
    return 0;
}

int fsync(int fd)
{
    (void)fd;
    skipped_fsync++;
    return 0;
}

int fdatasync(int fd)
{
    (void)fd;
    skipped_fdatasync++;
    return 0;
}

void sync(void) { skipped_sync++; }

int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags)
{
    (void)fd;
    (void)offset;
    (void)nbytes;
    (void)flags;
    skipped_range++;
    return 0;
}

__attribute__((destructor)) static void report(void)
{
    if (getenv("NOFLUSH_REPORT") == NULL)
        return;
    char line[160];
    const int len = snprintf(line, sizeof line, "noflush: skipped syncfs=%lu fsync=%lu fdatasync=%lu sync=%lu sync_file_range=%lu\n",
                             skipped_syncfs, skipped_fsync, skipped_fdatasync, skipped_sync,
                             skipped_range);
    if (len > 0)
        (void)write(2, line, (size_t)len);
}
