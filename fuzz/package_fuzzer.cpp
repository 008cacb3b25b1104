// Feeds arbitrary bytes, as the archive appended to a package, through the
// real run sequence into a fresh scratch folder per input, once with zlib's
// inflater and once with ISA-L's: the two runs must end with the same
// status, print the same and leave the same tree, except that of the file
// whose data was found damaged ISA-L may have written less, a start of what
// zlib wrote. Each run fails (aborts)
// on a crash or sanitizer report (the sanitizers do that), a hang
// (libFuzzer's -timeout), an exit status other than 0 and 1, a status 1
// whose output does not end with one of the defined messages, and anything
// created, written, moved or removed outside the destination folder.
//
// Every call that can create or change a file goes through the write
// guard (fuzz_support.h): while a run is on, each must act inside the
// destination.
//
// The post-install script: a package that installs ORVA/scripts/autorun.sh
// would make the stub fork and exec content taken from the input. The
// guard's fork() fails with EAGAIN while a run is on, so nothing is ever
// executed; the output check accepts the stub's "Execute [...]" line as the
// last one, with either status, and its refusal to start a script that
// other users could change (the input chooses the folders' bits), with
// status 1.
#include "defined_messages.h"
#include "fuzz_support.h"
#include "orva_sfx.h"
#include "package_image.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orva::fuzz;
using orva::test::endsWith;
using orva::test::findLast;

namespace {

constexpr rlim_t kLargestFile = 16 << 20;

std::string scratch;      // below the work folder, new for every input
std::string destination;  // scratch + "/dest", as the stub is given it
std::string realDestination;  // the same with every link resolved

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    noteArtifactFolder(*argc, *argv);
    silenceDependency();
    umask(022);
    // A deflate bomb in the input writes into memory: a file past this size
    // fails with EFBIG, which the stub must report like any write error.
    const rlimit fileSize{kLargestFile, kLargestFile};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        fault("setrlimit: " + std::string(std::strerror(errno)));
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string workFolder = makeWorkFolder();
    scratch = workFolder + "/run";
    destination = scratch + "/dest";
    realDestination = resolved(workFolder) + "/run/dest";
    return 0;
}

namespace {

// What one run left: its status, its output and the destination tree (every
// entry's name, type, bits, and the contents of files and links).
struct RunResult {
    int status = 0;
    std::string output;
    std::string tree;
    std::string damagedContent;  // of the file whose data was found damaged
};

uint64_t contentHash(const std::string& path)
{
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        for (ssize_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    close(fd);
    return hash;
}

// The file of the entry whose data was found damaged, from the stub's last
// line, or empty. The inflaters stop at different points before the damage,
// so this file is compared apart: ISA-L's must hold a start of zlib's.
std::string damagedEntryPath(const std::string& out)
{
    const std::string opening = "Can not create file/directory '";
    const std::string closing = std::string("' (error 5: ") + std::strerror(EIO) + ").\n";
    if (!endsWith(out, closing))
        return {};
    const size_t start = findLast(out, opening, out.size() - closing.size());
    if (start == std::string::npos || (start > 0 && out[start - 1] != '\n'))
        return {};
    const size_t from = start + opening.size();
    // The name may hold "//" or "./": the file is told by its real path.
    return resolvedEntry(destination + "/" +
                         out.substr(from, out.size() - closing.size() - from));
}

void describeTree(const std::string& path, const std::string& name,
                  const std::string& damaged, std::string& tree)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return;
    tree += name + " mode " + std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode) && !damaged.empty() && resolvedEntry(path) == damaged) {
        tree += " damaged";
    } else if (S_ISREG(info.st_mode)) {
        tree += " size " + std::to_string(info.st_size) + " hash " +
                std::to_string(contentHash(path));
    } else if (S_ISLNK(info.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        tree += " -> " + std::string(target, length > 0 ? length : 0);
    }
    tree += '\n';
    if (!S_ISDIR(info.st_mode))
        return;
    // A folder the input left without bits would hide its entries.
    if ((info.st_mode & 0700) != 0700)
        chmod(path.c_str(), info.st_mode | 0700);
    for (const std::string& entry : namesIn(path))
        describeTree(path + "/" + entry, name + "/" + entry, damaged, tree);
}

RunResult runOnce(const uint8_t* data, size_t size)
{
    const unsigned char options = data[0];
    removeTree(scratch);
    if (mkdir(scratch.c_str(), 0755) != 0)
        fault("cannot make " + scratch + ": " + std::strerror(errno));
    const std::string package = scratch + "/pkg";
    writePackage(package, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    if ((options & kInputDestinationExists) && mkdir(destination.c_str(), 0755) != 0)
        fault("cannot make " + destination);

    std::vector<std::string> arguments{"orva-sfx", "-p", destination};
    const bool testMode = (options & kInputTestMode) != 0;
    if (testMode)
        arguments.push_back("-t");
    if (options & kInputVerbose)
        arguments.push_back("-v");
    GuardAreas areas;
    areas.writableFolders = {realDestination};
    const RunOutcome outcome = runStub(package, arguments, areas);
    checkOutcome(outcome, realDestination, package, testMode);
    RunResult result;
    result.status = outcome.status;
    result.output = outcome.output;
    std::set<std::string> left = namesIn(scratch);
    left.erase("pkg");
    left.erase("dest");
    if (!left.empty())
        fault("the run left '" + *left.begin() + "' in " + scratch + ", outside the destination");
    struct stat info;
    const bool destinationPresent = lstat(destination.c_str(), &info) == 0;
    if (testMode && (destinationPresent != ((options & kInputDestinationExists) != 0) ||
                     !namesIn(destination).empty()))
        fault("test mode created something");
    const std::string damaged = damagedEntryPath(result.output);
    describeTree(destination, "dest", damaged, result.tree);
    if (!damaged.empty())
        result.damagedContent = contentOf(damaged);
    return result;
}

// The output without what a refusal for lack of space says is free: the
// scratch file system is shared, and its free blocks and inodes change
// between the two runs. ZIP64 sizes reach such refusals easily.
std::string withoutFreeSpace(std::string output)
{
    const std::string from = " inodes there, ";
    const std::string to = " inodes are available.";
    for (size_t at = output.find(from); at != std::string::npos; at = output.find(from, at)) {
        const size_t end = output.find(to, at);
        if (end == std::string::npos)
            break;
        output.erase(at + from.size(), end - at - from.size());
        at += from.size();
    }
    return output;
}

}  // namespace

// Every input runs once with each inflater the build has; the two runs must
// print the same and leave the same tree, so that a package decodes, or is
// found damaged at the same entry, alike with either.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (!selectInflater(Inflater::kZlib))
        fault("the build has no zlib inflater");
    const RunResult withZlib = runOnce(data, size);
    if (!selectInflater(Inflater::kIsal))
        return 0;
    const RunResult withIsal = runOnce(data, size);
    if (withIsal.status != withZlib.status)
        fault("exit status " + std::to_string(withIsal.status) + " with ISA-L, " +
              std::to_string(withZlib.status) + " with zlib");
    if (withoutFreeSpace(withIsal.output) != withoutFreeSpace(withZlib.output))
        fault("output with ISA-L:\n" + withIsal.output + "\noutput with zlib:\n" + withZlib.output);
    if (withIsal.tree != withZlib.tree)
        fault("tree with ISA-L:\n" + withIsal.tree + "\ntree with zlib:\n" + withZlib.tree);
    if (withZlib.damagedContent.compare(0, withIsal.damagedContent.size(),
                                        withIsal.damagedContent) != 0)
        fault("the damaged entry's file with ISA-L (" +
              std::to_string(withIsal.damagedContent.size()) +
              " bytes) is not a start of the one with zlib (" +
              std::to_string(withZlib.damagedContent.size()) + " bytes)");
    return 0;
}
