// The product folder as archive entries, in the fixed order packages use.
#include "orva_pack.h"
#include "orva_sfx.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

namespace {

constexpr uint64_t kFourGiB = uint64_t(1) << 32;
constexpr mode_t kPermissionBits = 0777;

struct FolderIdentity {
    dev_t device;
    ino_t inode;
};

struct Walk {
    std::vector<PlannedEntry>& entries;
    std::string& problem;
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

bool addEntry(Walk& walk, const std::string& source, const std::string& name);

bool addFolder(Walk& walk, const std::string& source, const std::string& name,
               const struct stat& info)
{
    if (isAncestor(walk, info)) {
        walk.problem = source + ": the symbolic link leads back to a folder that holds it";
        return false;
    }
    if (!checkEntryName(name, walk.problem))
        return false;
    walk.entries.push_back({name, source, true, info.st_mode & kPermissionBits, 0, info.st_mtime});
    std::vector<std::string> children;
    if (!listFolder(source, children, walk.problem))
        return false;
    walk.ancestors.push_back({info.st_dev, info.st_ino});
    for (const std::string& child : children) {
        // One over the limit is enough for the limit check to refuse.
        if (isOverEntryLimit(walk))
            break;
        if (!addEntry(walk, source + "/" + child, name + child))
            return false;
    }
    walk.ancestors.pop_back();
    return true;
}

bool addEntry(Walk& walk, const std::string& source, const std::string& name)
{
    struct stat info;
    if (!statFollowingLinks(source, info, walk.problem))
        return false;
    if (S_ISDIR(info.st_mode))
        return addFolder(walk, source, name + "/", info);
    if (!S_ISREG(info.st_mode)) {
        walk.problem = source + ": " + typeName(info.st_mode) +
                       " cannot be packed; a package holds folders and regular files only";
        return false;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size >= kFourGiB) {
        walk.problem = source + ": " + std::to_string(size) +
                       " bytes; a package holds files below 4 GiB only";
        return false;
    }
    if (!checkEntryName(name, walk.problem))
        return false;
    walk.entries.push_back({name, source, false, info.st_mode & kPermissionBits, size,
                            info.st_mtime});
    return true;
}

} // namespace

std::string systemProblem(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

bool planProduct(const std::string& productFolder, std::vector<PlannedEntry>& entries,
                 std::string& problem)
{
    const std::string source = withoutTrailingSlashes(productFolder);
    struct stat info;
    if (!statFollowingLinks(source, info, problem))
        return false;
    if (!S_ISDIR(info.st_mode)) {
        problem = source + ": not a folder";
        return false;
    }
    Walk walk{entries, problem, {}};
    return addFolder(walk, source, std::string(kProductFolder) + "/", info);
}
