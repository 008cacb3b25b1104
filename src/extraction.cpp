// Entry extraction: one archive entry becomes a folder or a regular file
// under the destination folder.
//
// Sections, in order; each builds on those above it, so the file reads top
// to bottom and ends with the entry functions that use all of it:
//   Constants                    sizes, bits, open flags, the creation mask
//   Temporary names              making, locking, recognising and removing
//                                the ".orva-" names
//   The walk and the trust rule  folders opened one inside the other, made
//                                under a temporary name and checked, and links
//                                followed only when trusted users own them
//   The flush backend            Linux AIO or plain fsync, and the test seam
//   Flush queue                  every object's flush, started and collected
//   One flush of the file system the run's objects held back and flushed by
//                                one syncfs where nobody else has data unwritten
//   The write session            the open walk, created folders, settle
//   Writing a file               a new file in place of the old, or in place;
//                                unnamed while it is written where it can be
//   Entry functions              extractRegularFile, extractZipFileEntry
// New code goes into the section of its concern, an exported function
// beside the file-local helpers it uses.

#include "orva_sfx.h"

#include <wx/cmdline.h>
#include <wx/file.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(ORVA_FLUSH_AIO)
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#endif

// ==== Constants ====

namespace {

// Size of the one buffer that every entry's data streams through.
constexpr size_t kCopyBufferSize = 256 * 1024;

// How much of a file is written before its writeback to disk is started.
constexpr off_t kWritebackStretch = 8 * 1024 * 1024;

// While the per-object flushes are held back, the write-back of a file's
// last stretch is started at once only from this size on: started file by
// file, the write-back of 20,000 small files cost 0.45 s more than the one
// flush of the file system that takes them all together.
constexpr off_t kHeldWritebackFrom = 1024 * 1024;

constexpr mode_t kPermissionBits = 0777;

// Folders the run creates stay writable and searchable for their owner until
// the last entry, so read-only folders can still be filled.
constexpr mode_t kOwnerAccess = 0700;

// A file is written without execute bits and with its owner's read and
// write bits, and gets its own bits once it is whole: a file cut short never
// carries execute bits.
constexpr mode_t kWritingBits = 0666;

constexpr mode_t kOwnerReadWrite = 0600;

// Folders that are only passed through are opened for lookups alone, which
// takes no more than the search bit, as a path lookup does; a folder is
// opened for reading where it is flushed or given bits.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Flushes that run at once, at most this many: descriptors and memory stay
// flat whatever the number of entries. The block layer merges flushes that
// wait together, so the depth decides what they cost.
constexpr unsigned kFlushesInFlight = 256;

// Objects held complete before their flush starts, at most this many. By
// then the run has mostly left their folder, so the flushes do not fight
// the run (nor one another) over the folder it is still adding names to.
// Runs of no more objects than this flush them on the spot (see
// decideBatch).
constexpr unsigned kFlushWindow = 256;

// Other writers' data, unwritten, up to which one flush of the whole file
// system is taken in place of a flush per object: it waits for that data
// too. On a virtual disk one object's own flush cost about as much as
// writing 32 KiB of others' data (42 us against 1.3 ms a MiB), so a run
// takes on at most that much for each object it flushes at once, and never
// more than 32 MiB, which a run of 20,000 small files pays for alone.
constexpr uint64_t kOthersUnwrittenBound = 32ull * 1024 * 1024;
constexpr uint64_t kOthersUnwrittenPerObject = 32ull * 1024;

// What one file or folder of the run adds to the file system's own
// unwritten blocks beside its data: its inode (256 bytes on ext4, 512 on
// XFS) and its name in its folder. 20,000 small files left about 260 bytes
// an object of such blocks unwritten on ext4 and btrfs, which, counted as
// others' data, took a sixth of the bound.
constexpr uint64_t kOwnMetadataPerObject = 512;

mode_t readUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The creation mask does not change while the program runs.
mode_t currentUmask()
{
    static const mode_t mask = readUmask();
    return mask;
}

} // namespace

// ==== Temporary names ====
// What is made under a temporary name: a folder below the destination
// until it is checked (makeFolder), and a file while it is written where
// it cannot be written unnamed, or while an unnamed file is renamed over
// the one it replaces (writeAsNewFile). The names are hidden, of one form
// (".orva-" and 12 hex digits), and a file under one is held locked by the
// run that writes it. A run killed before it removed its temporary leaves
// it behind: before the first file a run writes into a folder
// (WriteSession::removeLeftoversIn), those of them that are regular files
// of the running user and that no run holds locked are removed, so that
// the file of another run still writing there stays.

namespace {

constexpr int kTemporaryNameTries = 100;

// The temporary name of a file being written or a folder being made:
// hidden, and no longer than any name, so that a long entry name still fits.
std::string temporaryName()
{
    static uint64_t state = 0;
    if (state == 0) {
        state = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(time(nullptr)) ^
                reinterpret_cast<uintptr_t>(&state);
        state |= 1;
    }
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    char name[32];
    std::snprintf(name, sizeof name, ".orva-%012llx",
                  static_cast<unsigned long long>(state & 0xffffffffffffULL));
    return name;
}

// The form of the names temporaryName makes, and no other.
bool isTemporaryName(const char* name)
{
    constexpr char kPrefix[] = ".orva-";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    constexpr size_t kDigits = 12;
    if (std::strncmp(name, kPrefix, kPrefixLength) != 0 ||
        std::strlen(name) != kPrefixLength + kDigits)
        return false;
    for (size_t at = kPrefixLength; at < kPrefixLength + kDigits; ++at) {
        const char c = name[at];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A folder made with the owner's bits alone, which neither a umask nor a
// default ACL widens, under a name no other object has.
bool createTemporaryFolder(int folder, std::string& name)
{
    for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
        name = temporaryName();
        if (mkdirat(folder, name.c_str(), kOwnerAccess) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// A run locks each of its files that gets a temporary name: a named file
// right after it is created, an unnamed one before it is linked in under
// that name. So another run into the same folder does not take it for a
// leftover. The lock goes when the run closes the file, which has its own
// name by then, or with the process, however it ends. Where locks are not
// to be had, the file is written all the same.
void holdTemporary(int fd)
{
    (void)flock(fd, LOCK_EX | LOCK_NB);
}

// A new file in folder, open for writing, with the given bits, under a
// name no other object has, and held (holdTemporary).
int createTemporaryFile(int folder, mode_t bits, std::string& name)
{
    for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
        name = temporaryName();
        const int fd = openat(folder, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
        if (fd >= 0)
            holdTemporary(fd);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Whether the temporary name in folder is a leftover that may go: a regular
// file of the running user (root's own when root runs) that no run holds
// locked, as each run holds the temporaries it writes. One that cannot be
// opened to be looked at stays.
bool isRemovableLeftover(int folder, const char* name)
{
    struct stat named;
    if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != geteuid())
        return false;
    const Descriptor file(
        openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    return file.get() >= 0 && fstat(file.get(), &opened) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
           flock(file.get(), LOCK_EX | LOCK_NB) == 0;
}

// Removes the temporaries that killed runs left in folder, read once. What
// fails here changes nothing for the run: a leftover that cannot be read or
// removed stays, as before.
void removeLeftoverTemporaries(int folder)
{
    const int error = errno;
    const int listing = openat(folder, ".", kFolderFlags);
    DIR* entries = listing < 0 ? nullptr : fdopendir(listing);
    if (entries == nullptr) {
        if (listing >= 0)
            close(listing);
        errno = error;
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) &&
            isTemporaryName(entry->d_name) && isRemovableLeftover(folder, entry->d_name))
            (void)unlinkat(folder, entry->d_name, 0);
    }
    closedir(entries);
    errno = error;
}

} // namespace

// ==== The walk and the trust rule ====

std::vector<std::string> pathComponents(const std::string& path)
{
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (!component.empty() && component != ".")
            components.push_back(component);
        start = end + 1;
    }
    return components;
}

bool isTrustedOwner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

namespace {

// The target of the link name in folder, read through a descriptor of the
// link itself so that the link whose owner was checked is the one read.
// EACCES for a link of another user; ENOTDIR when name is no longer a link.
bool readTrustedLink(int folder, const std::string& name, std::string& target)
{
    Descriptor link(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.get() < 0)
        return false;
    struct stat info;
    if (fstat(link.get(), &info) != 0)
        return false;
    if (!S_ISLNK(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (!isTrustedOwner(info.st_uid)) {
        errno = EACCES;
        return false;
    }
    std::vector<char> buffer(static_cast<size_t>(info.st_size) + 2);
    for (;;) {
        const ssize_t length = readlinkat(link.get(), "", buffer.data(), buffer.size());
        if (length < 0)
            return false;
        if (static_cast<size_t>(length) < buffer.size()) {
            target.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// readTrustedLink, spending one of the links a path may follow: ELOOP when
// none is left.
bool followTrustedLink(int folder, const std::string& name, int& linksLeft, std::string& target)
{
    if (!readTrustedLink(folder, name, target))
        return false;
    if (--linksLeft < 0) {
        errno = ELOOP;
        return false;
    }
    return true;
}

bool isLink(int folder, const std::string& name)
{
    struct stat info;
    return fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(info.st_mode);
}

bool openFolderPath(int start, const std::string& path, int& linksLeft, Descriptor& out);

// The existing folder name in parent, never through a link of another user.
bool openExistingFolder(int parent, const std::string& name, int& linksLeft, Descriptor& out)
{
    const int fd = openat(parent, name.c_str(), kWalkFlags | O_NOFOLLOW);
    if (fd >= 0) {
        out.reset(fd);
        return true;
    }
    const int openError = errno;
    if (openError != ENOTDIR || !isLink(parent, name)) {
        errno = openError;
        return false;
    }
    std::string target;
    if (!followTrustedLink(parent, name, linksLeft, target))
        return false;
    return openFolderPath(parent, target, linksLeft, out);
}

// The folder a link's target names, read from start (the folder that holds
// the link) or from the root folder.
bool openFolderPath(int start, const std::string& path, int& linksLeft, Descriptor& out)
{
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    Descriptor current(path[0] == '/' ? open("/", kWalkFlags)
                                      : fcntl(start, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0)
        return false;
    for (const std::string& component : pathComponents(path)) {
        // ".." too: it is never a link, so it is opened like any folder.
        Descriptor next;
        if (!openExistingFolder(current.get(), component, linksLeft, next))
            return false;
        current.reset(next.release());
    }
    out.reset(current.release());
    return true;
}

// A descriptor that can flush the folder, which was opened for lookups
// alone; takes folder over.
int reopenToFlush(int folder)
{
    const Descriptor lookup(folder);
    return openat(lookup.get(), ".", kFolderFlags);
}

bool isSameObject(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool isEmptyFolder(int folder)
{
    // Read through the folder's own descriptor: nothing else reads it.
    alignas(dirent64) char buffer[1024];
    for (;;) {
        const ssize_t got = getdents64(folder, buffer, sizeof buffer);
        if (got <= 0)
            return got == 0;
        for (ssize_t at = 0; at < got;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                return false;
            at += entry->d_reclen;
        }
    }
}

// The folder just made at name, opened: false with EACCES when what the
// name holds now cannot be it. It must be a folder of root or the running
// user, empty, with no bit beyond the owner's (a set-group-ID bit comes
// from the folder that holds it).
bool openMadeFolder(int parent, const std::string& name, Descriptor& out, struct stat& info)
{
    out.reset(openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (out.get() < 0) {
        if (errno == ENOTDIR || errno == ENOENT || errno == ELOOP)
            errno = EACCES;
        return false;
    }
    if (fstat(out.get(), &info) != 0)
        return false;
    constexpr mode_t kBeyondOwner = (07777 & ~kOwnerAccess) & ~S_ISGID;
    if (!isTrustedOwner(info.st_uid) || (info.st_mode & kBeyondOwner) != 0 ||
        !isEmptyFolder(out.get())) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Gives from the name to in folder, or fails with EEXIST when to exists.
// Where the system cannot refuse to replace (a kernel before 3.15 answers
// ENOSYS, a file system without it EINVAL), the name is looked at first: a
// folder made at it in the moment before the rename is replaced only when
// it is empty.
bool renameNoReplace(int folder, const std::string& from, const std::string& to)
{
    if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != ENOSYS && errno != EINVAL)
        return false;
    struct stat info;
    if (fstatat(folder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false;
    return renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

// Keeps the inherited set-group-ID bit, as mkdir does, so the tree stays in a shared group.
mode_t withInheritedGroupBit(mode_t bits, const struct stat& made)
{
    return bits | (made.st_mode & S_ISGID);
}

// A missing folder of the destination itself, made at its name, opened
// and checked, with bits: a temporary name would lie outside the
// destination.
bool makeDestinationFolder(int parent, const std::string& name, mode_t bits, Descriptor& out,
                           struct stat& info)
{
    return mkdirat(parent, name.c_str(), kOwnerAccess) == 0 &&
           openMadeFolder(parent, name, out, info) &&
           fchmod(out.get(), withInheritedGroupBit(bits, info)) == 0;
}

// A new folder name in parent, opened, with bits. It is made under a
// temporary name and given its own only once it is open and checked: in a
// folder that others may write and that is not sticky, another user can
// swap a folder in at a name between the making and the opening, even one
// of root's own. False with EEXIST when the name was taken meanwhile, with
// EACCES when what was opened or named is not the folder made.
bool makeFolder(int parent, const std::string& name, mode_t bits, Descriptor& out,
                struct stat& info)
{
    std::string temporary;
    if (!createTemporaryFolder(parent, temporary))
        return false;
    // What fails the check is not the run's own: it stays where it is.
    if (!openMadeFolder(parent, temporary, out, info))
        return false;
    if (fchmod(out.get(), withInheritedGroupBit(bits, info)) != 0 ||
        !renameNoReplace(parent, temporary, name)) {
        const int makeError = errno;
        struct stat left;
        if (fstatat(parent, temporary.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
            isSameObject(left, info))
            (void)unlinkat(parent, temporary.c_str(), AT_REMOVEDIR);
        errno = makeError;
        return false;
    }
    struct stat named;
    if (fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !isSameObject(named, info)) {
        errno = EACCES;
        return false;
    }
    return true;
}

} // namespace

// ==== The flush backend ====

namespace {

// Flushes started now and collected later, through Linux AIO's flush
// request (IOCB_CMD_FSYNC), with system calls alone. A build with plain
// flushes (ORVA_PLAIN_FLUSH) has none, nor has a run where the kernel or a
// sandbox refuses it: every flush is then made on the spot.
struct FlushBatch;

// One finished flush: the tag it was started with and its errno (0: done).
struct FinishedFlush {
    uint64_t tag;
    int error;
};

#if defined(ORVA_FLUSH_AIO)

// The tag of the probe (see openFlushBatch): its end is nobody's flush.
constexpr uint64_t kProbeTag = UINT64_MAX;

// The kernel runs each request on a workqueue of its own, not on threads
// of the process, so nothing of the batch outlives the run.
struct FlushBatch {
    aio_context_t context = 0;
    std::vector<io_event> events;  // fetched from the kernel
    size_t fetched = 0;
    size_t handedOut = 0;
};

// Hands one flush request to the kernel; false, with errno, when refused.
bool submitFlush(aio_context_t context, int fd, uint64_t tag)
{
    iocb request{};
    request.aio_data = tag;
    request.aio_lio_opcode = IOCB_CMD_FSYNC;
    request.aio_fildes = static_cast<uint32_t>(fd);
    iocb* requests[1] = {&request};
    const long submitted = syscall(SYS_io_submit, context, 1L, requests);
    if (submitted == 1)
        return true;
    if (submitted == 0)
        errno = EAGAIN;
    return false;
}

// Null where batched flushes are not available; decided once, silently. A
// kernel or a sandbox may refuse the context (ENOSYS, EPERM, or EAGAIN once
// fs.aio-max-nr is used up), and a kernel before 4.18 takes the context but
// refuses the flush request (EINVAL): a first flush of the destination
// folder, which is never waited for, finds that out. The kernel holds the
// folder for the request, so the caller may close destination at once.
FlushBatch* openFlushBatch(size_t depth, int destination)
{
    aio_context_t context = 0;
    // One more than the depth: the probe may still be running.
    if (syscall(SYS_io_setup, static_cast<long>(depth + 1), &context) != 0)
        return nullptr;
    if (!submitFlush(context, destination, kProbeTag)) {
        (void)syscall(SYS_io_destroy, context);
        return nullptr;
    }
    auto batch = std::make_unique<FlushBatch>();
    batch->context = context;
    batch->events.resize(depth + 1);
    return batch.release();
}

// Returns once every request of the batch is done: the kernel ends a
// context only then.
void closeFlushBatch(FlushBatch* batch)
{
    (void)syscall(SYS_io_destroy, batch->context);
    delete batch;
}

// False, with errno, when the request cannot be handed to the kernel.
bool startBatchedFlush(FlushBatch& batch, int fd, uint64_t tag)
{
    return submitFlush(batch.context, fd, tag);
}

// Fetches what the kernel has finished, waiting for at least one with
// wait. False when nothing is finished (errno 0) or the wait failed.
bool fetchFinishedFlushes(FlushBatch& batch, bool wait)
{
    timespec noWait{0, 0};
    long got;
    do {
        got = syscall(SYS_io_getevents, batch.context, wait ? 1L : 0L,
                      static_cast<long>(batch.events.size()), batch.events.data(),
                      wait ? nullptr : &noWait);
    } while (got < 0 && errno == EINTR && wait);
    batch.handedOut = 0;
    batch.fetched = got > 0 ? static_cast<size_t>(got) : 0;
    if (got == 0)
        errno = 0;
    return got > 0;
}

// Collects one finished flush, waiting for one when wait is set. False
// when none is finished (errno 0) or the wait failed (errno set).
bool collectBatchedFlush(FlushBatch& batch, bool wait, FinishedFlush& finished)
{
    for (;;) {
        while (batch.handedOut < batch.fetched) {
            const io_event& event = batch.events[batch.handedOut++];
            if (event.data == kProbeTag)
                continue;
            finished.tag = event.data;
            finished.error = event.res < 0 ? static_cast<int>(-event.res) : 0;
            return true;
        }
        if (!fetchFinishedFlushes(batch, wait))
            return false;
    }
}

#else

struct FlushBatch {};

FlushBatch* openFlushBatch(size_t, int)
{
    return nullptr;
}

void closeFlushBatch(FlushBatch* batch)
{
    delete batch;
}

bool startBatchedFlush(FlushBatch&, int, uint64_t)
{
    errno = ENOTSUP;
    return false;
}

bool collectBatchedFlush(FlushBatch&, bool, FinishedFlush&)
{
    errno = ENOTSUP;
    return false;
}

#endif

// The flush made on the spot: 0 or its errno.
int flushAtOnce(int fd)
{
    return fsync(fd) == 0 ? 0 : errno;
}

int descriptorToSync(int fd);

// The flush of the whole file system that holds fd: 0 or its errno.
int flushFileSystem(int fd)
{
    return syncfs(descriptorToSync(fd)) == 0 ? 0 : errno;
}

// The seam of the flush backend: every flush, batched or on the spot, is
// made through descriptorToFlush, and the file system's through
// descriptorToSync; noteCollectedFlush sees every result come in,
// noteFlushWay hears how the run's flushes went, and memoryFigures names
// where the machine's unwritten data is read. They change nothing outside
// the test stub.
#if defined(ORVA_FLUSH_FAULTS)

// In the test stub only: ORVA_FAIL_FLUSH names an object whose flush fails.
bool isFailingFlush(const std::string& path)
{
    const char* failing = std::getenv("ORVA_FAIL_FLUSH");
    return failing != nullptr && path == failing;
}

// The descriptor the flush of the object at path is made through. In the
// test stub, for the object that fails, one end of a socket pair: the real
// flush (batched or on the spot) runs, and fsync refuses it (EINVAL), as it
// refuses a pipe's. Unlike a pipe's end, a socket also takes an empty read
// and an empty write, so a request that is no flush would pass where the
// flush fails, and the test sees it.
int descriptorToFlush(int fd, const std::string& path)
{
    static int refused[2] = {-1, -1};
    if (!isFailingFlush(path) ||
        (refused[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, refused) != 0))
        return fd;
    return refused[0];
}

// Says on standard output that the failing object's flush was collected,
// so a test sees that the run waited for it before it reported anything.
void noteCollectedFlush(const std::string& path)
{
    if (!isFailingFlush(path))
        return;
    const std::string line = "injected flush failure: " + path + "\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
}

// In the test stub, while an object's flush is to fail, the flush of the
// file system fails too, as it would for that object's data: it is made
// through a descriptor opened for lookups alone, which syncfs refuses
// (EBADF), so the search for the object that failed runs.
int descriptorToSync(int fd)
{
    static int lookupOnly = -1;
    if (std::getenv("ORVA_FAIL_FLUSH") == nullptr ||
        (lookupOnly < 0 && (lookupOnly = openat(fd, ".", kWalkFlags)) < 0))
        return fd;
    return lookupOnly;
}

// In the test stub, ORVA_MEMINFO names a file read in place of
// /proc/meminfo, so that a test can say how much other writers left
// unwritten on a machine shared with other work.
const char* memoryFigures()
{
    const char* figures = std::getenv("ORVA_MEMINFO");
    return figures != nullptr ? figures : "/proc/meminfo";
}

// With ORVA_NOTE_FLUSH_WAY set, says on standard output how the flushes
// went ("file system", "batched", "given up", "on the spot"), which the
// run itself never says: a test sees that a refusal took it off the batch
// or off the one flush of the file system, or that nothing did.
void noteFlushWay(const char* way)
{
    if (std::getenv("ORVA_NOTE_FLUSH_WAY") == nullptr)
        return;
    const std::string line = std::string("flushes: ") + way + "\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
}

#else

int descriptorToFlush(int fd, const std::string&)
{
    return fd;
}

int descriptorToSync(int fd)
{
    return fd;
}

const char* memoryFigures()
{
    return "/proc/meminfo";
}

void noteCollectedFlush(const std::string&) {}

void noteFlushWay(const char*) {}

#endif

struct FlushBatchCloser {
    void operator()(FlushBatch* batch) const { closeFlushBatch(batch); }
};

} // namespace

// ==== Flush queue ====

namespace {

// The flushes of the objects the run wrote. Each object is flushed on its
// own (fsync), so the run waits only for its own data, never for other
// writers on the same file system. Where it can, it starts each flush once
// the window of complete objects behind it is full (kFlushWindow) and
// collects it later, so the disk works while the next entries are
// decoded; the program stays single-threaded.
class FlushQueue {
public:
    FlushQueue()
    {
        const DescriptorShares shares = descriptorShares();
        inFlight_.resize(shares.inFlight);
        windowSize_ = shares.window;
    }
    FlushQueue(const FlushQueue&) = delete;
    FlushQueue& operator=(const FlushQueue&) = delete;
    ~FlushQueue()
    {
        FirstFailure ignored;
        drain(ignored);
    }

    // The destination folder (opened for lookups alone), on which the
    // batch is tried once it is wanted.
    void noteDestination(int folder)
    {
        if (!batchDecided_ && probeFolder_.get() < 0)
            probeFolder_.reset(openat(folder, ".", kFolderFlags));
    }

    // Takes fd over; its flush starts once the window is full, and the
    // descriptor is closed once the flush is done. A flush that fails is
    // reported by drain, with the path it concerned, so that it is never
    // blamed on whichever entry is being written when the failure comes in.
    void submit(int fd, std::string path)
    {
        waiting_.push_back({fd, std::move(path)});
        if (waiting_.size() > windowSize_) {
            decideBatch();
            startOldest();
        }
    }

    // Waits for every flush submitted, and notes the first one that failed
    // in failure. No descriptor it took is open afterwards.
    void drain(FirstFailure& failure)
    {
        // Fewer objects than the window holds are flushed on the spot.
        batchDecided_ = true;
        probeFolder_.reset(-1);
        while (!waiting_.empty())
            startOldest();
        while (inFlightCount_ > 0 && batch_ != nullptr)
            collectFinished(true);
        noteWay(batch_ != nullptr ? "batched" : batchOpened_ ? "given up" : "on the spot");
        // The batch ends here too, so nothing of it outlives the extraction.
        stopBatching();
        failure.note(firstFailure_);
        firstFailure_ = {};
    }

    // For the test stub: how the run's flushes went, said once.
    void noteWay(const char* way)
    {
        if (!wayNoted_)
            noteFlushWay(way);
        wayNoted_ = true;
    }

private:
    struct InFlight {
        int fd = -1;
        std::string path;
    };

    // How many of the descriptors the run may open the queue holds: half of
    // them, so that a low limit still leaves the run its folders.
    struct DescriptorShares {
        size_t inFlight;
        size_t window;
    };
    static DescriptorShares descriptorShares()
    {
        size_t held = kFlushesInFlight + kFlushWindow;
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            held = std::min<size_t>(held, limit.rlim_cur / 2);
        const size_t inFlight = std::clamp<size_t>(held / 2, 1, kFlushesInFlight);
        return {inFlight, held > inFlight ? std::min<size_t>(held - inFlight, kFlushWindow) : 0};
    }

    // Decides, once, whether flushes are batched: only for runs of more
    // objects than the window holds, as a context costs the run 30 to 80 ms
    // at its end (the kernel waits for RCU grace periods), more than the
    // flushes of a few hundred objects made one after another.
    void decideBatch()
    {
        if (batchDecided_)
            return;
        batchDecided_ = true;
        if (probeFolder_.get() >= 0)
            batch_.reset(openFlushBatch(inFlight_.size(), probeFolder_.get()));
        batchOpened_ = batch_ != nullptr;
        probeFolder_.reset(-1);
    }

    // Starts the flush of the object that has waited longest.
    void startOldest()
    {
        InFlight oldest = std::move(waiting_.front());
        waiting_.pop_front();
        if (batch_ != nullptr) {
            collectFinished(false);
            if (freeSlots() == 0)
                collectFinished(true);
        }
        const size_t slot = takeSlot(oldest.fd, std::move(oldest.path));
        const int fd = descriptorToFlush(inFlight_[slot].fd, inFlight_[slot].path);
        if (batch_ != nullptr && startBatchedFlush(*batch_, fd, slot))
            return;
        // Without a batch the object is flushed now. A request the batch
        // refuses is flushed now too: fsync then tells an object that
        // cannot be flushed (its own errno) from a batch that stopped
        // working (given up, and every later object flushed on the spot).
        const int error = flushAtOnce(fd);
        finish(slot, error);
        if (error == 0)
            stopBatching();
    }

    size_t freeSlots() const { return inFlight_.size() - inFlightCount_; }

    size_t takeSlot(int fd, std::string path)
    {
        size_t slot = 0;
        while (inFlight_[slot].fd >= 0)
            ++slot;
        inFlight_[slot].fd = fd;
        inFlight_[slot].path = std::move(path);
        ++inFlightCount_;
        return slot;
    }

    // Collects what has finished; with wait, at least one flush. A batch
    // whose wait fails is given up and the rest is flushed on the spot.
    void collectFinished(bool wait)
    {
        FinishedFlush finished;
        while (collectBatchedFlush(*batch_, wait, finished)) {
            if (finished.tag < inFlight_.size() && inFlight_[finished.tag].fd >= 0)
                finish(finished.tag, finished.error);
            wait = false;
        }
        if (errno != 0 && wait)
            stopBatching();
    }

    // Gives the batch up once what it holds is done: what it had not
    // reported finished is flushed again now (a second flush of a flushed
    // object costs nothing and is harmless).
    void stopBatching()
    {
        if (batch_ == nullptr)
            return;
        batch_.reset();
        for (size_t slot = 0; slot < inFlight_.size(); ++slot) {
            if (inFlight_[slot].fd >= 0)
                finish(slot, flushAtOnce(descriptorToFlush(inFlight_[slot].fd,
                                                           inFlight_[slot].path)));
        }
    }

    void finish(size_t slot, int error)
    {
        InFlight& done = inFlight_[slot];
        noteCollectedFlush(done.path);
        close(done.fd);
        firstFailure_.note(error, done.path);
        done.fd = -1;
        done.path.clear();
        --inFlightCount_;
    }

    std::unique_ptr<FlushBatch, FlushBatchCloser> batch_;
    bool batchDecided_ = false;
    bool batchOpened_ = false;  // for the test stub's noteFlushWay
    bool wayNoted_ = false;
    Descriptor probeFolder_;  // the destination folder, for the batch's probe
    std::deque<InFlight> waiting_;
    size_t windowSize_ = 0;
    std::vector<InFlight> inFlight_;
    size_t inFlightCount_ = 0;
    FirstFailure firstFailure_;
};

} // namespace

// ==== One flush of the file system ====

namespace {

// Whether syncfs reports the errors of the writeback it waits for: from
// Linux 5.8 on; before, it said nothing of a write that failed.
bool isSyncfsReportingKernel()
{
    struct utsname system;
    unsigned major = 0;
    unsigned minor = 0;
    if (uname(&system) != 0 || std::sscanf(system.release, "%u.%u", &major, &minor) != 2)
        return false;
    return major > 5 || (major == 5 && minor >= 8);
}

// The value in bytes of the field of /proc/meminfo that begins its line
// with name (as "Dirty:"); false when it is missing.
bool readMemoryField(const std::string& figures, const char* name, uint64_t& bytes)
{
    const size_t nameLength = std::strlen(name);
    for (size_t line = 0; line < figures.size();) {
        const size_t end = std::min(figures.find('\n', line), figures.size());
        if (figures.compare(line, nameLength, name) == 0) {
            unsigned long long kib = 0;
            char unit[4] = {};
            if (std::sscanf(figures.c_str() + line + nameLength, "%llu %3s", &kib, unit) != 2 ||
                std::strcmp(unit, "kB") != 0)
                return false;
            bytes = static_cast<uint64_t>(kib) * 1024;
            return true;
        }
        line = end + 1;
    }
    return false;
}

// What the whole machine has written and not yet on disk: Dirty plus
// Writeback of /proc/meminfo. False where /proc is missing or the figures
// cannot be read.
bool readUnwrittenBytes(uint64_t& bytes)
{
    const Descriptor file(open(memoryFigures(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return false;
    std::string figures;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        figures.append(buffer, static_cast<size_t>(got));
    }
    uint64_t dirty = 0;
    uint64_t writeback = 0;
    if (!readMemoryField(figures, "Dirty:", dirty) ||
        !readMemoryField(figures, "Writeback:", writeback))
        return false;
    bytes = dirty + writeback;
    return true;
}

// A sandbox or a file system that does not offer the flush: not a failure
// of the data, which is then flushed object by object.
bool isRefusal(int error)
{
    return error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

// The run's objects, held back from their own flushes while the machine
// has next to nothing else unwritten, and then flushed by one syncfs of the
// destination's file system, which costs less than a flush per object and
// waits for other writers' data only where there is next to none of it.
// Decided at the start, looked at again as the run goes while only others'
// data kept it from holding back, and checked again at the end: where the
// machine became busy meanwhile, where an object lies on another file system, or
// where syncfs is refused, every object is flushed on its own after all.
// A failed syncfs flushes each object on its own to find the one that
// failed. Files are not kept open: each is reached again by its name in its
// own folder, which is kept open, and only when it is still the very file
// the run wrote (device and inode), so no name is looked up again from a
// path another user could change. A file its owner cannot read, and every
// other object, keeps its own descriptor.
class FileSystemFlush {
public:
    FileSystemFlush() = default;
    FileSystemFlush(const FileSystemFlush&) = delete;
    FileSystemFlush& operator=(const FileSystemFlush&) = delete;
    ~FileSystemFlush()
    {
        for (const Held& held : held_) {
            if (held.fd >= 0)
                close(held.fd);
        }
        for (int folder : folders_)
            close(folder);
    }

    bool isHolding() const { return holding_; }

    // Decides, once, at the destination folder, whether the flushes are
    // held back: on a kernel whose syncfs reports write errors, and when
    // other writers have at most the bound unwritten. How many objects the
    // run writes is known only at its end, where the bound is checked
    // again for them. Where only others' data stood in the way, the run
    // looks again as it goes (reconsider).
    void start(int destination, const std::string& shownDestination)
    {
        if (decided_)
            return;
        decided_ = true;
        uint64_t unwritten = 0;
        if (!isSyncfsReportingKernel() || !readUnwrittenBytes(unwritten))
            return;
        // Opened before anything is written: syncfs reports the errors of
        // the file system since its descriptor was opened.
        fileSystem_.reset(openat(destination, ".", kFolderFlags));
        struct stat info;
        if (fileSystem_.get() < 0 || fstat(fileSystem_.get(), &info) != 0) {
            fileSystem_.reset(-1);
            return;
        }
        device_ = info.st_dev;
        destination_ = shownDestination;
        struct rlimit limit;
        descriptorsLeft_ = 1024;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            descriptorsLeft_ = limit.rlim_cur / 4;
        mayHold_ = true;
        holding_ = unwritten <= kOthersUnwrittenBound;
    }

    // For an object about to be flushed on its own: while the run flushes
    // per object only because others had data unwritten, it looks again
    // after each window of objects, and holds back the rest from the first
    // look that finds next to nothing. A writer that flushes its own files
    // now and then has more than the bound unwritten only for moments, and
    // a run that started in one of them would otherwise pay a flush per
    // object to its end. The run's own data still in the window counts
    // against the bound here too.
    void reconsider()
    {
        if (holding_ || !mayHold_ || ++sinceLastLook_ < kFlushWindow)
            return;
        sinceLastLook_ = 0;
        uint64_t unwritten = 0;
        holding_ = readUnwrittenBytes(unwritten) && unwritten <= kOthersUnwrittenBound;
    }

    // Takes over fd, the complete object at path (for a file: named name
    // in folder, which stays the caller's), and starts its writeback.
    // False, taking nothing over, where it cannot be held: the caller then
    // releases what is held and flushes the object on its own.
    [[nodiscard]] bool hold(int fd, std::string path, int folder = -1,
                            const std::string& name = std::string())
    {
        struct stat info;
        if (!holding_ || fstat(fd, &info) != 0 || info.st_dev != device_)
            return false;
        Held held;
        held.inode = info.st_ino;
        held.pathLength = static_cast<uint32_t>(path.size());
        held.textAt = text_.size();
        const bool reachable = S_ISREG(info.st_mode) && folder >= 0 &&
                               (info.st_mode & S_IRUSR) != 0 && !name.empty();
        if (reachable) {
            if (!findFolder(folder, held.folder))
                return false;
            // The name is written only where it is not the path's last part
            // (a file replaced through a link).
            if (!isLastPart(path, name))
                held.nameLength = static_cast<uint32_t>(name.size());
        } else {
            if (descriptorsLeft_ == 0)
                return false;
            --descriptorsLeft_;
            held.fd = fd;
        }
        if (S_ISREG(info.st_mode)) {
            if (info.st_size >= kHeldWritebackFrom)
                (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            ownBytes_ += roundToPage(static_cast<uint64_t>(info.st_size));
        } else {
            ownBytes_ += kPage;
        }
        ownBytes_ += kOwnMetadataPerObject;
        text_ += path;
        if (held.nameLength > 0)
            text_ += name;
        held_.push_back(held);
        if (reachable)
            close(fd);
        return true;
    }

    // Ends the holding: every object held goes to queue, to be flushed on
    // its own; a file that cannot be reached again, or is no longer the
    // one the run wrote (EACCES), is noted in failure.
    void release(FlushQueue& queue, FirstFailure& failure)
    {
        holding_ = false;
        mayHold_ = false;
        for (Held& held : held_) {
            std::string path = text_.substr(held.textAt, held.pathLength);
            int fd = held.fd;
            held.fd = -1;
            if (fd < 0)
                fd = reopen(held, path);
            if (fd < 0)
                failure.note(errno, path);
            else
                queue.submit(fd, std::move(path));
        }
        forget();
    }

    // At the end of the run: the one flush of the file system, when the
    // machine still has next to nothing else unwritten; otherwise every
    // object goes to queue after all. A failed flush is searched for object
    // by object; where none fails alone, the failure is the file system's,
    // named by the destination folder.
    void finish(FlushQueue& queue, FirstFailure& failure)
    {
        if (!holding_)
            return;
        uint64_t unwritten = 0;
        const uint64_t othersAllowed =
            std::min<uint64_t>(kOthersUnwrittenBound, kOthersUnwrittenPerObject * held_.size());
        if (!readUnwrittenBytes(unwritten) || unwritten > ownBytes_ + othersAllowed) {
            release(queue, failure);
            return;
        }
        const int error = flushFileSystem(fileSystem_.get());
        if (error != 0 && isRefusal(error)) {
            release(queue, failure);
            return;
        }
        if (error == 0) {
            queue.noteWay("file system");
            for (Held& held : held_) {
                noteCollectedFlush(text_.substr(held.textAt, held.pathLength));
                if (held.fd >= 0)
                    close(held.fd);
                held.fd = -1;
            }
            forget();
            return;
        }
        // The way stays the file system's: the search is its error path.
        queue.noteWay("file system");
        FirstFailure found;
        release(queue, found);
        queue.drain(found);
        found.note(error, destination_);
        failure.note(found);
    }

private:
    static constexpr uint64_t kPage = 4096;

    // One object held: its descriptor, or its folder and name to reach it
    // again; its path (and its name, where that is not the path's last
    // part) lie in text_, so a run of many files costs a few bytes each.
    struct Held {
        size_t textAt = 0;
        uint32_t pathLength = 0;
        uint32_t nameLength = 0;  // 0: the path's last part
        ino_t inode = 0;
        int fd = -1;
        uint32_t folder = 0;
    };

    static uint64_t roundToPage(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

    static bool isLastPart(const std::string& path, const std::string& name)
    {
        return path.size() > name.size() && path[path.size() - name.size() - 1] == '/' &&
               path.compare(path.size() - name.size(), name.size(), name) == 0;
    }

    // The index of folder among the folders kept, keeping a descriptor of
    // it when it is new; false when no descriptor is left for it.
    bool findFolder(int folder, uint32_t& index)
    {
        struct stat info;
        if (fstat(folder, &info) != 0)
            return false;
        if (!folders_.empty() && lastFolderInode_ == info.st_ino && lastFolderDevice_ == info.st_dev) {
            index = lastFolder_;
            return true;
        }
        const auto known = folderIndex_.find({info.st_dev, info.st_ino});
        if (known != folderIndex_.end()) {
            index = known->second;
        } else {
            if (descriptorsLeft_ == 0)
                return false;
            const int kept = fcntl(folder, F_DUPFD_CLOEXEC, 0);
            if (kept < 0)
                return false;
            --descriptorsLeft_;
            index = static_cast<uint32_t>(folders_.size());
            folders_.push_back(kept);
            folderIndex_.emplace(std::make_pair(info.st_dev, info.st_ino), index);
        }
        lastFolder_ = index;
        lastFolderDevice_ = info.st_dev;
        lastFolderInode_ = info.st_ino;
        return true;
    }

    // The held file again, by its name in its kept folder, only when it is
    // the same file: -1 with errno otherwise.
    int reopen(const Held& held, const std::string& path)
    {
        const std::string name =
            held.nameLength > 0
                ? text_.substr(held.textAt + held.pathLength, held.nameLength)
                : path.substr(path.find_last_of('/') + 1);
        Descriptor file(openat(folders_[held.folder], name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info;
        if (file.get() < 0)
            return -1;
        if (fstat(file.get(), &info) != 0)
            return -1;
        if (info.st_dev != device_ || info.st_ino != held.inode) {
            errno = EACCES;
            return -1;
        }
        return file.release();
    }

    void forget()
    {
        holding_ = false;
        held_.clear();
        held_.shrink_to_fit();
        text_.clear();
        text_.shrink_to_fit();
        for (int folder : folders_)
            close(folder);
        folders_.clear();
        folderIndex_.clear();
        ownBytes_ = 0;
    }

    bool decided_ = false;
    bool holding_ = false;
    // Whether the run may still hold back: not once it gave up.
    bool mayHold_ = false;
    // Objects flushed on their own since the figures were last read.
    unsigned sinceLastLook_ = 0;
    // The file system: its descriptor (opened before the run wrote to it),
    // its device, and how messages name it.
    Descriptor fileSystem_;
    dev_t device_ = 0;
    std::string destination_;
    // What is held, in the order it came.
    std::vector<Held> held_;
    std::string text_;
    // The run's own bytes not yet known to be on disk.
    uint64_t ownBytes_ = 0;
    // The folders of held files, kept open, and how they are found.
    std::vector<int> folders_;
    std::map<std::pair<dev_t, ino_t>, uint32_t> folderIndex_;
    uint32_t lastFolder_ = 0;
    dev_t lastFolderDevice_ = 0;
    ino_t lastFolderInode_ = 0;
    size_t descriptorsLeft_ = 0;
};

} // namespace

// ==== The write session ====

// The state of one write session, in groups: where the walk starts, the
// open walk itself, the folders the run created, and the flushes.
struct WriteSession::State {
    // One folder of the open walk: a component of the path, opened.
    struct OpenFolder {
        std::string name;
        int fd;
        bool created;       // flushed at settle, once it has its bits
        bool namesChanged;  // a name added or replaced: flushed when the walk leaves it
        bool leftoversChecked = false;  // see removeLeftoversIn
    };
    struct CreatedFolder {
        std::vector<std::string> components;  // from the start of the walk
        dev_t device;
        ino_t inode;
        mode_t mode;
    };

    [[nodiscard]] bool startWalk(const std::string& destination);
    [[nodiscard]] bool walkTo(const std::vector<std::string>& full, bool makeMissing,
                              mode_t mode);
    void closeFoldersFrom(size_t depth);
    void queueFlush(int fd, std::string path, int folder = -1,
                    const std::string& name = std::string());
    void noteDestination(int folder);
    [[nodiscard]] bool giveBits(const CreatedFolder& folder);
    [[nodiscard]] std::string shownPath(const std::vector<std::string>& full,
                                        size_t count) const;

    // The destination as given, and its components.
    std::string destination_;
    std::vector<std::string> destinationComponents_;
    // The open walk; walk_[0]: where the destination is read from.
    std::vector<OpenFolder> walk_;
    // What settle gives bits to.
    std::vector<CreatedFolder> created_;
    // Every flush of the run, and the first folder that could not be
    // reopened to be flushed.
    FlushQueue flushes_;
    FileSystemFlush fileSystemFlush_;
    FirstFailure unflushable_;
    // The folders whose leftover temporaries were looked for, by device and
    // inode: each is read once in a run.
    std::set<std::pair<dev_t, ino_t>> leftoversChecked_;
};

bool WriteSession::State::startWalk(const std::string& destination)
{
    const bool absolute = !destination.empty() && destination[0] == '/';
    const int start = open(absolute ? "/" : ".", kWalkFlags);
    if (start < 0)
        return false;
    destination_ = destination;
    destinationComponents_ = pathComponents(destination);
    walk_.push_back({std::string(), start, false, false});
    if (destinationComponents_.empty())
        noteDestination(start);
    return true;
}

// full names folders from the start of the walk: the destination's own
// folders first, which are the user's choice and followed as the system
// follows them; below the destination only trusted links are.
bool WriteSession::State::walkTo(const std::vector<std::string>& full, bool makeMissing,
                                 mode_t mode)
{
    size_t depth = 1;
    while (depth < walk_.size() && depth - 1 < full.size() &&
           walk_[depth].name == full[depth - 1])
        ++depth;
    closeFoldersFrom(depth);
    const mode_t mask = currentUmask();
    for (size_t at = walk_.size() - 1; at < full.size(); ++at) {
        const std::string& name = full[at];
        const int parent = walk_.back().fd;
        Descriptor next;
        int linksLeft = kMostLinksFollowed;
        bool opened;
        if (at < destinationComponents_.size()) {
            next.reset(openat(parent, name.c_str(), kWalkFlags));
            opened = next.get() >= 0;
        } else {
            opened = openExistingFolder(parent, name, linksLeft, next);
        }
        bool created = false;
        if (!opened) {
            if (!makeMissing)
                return false;
            const int openError = errno;
            if (openError != ENOENT || isLink(parent, name)) {
                errno = openError == ENOTDIR || openError == ENOENT ? EEXIST : openError;
                return false;
            }
            // The owner's bits stay on until settle, whatever the umask
            // takes: folders below must still be made.
            const mode_t bits = ((mode | kOwnerAccess) & ~mask) | kOwnerAccess;
            struct stat info;
            const bool made = at < destinationComponents_.size()
                                  ? makeDestinationFolder(parent, name, bits, next, info)
                                  : makeFolder(parent, name, bits, next, info);
            if (!made)
                return false;
            created = true;
            walk_.back().namesChanged = true;
            created_.push_back({std::vector<std::string>(full.begin(), full.begin() + at + 1),
                                info.st_dev, info.st_ino,
                                withInheritedGroupBit(mode & ~mask, info)});
        }
        walk_.push_back({name, next.release(), created, false});
        if (walk_.size() == destinationComponents_.size() + 1)
            noteDestination(walk_.back().fd);
    }
    return true;
}

// Leaves the folders from depth on: those whose names changed are flushed,
// unless the run created them (they are flushed once they have their bits).
void WriteSession::State::closeFoldersFrom(size_t depth)
{
    while (walk_.size() > depth) {
        const OpenFolder folder = walk_.back();
        if (folder.namesChanged && !folder.created) {
            std::vector<std::string> full;
            for (size_t at = 1; at < walk_.size(); ++at)
                full.push_back(walk_[at].name);
            const std::string path = shownPath(full, full.size());
            const int readable = reopenToFlush(folder.fd);
            if (readable < 0)
                unflushable_.note(errno, path);
            else
                queueFlush(readable, path);
        } else {
            close(folder.fd);
        }
        walk_.pop_back();
    }
}

// Where the walk reaches the destination folder, the flushes decide how
// they go.
void WriteSession::State::noteDestination(int folder)
{
    flushes_.noteDestination(folder);
    fileSystemFlush_.start(folder, shownPath(destinationComponents_, destinationComponents_.size()));
}

// The flush of a complete object: held back for the one flush of the file
// system, or queued for its own.
void WriteSession::State::queueFlush(int fd, std::string path, int folder,
                                     const std::string& name)
{
    fileSystemFlush_.reconsider();
    if (fileSystemFlush_.isHolding()) {
        if (fileSystemFlush_.hold(fd, path, folder, name))
            return;
        fileSystemFlush_.release(flushes_, unflushable_);
    }
    flushes_.submit(fd, std::move(path));
}

// How messages name the folder that the first count components lead to.
std::string WriteSession::State::shownPath(const std::vector<std::string>& full,
                                           size_t count) const
{
    const size_t destinationDepth = destinationComponents_.size();
    if (count >= destinationDepth) {
        std::string path = destination_;
        for (size_t at = destinationDepth; at < count; ++at)
            path += "/" + full[at];
        return path;
    }
    const bool absolute = destination_[0] == '/';
    if (count == 0)
        return absolute ? "/" : ".";
    std::string path = absolute ? "/" : "";
    for (size_t at = 0; at < count; ++at)
        path += (at == 0 ? "" : "/") + full[at];
    return path;
}

// Reaches the created folder again from the start of the walk, refusing
// links as before, and gives it its bits only when it is the very folder
// that was created.
bool WriteSession::State::giveBits(const CreatedFolder& folder)
{
    const std::vector<std::string> parent(folder.components.begin(),
                                          folder.components.end() - 1);
    if (!walkTo(parent, false, 0))
        return false;
    const std::string& name = folder.components.back();
    Descriptor own(openat(walk_.back().fd, name.c_str(), kFolderFlags | O_NOFOLLOW));
    struct stat info;
    if (own.get() < 0 || fstat(own.get(), &info) != 0 || info.st_dev != folder.device ||
        info.st_ino != folder.inode) {
        errno = EACCES;
        return false;
    }
    if (fchmod(own.get(), folder.mode) != 0)
        return false;
    queueFlush(own.release(), shownPath(folder.components, folder.components.size()));
    return true;
}

WriteSession::WriteSession() : state_(std::make_unique<State>()) {}

WriteSession::~WriteSession()
{
    state_->closeFoldersFrom(0);
}

bool WriteSession::openFolder(const std::string& destination,
                              const std::vector<std::string>& components, bool makeMissing,
                              mode_t mode, int& folder)
{
    State& state = *state_;
    if (state.walk_.empty() && !state.startWalk(destination))
        return false;
    std::vector<std::string> full = state.destinationComponents_;
    full.insert(full.end(), components.begin(), components.end());
    if (!state.walkTo(full, makeMissing, mode))
        return false;
    folder = state.walk_.back().fd;
    return true;
}

void WriteSession::noteNamesChanged()
{
    if (!state_->walk_.empty())
        state_->walk_.back().namesChanged = true;
}

void WriteSession::removeLeftoversIn(int folder)
{
    State& state = *state_;
    // Most files go into the folder that the walk lent last, known without
    // a look at the disk.
    State::OpenFolder* lent =
        !state.walk_.empty() && state.walk_.back().fd == folder ? &state.walk_.back() : nullptr;
    if (lent != nullptr && lent->leftoversChecked)
        return;
    if (lent != nullptr)
        lent->leftoversChecked = true;
    struct stat info;
    if (fstat(folder, &info) == 0 &&
        state.leftoversChecked_.insert({info.st_dev, info.st_ino}).second)
        removeLeftoverTemporaries(folder);
}

void WriteSession::addFile(int fd, const std::string& path, int folder, const std::string& name)
{
    state_->queueFlush(fd, path, folder, name);
}

bool WriteSession::addFolder(int fd, const std::string& path)
{
    const int readable = reopenToFlush(fd);
    if (readable < 0)
        return false;
    state_->queueFlush(readable, path);
    return true;
}

bool WriteSession::settle(FirstFailure& failure)
{
    State& state = *state_;
    // A created folder left without its bits is named before a folder or a
    // file that failed to flush.
    FirstFailure first;
    if (!state.walk_.empty()) {
        state.closeFoldersFrom(1);
        // Each folder before the one that holds it: the walk to a folder
        // still passes through its parent with the owner's bits.
        for (auto folder = state.created_.rbegin(); folder != state.created_.rend(); ++folder) {
            if (!state.giveBits(*folder))
                first.note(errno, state.shownPath(folder->components, folder->components.size()));
        }
    }
    state.closeFoldersFrom(0);
    first.note(state.unflushable_);
    state.fileSystemFlush_.finish(state.flushes_, first);
    state.flushes_.drain(first);
    state.created_.clear();
    state.unflushable_ = {};
    errno = first.error;
    if (!first.happened())
        return true;
    failure = first;
    return false;
}

// ==== Writing a file ====

namespace {

mode_t writingBits(mode_t bits)
{
    return (bits & kWritingBits) | kOwnerReadWrite;
}

// How this process gives an unnamed file a name: decided with the first
// unnamed file of the run, and kept.
enum class LinkForm { kUndecided, kDescriptor, kProcPath, kNone };
LinkForm linkForm = LinkForm::kUndecided;

std::string procPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// "." always exists, so a link to it by a form that reaches the file fails
// with EEXIST and creates nothing; a form that cannot reach it fails before
// that (ENOENT): AT_EMPTY_PATH wants CAP_DAC_READ_SEARCH before Linux 6.10,
// and /proc may be missing.
LinkForm findLinkForm(int fd, int folder)
{
    if (linkat(fd, "", folder, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST)
        return LinkForm::kDescriptor;
    if (linkat(AT_FDCWD, procPath(fd).c_str(), folder, ".", AT_SYMLINK_FOLLOW) != 0 &&
        errno == EEXIST)
        return LinkForm::kProcPath;
    return LinkForm::kNone;
}

// A file in folder without a name, open for writing, with the given bits:
// the kernel frees it when the process ends, however it ends. -1 where the
// kernel (before 3.11) or the file system (NFS, FUSE, ...) has none, or
// where this process cannot name one; the caller then writes a named
// temporary, which says why it failed if that fails too.
int createUnnamedFile(int folder, mode_t bits)
{
    if (linkForm == LinkForm::kNone)
        return -1;
    const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
    if (fd < 0)
        return -1;
    if (linkForm == LinkForm::kUndecided)
        linkForm = findLinkForm(fd, folder);
    if (linkForm == LinkForm::kNone) {
        close(fd);
        return -1;
    }
    return fd;
}

bool linkUnnamedFile(int fd, int folder, const std::string& name)
{
    if (linkForm == LinkForm::kDescriptor)
        return linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
    return linkat(AT_FDCWD, procPath(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives the whole unnamed file its name. A new file is linked in under it;
// a replacement (or a name that appeared meanwhile) is linked in under a
// temporary name and renamed over the old file, so that the name never
// leads to nothing. temporary is the name the caller removes when this
// fails.
bool nameUnnamedFile(int fd, int folder, const std::string& name, bool replacesOld,
                     std::string& temporary)
{
    if (!replacesOld) {
        if (linkUnnamedFile(fd, folder, name))
            return true;
        if (errno != EEXIST)
            return false;
    }
    holdTemporary(fd);
    for (int tries = 1;; ++tries) {
        temporary = temporaryName();
        if (linkUnnamedFile(fd, folder, temporary))
            break;
        if (errno != EEXIST || tries == kTemporaryNameTries) {
            temporary.clear();
            return false;
        }
    }
    return renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
}

bool writeAll(wxFile& file, const char* data, size_t size)
{
    while (size > 0) {
        errno = 0;
        const size_t written = file.Write(data, size);
        if (written == 0) {
            if (errno == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        size -= written;
        // A write that a stop signal cut short is not taken up again: the
        // wait it was in (a pipe nobody reads) may never end.
        if (size > 0 && stopSignal() != 0) {
            errno = EINTR;
            return false;
        }
    }
    return true;
}

// Starts writing a finished stretch of the file to disk while the next one
// is decoded, so that the flush after the last entry has little left to do.
void startWriteback(wxFile& file, off_t from, off_t length)
{
    if (length > 0)
        (void)sync_file_range(file.fd(), from, length, SYNC_FILE_RANGE_WRITE);
}

// How much to ask the reader for next. The reader clears the whole request
// at each of its layers before it fills it, so a small entry is not asked
// for a whole buffer; past the recorded size a little is asked for, to meet
// the end of the data (where the reader checks length and CRC-32).
size_t nextRequest(wxFileOffset recordedSize, off_t written)
{
    constexpr size_t kTailRequest = 4096;
    const wxFileOffset left = recordedSize - written;
    if (left <= 0)
        return kTailRequest;
    return static_cast<size_t>(std::min<wxFileOffset>(left, kCopyBufferSize));
}

// Streams the opened entry's data into file; false with EIO when the data
// does not come out whole and correct, with EINTR when a stop signal came.
bool copyEntryData(wxZipInputStream& dataReader, wxFileOffset recordedSize, wxFile& file)
{
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    off_t written = 0;
    off_t writebackFrom = 0;
    for (;;) {
        if (stopSignal() != 0) {
            errno = EINTR;
            return false;
        }
        const size_t request = nextRequest(recordedSize, written);
        const size_t got = dataReader.Read(buffer.get(), request).LastRead();
        if (got == 0)
            break;
        if (!writeAll(file, buffer.get(), got))
            return false;
        written += static_cast<off_t>(got);
        if (written - writebackFrom >= kWritebackStretch) {
            startWriteback(file, writebackFrom, written - writebackFrom);
            writebackFrom = written;
        }
    }
    // The reader reports EOF only after it has checked length and CRC-32.
    if (dataReader.GetLastError() != wxSTREAM_EOF) {
        errno = EIO;
        return false;
    }
    return true;
}

// Where one file entry goes, and what it is written from.
struct FileTarget {
    wxZipInputStream& dataReader;
    const wxZipEntry& entry;
    std::string shownPath;  // names the file in a flush failure
    mode_t newBits;         // for a file that does not exist yet
    WriteSession& session;
};

// Writes the data to a new file in folder and, once it is whole and has
// bits, gives it name in place of whatever name held: a program that runs
// or maps the old file, and every hard link to it, keep the old one. While
// it is written the new file has no name where the system allows it, and a
// temporary one elsewhere, removed when anything fails; a file that did not
// exist is written the same way, so that no file cut short (by a full disk,
// or a run that is stopped or killed) is ever seen under its name.
// replacesOld: a regular file holds the name now.
bool writeAsNewFile(const FileTarget& target, int folder, const std::string& name,
                    mode_t bits, bool replacesOld)
{
    target.session.removeLeftoversIn(folder);
    std::string temporary;
    int fd = createUnnamedFile(folder, writingBits(bits));
    const bool unnamed = fd >= 0;
    if (!unnamed) {
        fd = createTemporaryFile(folder, writingBits(bits), temporary);
        if (fd < 0)
            return false;
    }
    wxFile file(fd);
    // Most files are created with the bits they end with already.
    const bool finalBits = (writingBits(bits) & ~currentUmask()) == bits;
    bool written = copyEntryData(target.dataReader, target.entry.GetSize(), file) &&
                   (finalBits || fchmod(fd, bits) == 0);
    // Named before its flush starts, so that the flush finds the file as it
    // stays: flushing first then renaming took half as long again.
    if (written && unnamed)
        written = nameUnnamedFile(fd, folder, name, replacesOld, temporary);
    else if (written)
        written = renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
    if (!written) {
        const int writeError = errno;
        (void)file.Close();
        if (!temporary.empty())
            (void)unlinkat(folder, temporary.c_str(), 0);
        errno = writeError;
        return false;
    }
    target.session.addFile(file.Detach(), target.shownPath, folder, name);
    return true;
}

// An existing object that is neither a regular file nor a folder (a device
// such as /dev/null an administrator linked in place): written where it is.
bool writeInPlace(const FileTarget& target, int folder, const std::string& name,
                  const struct stat& expected)
{
    wxFile file(openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.IsOpened())
        return false;
    struct stat info;
    if (fstat(file.fd(), &info) != 0)
        return false;
    // Only the object looked at, never a file put in its place since.
    if (info.st_dev != expected.st_dev || info.st_ino != expected.st_ino) {
        errno = EACCES;
        return false;
    }
    if (!copyEntryData(target.dataReader, target.entry.GetSize(), file)) {
        const int writeError = errno;
        (void)file.Close();
        errno = writeError;
        return false;
    }
    // Nothing of the package's stays in a character device or a FIFO, and
    // fsync refuses one (EINVAL for /dev/null).
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))
        return file.Close();
    target.session.addFile(file.Detach(), target.shownPath);
    return true;
}

bool placeFile(const FileTarget& target, int folder, const std::string& name,
               int& linksLeft, bool& namesChanged);

// A trusted link at the entry's path stays: the file it leads to is
// replaced, in that file's own folder, which is then flushed.
bool placeFileThroughLink(const FileTarget& target, int folder, const std::string& name,
                          int& linksLeft)
{
    std::string link;
    if (!followTrustedLink(folder, name, linksLeft, link))
        return false;
    const size_t slash = link.find_last_of('/');
    const std::string last = slash == std::string::npos ? link : link.substr(slash + 1);
    const std::string leading = slash == std::string::npos ? "." : link.substr(0, slash + 1);
    Descriptor targetFolder;
    if (!openFolderPath(folder, leading, linksLeft, targetFolder))
        return false;
    if (last.empty() || last == "." || last == "..") {
        errno = EISDIR;
        return false;
    }
    bool namesChanged = false;
    if (!placeFile(target, targetFolder.get(), last, linksLeft, namesChanged))
        return false;
    if (!namesChanged)
        return true;
    return target.session.addFolder(targetFolder.release(), parentFolder(target.shownPath));
}

// The entry's file named name in folder, by what the name holds now.
// namesChanged is set when a name in folder was added or replaced.
bool placeFile(const FileTarget& target, int folder, const std::string& name,
               int& linksLeft, bool& namesChanged)
{
    struct stat info;
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return false;
        namesChanged = true;
        return writeAsNewFile(target, folder, name, target.newBits, false);
    }
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (S_ISLNK(info.st_mode))
        return placeFileThroughLink(target, folder, name, linksLeft);
    if (S_ISREG(info.st_mode)) {
        namesChanged = true;
        return writeAsNewFile(target, folder, name, info.st_mode & kPermissionBits, true);
    }
    return writeInPlace(target, folder, name, info);
}

} // namespace

// ==== Entry functions ====

namespace {

// A file entry: opened in the data reader, listed, and written (in test
// mode, which no caller uses, only listed).
bool extractRegularFile(wxZipInputStream& dataReader, wxZipEntry& entry,
                        wxCmdLineParser& commandLine, const std::string& name,
                        mode_t mode, WriteSession& session)
{
    // Test mode comes after the check of the list, which has read every
    // file entry's whole local header: it is not opened again.
    const bool testMode = isOptionGiven(commandLine, kOptionTest);
    if (!testMode && !dataReader.OpenEntry(entry)) {
        errno = EIO;
        return false;
    }
    if (isOptionGiven(commandLine, kOptionVerbose) || testMode)
        printLine(shownName(name));
    if (testMode)
        return true;

    const std::string destination = destinationFolder(commandLine);
    std::vector<std::string> components = pathComponents(name);
    const size_t slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    // A name that ends in "." or is empty names a folder, not a file.
    const bool namesFolder = last.empty() || last == ".";
    if (!namesFolder)
        components.pop_back();
    int folder = -1;
    if (!session.openFolder(destination, components, false, 0, folder))
        return false;
    if (namesFolder) {
        errno = EISDIR;
        return false;
    }
    const FileTarget target{dataReader, entry, destination + "/" + name,
                            mode & ~currentUmask(), session};
    int linksLeft = kMostLinksFollowed;
    bool namesChanged = false;
    if (!placeFile(target, folder, last, linksLeft, namesChanged))
        return false;
    if (namesChanged)
        session.noteNamesChanged();
    return true;
}

} // namespace

bool extractZipFileEntry(wxZipInputStream& dataReader, wxZipEntry* entry,
                         wxCmdLineParser& commandLine, WriteSession& session)
{
    const std::string name = entryName(*entry);
    if (!checkEntry(*entry, name))
        return false;
    const mode_t mode = entry->GetMode() & kPermissionBits;

    if (entry->IsDir()) {
        if (isOptionGiven(commandLine, kOptionTest))
            return true;
        int folder = -1;
        return session.openFolder(destinationFolder(commandLine), pathComponents(name), true,
                                 mode, folder);
    }
    return extractRegularFile(dataReader, *entry, commandLine, name, mode, session);
}
