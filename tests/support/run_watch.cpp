/*
 * Lets a test follow a child process from outside: monotonic time, whether the child has ended or
 * stopped, and, through /proc, how far it has written a file. The wait calls leave the child's
 * state uncollected, so the harness can still reap it. The second half builds one large
 * compressible entry, once per process, and checks whether a path holds that file whole or the old
 * text.
 */
#include "run_watch.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"

namespace orva::test {

// ==== Clock ====

long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

long long nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void waitMicroseconds(long long microseconds)
{
    // 2,500,000 microseconds become 2 s and 500,000,000 ns; tv_nsec has to stay below one second.
    const timespec step{static_cast<time_t>(microseconds / 1000000),
                        static_cast<long>(microseconds % 1000000 * 1000)};
    nanosleep(&step, nullptr);
}

// ==== Watching a run ====

bool hasEnded(pid_t pid)
{
    // With WNOHANG, waitid also returns 0 when the child still runs and then leaves si_pid at 0,
    // so the comparison with pid tells the two apart.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

bool stopRun(pid_t pid)
{
    if (kill(pid, SIGSTOP) != 0)
        return false;
    // WEXITED is waited for too, so a run that ends before the stop takes effect doesn't block the
    // test; si_code then tells the two outcomes apart.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
           info.si_code == CLD_STOPPED;
}

// Only regular files count: a folder being made also has a temporary name,
// and its descriptor's position after a listing is no file's size.
long long writePosition(pid_t pid, const std::string& folder)
{
    const std::string process = "/proc/" + std::to_string(pid);
    long long largest = -1;
    DIR* descriptors = opendir((process + "/fd").c_str());
    if (descriptors == nullptr)
        return largest;
    while (const dirent* item = readdir(descriptors)) {
        if (item->d_name[0] == '.')
            continue;
        char target[4096];
        const std::string link = process + "/fd/" + item->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        const std::string path(target, static_cast<size_t>(length));
        // The slash is part of the comparison, so that files in "/t/ab" don't count for the folder
        // "/t/a".
        if (path.compare(0, folder.size() + 1, folder + "/") != 0)
            continue;
        const std::string name = path.substr(folder.size() + 1);
        // stat goes through the /proc link to the open file itself, so it also works for an
        // unnamed file, whose link text is no usable path.
        struct stat status;
        if (name.find('/') != std::string::npos ||
            !(name[0] == '#' || isTemporaryName(name)) || stat(link.c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode))
            continue;
        // The text holds a line such as "pos:\t1048576"; atoll skips the tab and stops at the
        // line's end.
        std::string info;
        try {
            info = readFile(process + "/fdinfo/" + item->d_name);
        } catch (const std::exception&) {
            continue;  // closed in the meantime
        }
        const size_t at = info.find("pos:");
        if (at != std::string::npos)
            largest = std::max(largest, std::atoll(info.c_str() + at + 4));
    }
    closedir(descriptors);
    return largest;
}

ino_t inodeOf(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// ==== The large file ====

namespace {

struct LargeData {
    std::string encoded;
    uint32_t crc;
};

const LargeData& largeData()
{
    static const LargeData large = [] {
        // A line is 64 bytes, which divides kLargeSize, so the loop ends at exactly that size.
        const std::string line = std::string(63, 'n') + "\n";
        std::string data;
        data.reserve(kLargeSize);
        while (data.size() < kLargeSize)
            data += line;
        return LargeData{deflateRaw(data), crc32Of(data)};
    }();
    return large;
}

}  // namespace

ZipEntryPlan largeEntry(const std::string& name)
{
    ZipEntryPlan entry = fileEntry(name, "", 0644);
    entry.rawData = largeData().encoded;
    entry.crc = largeData().crc;
    entry.size = static_cast<uint32_t>(kLargeSize);
    return entry;
}

bool isNewLarge(const std::string& path)
{
    // The cheap checks come first: a file still short of its full size is turned down without
    // reading 128 MiB.
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<size_t>(info.st_size) == kLargeSize && crc32Of(readFile(path)) == largeData().crc;
}

bool isOldLarge(const std::string& path)
{
    return isRegularFile(path) && readFile(path) == kOldLarge;
}

}  // namespace orva::test
