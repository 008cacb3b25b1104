// Installs a package over a tree that already exists in the destination,
// both described by the input (tree_input.h), and checks after every run
// what a user relies on when other users share the folders:
// - nothing is written outside the destination: the write guard
//   (fuzz_support.h) allows the destination, a shared folder that trusted
//   links lead to, and /dev/null and /dev/full; a sentinel folder beside
//   them stays as it was, down to its times;
// - no link of another user is followed: such links lead only into the
//   sentinel, so the guard refuses any open there (looking at an object
//   with O_PATH excepted), a run that reports success may not have a path
//   that leads there, and a script found there may not be started;
// - every file is old or new and whole: each regular file holds its old
//   content or one whole entry's, never that of an entry whose data is
//   damaged; after a success every file entry's path holds an entry's
//   content (or is a device or FIFO written in place) and every folder
//   entry's path is a folder;
// - no temporary (".orva-" and 12 hex digits) of the run remains after it,
//   whatever its end; after a success none of the running user's unlocked
//   leftovers remains in a folder a file was written to, and a temporary of
//   another user, a locked one or a folder is never removed;
// - the exit status matches what the output says (checkOutcome).
//
// The stub runs in this process, as the package target does: a child per
// input ran 8 times slower (65 against 535 inputs a second) and its
// coverage never reached libFuzzer. What the run keeps between inputs is
// the creation mask it reads once (022 here, so the input cannot vary it)
// and how it names unnamed files (decided once; the same for root and
// nobody on Linux 6.10 and later).
//
// Sections, in order:
//   The scratch layout   destination, shared folder, sentinel, users
//   Building the tree    the input's nodes, made as root then handed over
//   Building the package the input's entries as a ZIP archive
//   Snapshots            what the folders hold before and after the run
//   The invariants       the checks above
//   The run              LLVMFuzzerInitialize and LLVMFuzzerTestOneInput
//
// ORVA_FUZZ_SHOW_RUN=1 prints each run's status and output on standard
// error, to see what a replayed input did.
#include "fuzz_support.h"
#include "orva_sfx.h"
#include "package_image.h"
#include "tree_input.h"
#include "zip_builder.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace orva::fuzz;
using orva::test::ZipEntryPlan;
using orva::test::ZipPlan;

// ==== The scratch layout ====

namespace {

constexpr rlim_t kLargestFile = 16 << 20;
constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;
// The FIFOs' buffers hold every byte a package can write into them, so no
// write waits for a reader.
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kMostPackageBytes = 900 * 1024;

// Below the work folder: run/ holds the package, the destination, the
// shared folder and the sentinel, made anew for every input.
std::string run;
std::string package;
std::string destination;
std::string shared;
std::string sentinel;

struct Users {
    uid_t runner;
    uid_t other;
};

Users usersOf(const TreeInput& input)
{
    return input.runAsOther ? Users{kNobody, kDaemon} : Users{0, kNobody};
}

uid_t uidOf(Owner owner, const Users& users)
{
    switch (owner) {
    case Owner::kRunner: return users.runner;
    case Owner::kRoot: return 0;
    default: return users.other;
    }
}

bool isTrusted(Owner owner, const Users& users)
{
    const uid_t uid = uidOf(owner, users);
    return uid == 0 || uid == users.runner;
}

void makeFolder(const std::string& path, mode_t mode, uid_t owner)
{
    if (mkdir(path.c_str(), 0700) != 0 || lchown(path.c_str(), owner, owner) != 0 ||
        chmod(path.c_str(), mode) != 0)
        fault("cannot make " + path + ": " + std::strerror(errno));
}

void writeFile(const std::string& path, const std::string& content, mode_t mode, uid_t owner)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        fault("cannot write " + path + ": " + std::strerror(errno));
    close(fd);
    if (lchown(path.c_str(), owner, owner) != 0 || chmod(path.c_str(), mode) != 0)
        fault("cannot hand over " + path + ": " + std::strerror(errno));
}

// The sentinel holds the names the words make, so that a link followed into
// it finds folders to walk and files to replace; open to everyone, so that
// a write there succeeds and is seen rather than refused.
void makeSentinel()
{
    makeFolder(sentinel, 0777, 0);
    makeFolder(sentinel + "/ORVA", 0777, 0);
    makeFolder(sentinel + "/ORVA/scripts", 0777, 0);
    makeFolder(sentinel + "/b", 0777, 0);
    writeFile(sentinel + "/ORVA/scripts/autorun.sh", "#!/bin/sh\necho sentinel\n", 0755, 0);
    writeFile(sentinel + "/ORVA/a", "sentinel\n", 0666, 0);
    writeFile(sentinel + "/a", "sentinel\n", 0666, 0);
    writeFile(sentinel + "/d", "sentinel\n", 0666, 0);
}

}  // namespace

// ==== Building the tree ====

namespace {

std::string joined(const std::vector<uint8_t>& words, const std::vector<std::string>& vocabulary)
{
    std::string path;
    for (size_t i = 0; i < words.size(); ++i)
        path += (i == 0 ? "" : "/") + vocabulary[words[i]];
    return path;
}

std::string repeated(const std::string& text, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += text;
    return out;
}

// Where a link of the node leads; a link of another user always into the
// sentinel, a trusted one never (see LinkForm).
std::string linkTarget(const TreeNode& node, const Users& users)
{
    LinkForm form = node.linkForm;
    const bool toSentinel = form == LinkForm::kSentinel || form == LinkForm::kSentinelRelative;
    if (!isTrusted(node.owner, users) && !toSentinel)
        form = static_cast<uint8_t>(form) % 2 ? LinkForm::kSentinelRelative : LinkForm::kSentinel;
    if (isTrusted(node.owner, users) && toSentinel)
        form = static_cast<LinkForm>(static_cast<uint8_t>(form) % 6);
    const size_t depth = node.path.size() - 1;  // folders between the destination and the link
    const std::string words = joined(node.target, nodeWords());
    const std::string tail = words.empty() ? "" : "/" + words;
    switch (form) {
    case LinkForm::kRelative: {
        const std::string ups = repeated("../", node.ups % (depth + 1));
        const std::string target = ups + words;
        return target.empty() ? "." : target;
    }
    case LinkForm::kInsideDestination: return destination + tail;
    case LinkForm::kShared: return shared + tail;
    case LinkForm::kDevNull: return "/dev/null";
    case LinkForm::kDevFull: return "/dev/full";
    case LinkForm::kItself: return nodeWords()[node.path.back()];
    case LinkForm::kSentinel: return sentinel + tail;
    default: return repeated("../", depth + 1) + "sentinel" + tail;
    }
}

// What the run must leave alone or may take: held open until it is over.
struct HeldTree {
    std::vector<int> descriptors;  // FIFO readers and the locks of other runs
    std::set<std::string> lockedFiles;
    ~HeldTree()
    {
        for (const int fd : descriptors)
            close(fd);
    }
};

// The folders above path, made where missing; false when something other
// than a folder stands in the way (the node is then left out).
bool makeParents(const std::vector<uint8_t>& words, const Users& users)
{
    std::string path = destination;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        path += "/" + nodeWords()[words[i]];
        struct stat info;
        if (lstat(path.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return false;
            continue;
        }
        makeFolder(path, 0755, users.runner);
    }
    return true;
}

void makeNode(const TreeNode& node, size_t index, const Users& users, HeldTree& held)
{
    if (!makeParents(node.path, users))
        return;
    const std::string path = destination + "/" + joined(node.path, nodeWords());
    struct stat info;
    if (lstat(path.c_str(), &info) == 0)
        return;
    const uid_t owner = uidOf(node.owner, users);
    const mode_t fileBits = fileMode(node.mode);
    int made = 0;
    switch (node.kind) {
    case NodeKind::kFolder:
        makeFolder(path, folderMode(node.mode), owner);
        return;
    case NodeKind::kFile:
    case NodeKind::kLockedFile:
        writeFile(path, "old " + std::to_string(index) + " " + std::to_string(node.content) + "\n",
                  fileBits, owner);
        if (node.kind == NodeKind::kLockedFile) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
                fault("cannot lock " + path);
            held.descriptors.push_back(fd);
            held.lockedFiles.insert(path);
        }
        return;
    case NodeKind::kLink:
        made = symlink(linkTarget(node, users).c_str(), path.c_str());
        break;
    case NodeKind::kFifo:
        made = mkfifo(path.c_str(), 0600);
        break;
    case NodeKind::kNullDevice:
        made = mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3));
        break;
    default:
        made = mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7));
        break;
    }
    if (made != 0 || lchown(path.c_str(), owner, owner) != 0 ||
        (node.kind != NodeKind::kLink && chmod(path.c_str(), fileBits) != 0))
        fault("cannot make " + path + ": " + std::strerror(errno));
    if (node.kind == NodeKind::kFifo) {
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader < 0 || fcntl(reader, F_SETPIPE_SZ, kPipeBytes) < 0)
            fault("cannot read the FIFO " + path + ": " + std::strerror(errno));
        held.descriptors.push_back(reader);
    }
}

void makeScratch(const TreeInput& input, HeldTree& held)
{
    const Users users = usersOf(input);
    removeTree(run);
    makeFolder(run, 0755, 0);
    makeFolder(destination, input.readOnlyDestination ? 0555 : 0755, users.runner);
    makeFolder(shared, 0755, users.runner);
    makeSentinel();
    for (size_t i = 0; i < input.nodes.size(); ++i)
        makeNode(input.nodes[i], i, users, held);
}

}  // namespace

// ==== Building the package ====

namespace {

struct Package {
    std::string archive;
    std::vector<std::string> names;     // as stored, folders with "/" at the end
    std::vector<std::string> contents;  // of file entries, "" for folders
    std::set<std::string> goodContents; // of file entries whose data is whole
};

std::string entryContent(size_t index, size_t size)
{
    const std::string line = "new " + std::to_string(index) + "\n";
    std::string content;
    while (content.size() < size)
        content += line;
    content.resize(size);
    return content;
}

Package buildPackage(const TreeInput& input)
{
    Package package;
    ZipPlan plan;
    plan.comment = "Banner\r\nPlease start it";
    size_t bytes = 0;
    for (size_t i = 0; i < input.entries.size(); ++i) {
        const PackageEntry& entry = input.entries[i];
        std::string name = joined(entry.path, entryWords());
        if (entry.folder) {
            name += "/";
            plan.entries.push_back(orva::test::folderEntry(name, folderMode(entry.mode)));
            package.names.push_back(name);
            package.contents.emplace_back();
            continue;
        }
        size_t size = entrySize(entry.size);
        if (bytes + size > kMostPackageBytes)
            size = entrySize(0);
        bytes += size;
        const std::string content = entryContent(i, size);
        ZipEntryPlan file = orva::test::fileEntry(name, content, fileMode(entry.mode));
        if (entry.stored)
            file.method = 0;
        if (entry.badCrc)
            file.crc = orva::test::crc32Of(content) ^ 1;
        plan.entries.push_back(file);
        package.names.push_back(name);
        package.contents.push_back(content);
        if (!entry.badCrc)
            package.goodContents.insert(content);
    }
    package.archive = orva::test::buildZip(plan, kImageSize);
    return package;
}

}  // namespace

// ==== Snapshots ====

namespace {

struct Object {
    mode_t mode;
    uid_t owner;
    ino_t inode;
    std::string content;  // regular files
};

using Snapshot = std::map<std::string, Object>;

void takeSnapshot(const std::string& path, Snapshot& snapshot)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return;
    Object object{info.st_mode, info.st_uid, info.st_ino, {}};
    if (S_ISREG(info.st_mode))
        object.content = contentOf(path);
    snapshot[path] = object;
    if (S_ISDIR(info.st_mode))
        for (const std::string& name : namesIn(path))
            takeSnapshot(path + "/" + name, snapshot);
}

Snapshot snapshotOfWritable()
{
    Snapshot snapshot;
    takeSnapshot(destination, snapshot);
    takeSnapshot(shared, snapshot);
    return snapshot;
}

// Everything about the sentinel's objects that a change would touch.
void describe(const std::string& path, std::string& text)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return;
    text += path + " " + std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) +
            " " + std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
            std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_ctim.tv_sec) +
            "." + std::to_string(info.st_ctim.tv_nsec) + " " + std::to_string(info.st_ino);
    if (S_ISREG(info.st_mode))
        text += " " + contentOf(path);
    text += "\n";
    if (S_ISDIR(info.st_mode))
        for (const std::string& name : namesIn(path))
            describe(path + "/" + name, text);
}

std::string lastName(const std::string& path)
{
    return path.substr(path.find_last_of('/') + 1);
}

bool isTemporaryForm(const std::string& name)
{
    if (name.size() != 18 || name.compare(0, 6, ".orva-") != 0)
        return false;
    return name.find_first_not_of("0123456789abcdef", 6) == std::string::npos;
}

bool isNodeWord(const std::string& name)
{
    for (const std::string& word : nodeWords())
        if (word == name)
            return true;
    return false;
}

}  // namespace

// ==== The invariants ====

namespace {

// What the checks need besides the snapshots.
struct RunFacts {
    const TreeInput& input;
    const Package& package;
    const HeldTree& held;
    const RunOutcome& outcome;
    Users users;
};

void checkScratchNames()
{
    const std::set<std::string> expected{"pkg", "dest", "shared", "sentinel"};
    for (const std::string& name : namesIn(run))
        if (expected.count(name) == 0)
            fault("the run left '" + name + "' in " + run + ", outside the destination");
}

void checkFilesWhole(const Snapshot& before, const Snapshot& after, const Package& package)
{
    for (const auto& [path, object] : after) {
        if (!S_ISREG(object.mode))
            continue;
        const auto old = before.find(path);
        if (old != before.end() && S_ISREG(old->second.mode) &&
            old->second.content == object.content)
            continue;
        if (package.goodContents.count(object.content) == 0)
            fault("'" + path + "' holds neither its old content nor a whole entry's (" +
                  std::to_string(object.content.size()) + " bytes)");
    }
}

// The real folders that got a file entry's file: those whose leftovers a
// run that wrote every entry has removed.
std::set<std::string> foldersWrittenTo(const Package& package)
{
    std::set<std::string> folders;
    for (size_t i = 0; i < package.names.size(); ++i) {
        const std::string& name = package.names[i];
        if (name.empty() || name.back() == '/')
            continue;
        const std::string real = resolved(destination + "/" + name);
        struct stat info;
        if (!real.empty() && stat(real.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            folders.insert(parentFolder(real));
    }
    return folders;
}

void checkTemporaries(const Snapshot& before, const Snapshot& after, const RunFacts& facts)
{
    for (const auto& [path, object] : after)
        if (lastName(path).compare(0, 6, ".orva-") == 0 && before.count(path) == 0 &&
            !isNodeWord(lastName(path)))
            fault("the run left its temporary " + path);
    const bool succeeded = facts.outcome.status == kExitSuccess;
    const std::set<std::string> written =
        succeeded ? foldersWrittenTo(facts.package) : std::set<std::string>();
    for (const auto& [path, object] : before) {
        if (lastName(path).compare(0, 6, ".orva-") != 0)
            continue;
        const auto now = after.find(path);
        const bool replaced = now != after.end() && S_ISREG(now->second.mode) &&
                              facts.package.goodContents.count(now->second.content) != 0;
        const bool removable = S_ISREG(object.mode) && object.owner == facts.users.runner &&
                               isTemporaryForm(lastName(path)) &&
                               facts.held.lockedFiles.count(path) == 0;
        // Once the leftover is gone, an entry may make a folder at its name.
        const bool same = now != after.end() && now->second.inode == object.inode;
        if (removable) {
            if (written.count(resolved(parentFolder(path))) != 0 && same)
                fault("the leftover " + path + " stays after a run that wrote into its folder");
            continue;
        }
        if (!same && !replaced)
            fault("the run removed " + path + ", which is not its own leftover to remove");
    }
}

bool leadsToSentinel(const std::string& path)
{
    const std::string real = resolved(path);
    return !real.empty() && isInsideFolder(real, resolved(sentinel));
}

void checkSuccess(const RunFacts& facts)
{
    const Package& package = facts.package;
    for (size_t i = 0; i < package.names.size(); ++i) {
        const std::string& name = package.names[i];
        const std::string path = destination + "/" + name;
        if (leadsToSentinel(path) || leadsToSentinel(parentFolder(path)))
            fault("success, though the path of '" + name + "' passes a link of another user");
        const bool folder = !name.empty() && name.back() == '/';
        struct stat info;
        if (folder) {
            if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                fault("success, but the folder entry '" + name + "' left no folder");
            continue;
        }
        if (!facts.input.entries[i].folder && facts.input.entries[i].badCrc)
            fault("success, though the data of '" + name + "' is damaged");
        if (stat(path.c_str(), &info) != 0)
            fault("success, but '" + name + "' is missing");
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))
            continue;
        if (!S_ISREG(info.st_mode) || package.goodContents.count(contentOf(path)) == 0)
            fault("success, but '" + name + "' holds no entry's content");
    }
}

}  // namespace

// ==== The run ====

namespace {

// The running user for the run: root, or nobody with its own group alone.
// /proc/self stays readable (dumpable), which the guard and the stub's way
// of naming unnamed files read.
void becomeRunner(const Users& users)
{
    if (users.runner == 0)
        return;
    if (setegid(users.runner) != 0 || seteuid(users.runner) != 0 ||
        prctl(PR_SET_DUMPABLE, 1) != 0)
        fault("cannot become user " + std::to_string(users.runner));
}

void becomeRoot()
{
    if (seteuid(0) != 0 || setegid(0) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0)
        fault("cannot become root again");
}

// The soft limit alone: a hard limit once lowered stays so without
// CAP_SYS_RESOURCE, which a container may not grant.
void setFileLimit(rlim_t bytes)
{
    const rlimit limit{bytes, kLargestFile};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        fault("setrlimit: " + std::string(std::strerror(errno)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    noteArtifactFolder(*argc, *argv);
    silenceDependency();
    umask(022);
    if (geteuid() != 0) {
        std::fputs("tree_fuzzer: must run as root (it makes files of other users)\n", stderr);
        std::exit(1);
    }
    // The runs as nobody must not keep root's supplementary groups.
    if (setgroups(0, nullptr) != 0)
        fault("setgroups: " + std::string(std::strerror(errno)));
    setFileLimit(kLargestFile);
    const std::string work = makeWorkFolder();
    // nobody reaches the package and the destination through it.
    if (chmod(work.c_str(), 0755) != 0)
        fault("chmod " + work);
    const std::string real = resolved(work);
    run = real + "/run";
    package = run + "/pkg";
    destination = run + "/dest";
    shared = run + "/shared";
    sentinel = run + "/sentinel";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TreeInput input;
    if (!readTreeInput(data, size, input))
        return -1;
    const Users users = usersOf(input);
    HeldTree held;
    makeScratch(input, held);
    const Package built = buildPackage(input);
    writePackage(package, built.archive);

    const Snapshot before = snapshotOfWritable();
    std::string sentinelBefore;
    describe(sentinel, sentinelBefore);

    GuardAreas areas;
    areas.writableFolders = {destination, shared};
    areas.writableObjects = {"/dev/null", "/dev/full"};
    areas.untouchableFolder = sentinel;
    areas.scriptPath = destination + "/ORVA/scripts/autorun.sh";
    std::vector<std::string> arguments{"orva-sfx", "-p", destination};
    if (input.verbose)
        arguments.push_back("-v");
    // libFuzzer takes SIGXFSZ for a finding; here it is a write error.
    std::signal(SIGXFSZ, SIG_IGN);
    if (input.smallFileLimit)
        setFileLimit(kSmallFileLimit);
    becomeRunner(users);
    const RunOutcome outcome = runStub(package, arguments, areas);
    becomeRoot();
    setFileLimit(kLargestFile);

    if (std::getenv("ORVA_FUZZ_SHOW_RUN") != nullptr)
        std::fprintf(stderr, "status %d, output:\n%s", outcome.status, outcome.output.c_str());
    checkOutcome(outcome, destination, package, false);
    checkScratchNames();
    std::string sentinelAfter;
    describe(sentinel, sentinelAfter);
    if (sentinelAfter != sentinelBefore)
        fault("the sentinel outside the destination changed:\n" + sentinelBefore + "to\n" +
              sentinelAfter);
    const Snapshot after = snapshotOfWritable();
    const RunFacts facts{input, built, held, outcome, users};
    checkFilesWhole(before, after, built);
    checkTemporaries(before, after, facts);
    if (outcome.status == kExitSuccess)
        checkSuccess(facts);
    return 0;
}
