// The product folder as archive entries, in the fixed order packages use.
#include "orva_pack.h"
#include "orva_sfx.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

namespace {

constexpr mode_t kPermissionBits = 0777;

struct FolderIdentity {
    dev_t device;
    ino_t inode;
};

struct Walk {
    std::vector<PlannedEntry>& entries;
    // Every refusal, in tree order: the walk goes on past each, so that one
    // run names them all.
    std::vector<std::string>& problems;
    bool followOutsideLinks;
    // The product folder with every link resolved, to tell where links lead.
    std::string productRoot;
    // The folders that hold the one being read, so that a link back up is
    // caught instead of being followed for ever.
    std::vector<FolderIdentity> ancestors;
};

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// What path leads to, links followed.
bool statFollowingLinks(const std::string& path, struct stat& info, std::string& problem)
{
    if (stat(path.c_str(), &info) == 0)
        return true;
    const int statError = errno;
    struct stat link;
    if ((statError == ENOENT || statError == ENOTDIR) && lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
        problem = path + ": the symbolic link leads nowhere";
        return false;
    }
    problem = systemProblem("cannot read", path, statError);
    return false;
}

const char* typeName(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "a special file";
}

// The names in folder, sorted by their bytes so that the order does not
// depend on the file system.
bool listFolder(const std::string& folder, std::vector<std::string>& names,
                std::string& problem)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        problem = systemProblem("cannot read the folder", folder, errno);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* item = readdir(dir);
        if (item == nullptr)
            break;
        const std::string name = item->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int readError = errno;
    closedir(dir);
    if (readError != 0) {
        problem = systemProblem("cannot read the folder", folder, readError);
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

bool isAncestor(const Walk& walk, const struct stat& info)
{
    return std::any_of(walk.ancestors.begin(), walk.ancestors.end(),
                       [&](const FolderIdentity& folder) {
                           return folder.device == info.st_dev && folder.inode == info.st_ino;
                       });
}

bool isOverEntryLimit(const Walk& walk)
{
    return walk.entries.size() > kMaxEntries;
}

} // namespace

bool isInside(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return true;
    return path == folder ||
           (path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

namespace {

// A link that leads out of the product would pack a file of the machine the
// package is made on (a system file, a whole system folder); only the option
// lets it.
bool checkLinkStaysInside(const Walk& walk, const std::string& source, std::string& problem)
{
    struct stat link;
    if (walk.followOutsideLinks || lstat(source.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return true;
    const std::string target = resolvedPath(source);
    if (target.empty() || isInside(target, walk.productRoot))
        return true;
    problem = source + ": the symbolic link leads out of the product folder, to " + target +
              " (--follow-outside-links packs what it leads to)";
    return false;
}

void refuse(Walk& walk, std::string problem)
{
    walk.problems.push_back(std::move(problem));
}

void addEntry(Walk& walk, const std::string& source, const std::string& name);

void addFolder(Walk& walk, const std::string& source, const std::string& name,
               const struct stat& info)
{
    std::string problem;
    if (isAncestor(walk, info)) {
        refuse(walk, source + ": the symbolic link leads back to a folder that holds it");
        return;
    }
    if (!checkEntryName(name, problem))
        refuse(walk, problem);
    walk.entries.push_back({name, source, true, info.st_mode & kPermissionBits, 0, info.st_mtime});
    std::vector<std::string> children;
    if (!listFolder(source, children, problem)) {
        refuse(walk, problem);
        return;
    }
    walk.ancestors.push_back({info.st_dev, info.st_ino});
    for (const std::string& child : children) {
        // One over the limit is enough for the limit check to refuse.
        if (isOverEntryLimit(walk))
            break;
        addEntry(walk, source + "/" + child, name + child);
    }
    walk.ancestors.pop_back();
}

void addEntry(Walk& walk, const std::string& source, const std::string& name)
{
    std::string problem;
    struct stat info;
    if (!statFollowingLinks(source, info, problem) ||
        !checkLinkStaysInside(walk, source, problem)) {
        refuse(walk, problem);
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        addFolder(walk, source, name + "/", info);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        refuse(walk, source + ": " + typeName(info.st_mode) +
                         " cannot be packed; a package holds folders and regular files only");
        return;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    if (!checkEntryName(name, problem)) {
        refuse(walk, problem);
        return;
    }
    walk.entries.push_back({name, source, false, info.st_mode & kPermissionBits, size,
                            info.st_mtime});
}

} // namespace

std::string systemProblem(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

bool planProduct(const std::string& productFolder, const PlanOptions& options,
                 std::vector<PlannedEntry>& entries, std::vector<std::string>& problems)
{
    const size_t earlierProblems = problems.size();
    const std::string source = withoutTrailingSlashes(productFolder);
    std::string problem;
    struct stat info;
    if (!statFollowingLinks(source, info, problem)) {
        problems.push_back(problem);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        problems.push_back(source + ": not a folder");
        return false;
    }
    Walk walk{entries, problems, options.followOutsideLinks, resolvedPath(source), {}};
    addFolder(walk, source, std::string(kProductFolder) + "/", info);
    return problems.size() == earlierProblems;
}
