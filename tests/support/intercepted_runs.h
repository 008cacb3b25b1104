// Runs a package with the system calls that make, open and rename folders
// stopped by a seccomp filter, so that a test can exchange a folder for
// another at the very moment a racing user could, every time.
#pragma once

#include <string>
#include <vector>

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

}  // namespace orva::test
