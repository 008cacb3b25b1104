// Completion: the installation summary, the closing hint and the
// post-install script.
#include "orva_sfx.h"

#include <wx/cmdline.h>
#include <wx/filename.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Started as a program with the path alone as argument zero, under the
// execvp rules (a file without an interpreter line runs under the standard
// shell); inherits the standard streams, environment and current folder.
bool runScript(const std::string& script)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        char* const argv[] = {const_cast<char*>(script.c_str()), nullptr};
        execvp(argv[0], argv);
        std::fprintf(stderr, "execvp(%s) failed with error %d!\n", script.c_str(),
                     errno);
        std::fflush(stderr);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string scriptPathIn(const std::string& installationFolder)
{
    return joinPath(joinPath(installationFolder, kScriptFolder), kScriptName);
}

} // namespace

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
    const bool scriptPresent = wxFileName::FileExists(fromBytes(scriptPath));

    if (!scriptPresent && !closingHint.empty()) {
        printLine("");
        printLine(closingHint);
    }
    printLine("");
    printLine("Installation folder is [" + installationFolder + "]");
    printLine(std::string(kPackageVersion) + " installation successfully completed.");
    printLine("");
    if (!scriptPresent)
        return true;
    printLine("Execute [" + scriptPath + "]");
    return runScript(scriptPath);
}
