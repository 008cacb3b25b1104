// Entry extraction: one archive entry becomes a folder or a regular file
// under the destination folder.
#include "orva_sfx.h"

#include <wx/cmdline.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(ORVA_FLUSH_RING)
#include <liburing.h>
#endif

namespace {

// Size of the one buffer that every entry's data streams through.
constexpr size_t kCopyBufferSize = 256 * 1024;
// How much of a file is written before its writeback to disk is started.
constexpr off_t kWritebackStretch = 8 * 1024 * 1024;

constexpr mode_t kPermissionBits = 0777;
// Folders the run creates stay writable and searchable for their owner until
// the last entry, so read-only folders can still be filled.
constexpr mode_t kOwnerAccess = 0700;

mode_t currentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool folderExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folders on the way to path, path itself included, outermost first.
std::vector<std::string> foldersOnTheWay(const std::string& path)
{
    std::vector<std::string> folders;
    size_t end = 0;
    while (end < path.size()) {
        end = path.find('/', end + 1);
        if (end == std::string::npos)
            end = path.size();
        const std::string prefix = path.substr(0, end);
        if (!prefix.empty() && prefix.back() != '/')
            folders.push_back(prefix);
    }
    return folders;
}

// Creates every missing folder on the way with the entry's bits. Each one is
// made and opened up for its owner before the next one goes inside it: a
// umask that takes the owner's bits would otherwise shut the run out.
bool makeMissingFolders(const std::string& path, mode_t mode, ExtractionRecord& record)
{
    const mode_t finalMode = mode & ~currentUmask();
    for (const std::string& folder : foldersOnTheWay(path)) {
        if (folderExists(folder))
            continue;
        if (!wxFileName::Mkdir(fromBytes(folder), mode | kOwnerAccess))
            return false;
        record.addFolder(folder, finalMode);
        if ((finalMode & kOwnerAccess) != kOwnerAccess &&
            chmod(folder.c_str(), finalMode | kOwnerAccess) != 0)
            return false;
    }
    return true;
}

int closeKeepingError(wxFile& file)
{
    const int error = errno;
    (void)file.Close();
    return error;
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
    }
    return true;
}

// Starts writing a finished stretch of the file to disk while the next one
// is decoded, so that the flush after the last entry has little left to do.
void startWriteback(wxFile& file, off_t from, off_t length)
{
#if defined(__linux__)
    if (length > 0)
        (void)sync_file_range(file.fd(), from, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)from;
    (void)length;
#endif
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
// does not come out whole and correct.
bool copyEntryData(wxZipInputStream& dataReader, wxFileOffset recordedSize, wxFile& file)
{
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    off_t written = 0;
    off_t writebackFrom = 0;
    for (;;) {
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

bool writeFile(wxZipInputStream& dataReader, const wxZipEntry& entry,
               const std::string& path, mode_t mode, ExtractionRecord& record)
{
    wxFile file;
    // Written through the one handle opened with the entry's bits, so
    // read-only files can still be filled.
    if (!file.Create(fromBytes(path), true, mode))
        return false;
    if (!copyEntryData(dataReader, entry.GetSize(), file)) {
        errno = closeKeepingError(file);
        return false;
    }
    return record.addFile(file.Detach(), path);
}

// A file entry: opened in the data reader, listed, and written (in test
// mode only listed).
bool extractRegularFile(wxZipInputStream& dataReader, wxZipEntry& entry,
                        wxCmdLineParser& commandLine, const std::string& path,
                        mode_t mode, ExtractionRecord& record)
{
    // In test mode the check of the list has read every file entry's whole
    // local header already; opening it again would read the file twice.
    const bool testMode = isOptionGiven(commandLine, kOptionTest);
    if (!testMode && !dataReader.OpenEntry(entry)) {
        errno = EIO;
        return false;
    }
    if (isOptionGiven(commandLine, kOptionVerbose) || testMode)
        printLine(shownName(entryName(entry)));
    if (testMode)
        return true;
    return writeFile(dataReader, entry, path, mode, record);
}

// Opens a folder only to flush it.
int openFolderToFlush(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Flushes that run at once, at most this many: descriptors and memory stay
// flat whatever the number of entries.
constexpr unsigned kFlushesInFlight = 64;
// Kernel workers that run them (see openFlushBatch).
constexpr unsigned kFlushWorkers = 4;

// Flushes started now and collected later, where the system offers it
// (io_uring on Linux); elsewhere, and where the kernel or a sandbox refuses
// it, there is none and every flush is made on the spot.
struct FlushBatch;

// One finished flush: the tag it was started with and its errno (0: done).
struct FinishedFlush {
    uint64_t tag;
    int error;
};

#if defined(ORVA_FLUSH_RING)

struct FlushBatch {
    io_uring ring;
};

// Null where batched flushes are not available; decided once, silently.
FlushBatch* openFlushBatch()
{
    auto batch = std::make_unique<FlushBatch>();
    if (io_uring_queue_init(kFlushesInFlight, &batch->ring, 0) < 0)
        return nullptr;
    // The kernel runs the flushes in workers of its own. With more than
    // four of them, the package's executable was seen to stay busy (ETXTBSY
    // for a writer) for up to 0.1 s after the run had ended (Linux 6.18):
    // their teardown outlasts the process. A kernel that cannot bound them
    // (before 5.15) gets no batch.
    unsigned workers[2] = {kFlushWorkers, kFlushWorkers};
    bool usable = io_uring_register_iowq_max_workers(&batch->ring, workers) == 0;
    // A sandbox may let the ring be made yet refuse what it takes to use
    // it: one probe and one empty request must pass first.
    io_uring_probe* probe = usable ? io_uring_get_probe_ring(&batch->ring) : nullptr;
    usable = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_FSYNC);
    if (probe != nullptr)
        io_uring_free_probe(probe);
    io_uring_sqe* nop = usable ? io_uring_get_sqe(&batch->ring) : nullptr;
    io_uring_cqe* done = nullptr;
    if (nop != nullptr) {
        io_uring_prep_nop(nop);
        usable = io_uring_submit_and_wait(&batch->ring, 1) == 1 &&
                 io_uring_peek_cqe(&batch->ring, &done) == 0;
        if (usable)
            io_uring_cqe_seen(&batch->ring, done);
    }
    if (!usable) {
        io_uring_queue_exit(&batch->ring);
        return nullptr;
    }
    return batch.release();
}

void closeFlushBatch(FlushBatch* batch)
{
    io_uring_queue_exit(&batch->ring);
    delete batch;
}

// False, with errno, when the request cannot be handed to the kernel.
bool startBatchedFlush(FlushBatch& batch, int fd, uint64_t tag)
{
    io_uring_sqe* request = io_uring_get_sqe(&batch.ring);
    if (request == nullptr) {
        errno = EBUSY;
        return false;
    }
    io_uring_prep_fsync(request, fd, 0);
    io_uring_sqe_set_data64(request, tag);
    for (;;) {
        const int submitted = io_uring_submit(&batch.ring);
        if (submitted >= 0)
            return true;
        if (submitted != -EINTR) {
            errno = -submitted;
            return false;
        }
    }
}

// Collects one finished flush, waiting for one when wait is set. False
// when none is finished (errno 0) or the wait failed (errno set).
bool collectBatchedFlush(FlushBatch& batch, bool wait, FinishedFlush& finished)
{
    io_uring_cqe* done = nullptr;
    for (;;) {
        const int outcome = wait ? io_uring_wait_cqe(&batch.ring, &done)
                                 : io_uring_peek_cqe(&batch.ring, &done);
        if (outcome == 0)
            break;
        if (outcome == -EINTR && wait)
            continue;
        errno = outcome == -EAGAIN && !wait ? 0 : -outcome;
        return false;
    }
    finished.tag = io_uring_cqe_get_data64(done);
    finished.error = done->res < 0 ? -done->res : 0;
    io_uring_cqe_seen(&batch.ring, done);
    return true;
}

#else

struct FlushBatch {};

FlushBatch* openFlushBatch()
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

struct FlushBatchCloser {
    void operator()(FlushBatch* batch) const { closeFlushBatch(batch); }
};

} // namespace

// The flushes of the objects the run wrote. Each object is flushed on its
// own (fsync), so the run waits only for its own data, never for other
// writers on the same file system. Where it can, it starts each flush as
// soon as the object is complete and collects it later, so the disk works
// while the next entries are decoded; the program stays single-threaded.
class FlushQueue {
public:
    FlushQueue() : batch_(openFlushBatch()), inFlight_(kFlushesInFlight) {}
    FlushQueue(const FlushQueue&) = delete;
    FlushQueue& operator=(const FlushQueue&) = delete;
    ~FlushQueue() { std::string ignored; (void)drain(ignored); }

    // Takes fd over and starts its flush; the descriptor is closed once the
    // flush is done. True: a flush that fails is reported by drain, with
    // the path it concerned, so that it is never blamed on whichever entry
    // is being written when the failure comes in.
    [[nodiscard]] bool submit(int fd, const std::string& path)
    {
        if (batch_ != nullptr) {
            collectFinished(false);
            if (freeSlots() == 0)
                collectFinished(true);
        }
        const size_t slot = takeSlot(fd, path);
        if (batch_ != nullptr && startBatchedFlush(*batch_, fd, slot))
            return true;
        // Without a batch, or with one that stopped working, the object is
        // flushed now, and every later one too.
        if (batch_ != nullptr)
            stopBatching();
        else
            finish(slot, flushAtOnce(fd));
        return true;
    }

    // Waits for every flush submitted. False, with errno from the first one
    // that failed and its path. No descriptor it took is open afterwards.
    [[nodiscard]] bool drain(std::string& failedPath)
    {
        while (inFlightCount_ > 0 && batch_ != nullptr)
            collectFinished(true);
        // The batch ends here too, so nothing of it (its descriptor, the
        // kernel's workers) outlives the extraction.
        stopBatching();
        if (firstFailure_.error == 0)
            return true;
        failedPath = firstFailure_.path;
        errno = firstFailure_.error;
        firstFailure_ = {};
        return false;
    }

private:
    struct InFlight {
        int fd = -1;
        std::string path;
    };
    struct Failure {
        int error = 0;
        std::string path;
    };

    size_t freeSlots() const { return inFlight_.size() - inFlightCount_; }

    size_t takeSlot(int fd, const std::string& path)
    {
        size_t slot = 0;
        while (inFlight_[slot].fd >= 0)
            ++slot;
        inFlight_[slot].fd = fd;
        inFlight_[slot].path = path;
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

    // Gives the batch up: what it had not finished is flushed again now
    // (a second flush of a flushed object costs nothing and is harmless).
    void stopBatching()
    {
        if (batch_ == nullptr)
            return;
        batch_.reset();
        for (size_t slot = 0; slot < inFlight_.size(); ++slot) {
            if (inFlight_[slot].fd >= 0)
                finish(slot, flushAtOnce(inFlight_[slot].fd));
        }
    }

    void finish(size_t slot, int error)
    {
        InFlight& done = inFlight_[slot];
        error = injectedFault(done.path, error);
        close(done.fd);
        if (error != 0 && firstFailure_.error == 0)
            firstFailure_ = {error, done.path};
        done.fd = -1;
        done.path.clear();
        --inFlightCount_;
    }

    // In the test stub only: the flush of the object that ORVA_FAIL_FLUSH
    // names fails with EIO, and says so on standard output when it is
    // collected, so a test sees that the run waited for it before it
    // reported anything.
    static int injectedFault(const std::string& path, int error)
    {
#if defined(ORVA_FLUSH_FAULTS)
        const char* failing = std::getenv("ORVA_FAIL_FLUSH");
        if (failing != nullptr && path == failing) {
            const std::string line = "injected flush failure: " + path + "\n";
            (void)!write(STDOUT_FILENO, line.data(), line.size());
            return EIO;
        }
#else
        (void)path;
#endif
        return error;
    }

    std::unique_ptr<FlushBatch, FlushBatchCloser> batch_;
    std::vector<InFlight> inFlight_;
    size_t inFlightCount_ = 0;
    Failure firstFailure_;
};

ExtractionRecord::ExtractionRecord() : flushes_(std::make_unique<FlushQueue>()) {}
ExtractionRecord::~ExtractionRecord() = default;

void ExtractionRecord::addFolder(const std::string& path, mode_t mode)
{
    folders_.push_back({path, mode});
    touchedFolders_.push_back(parentFolder(path));
}

bool ExtractionRecord::addFile(int fd, const std::string& path)
{
    touchedFolders_.push_back(parentFolder(path));
    return flushes_->submit(fd, path);
}

bool ExtractionRecord::applyFolderModes(std::string& failedPath) const
{
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
        if (chmod(folder->path.c_str(), folder->mode) != 0) {
            failedPath = folder->path;
            return false;
        }
    }
    return true;
}

bool ExtractionRecord::openFoldersToFlush(std::vector<OpenFolder>& open,
                                          std::string& failedPath) const
{
    std::vector<std::string> folders = touchedFolders_;
    for (const Folder& folder : folders_)
        folders.push_back(folder.path);
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
        const int fd = openFolderToFlush(folder);
        if (fd < 0) {
            failedPath = folder;
            return false;
        }
        open.push_back({fd, folder});
    }
    return true;
}

bool ExtractionRecord::settle(std::string& failedPath)
{
    // Folders are opened for the flush before they get bits that may shut
    // their owner out; the flush then also makes those bits durable.
    std::vector<OpenFolder> open;
    bool settled = openFoldersToFlush(open, failedPath);
    int firstError = settled ? 0 : errno;
    std::string modeFailure;
    if (!applyFolderModes(modeFailure) && settled) {
        settled = false;
        firstError = errno;
        failedPath = modeFailure;
    }
    for (const OpenFolder& folder : open) {
        if (!flushes_->submit(folder.fd, folder.path) && settled) {
            settled = false;
            firstError = errno;
            failedPath = folder.path;
        }
    }
    std::string flushFailure;
    if (!flushes_->drain(flushFailure) && settled) {
        settled = false;
        firstError = errno;
        failedPath = flushFailure;
    }
    folders_.clear();
    touchedFolders_.clear();
    errno = firstError;
    return settled;
}

bool extractZipFileEntry(wxZipInputStream& dataReader, wxZipEntry* entry,
                         wxCmdLineParser& commandLine, ExtractionRecord& record)
{
    if (!checkEntry(*entry))
        return false;
    const std::string path = destinationFolder(commandLine) + "/" + entryName(*entry);
    const mode_t mode = entry->GetMode() & kPermissionBits;

    if (entry->IsDir()) {
        if (isOptionGiven(commandLine, kOptionTest))
            return true;
        return makeMissingFolders(path, mode, record);
    }
    return extractRegularFile(dataReader, *entry, commandLine, path, mode, record);
}
