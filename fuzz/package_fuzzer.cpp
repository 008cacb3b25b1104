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
// Every call that can create or change a file is wrapped at link time
// (-Wl,--wrap, see CMakeLists.txt), also inside the uninstrumented static
// wxWidgets: while a run is on, each must act inside the destination, which
// is checked on the real path the kernel reports, so an escape is caught at
// any depth and through any link.
//
// The post-install script: a package that installs ORVA/scripts/autorun.sh
// would make the stub fork and exec content taken from the input. The
// wrapped fork() fails with EAGAIN while a run is on, so nothing is ever
// executed; the output check accepts the stub's "Execute [...]" line as the
// last one, with either status, and its refusal to start a script that
// other users could change (the input chooses the folders' bits), with
// status 1. The wrapped execvp() exits at once, should anything get past
// the fork.
#include "defined_messages.h"
#include "orva_sfx.h"
#include "package_image.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using orva::fuzz::kInputDestinationExists;
using orva::fuzz::kInputTestMode;
using orva::fuzz::kInputVerbose;
using orva::test::endsWith;
using orva::test::endsWithFailureMessage;
using orva::test::findLast;

extern "C" {
int __real_open64(const char* path, int flags, ...);
int __real_open(const char* path, int flags, ...);
int __real_openat64(int dir, const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
int __real_creat64(const char* path, mode_t mode);
int __real_creat(const char* path, mode_t mode);
FILE* __real_fopen64(const char* path, const char* mode);
FILE* __real_fopen(const char* path, const char* mode);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int dir, const char* path, mode_t mode);
int __real_chmod(const char* path, mode_t mode);
int __real_rename(const char* from, const char* to);
int __real_renameat(int fromDir, const char* from, int toDir, const char* to);
int __real_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
int __real_unlink(const char* path);
int __real_unlinkat(int dir, const char* path, int flags);
int __real_fchmod(int fd, mode_t mode);
int __real_rmdir(const char* path);
int __real_link(const char* from, const char* to);
int __real_linkat(int fromDir, const char* from, int toDir, const char* to, int flags);
int __real_symlink(const char* target, const char* path);
int __real_truncate64(const char* path, off_t length);
pid_t __real_fork();
int __real_execvp(const char* file, char* const argv[]);
}

namespace {

constexpr rlim_t kLargestFile = 16 << 20;

bool runInProgress = false;
std::string workFolder;   // this process's own, below the scratch root
std::string scratch;      // workFolder + "/run", new for every input
std::string destination;  // scratch + "/dest", as the stub is given it
std::string realDestination;  // the same with every link resolved
// Where libFuzzer writes crash, leak and timeout files: it does so from its
// crash handlers, in the middle of a run.
std::string artifactFolder;
int capturedOutput = -1;

[[noreturn]] void fault(const std::string& what)
{
    runInProgress = false;
    std::fputs("\n==orva-fuzz== ", stderr);
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

bool isInsideDestination(const std::string& real)
{
    return real == realDestination ||
           real.compare(0, realDestination.size() + 1, realDestination + "/") == 0;
}

std::string resolved(const char* path)
{
    char buffer[PATH_MAX];
    return realpath(path, buffer) ? std::string(buffer) : std::string();
}

// The real path of what path names without following a last link, as
// unlink and rmdir see it: the resolved folder plus the last component.
std::string resolvedEntry(const char* path)
{
    std::string text(path);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const size_t slash = text.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    const std::string real = resolved(folder.c_str());
    if (real.empty())
        return {};
    if (last == "." || last == "..")
        return resolved(path);
    return real + "/" + last;
}

std::string pathOfDescriptor(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t length = readlink(link, buffer, sizeof buffer - 1);
    return length < 0 ? std::string() : std::string(buffer, length);
}

// resolvedEntry for a path read from the folder descriptor dir.
std::string resolvedEntryAt(int dir, const char* path)
{
    if (dir == AT_FDCWD || path[0] == '/')
        return resolvedEntry(path);
    const std::string folder = pathOfDescriptor(dir);
    if (folder.empty())
        return {};
    return resolvedEntry((folder + "/" + path).c_str());
}

bool isArtifact(const std::string& real)
{
    const size_t slash = real.find_last_of('/');
    return !artifactFolder.empty() && slash != std::string::npos &&
           real.substr(0, slash) == artifactFolder;
}

void checkWrite(const char* call, const char* path, int fd)
{
    if (!runInProgress || fd < 0)
        return;
    const std::string real = pathOfDescriptor(fd);
    if (!isInsideDestination(real) && !isArtifact(real))
        fault(std::string(call) + " opened '" + path + "' for writing, which is '" + real +
              "', outside the destination " + realDestination);
}

void checkPath(const char* call, const std::string& path, const std::string& real)
{
    if (!runInProgress || real.empty())
        return;
    if (!isInsideDestination(real))
        fault(std::string(call) + " acted on '" + path + "', which is '" + real +
              "', outside the destination " + realDestination);
}

bool opensForWriting(int flags)
{
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

mode_t modeArgument(int flags, va_list& args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int __wrap_open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = __real_open64(path, flags, mode);
    if (opensForWriting(flags))
        checkWrite("open", path, fd);
    return fd;
}

int __wrap_open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = __real_open(path, flags, mode);
    if (opensForWriting(flags))
        checkWrite("open", path, fd);
    return fd;
}

int __wrap_openat64(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = __real_openat64(dir, path, flags, mode);
    if (opensForWriting(flags))
        checkWrite("openat", path, fd);
    return fd;
}

int __wrap_openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = __real_openat(dir, path, flags, mode);
    if (opensForWriting(flags))
        checkWrite("openat", path, fd);
    return fd;
}

int __wrap_creat64(const char* path, mode_t mode)
{
    const int fd = __real_creat64(path, mode);
    checkWrite("creat", path, fd);
    return fd;
}

int __wrap_creat(const char* path, mode_t mode)
{
    const int fd = __real_creat(path, mode);
    checkWrite("creat", path, fd);
    return fd;
}

FILE* __wrap_fopen64(const char* path, const char* mode)
{
    FILE* file = __real_fopen64(path, mode);
    if (file && std::strpbrk(mode, "wa+"))
        checkWrite("fopen", path, fileno(file));
    return file;
}

FILE* __wrap_fopen(const char* path, const char* mode)
{
    FILE* file = __real_fopen(path, mode);
    if (file && std::strpbrk(mode, "wa+"))
        checkWrite("fopen", path, fileno(file));
    return file;
}

int __wrap_mkdir(const char* path, mode_t mode)
{
    const int result = __real_mkdir(path, mode);
    if (result == 0)
        checkPath("mkdir", path, resolved(path));
    return result;
}

int __wrap_mkdirat(int dir, const char* path, mode_t mode)
{
    const int result = __real_mkdirat(dir, path, mode);
    if (result == 0)
        checkPath("mkdirat", path, resolvedEntryAt(dir, path));
    return result;
}

int __wrap_chmod(const char* path, mode_t mode)
{
    checkPath("chmod", path, resolved(path));
    return __real_chmod(path, mode);
}

int __wrap_rename(const char* from, const char* to)
{
    checkPath("rename", from, resolvedEntry(from));
    checkPath("rename", to, resolvedEntry(to));
    return __real_rename(from, to);
}

int __wrap_renameat(int fromDir, const char* from, int toDir, const char* to)
{
    checkPath("renameat", from, resolvedEntryAt(fromDir, from));
    checkPath("renameat", to, resolvedEntryAt(toDir, to));
    return __real_renameat(fromDir, from, toDir, to);
}

int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    checkPath("renameat2", from, resolvedEntryAt(fromDir, from));
    checkPath("renameat2", to, resolvedEntryAt(toDir, to));
    return __real_renameat2(fromDir, from, toDir, to, flags);
}

int __wrap_unlinkat(int dir, const char* path, int flags)
{
    checkPath("unlinkat", path, resolvedEntryAt(dir, path));
    return __real_unlinkat(dir, path, flags);
}

int __wrap_fchmod(int fd, mode_t mode)
{
    checkPath("fchmod", "a descriptor", pathOfDescriptor(fd));
    return __real_fchmod(fd, mode);
}

int __wrap_unlink(const char* path)
{
    checkPath("unlink", path, resolvedEntry(path));
    return __real_unlink(path);
}

int __wrap_rmdir(const char* path)
{
    checkPath("rmdir", path, resolvedEntry(path));
    return __real_rmdir(path);
}

int __wrap_link(const char* from, const char* to)
{
    checkPath("link", to, resolvedEntry(to));
    return __real_link(from, to);
}

// Unnamed files are given their names with linkat.
int __wrap_linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    checkPath("linkat", to, resolvedEntryAt(toDir, to));
    return __real_linkat(fromDir, from, toDir, to, flags);
}

int __wrap_symlink(const char* target, const char* path)
{
    if (runInProgress)
        fault(std::string("the stub made a symbolic link '") + path + "' -> '" + target + "'");
    return __real_symlink(target, path);
}

int __wrap_truncate64(const char* path, off_t length)
{
    checkPath("truncate", path, resolved(path));
    return __real_truncate64(path, length);
}

pid_t __wrap_fork()
{
    if (runInProgress) {
        errno = EAGAIN;  // the input's script is never run
        return -1;
    }
    return __real_fork();
}

int __wrap_execvp(const char* file, char* const argv[])
{
    if (runInProgress)
        _exit(127);
    return __real_execvp(file, argv);
}

}  // extern "C"

namespace {

void removeTree(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        __real_unlink(path.c_str());
        return;
    }
    // The input chooses the folders' bits; 0000 would stop the walk.
    __real_chmod(path.c_str(), 0700);
    if (DIR* folder = opendir(path.c_str())) {
        std::vector<std::string> names;
        while (const dirent* item = readdir(folder)) {
            const std::string name = item->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(folder);
        for (const std::string& name : names)
            removeTree(path + "/" + name);
    }
    __real_rmdir(path.c_str());
}

std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* item = readdir(dir)) {
            const std::string name = item->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

void writePackage(const std::string& path, const uint8_t* archive, size_t size)
{
    static const std::string image = orva::fuzz::packageImage();
    const int fd = __real_open64(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0)
        fault("cannot write the package " + path + ": " + std::strerror(errno));
    std::string bytes = image;
    bytes.append(reinterpret_cast<const char*>(archive), size);
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            fault("cannot write the package: " + std::string(std::strerror(errno)));
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string readCapturedOutput()
{
    const off_t size = lseek(capturedOutput, 0, SEEK_END);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0 && pread(capturedOutput, text.data(), text.size(), 0) != size)
        fault("cannot read the captured output");
    return text;
}

void checkOutcome(int status, const std::string& out, const std::string& package,
                  bool testMode)
{
    if (status != 0 && status != 1)
        fault("exit status " + std::to_string(status) + " is neither 0 nor 1");
    const std::string summary = "\nInstallation folder is [" + realDestination +
                                "/ORVA]\nORVA-SE 9.6.1.20230511 installation "
                                "successfully completed.\n\n";
    const std::string scriptLine = "Execute [" + realDestination + "/ORVA/scripts/autorun.sh]\n";
    const bool script = !testMode && endsWith(out, summary + scriptLine);
    // An input can give its folders bits that let other users write them.
    const std::string refusalOpening =
        summary + "Not executing [" + realDestination + "/ORVA/scripts/autorun.sh]: '";
    const bool refused = !testMode &&
                         findLast(out, refusalOpening, std::string::npos) != std::string::npos &&
                         endsWith(out, "' can be changed by another user.\n");
    if (status == 0) {
        if (!testMode && !endsWith(out, summary) && !script)
            fault("status 0 without the installation summary at the end; output:\n" + out);
        return;
    }
    if (!script && !refused && !endsWithFailureMessage(out, package))
        fault("status 1 without one of the defined messages at the end; output:\n" + out);
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    std::string artifacts = ".";
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = (*argv)[i];
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="})
            if (arg.rfind(flag, 0) == 0)
                artifacts = folderOf(arg.substr(std::strlen(flag)) + "x");
    }
    artifactFolder = resolved(artifacts.c_str());
    silenceDependency();
    umask(022);
    // A deflate bomb in the input writes into memory: a file past this size
    // fails with EFBIG, which the stub must report like any write error.
    const rlimit fileSize{kLargestFile, kLargestFile};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        fault("setrlimit: " + std::string(std::strerror(errno)));
    std::signal(SIGXFSZ, SIG_IGN);
    const char* root = std::getenv("ORVA_FUZZ_SCRATCH");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/orva-fuzz.XXXXXX";
    if (!mkdtemp(pattern.data()))
        fault("cannot make a scratch folder under " + pattern);
    workFolder = pattern;
    scratch = workFolder + "/run";
    destination = scratch + "/dest";
    realDestination = resolved(workFolder.c_str()) + "/run/dest";
    capturedOutput = memfd_create("orva-fuzz-stdout", MFD_CLOEXEC);
    if (capturedOutput < 0)
        fault("memfd_create: " + std::string(std::strerror(errno)));
    std::atexit([] { removeTree(workFolder); });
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
    const int fd = __real_open64(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    return resolvedEntry(
        (destination + "/" + out.substr(from, out.size() - closing.size() - from)).c_str());
}

std::string contentOf(const std::string& path)
{
    std::string content;
    const int fd = __real_open64(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<size_t>(n));
    close(fd);
    return content;
}

void describeTree(const std::string& path, const std::string& name,
                  const std::string& damaged, std::string& tree)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return;
    tree += name + " mode " + std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode) && !damaged.empty() && resolvedEntry(path.c_str()) == damaged) {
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
        __real_chmod(path.c_str(), info.st_mode | 0700);
    for (const std::string& entry : namesIn(path))
        describeTree(path + "/" + entry, name + "/" + entry, damaged, tree);
}

RunResult runOnce(const uint8_t* data, size_t size)
{
    const unsigned char options = data[0];
    removeTree(scratch);
    if (__real_mkdir(scratch.c_str(), 0755) != 0)
        fault("cannot make " + scratch + ": " + std::strerror(errno));
    const std::string package = scratch + "/pkg";
    writePackage(package, data + 1, size - 1);
    if ((options & kInputDestinationExists) && __real_mkdir(destination.c_str(), 0755) != 0)
        fault("cannot make " + destination);

    std::vector<std::string> arguments{"orva-sfx", "-p", destination};
    const bool testMode = (options & kInputTestMode) != 0;
    if (testMode)
        arguments.push_back("-t");
    if (options & kInputVerbose)
        arguments.push_back("-v");
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::fflush(stdout);
    const int savedStdout = dup(1);
    // The offset is shared with fd 1 and outlives the truncation.
    if (ftruncate(capturedOutput, 0) != 0 || lseek(capturedOutput, 0, SEEK_SET) != 0 ||
        dup2(capturedOutput, 1) < 0)
        fault("cannot capture standard output");
    runInProgress = true;
    RunResult result;
    result.status = runPackage({package, package}, static_cast<int>(argv.size()) - 1,
                               argv.data());
    runInProgress = false;
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);

    result.output = readCapturedOutput();
    checkOutcome(result.status, result.output, package, testMode);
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
