// Watching a running stub from the test: the clock, waiting for a moment
// of the run, freezing it there, and how far it has written a file; and a
// large entry whose write is long enough to be caught in its middle.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "zip_builder.h"

namespace orva::test {

// ==== Clock ====

// The monotonic clock, in milliseconds and microseconds.
long long nowMs();
long long nowUs();
void waitMicroseconds(long long microseconds);

// ==== Watching a run ====

// Whether the child has ended; its end stays for the harness to collect.
bool hasEnded(pid_t pid);
// Stops the run and waits until it is stopped; its end stays for the
// harness to collect.
bool stopRun(pid_t pid);
// Polls until ready() holds; false when the run ended first, or took longer
// than any run of these packages.
template <class Ready>
bool waitFor(pid_t pid, Ready ready)
{
    const long long deadline = nowUs() + 30 * 1000000LL;
    while (!ready()) {
        if (hasEnded(pid) || nowUs() > deadline)
            return false;
        waitMicroseconds(100);
    }
    return true;
}
// How far the run has written the file it is writing in folder: the largest
// position of its descriptors of unnamed files there ("folder/#inode
// (deleted)") and of named temporaries; -1 when it is writing none.
long long writePosition(pid_t pid, const std::string& folder);
// The inode at path, without following a last link; 0 when there is none.
ino_t inodeOf(const std::string& path);

// ==== The large file ====

// A long text that deflate shrinks about a thousand times and that inflates
// at memory speed, so that the file is written at the speed of the page
// cache and a run is easily caught in its middle.
inline constexpr size_t kLargeSize = 128u << 20;
// Written this far, the run is surely in the large file's middle.
inline constexpr long long kLargeProgressMark = 1 << 20;
inline constexpr char kOldLarge[] = "old large file\n";

ZipEntryPlan largeEntry(const std::string& name);
// Whether path holds the large file whole, or the old one's text.
bool isNewLarge(const std::string& path);
bool isOldLarge(const std::string& path);

}  // namespace orva::test
