// Entry extraction: one archive entry becomes a folder or a regular file
// under the destination folder.
#include "orva_sfx.h"

#include <wx/cmdline.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

// The flushes of the objects the run wrote. Each object is flushed on its
// own (fsync), so the run waits only for its own data, never for other
// writers on the same file system.
class FlushQueue {
public:
    FlushQueue() = default;
    FlushQueue(const FlushQueue&) = delete;
    FlushQueue& operator=(const FlushQueue&) = delete;
    ~FlushQueue() { std::string ignored; (void)drain(ignored); }

    // Takes fd over and starts its flush; the descriptor is closed once the
    // flush is done. False, with errno, when the flush failed already.
    [[nodiscard]] bool submit(int fd, const std::string& path)
    {
        const bool flushed = fsync(fd) == 0;
        const int flushError = errno;
        close(fd);
        if (!flushed) {
            errno = flushError;
            return false;
        }
        (void)path;
        return true;
    }

    // Waits for every flush submitted. False, with errno from the first one
    // that failed and its path. No descriptor it took is open afterwards.
    [[nodiscard]] bool drain(std::string& failedPath)
    {
        (void)failedPath;
        return true;
    }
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
