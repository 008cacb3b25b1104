// Completion: the installation summary, the closing hint and the
// post-install script.
//
// Sections, in order; the file reads top to bottom and ends with
// finishInstallation, the one entry point:
//   Paths                  joining, the parent of a shown path, the script's
//   The script check       every object on the script's real path, once
//   Running the script     a child with the standard streams
//   Finishing              finishInstallation
// New code goes into the section of its concern.

#include "orva_sfx.h"

#include <wx/cmdline.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// ==== Paths ====

namespace {

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// The folder above shown, by name: shown is a path made of the folders
// walked, so dropping its last name gives the real parent.
std::string parentShown(const std::string& shown)
{
    if (shown == "/")
        return shown;
    if (shown == ".")
        return "..";
    const size_t slash = shown.find_last_of('/');
    const std::string last = slash == std::string::npos ? shown : shown.substr(slash + 1);
    if (last == "..")
        return shown + "/..";
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : shown.substr(0, slash);
}

std::string scriptPathIn(const std::string& installationFolder)
{
    return joinPath(joinPath(installationFolder, kScriptFolder), kScriptName);
}

} // namespace

// ==== The script check ====

namespace {

// What the walk over the script's path found.
struct ScriptCheck {
    bool present = false;     // a regular file, with links followed
    std::string changeable;   // the first object on the way that another
                              // user could change; empty when there is none
};

// Writable by nobody but the owner. A group may write when it is the
// effective group (a private group under umask 002). Others may write into
// a sticky folder: they can add names to it but not rename or remove the
// entries of its owner. A link's own bits mean nothing.
bool isClosedToOthers(const struct stat& info)
{
    if (S_ISLNK(info.st_mode) || (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)))
        return true;
    if (info.st_mode & S_IWOTH)
        return false;
    return (info.st_mode & S_IWGRP) == 0 || info.st_gid == getegid();
}

void noteObject(ScriptCheck& check, const struct stat& info, const std::string& shown)
{
    if (check.changeable.empty() && !(isTrustedOwner(info.st_uid) && isClosedToOthers(info)))
        check.changeable = shown;
}

// Opens an object of the walk without opening the object itself: a fifo
// cannot block, and no permission beyond searching its folder is needed.
int openObject(int folder, const char* name, int flags, struct stat& info)
{
    const int fd = openat(folder, name, O_PATH | O_CLOEXEC | flags);
    if (fd >= 0 && fstat(fd, &info) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void prependComponents(std::deque<std::string>& pending, const std::string& path)
{
    const std::vector<std::string> components = pathComponents(path);
    pending.insert(pending.begin(), components.begin(), components.end());
}

// A relative walk starts in the current folder: it and every folder above
// it are on the script's real path.
[[nodiscard]] bool noteCurrentFolders(Descriptor& start, ScriptCheck& check)
{
    struct stat info;
    start.reset(openObject(AT_FDCWD, ".", O_DIRECTORY, info));
    if (start.get() < 0)
        return false;
    noteObject(check, info, ".");
    std::string shown = ".";
    Descriptor folder(fcntl(start.get(), F_DUPFD_CLOEXEC, 0));
    for (;;) {
        struct stat parentInfo;
        Descriptor parent(openObject(folder.get(), "..", O_DIRECTORY, parentInfo));
        if (parent.get() < 0)
            return false;
        if (parentInfo.st_dev == info.st_dev && parentInfo.st_ino == info.st_ino)
            return true;  // the root folder is its own parent
        shown = parentShown(shown);
        noteObject(check, parentInfo, shown);
        info = parentInfo;
        folder.reset(parent.release());
    }
}

// Walks the script's path from the root folder down (a relative path from
// the current folder, after the folders above it), one object at a time
// through descriptors opened without following links, and follows links as
// the system would, so every object on the real path is looked at exactly
// once: each folder, each link and the file. An object that another user
// could change makes the script untrusted; a path that leads to no regular
// file makes it absent.
ScriptCheck checkScriptPath(const std::string& path)
{
    ScriptCheck check;
    Descriptor folder;
    std::string shown;
    struct stat info;
    if (!path.empty() && path[0] == '/') {
        folder.reset(openObject(AT_FDCWD, "/", O_DIRECTORY, info));
        if (folder.get() < 0)
            return check;
        noteObject(check, info, "/");
        shown = "/";
    } else {
        if (!noteCurrentFolders(folder, check))
            return check;
        shown = ".";
    }
    std::deque<std::string> pending;
    prependComponents(pending, path);
    int links = 0;
    bool regularFile = false;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (regularFile)
            return check;  // a file in the middle of the path
        if (name == ".")
            continue;
        if (name == "..") {
            // The folder above was walked already, on the way to this one.
            folder.reset(openObject(folder.get(), "..", O_DIRECTORY, info));
            if (folder.get() < 0)
                return check;
            shown = parentShown(shown);
            continue;
        }
        Descriptor object(openObject(folder.get(), name.c_str(), O_NOFOLLOW, info));
        if (object.get() < 0)
            return check;
        const std::string objectShown = shown == "." ? name : joinPath(shown, name);
        noteObject(check, info, objectShown);
        if (S_ISLNK(info.st_mode)) {
            std::string target(PATH_MAX, '\0');
            const ssize_t length = readlinkat(object.get(), "", target.data(), target.size());
            if (++links > kMostLinksFollowed || length <= 0 ||
                static_cast<size_t>(length) >= target.size())
                return check;
            target.resize(static_cast<size_t>(length));
            if (target[0] == '/') {
                folder.reset(openObject(AT_FDCWD, "/", O_DIRECTORY, info));
                if (folder.get() < 0)
                    return check;
                shown = "/";
            }
            prependComponents(pending, target);
        } else if (S_ISDIR(info.st_mode)) {
            folder.reset(object.release());
            shown = objectShown;
        } else if (S_ISREG(info.st_mode)) {
            regularFile = true;
        } else {
            return check;
        }
    }
    check.present = regularFile;
    return check;
}

} // namespace

// ==== Running the script ====

namespace {

// Started by its path, which the check above found closed to other users
// from the root folder down, so the path still leads to the file that was
// checked. Starting the checked descriptor itself would hand an interpreter
// /dev/fd/N instead of the path as the script's name. Started as a program
// with the path alone as argument zero, under the execvp rules (a file
// without an interpreter line runs under the standard shell); inherits the
// standard streams, environment and current folder.
bool runScript(const std::string& script)
{
    // As system() does: a Ctrl-C or Ctrl-\ at the terminal reaches the
    // script as well, which decides; the stub waits for it and passes its
    // status on. The script gets the dispositions the stub had.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction interrupt;
    struct sigaction quit;
    (void)sigaction(SIGINT, &ignore, &interrupt);
    (void)sigaction(SIGQUIT, &ignore, &quit);
    const pid_t child = fork();
    if (child == 0) {
        (void)sigaction(SIGINT, &interrupt, nullptr);
        (void)sigaction(SIGQUIT, &quit, nullptr);
        letStopSignalsThrough();
        // The stub ignores it for itself; the script gets what programs expect.
        std::signal(SIGPIPE, SIG_DFL);
        char* const argv[] = {const_cast<char*>(script.c_str()), nullptr};
        execvp(argv[0], argv);
        std::fprintf(stderr, "execvp(%s) failed with error %d!\n", script.c_str(),
                     errno);
        std::fflush(stderr);
        _exit(127);
    }
    // A stop held back since the check lands now, as during the script:
    // SIGTERM and SIGHUP end the stub, SIGINT and SIGQUIT are ignored.
    letStopSignalsThrough();
    int status = 0;
    bool ended = child > 0;
    while (ended && waitpid(child, &status, 0) < 0)
        ended = errno == EINTR;
    (void)sigaction(SIGINT, &interrupt, nullptr);
    (void)sigaction(SIGQUIT, &quit, nullptr);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// ==== Finishing ====

bool finishInstallation(wxCmdLineParser& commandLine, const std::string& closingHint)
{
    const std::string destination = destinationFolder(commandLine);
    // Resolved without entering the folder, so the process's current folder
    // never moves.
    const std::string absolute = resolvedPath(destination);
    std::string installationFolder = joinPath(absolute, kProductFolder);
    // An absolute form that cannot be resolved, or is too long for the
    // system to take, would name another folder; the destination as given,
    // read from the current folder, still names the one that got the entries.
    if (absolute.empty() || scriptPathIn(installationFolder).size() >= PATH_MAX)
        installationFolder = joinPath(destination, kProductFolder);
    const std::string scriptPath = scriptPathIn(installationFolder);
    const ScriptCheck script = checkScriptPath(scriptPath);
    const bool scriptPresent = script.present;

    if (!scriptPresent && !closingHint.empty()) {
        printLine("");
        printLine(closingHint);
    }
    printLine("");
    printLine("Installation folder is [" + shownName(installationFolder) + "]");
    printLine(std::string(kPackageVersion) + " installation successfully completed.");
    printLine("");
    // The installation is complete, as the summary says, whatever stop
    // came meanwhile; a stop that came before the script starts means it
    // is not started.
    holdStopSignals();
    if (const int stop = stopSignal(); stop != 0) {
        if (scriptPresent)
            printLine("Not executing [" + shownName(scriptPath) + "]: installation " +
                      interruptionText(stop) + ".");
        endBySignal(stop);
        return false;
    }
    if (!scriptPresent) {
        letStopSignalsThrough();
        return true;
    }
    if (!script.changeable.empty()) {
        printLine("Not executing [" + shownName(scriptPath) + "]: '" +
                  shownName(script.changeable) + "' can be changed by another user.");
        letStopSignalsThrough();
        return false;
    }
    printLine("Execute [" + shownName(scriptPath) + "]");
    return runScript(scriptPath);
}
