// Runs a package with some of its system calls held by a seccomp filter:
// those that make, open and rename folders, so that a test can exchange a
// folder for another at the very moment a racing user could, every time;
// or its writes and flushes, so that a test can signal it at an exact
// moment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orva::test {

// The outcome of a run stopped at the system calls that make and open
// folders.
struct InterceptedRun {
    bool intercepted = false;
    int refusedWith = 0;  // why the system offers no such stops; 0 when it does
    bool swapped = false;
    int exitCode = -1;
    std::string out;  // standard output and error
};

// Runs the package in cwd. The first folder the run makes in folder is
// exchanged for decoy (in folder too) at the run's first call of trigger
// (openat or renameat2, 0 for none) on the made folder's name, just before
// that call goes on: a swap that a racing user could land there, every
// time. With renameError, every renameat2 fails with it instead.
InterceptedRun runSwappingAt(long trigger, int renameError, const std::string& package,
                             const std::vector<std::string>& args, const std::string& cwd,
                             const std::string& folder, const std::string& decoy);

// One system call that a held run is stopped at.
struct HeldCall {
    pid_t pid;
    long number;
    uint64_t args[6];
};

// Up to size bytes at address in the held process.
std::string readHeldMemory(pid_t pid, uint64_t address, size_t size);

// The outcome of a run held at its writes and flushes.
struct SignalledRun {
    bool intercepted = false;
    int refusedWith = 0;  // why the system offers no such stops; 0 when it does
    bool signalled = false;
    int exitCode = -1;
    int signal = 0;   // the one that ended it, or 0
    std::string out;  // standard output and error
};

// Runs the package in cwd, held at each write, fsync, fdatasync and syncfs
// of its own (a seccomp user notification), and sends it signal while it
// is held at the first call that isMoment picks. A signal no longer ends
// the wait of a call once it is held (WAIT_KILLABLE_RECV): it lands when
// the call has gone on, as it would have an instant after it, and the call
// sees no EINTR that a real run would not.
SignalledRun runSignalledAt(const std::string& package, const std::string& cwd,
                            const std::function<bool(const HeldCall&)>& isMoment, int signal);

}  // namespace orva::test
