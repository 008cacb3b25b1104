// What both fuzz targets share: the finding, the guard over every call that
// can create or change a file, the scratch trees, and one run of the stub
// with its outcome check.
//
// Sections, in the order a target uses them:
//   Findings          a failed check aborts, which libFuzzer saves
//   The write guard   the wrapped calls and the areas a run may touch
//   Trees             making, reading and removing scratch folders
//   Running the stub  one in-process run with its output captured
//   The outcome check the exit status against the output's last lines
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orva::fuzz {

// ==== Findings ====

// Reports what failed on standard error and aborts: libFuzzer saves the
// input as a crash.
[[noreturn]] void fault(const std::string& what);

// ==== The write guard ====

// Every call that can create, change or remove a file is wrapped at link
// time (-Wl,--wrap, see CMakeLists.txt), also inside the uninstrumented
// static wxWidgets. While a run is on, each must act inside one of the
// writable folders (or on one of the writable objects, such as /dev/null),
// which is checked on the real path the kernel reports, so an escape is
// caught at any depth and through any link; no object inside the
// untouchable folder may be opened at all, except to look at it (O_PATH).
// fork() fails with EAGAIN, so no script from an input is ever run.
struct GuardAreas {
    std::vector<std::string> writableFolders;  // real paths
    std::vector<std::string> writableObjects;  // real paths
    std::string untouchableFolder;             // real path, or empty
    // A script that the stub must not start when its real path lies in the
    // untouchable folder: only a link of another user leads there.
    std::string scriptPath;
};

void startGuard(const GuardAreas& areas);
void stopGuard();

// Takes the folder that libFuzzer writes crash, leak and timeout files to
// from its flags: it writes them from its crash handlers, in the middle of a
// run, and the guard lets it.
void noteArtifactFolder(int argc, char** argv);

// The absolute path with every link resolved, or empty.
[[nodiscard]] std::string resolved(const std::string& path);
// The real path of what path names without following a last link, as
// unlink and rmdir see it: the resolved folder plus the last component.
[[nodiscard]] std::string resolvedEntry(const std::string& path);

[[nodiscard]] bool isInsideFolder(const std::string& real, const std::string& folder);

// ==== Trees ====

// Makes a folder for this process below $ORVA_FUZZ_SCRATCH (or /tmp), which
// goes when the process ends; returns its path.
[[nodiscard]] std::string makeWorkFolder();

// Removes path and everything below it, whatever bits the input gave.
void removeTree(const std::string& path);

[[nodiscard]] std::set<std::string> namesIn(const std::string& folder);

// The whole content of the file at path (links followed), or empty.
[[nodiscard]] std::string contentOf(const std::string& path);

// Writes the package: the fuzz image followed by the archive.
void writePackage(const std::string& path, const std::string& archive);

// ==== Running the stub ====

// Runs the stub in this process on package with the given arguments (the
// program name first), standard output captured, the guard on. Returns the
// exit status and the output.
struct RunOutcome {
    int status = 0;
    std::string output;
};
[[nodiscard]] RunOutcome runStub(const std::string& package, std::vector<std::string> arguments,
                                 const GuardAreas& areas);

// ==== The outcome check ====

// Aborts unless the status is 0 or 1 and agrees with the output's end:
// status 0 ends with the installation summary for realDestination (in test
// mode, anything), status 1 with one of the defined failure messages; a
// post-install script's "Execute [...]" line may end either, and its
// refusal for a path other users can change ends a status 1.
void checkOutcome(const RunOutcome& outcome, const std::string& realDestination,
                  const std::string& package, bool testMode);

}  // namespace orva::fuzz
