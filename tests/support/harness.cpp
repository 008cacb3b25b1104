/*
 * Starts programs and packages for the tests, and builds and inspects the files they work on.
 * runPackage, runPackageUnder and StubTest::run all end in runProgram, which forks, feeds standard
 * input, collects both outputs until a deadline and returns a RunResult. Words from ORVA_LAUNCHER
 * are put before the package, so the same tests can run the stub directly or under an emulator.
 * StubTest gives each test its own folder, where a package is the stub image followed by an
 * archive. Set-up steps such as writeFile and makeFolders throw on failure.
 */
#include "harness.h"
#include "run_watch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace orva::test {
namespace {

// Reads errno itself, so it has to follow the failed call directly: a call in between could
// replace the reason shown.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Called in the child between fork and exec: system calls only. The
// folder is bound onto itself first, so that it is a mount of its own that
// can be made writable again after everything has been made read-only.
bool enterSandbox(const char* writable)
{
    mount_attr readOnly{};
    readOnly.attr_set = MOUNT_ATTR_RDONLY;
    mount_attr writableAgain{};
    writableAgain.attr_clr = MOUNT_ATTR_RDONLY;
    // The new namespace and private propagation come first, or the read-only attribute could reach
    // mounts outside the child. The last call is not recursive, so other mounts below the writable
    // folder stay read-only.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(writable, writable, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) == 0 &&
           mount_setattr(AT_FDCWD, writable, 0, &writableAgain, sizeof writableAgain) == 0;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const RunResult& result)
{
    return os << "exit " << result.exitCode << " signal " << result.signal
              << (result.timedOut ? " (timed out)" : "") << "\n--- stdout ---\n"
              << result.out << "--- stderr ---\n" << result.err << "---";
}

// When its set-up fails, the child exits with a code of its own: 123 for the sandbox, 124 for
// execve, 125 for a change of folder, 126 for the switch of user.
RunResult runProgram(const std::string& program, const RunOptions& options)
{
    int outPipe[2], errPipe[2], inPipe[2];
    // Close-on-exec keeps the spare pipe ends out of the program. If it inherited inPipe[1], it
    // would never see the end of its own input. The copies that dup2 makes do not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC))
        fail("pipe");
    std::vector<std::string> argvText{options.argv0.value_or(program)};
    argvText.insert(argvText.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argvText, so that vector must not change between here
    // and execve. The same holds for envText below.
    for (std::string& arg : argvText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The program gets the entries of options.env alone; nothing of the test runner's environment
    // is passed on.
    std::vector<std::string> envText;
    for (const auto& [key, value] : options.env)
        envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        umask(options.umask);
        // Whatever the test runner was started with (a background job of a
        // script ignores SIGINT and SIGQUIT), the child starts as from a
        // terminal.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            std::signal(number, SIG_DFL);
        // Unlike a handler, an ignored signal stays ignored across execve, so the program really
        // starts with it ignored.
        for (const int number : options.ignoredSignals)
            std::signal(number, SIG_IGN);
        // A run ended by SIGQUIT leaves no core file in the folder under test.
        rlimit noCore{0, 0};
        // Reading the limits first keeps the hard limit as it is; only the soft one drops to 0.
        getrlimit(RLIMIT_CORE, &noCore);
        noCore.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &noCore);
        // Mounting needs root's rights, so the sandbox has to be set up before the user is
        // switched.
        if (!options.writableOnly.empty() && !enterSandbox(options.writableOnly.c_str()))
            _exit(123);
        if (options.unprivileged) {
            if (setgroups(options.groups.size(), options.groups.data()) ||
                setgid(kUnprivilegedGid) || setuid(kUnprivilegedUid))
                _exit(126);
        }
        // Entered after the sandbox, since a folder entered earlier would still lie on the mount
        // beneath the writable one, and after the switch of user, so that the unprivileged user's
        // own rights decide.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(125);
        // Going down one step at a time reaches folders whose whole path is too long for a single
        // chdir.
        for (const std::string& step : options.cwdSteps)
            if (chdir(step.c_str()) != 0)
                _exit(125);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(124);
    }
    // The parent must drop its copies of the write ends, or the reads below would never see the
    // end of the output.
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    // A short write only means that the child stopped reading its input,
    // which the test then sees in the child's own results.
    if (!options.stdinText.empty())
        (void)!write(inPipe[1], options.stdinText.data(), options.stdinText.size());
    close(inPipe[1]);
    // The callback runs to its end before the deadline starts and before any output is read, so a
    // child that fills a pipe waits meanwhile.
    if (options.whileRunning)
        options.whileRunning(child);

    RunResult result;
    const long long deadline = nowMs() + options.timeoutSeconds * 1000LL;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    // Ends when both outputs are closed, not when the child exits: a process it left behind that
    // still holds one keeps the loop going until the deadline.
    while (open > 0) {
        const long long left = deadline - nowMs();
        if (left <= 0) {
            result.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            fail("poll");
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished output takes no further part, and
                // the clean-up after the loop does not close it twice.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, got);
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    // A child still running at the deadline was ended by SIGKILL, so its result shows timedOut
    // together with signal 9.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

const std::string& stubPath()
{
    // Decided once per process: a later change of ORVA_SFX has no effect, and an empty value
    // counts as unset.
    static const std::string path = [] {
        const char* fromEnv = std::getenv("ORVA_SFX");
        return std::string(fromEnv && *fromEnv ? fromEnv : ORVA_SFX_PATH);
    }();
    return path;
}

const std::string& faultStubPath()
{
    static const std::string path = [] {
        const char* fromEnv = std::getenv("ORVA_SFX_FLUSH_FAULTS");
        return std::string(fromEnv && *fromEnv ? fromEnv : ORVA_SFX_FLUSH_FAULTS_PATH);
    }();
    return path;
}

namespace {

// program as execve takes it: a name without a slash looked up on PATH.
std::string programOnPath(const std::string& program)
{
    const char* searched = std::getenv("PATH");
    if (program.find('/') != std::string::npos || searched == nullptr)
        return program;
    // An empty folder in PATH means the current one, so it becomes "./name". A program found
    // nowhere is returned unchanged, and the failed execve then shows up as exit code 124.
    std::istringstream folders(searched);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return program;
}

std::string shellQuoted(const std::string& word)
{
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

const std::vector<std::string>& launcher()
{
    // Split at white space without any quoting, so a word cannot hold a space. Only the first word
    // is looked up on PATH, because execve does not search there itself.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> found;
        const char* fromEnv = std::getenv("ORVA_LAUNCHER");
        std::istringstream text(fromEnv ? fromEnv : "");
        for (std::string word; text >> word;)
            found.push_back(found.empty() ? programOnPath(word) : word);
        return found;
    }();
    return words;
}

std::string launcherForShell()
{
    // Every word is followed by a space, so a caller can append the package path directly; without
    // a launcher the result is empty.
    std::string command;
    for (const std::string& word : launcher())
        command += shellQuoted(word) + " ";
    return command;
}

RunResult runPackage(const std::string& package, const RunOptions& options)
{
    if (launcher().empty())
        return runProgram(package, options);
    RunOptions launched = options;
    // Left set, argv0 would rename the launcher instead of the package; it is passed on with -0
    // below. With launcher "L -x", argv0 "n" and argument -t, the command is: L -x -0 n package
    // -t.
    launched.argv0.reset();
    launched.args.assign(launcher().begin() + 1, launcher().end());
    // qemu-user's switch for the emulated program's argv[0]; without it,
    // the program gets the path it was started by, as the kernel gives it.
    if (options.argv0) {
        launched.args.push_back("-0");
        launched.args.push_back(*options.argv0);
    }
    launched.args.push_back(package);
    launched.args.insert(launched.args.end(), options.args.begin(), options.args.end());
    return runProgram(launcher().front(), launched);
}

std::vector<std::string> packageCommand(const std::string& package,
                                        const std::vector<std::string>& args)
{
    std::vector<std::string> words = launcher();
    words.push_back(package);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// Never returns: the calling process becomes the package, or exits with 124 if that fails. Call it
// only in a process that may be given up, such as a forked child.
void execPackage(const std::string& package, const std::vector<std::string>& args)
{
    std::vector<std::string> words = packageCommand(package, args);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char locale[] = "LC_ALL=C";
    char* envp[] = {path, locale, nullptr};
    umask(022);
    execve(argv[0], argv.data(), envp);
    _exit(124);
}

RunResult runPackageUnder(const std::vector<std::string>& wrapper, const std::string& package,
                          RunOptions options)
{
    // The wrapper needs at least one word, the program to start. The new list is completed before
    // options.args is replaced, because packageCommand still reads the old arguments.
    std::vector<std::string> words(wrapper.begin() + 1, wrapper.end());
    for (std::string& word : packageCommand(package, options.args))
        words.push_back(std::move(word));
    options.args = std::move(words);
    options.argv0.reset();
    return runProgram(wrapper.front(), options);
}

std::string underLauncher(const std::string& why)
{
    return "the stub runs under " + launcher().front() + ": " + why;
}

const std::string& stubImage()
{
    // Read once and kept. The size given to buildZip and the bytes written in front of the archive
    // both come from here, so they agree.
    static const std::string image = readFile(stubPath());
    return image;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        fail("open " + path);
    size_t done = 0;
    // write may take only part of the bytes, so it is repeated from where the last one stopped.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            fail("write " + path);
        done += n;
    }
    // The umask can remove bits from the mode given to open, and a file that existed already keeps
    // its old mode; this sets the exact one in both cases.
    fchmod(fd, mode);
    close(fd);
}

void makeFolders(const std::string& path, mode_t mode)
{
    // Starts at 1 so that a leading slash never yields an empty prefix. For "a/b" it makes "a" at
    // position 1 and "a/b" at position 3. Folders that exist already are accepted and keep their
    // mode.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string prefix = path.substr(0, at);
            if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
                fail("mkdir " + prefix);
        }
    }
}

void makeLink(const std::string& target, const std::string& path)
{
    if (symlink(target.c_str(), path.c_str()) != 0)
        fail("symlink " + path);
}

bool exists(const std::string& path)
{
    // lstat looks at the link itself, so a link whose target is missing still exists here.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

mode_t permissionBits(const std::string& path)
{
    struct stat info;
    // A path that cannot be looked at gives all bits set, which no real result equals, as those
    // are at most 07777.
    if (lstat(path.c_str(), &info) != 0)
        return static_cast<mode_t>(-1);
    return info.st_mode & 07777;
}

RunResult runTool(const std::string& program, const std::vector<std::string>& args)
{
    RunOptions options;
    options.args = args;
    return runProgram(program, options);
}

std::string incompressibleData(size_t size, uint32_t seed)
{
    // The top bytes of a linear congruential generator.
    std::string bytes(size, '\0');
    // The arithmetic wraps at 32 bits, so a given seed yields the same bytes on every run. Seed 1
    // gives the state 1103527590, whose top byte is 65. The low bits of such a generator repeat
    // quickly, which is why the top ones are used.
    uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Returns sorted paths relative to root, folders with a slash at the end and root itself left out.
// A folder that cannot be opened is listed without its contents.
std::vector<std::string> listTree(const std::string& root)
{
    std::vector<std::string> paths;
    std::function<void(const std::string&)> walk = [&](const std::string& relative) {
        DIR* dir = opendir((root + "/" + relative).c_str());
        if (!dir)
            return;
        while (dirent* item = readdir(dir)) {
            const std::string name = item->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string child = relative.empty() ? name : relative + "/" + name;
            // isFolder does not follow links, so a link to a folder is listed as a plain item and
            // cannot lead the walk into a loop.
            if (isFolder(root + "/" + child)) {
                paths.push_back(child + "/");
                walk(child);
            } else {
                paths.push_back(child);
            }
        }
        closedir(dir);
    };
    walk("");
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool canSwitchUser()
{
    return geteuid() == 0;
}

void giveToUnprivileged(const std::string& path)
{
    // A failed ASSERT_EQ leaves only this function: the test is marked as failed, but the caller
    // goes on.
    ASSERT_EQ(lchown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid), 0) << path;
}

void giveTreeToUnprivileged(const std::string& path)
{
    for (const std::string& below : listTree(path))
        giveToUnprivileged(path + "/" + below);
    giveToUnprivileged(path);
}

bool canSandbox()
{
    // Tries the real steps once, in a child, so that the mounts of the test runner stay as they
    // are.
    static const bool possible = [] {
        const char* tmp = std::getenv("TMPDIR");
        const std::string folder = tmp && *tmp ? tmp : "/tmp";
        const pid_t child = fork();
        if (child == 0)
            _exit(enterSandbox(folder.c_str()) ? 0 : 1);
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return possible;
}

void StubTest::SetUp()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orva-test.XXXXXX";
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp");
    root_ = pattern;
    // mkdtemp makes the folder with mode 0700; without this the unprivileged user could not pass
    // through it.
    chmod(root_.c_str(), 0755);
}

void StubTest::TearDown()
{
    if (HasFailure()) {
        std::fprintf(stderr, "kept the test folder %s\n", root_.c_str());
        return;
    }
    if (std::getenv("ORVA_KEEP_TEST_FOLDERS") == nullptr)
        removeTree(root_);
}

std::string StubTest::makePackage(const ZipPlan& plan, const std::string& name,
                                  ZipLayout* layout)
{
    return makePackageFromArchive(buildZip(plan, stubImage().size(), layout), name);
}

std::string StubTest::makePackageFromArchive(const std::string& archive,
                                             const std::string& name)
{
    const std::string packagePath = path(name);
    writeFile(packagePath, stubImage() + archive, 0755);
    return packagePath;
}

std::string StubTest::makeDamagedPackage(const ZipPlan& plan, const ArchiveDamage& damage)
{
    ZipLayout layout;
    std::string archive = buildZip(plan, stubImage().size(), &layout);
    // The damage is done after the archive is built, with the layout to find its records, and
    // before it is written. An empty function leaves the package whole.
    if (damage)
        damage(archive, layout);
    return makePackageFromArchive(archive);
}

RunResult StubTest::run(const std::string& package, RunOptions options)
{
    if (options.cwd.empty())
        options.cwd = root_;
    return runPackage(package, options);
}

RunResult StubTest::run(const std::string& package, std::vector<std::string> args)
{
    RunOptions options;
    options.args = std::move(args);
    return run(package, options);
}

// Returns an empty string when the user cannot be switched, so callers have to check for it. Only
// the last folder changes its owner; parents made on the way do not.
std::string StubTest::unprivilegedFolder(const std::string& relative)
{
    if (!canSwitchUser())
        return {};
    const std::string folder = path(relative);
    makeFolders(folder, 0755);
    if (chown(folder.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0)
        fail("chown " + folder);
    return folder;
}

std::string helpText()
{
    return "ORVA Self Extracting Tool\n"
           "Package Version: ORVA-SE 9.6.1.20230511\n"
           "\n"
           "Options:\n"
           "-h [--help]    Show help message\n"
           "-v [--verbose] Print out the extracted files\n"
           "-p [--path]    Path for extraction (default is current dir)\n"
           "-t [--test]    Show package content\n";
}

std::string entryFailure(const std::string& name, int code)
{
    return "Can not create file/directory '" + name + "' (error " + std::to_string(code) +
           ": " + std::strerror(code) + ").\n";
}

std::string completionLines(const std::string& installationFolder)
{
    return "\nInstallation folder is [" + installationFolder +
           "]\nORVA-SE 9.6.1.20230511 installation successfully completed.\n\n";
}

std::string interruptedLine(int signal)
{
    const char* text = signal == SIGINT    ? "Interrupt"
                       : signal == SIGTERM ? "Terminated"
                       : signal == SIGHUP  ? "Hangup"
                       : signal == SIGQUIT ? "Quit"
                                           : "?";
    return "Installation interrupted by signal " + std::to_string(signal) + " (" + text +
           ").\n";
}

bool isTemporaryName(const std::string& name)
{
    const std::string prefix = ".orva-";
    // The prefix has 6 characters and 12 lower-case hex digits must follow, 18 in all:
    // .orva-0123456789ab passes, while an upper-case digit or a further character does not.
    if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

void makeFolderChain(const std::string& base, const std::string& step, int depth)
{
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + base);
    // Each level is made relative to the folder above it, so the whole path may grow longer than a
    // system call accepts. Step "d" and depth 3 give base/d/d/d, with at most two of these
    // descriptors open at a time.
    for (int level = 0; level < depth; ++level) {
        if (mkdirat(fd, step.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdirat " + step);
        const int next = openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (next < 0)
            fail("openat " + step);
        fd = next;
    }
    close(fd);
}

namespace {

// Works with a single name relative to an open folder, so the depth of the path does not matter.
// Links are removed and not followed, and a missing name is passed over.
void removeAt(int parent, const std::string& name)
{
    struct stat info;
    if (fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        unlinkat(parent, name.c_str(), 0);
        return;
    }
    // A folder that a test left without read or search bits could not be emptied otherwise.
    fchmodat(parent, name.c_str(), 0700, 0);
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* dir = fdopendir(fd)) {
            // The names are collected before anything is removed, since removing entries while
            // readdir goes on may make it miss some.
            std::vector<std::string> names;
            while (dirent* item = readdir(dir)) {
                const std::string child = item->d_name;
                if (child != "." && child != "..")
                    names.push_back(child);
            }
            for (const std::string& child : names)
                removeAt(dirfd(dir), child);
            // closedir also closes fd, so fd is closed by hand only when fdopendir failed.
            closedir(dir);
        } else {
            close(fd);
        }
    }
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void removeTreeBelow(const std::string& base, const std::string& name)
{
    const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    removeAt(fd, name);
    close(fd);
}

void removeTree(const std::string& path)
{
    // Splits "/tmp/x" into "/tmp" and "x", "/x" into "/" and "x", and gives "x" the base ".". The
    // path must not end in a slash: the name would be empty and nothing would be removed.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        removeTreeBelow(".", path);
    else
        removeTreeBelow(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
}

std::string physicalPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        fail("realpath " + path);
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string unopenablePackage(const std::string& shownPath, int code)
{
    return "Can not open package file '" + shownPath + "' (error " + std::to_string(code) +
           ": " + std::strerror(code) + ").\n";
}

std::string unreadablePackage(const std::string& shownPath)
{
    return "Package file '" + shownPath + "' holds no readable archive.\n";
}

std::string damagedPackage(const std::string& shownPath)
{
    return "Package file '" + shownPath + "' is damaged: its list of entries ends early.\n";
}

namespace {

std::string escapeBytes(const std::string& bytes)
{
    std::string out;
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // The backslash and the quote are escaped too, so different bytes never give the same
        // text. A line break becomes \x0a, which keeps each entry on one line.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

std::string octal(mode_t mode)
{
    char text[8];
    // Masks the file type away, so callers can pass a whole st_mode; 0100644 becomes "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string folderLine(const std::string& path, mode_t mode)
{
    return escapeBytes(path) + " folder " + octal(mode);
}

std::string fileLine(const std::string& path, mode_t mode, const std::string& content)
{
    return escapeBytes(path) + " file " + octal(mode) + " \"" + escapeBytes(content) + "\"";
}

std::string linkLine(const std::string& path, const std::string& target)
{
    return escapeBytes(path) + " link -> " + escapeBytes(target);
}

std::string tree(std::vector<std::string> lines)
{
    // Sorting lets a test list its expected lines in any order, as describeTree's lines pass
    // through here too.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Folder paths come from listTree with their final slash, so an expected folderLine needs one as
// well, such as "a/". A file that cannot be opened appears with empty content.
std::string describeTree(const std::string& root)
{
    std::vector<std::string> lines;
    for (const std::string& relative : listTree(root)) {
        const std::string full = root + "/" + relative;
        struct stat info;
        if (lstat(full.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            lines.push_back(folderLine(relative, info.st_mode));
        } else if (S_ISLNK(info.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t length = readlink(full.c_str(), target.data(), target.size());
            // readlink adds no terminator, so the string is cut to the length returned; a failure
            // gives an empty target.
            target.resize(length < 0 ? 0 : static_cast<size_t>(length));
            lines.push_back(linkLine(relative, target));
        } else if (S_ISREG(info.st_mode)) {
            std::string content;
            int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
            // A file without read bits is read all the same when it is ours.
            if (fd < 0 && errno == EACCES && chmod(full.c_str(), info.st_mode | 0400) == 0) {
                fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
                // The old mode can be put back at once, because the open descriptor stays
                // readable.
                chmod(full.c_str(), info.st_mode & 07777);
            }
            if (fd >= 0) {
                char buffer[65536];
                ssize_t got;
                while ((got = read(fd, buffer, sizeof buffer)) > 0)
                    content.append(buffer, static_cast<size_t>(got));
                close(fd);
            }
            lines.push_back(fileLine(relative, info.st_mode, content));
        } else {
            lines.push_back(escapeBytes(relative) + " other " + octal(info.st_mode));
        }
    }
    return tree(lines);
}

void BelowALongPathTest::TearDown()
{
    if (!HasFailure())
        removeTreeBelow(root(), step_);
    StubTest::TearDown();
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Without a final line break, end is npos and substr stops at the end of the text.
        // "a\nb\n" gives two lines, with no empty one after the last break.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains from is not
    // replaced again. from must not be empty, as it would match everywhere.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool isOnPath(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace orva::test
