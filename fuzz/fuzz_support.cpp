// What both fuzz targets share; see fuzz_support.h for the sections.
#include "fuzz_support.h"

#include "defined_messages.h"
#include "orva_sfx.h"
#include "package_image.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace orva::fuzz {

// ==== Findings ====

namespace {
bool guardOn = false;
}

void fault(const std::string& what)
{
    guardOn = false;
    std::fputs("\n==orva-fuzz== ", stderr);
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

// ==== The write guard ====

namespace {

GuardAreas guard;
std::string artifactFolder;

std::string pathOfDescriptor(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t length = readlink(link, buffer, sizeof buffer - 1);
    return length < 0 ? std::string() : std::string(buffer, length);
}

// resolvedEntry for a path read from the folder descriptor dir. A bare name
// needs no lookup, which a folder's bits could refuse the running user.
std::string resolvedEntryAt(int dir, const char* path)
{
    if (dir == AT_FDCWD || path[0] == '/')
        return resolvedEntry(path);
    const std::string folder = pathOfDescriptor(dir);
    if (folder.empty())
        return {};
    const std::string name(path);
    if (name.find('/') == std::string::npos && name != "." && name != ".." && !name.empty())
        return folder + "/" + name;
    return resolvedEntry(folder + "/" + name);
}

bool isArtifact(const std::string& real)
{
    const size_t slash = real.find_last_of('/');
    return !artifactFolder.empty() && slash != std::string::npos &&
           real.substr(0, slash) == artifactFolder;
}

bool isWritable(const std::string& real)
{
    for (const std::string& folder : guard.writableFolders)
        if (isInsideFolder(real, folder))
            return true;
    for (const std::string& object : guard.writableObjects)
        if (real == object)
            return true;
    return isArtifact(real);
}

std::string writableText()
{
    std::string text;
    for (const std::string& folder : guard.writableFolders)
        text += (text.empty() ? "" : ", ") + folder;
    return text;
}

void checkUntouched(const char* call, const char* path, int fd, int flags)
{
    if (!guardOn || fd < 0 || guard.untouchableFolder.empty() || (flags & O_PATH))
        return;
    const std::string real = pathOfDescriptor(fd);
    if (isInsideFolder(real, guard.untouchableFolder))
        fault(std::string(call) + " opened '" + path + "', which is '" + real +
              "', reached only through a link of another user");
}

void checkWrite(const char* call, const char* path, int fd)
{
    if (!guardOn || fd < 0)
        return;
    const std::string real = pathOfDescriptor(fd);
    if (!isWritable(real))
        fault(std::string(call) + " opened '" + path + "' for writing, which is '" + real +
              "', outside " + writableText());
}

void checkPath(const char* call, const std::string& path, const std::string& real)
{
    if (!guardOn || real.empty())
        return;
    if (!isWritable(real))
        fault(std::string(call) + " acted on '" + path + "', which is '" + real + "', outside " +
              writableText());
}

bool opensForWriting(int flags)
{
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

void checkOpen(const char* call, const char* path, int fd, int flags)
{
    checkUntouched(call, path, fd, flags);
    if (opensForWriting(flags))
        checkWrite(call, path, fd);
}

mode_t modeArgument(int flags, va_list& args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

void startGuard(const GuardAreas& areas)
{
    guard = areas;
    guardOn = true;
}

void stopGuard()
{
    guardOn = false;
}

void noteArtifactFolder(int argc, char** argv)
{
    std::string artifacts = ".";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="})
            if (arg.rfind(flag, 0) == 0)
                artifacts = parentFolder(arg.substr(std::strlen(flag)) + "x");
    }
    artifactFolder = resolved(artifacts);
}

std::string resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::string resolvedEntry(const std::string& path)
{
    std::string text(path);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const size_t slash = text.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    const std::string real = resolved(folder);
    if (real.empty())
        return {};
    if (last == "." || last == "..")
        return resolved(path);
    return real + "/" + last;
}

bool isInsideFolder(const std::string& real, const std::string& folder)
{
    return !folder.empty() &&
           (real == folder || real.compare(0, folder.size() + 1, folder + "/") == 0);
}

}  // namespace orva::fuzz

using namespace orva::fuzz;

extern "C" {

int __wrap_open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = __real_open64(path, flags, mode);
    checkOpen("open", path, fd, flags);
    return fd;
}

int __wrap_open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = __real_open(path, flags, mode);
    checkOpen("open", path, fd, flags);
    return fd;
}

int __wrap_openat64(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = __real_openat64(dir, path, flags, mode);
    checkOpen("openat", path, fd, flags);
    return fd;
}

int __wrap_openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = __real_openat(dir, path, flags, mode);
    checkOpen("openat", path, fd, flags);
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
    if (file)
        checkUntouched("fopen", path, fileno(file), 0);
    if (file && std::strpbrk(mode, "wa+"))
        checkWrite("fopen", path, fileno(file));
    return file;
}

FILE* __wrap_fopen(const char* path, const char* mode)
{
    FILE* file = __real_fopen(path, mode);
    if (file)
        checkUntouched("fopen", path, fileno(file), 0);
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
    if (guardOn)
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
    if (!guardOn)
        return __real_fork();
    if (!guard.scriptPath.empty() && !guard.untouchableFolder.empty() &&
        isInsideFolder(resolved(guard.scriptPath), guard.untouchableFolder))
        fault("the stub starts the script " + guard.scriptPath +
              ", which a link of another user leads to");
    errno = EAGAIN;  // the input's script is never run
    return -1;
}

int __wrap_execvp(const char* file, char* const argv[])
{
    if (guardOn)
        _exit(127);
    return __real_execvp(file, argv);
}

}  // extern "C"

namespace orva::fuzz {

// ==== Trees ====

std::string makeWorkFolder()
{
    const char* root = std::getenv("ORVA_FUZZ_SCRATCH");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/orva-fuzz.XXXXXX";
    if (!mkdtemp(pattern.data()))
        fault("cannot make a scratch folder under " + pattern);
    static std::string workFolder;
    workFolder = pattern;
    std::atexit([] { removeTree(workFolder); });
    return workFolder;
}

void removeTree(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // The input chooses the folders' bits; 0000 would stop the walk.
    chmod(path.c_str(), 0700);
    for (const std::string& name : namesIn(path))
        removeTree(path + "/" + name);
    rmdir(path.c_str());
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

std::string contentOf(const std::string& path)
{
    std::string content;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<size_t>(n));
    close(fd);
    return content;
}

void writePackage(const std::string& path, const std::string& archive)
{
    static const std::string image = packageImage();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0)
        fault("cannot write the package " + path + ": " + std::strerror(errno));
    const std::string bytes = image + archive;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            fault("cannot write the package: " + std::string(std::strerror(errno)));
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// ==== Running the stub ====

namespace {

int capturedOutput()
{
    static const int fd = memfd_create("orva-fuzz-stdout", MFD_CLOEXEC);
    if (fd < 0)
        fault("memfd_create: " + std::string(std::strerror(errno)));
    return fd;
}

std::string readCapturedOutput()
{
    const off_t size = lseek(capturedOutput(), 0, SEEK_END);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0 && pread(capturedOutput(), text.data(), text.size(), 0) != size)
        fault("cannot read the captured output");
    return text;
}

}  // namespace

RunOutcome runStub(const std::string& package, std::vector<std::string> arguments,
                   const GuardAreas& areas)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::fflush(stdout);
    const int savedStdout = dup(1);
    // The offset is shared with fd 1 and outlives the truncation.
    if (ftruncate(capturedOutput(), 0) != 0 || lseek(capturedOutput(), 0, SEEK_SET) != 0 ||
        dup2(capturedOutput(), 1) < 0)
        fault("cannot capture standard output");
    startGuard(areas);
    RunOutcome outcome;
    outcome.status =
        runPackage({package, package}, static_cast<int>(argv.size()) - 1, argv.data());
    stopGuard();
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
    outcome.output = readCapturedOutput();
    return outcome;
}

// ==== The outcome check ====

void checkOutcome(const RunOutcome& outcome, const std::string& realDestination,
                  const std::string& package, bool testMode)
{
    const int status = outcome.status;
    const std::string& out = outcome.output;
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

}  // namespace orva::fuzz
