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

bool hasParentComponent(const std::string& name)
{
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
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
bool makeFolder(const std::string& path, mode_t mode, ExtractionRecord& record)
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

bool isSupportedData(const wxZipEntry& entry)
{
    const bool encrypted = (entry.GetFlags() & 0x0001) != 0;
    const int method = entry.GetMethod();
    return !encrypted && (method == wxZIP_METHOD_STORE ||
                          method == wxZIP_METHOD_DEFLATE);
}

int closeKeepingError(wxFile& file)
{
    const int error = errno;
    (void)file.Close();
    return error;
}

void listEntry(const std::string& name)
{
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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

// Streams the opened entry's data into file; false with EIO when the data
// does not come out whole and correct.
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

bool copyEntryData(wxZipInputStream& archive, wxFileOffset recordedSize, wxFile& file)
{
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    off_t written = 0;
    off_t writebackFrom = 0;
    for (;;) {
        const size_t request = nextRequest(recordedSize, written);
        const size_t got = archive.Read(buffer.get(), request).LastRead();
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
    if (archive.GetLastError() != wxSTREAM_EOF) {
        errno = EIO;
        return false;
    }
    return true;
}

bool writeFile(wxZipInputStream& archive, const wxZipEntry& entry,
               const std::string& path, mode_t mode, ExtractionRecord& record)
{
    wxFile file;
    // Written through the one handle opened with the entry's bits, so
    // read-only files can still be filled.
    if (!file.Create(fromBytes(path), true, mode))
        return false;
    if (!copyEntryData(archive, entry.GetSize(), file) || !record.addFile(file.fd(), path)) {
        errno = closeKeepingError(file);
        return false;
    }
    return file.Close();
}

bool extractFileEntry(wxZipInputStream& archive, wxZipEntry& entry,
                      wxCmdLineParser& commandLine, const std::string& path,
                      mode_t mode, ExtractionRecord& record)
{
    // In test mode the check of the list has read every file entry's whole
    // local header already; opening it again would read the file twice.
    const bool testMode = isOptionGiven(commandLine, kOptionTest);
    if (!testMode && !archive.OpenEntry(entry)) {
        errno = EIO;
        return false;
    }
    if (isOptionGiven(commandLine, kOptionVerbose) || testMode)
        listEntry(entryName(entry));
    if (testMode)
        return true;
    return writeFile(archive, entry, path, mode, record);
}

std::string parentFolder(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string toBytes(const wxString& text)
{
    const wxCharBuffer bytes = text.mb_str(wxConvISO8859_1);
    return std::string(bytes.data(), bytes.length());
}

wxString fromBytes(const std::string& bytes)
{
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

std::string destinationFolder(wxCmdLineParser& commandLine)
{
    wxString value;
    if (!findOptionValue(commandLine, kOptionPath, value))
        return kDefaultDestination;
    std::string folder = toBytes(value);
    // The folder call would read a leading "~" from the root folder while
    // the file calls read it from the current one.
    if (folder[0] == '~')
        folder.insert(0, "./");
    return folder;
}

// The reader reads every name in the conversion it was made with, UTF-8
// flag or not, so a name holds the stored bytes one per character.
std::string entryName(const wxZipEntry& entry)
{
    return cutAtNul(toBytes(entry.GetName(wxPATH_UNIX)));
}

std::string cutAtNul(std::string text)
{
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.erase(nul);
    return text;
}

void ExtractionRecord::addFolder(const std::string& path, mode_t mode)
{
    folders_.push_back({path, mode});
#if !defined(__linux__)
    touchedFolders_.push_back(parentFolder(path));
#endif
}

#if defined(__linux__)
// One syncfs per file system after the last entry flushes every file and
// folder at once; one fsync per file costs more than the whole extraction.
// Each file system is reached through a folder: a file held open would keep
// a post-install script from being started.
bool ExtractionRecord::addFile(int fd, const std::string& path)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return false;
    addVolume(info.st_dev, parentFolder(path));
    return true;
}

void ExtractionRecord::addVolume(dev_t device, const std::string& folder)
{
    for (const Volume& volume : volumes_)
        if (volume.device == device)
            return;
    volumes_.push_back({device, folder});
}

bool ExtractionRecord::openVolumes(std::vector<int>& fds, std::string& failedPath)
{
    for (const Folder& folder : folders_) {
        struct stat info;
        if (stat(folder.path.c_str(), &info) == 0)
            addVolume(info.st_dev, folder.path);
    }
    for (const Volume& volume : volumes_) {
        const int fd = open(volume.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            failedPath = volume.folder;
            return false;
        }
        fds.push_back(fd);
    }
    return true;
}

bool ExtractionRecord::flushVolumes(const std::vector<int>& fds, std::string& failedPath)
{
    for (size_t i = 0; i < fds.size(); ++i) {
        if (syncfs(fds[i]) != 0) {
            failedPath = volumes_[i].folder;
            return false;
        }
    }
    return true;
}
#else
bool ExtractionRecord::addFile(int fd, const std::string& path)
{
    touchedFolders_.push_back(parentFolder(path));
    return fsync(fd) == 0;
}

bool ExtractionRecord::openVolumes(std::vector<int>& fds, std::string& failedPath)
{
    std::vector<std::string> folders = touchedFolders_;
    for (const Folder& folder : folders_)
        folders.push_back(folder.path);
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
        const int fd = open(folder.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failedPath = folder;
            return false;
        }
        fds.push_back(fd);
        syncedFolders_.push_back(folder);
    }
    return true;
}

bool ExtractionRecord::flushVolumes(const std::vector<int>& fds, std::string& failedPath)
{
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fsync(fds[i]) != 0) {
            failedPath = syncedFolders_[i];
            return false;
        }
    }
    return true;
}
#endif

bool ExtractionRecord::applyFolderModes(std::string& failedPath)
{
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
        if (chmod(folder->path.c_str(), folder->mode) != 0) {
            failedPath = folder->path;
            return false;
        }
    }
    return true;
}

bool ExtractionRecord::settle(std::string& failedPath)
{
    // Folders are opened for the flush before they get bits that may shut
    // their owner out.
    std::vector<int> fds;
    bool settled = openVolumes(fds, failedPath);
    int firstError = settled ? 0 : errno;
    if (!applyFolderModes(failedPath) && settled) {
        settled = false;
        firstError = errno;
    }
    if (!flushVolumes(fds, failedPath) && settled) {
        settled = false;
        firstError = errno;
    }
    for (const int fd : fds)
        close(fd);
    folders_.clear();
    touchedFolders_.clear();
    volumes_.clear();
    errno = firstError;
    return settled;
}

bool checkEntry(const wxZipEntry& entry)
{
    if (hasParentComponent(entryName(entry))) {
        errno = EINVAL;
        return false;
    }
    if (!entry.IsDir() && !isSupportedData(entry)) {
        errno = ENOTSUP;
        return false;
    }
    return true;
}

bool extractZipFileEntry(wxZipInputStream& archive, wxZipEntry* entry,
                         wxCmdLineParser& commandLine, ExtractionRecord& record)
{
    if (!checkEntry(*entry))
        return false;
    const std::string path = destinationFolder(commandLine) + "/" + entryName(*entry);
    const mode_t mode = entry->GetMode() & kPermissionBits;

    if (entry->IsDir()) {
        if (isOptionGiven(commandLine, kOptionTest))
            return true;
        return makeFolder(path, mode, record);
    }
    return extractFileEntry(archive, *entry, commandLine, path, mode, record);
}
