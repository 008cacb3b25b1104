/* LD_PRELOAD shim that turns the calls which wait for data to reach the disk
 * (syncfs, fsync, fdatasync, sync) into successful no-ops, so that a run of
 * an unchanged binary shows what its extraction costs without the flush.
 * Calls made through syscall(2) or by a static binary are not caught; the
 * counts printed at exit (when NOFLUSH_REPORT is set) show what was skipped.
 * sync_file_range, with which the stub starts writeback early, is skipped
 * too: it is part of what the flush costs.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
