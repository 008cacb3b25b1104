// Writing a package: the stub, then the archive that wxZipOutputStream makes
// of the planned entries, with its offsets moved to count from the package's
// first byte.
#include "orva_pack.h"
#include "orva_sfx.h"

#include <wx/datetime.h>
#include <wx/file.h>
#include <wx/stream.h>
#include <wx/strconv.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kVersionMadeBy = 30;  // 3.0, with host 3 (Unix) in the upper byte
constexpr int kFolderVersionNeeded = 10;
constexpr int kFileVersionNeeded = 20;
// wxZipOutputStream marks the levels 0-4 and 8-9 in flag bits 1 and 2;
// packages carry no flags.
constexpr int kCompressionLevel = 6;
constexpr uint32_t kUnixFolderType = 0040000;
constexpr uint32_t kUnixFileType = 0100000;
constexpr uint32_t kDosFolderAttribute = 0x10;
constexpr mode_t kPackageMode = 0755;
constexpr size_t kCopyBufferBytes = 64 * 1024;

// DOS dates start in 1980. wxDateTime converts no moment past 2^31 seconds
// (2038-01-19) and writes a nonsense date for one, so later times are
// recorded as that last moment. Both in UTC.
constexpr time_t kFirstDosTime = 315532800;
constexpr time_t kLastDosTime = 2147483646;

constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;

uint32_t externalAttributes(const PlannedEntry& entry)
{
    const uint32_t type = entry.folder ? kUnixFolderType : kUnixFileType;
    return ((type | entry.mode) << 16) | (entry.folder ? kDosFolderAttribute : 0);
}

// wxZipEntry keeps the version fields protected, and would record its own
// version (3.2) as the maker and 2.0 as needed for folders too.
class PackageEntry : public wxZipEntry {
public:
    PackageEntry(const PlannedEntry& planned, time_t time)
    {
        SetName(fromBytes(planned.name), wxPATH_UNIX);
        SetSystemMadeBy(wxZIP_SYSTEM_UNIX);
        SetVersionMadeBy(kVersionMadeBy);
        SetVersionNeeded(planned.folder ? kFolderVersionNeeded : kFileVersionNeeded);
        SetMethod(planned.folder ? wxZIP_METHOD_STORE : wxZIP_METHOD_DEFLATE);
        SetDateTime(wxDateTime(std::clamp(time, kFirstDosTime, kLastDosTime)));
        // Whole and last: SetName and SetSystemMadeBy put in bits of their
        // own, and SetMode would add a read-only MS-DOS bit.
        SetExternalAttributes(externalAttributes(planned));
    }
};

// The package while it is written: a file beside its final path, removed
// unless it was renamed into place.
class TemporaryPackage {
public:
    ~TemporaryPackage()
    {
        if (fd_ >= 0)
            close(fd_);
        if (!path_.empty())
            unlink(path_.c_str());
    }

    bool create(const std::string& packagePath, std::string& problem)
    {
        std::string name = packagePath + ".XXXXXX";
        fd_ = mkstemp(name.data());
        if (fd_ < 0) {
            problem = systemProblem("cannot create", packagePath, errno);
            return false;
        }
        path_ = name;
        return true;
    }

    int fd() const { return fd_; }

    bool commit(const std::string& packagePath, std::string& problem)
    {
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd_, kPackageMode & ~mask) != 0 || fsync(fd_) != 0) {
            problem = systemProblem("cannot write", packagePath, errno);
            return false;
        }
        const int closeResult = close(fd_);
        fd_ = -1;
        if (closeResult != 0 || rename(path_.c_str(), packagePath.c_str()) != 0) {
            problem = systemProblem("cannot write", packagePath, errno);
            return false;
        }
        path_.clear();
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
};

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

ssize_t readSome(int fd, char* buffer, size_t size)
{
    ssize_t got;
    do {
        got = read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool readAt(int fd, uint64_t offset, size_t size, std::string& bytes)
{
    bytes.assign(size, '\0');
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, bytes.data() + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool writeAt(int fd, uint64_t offset, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = pwrite(fd, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

uint16_t get16(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

uint32_t get32(const std::string& bytes, size_t at)
{
    return get16(bytes, at) | static_cast<uint32_t>(get16(bytes, at + 2)) << 16;
}

void put32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::string writeProblem(const std::string& packagePath, int error)
{
    return error != 0 ? systemProblem("cannot write", packagePath, error)
                      : "cannot write " + packagePath;
}

bool copyStub(const std::string& stubPath, int packageFd, const std::string& packagePath,
              uint64_t& stubSize, std::string& problem)
{
    const int stub = open(stubPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (stub < 0 || fstat(stub, &info) != 0) {
        problem = systemProblem("cannot read the stub", stubPath, errno);
        if (stub >= 0)
            close(stub);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        close(stub);
        problem = "the stub " + stubPath + " is not a regular file";
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBufferBytes]);
    stubSize = 0;
    for (;;) {
        const ssize_t got = readSome(stub, buffer.get(), kCopyBufferBytes);
        if (got < 0) {
            problem = systemProblem("cannot read the stub", stubPath, errno);
            close(stub);
            return false;
        }
        if (got == 0)
            break;
        if (!writeAll(packageFd, buffer.get(), static_cast<size_t>(got))) {
            problem = writeProblem(packagePath, errno);
            close(stub);
            return false;
        }
        stubSize += static_cast<uint64_t>(got);
    }
    close(stub);
    return true;
}

bool addFileContent(wxZipOutputStream& zip, const PlannedEntry& entry,
                    const std::string& packagePath, std::string& problem)
{
    const int input = open(entry.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        problem = systemProblem("cannot read", entry.source, errno);
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBufferBytes]);
    for (;;) {
        const ssize_t got = readSome(input, buffer.get(), kCopyBufferBytes);
        if (got < 0) {
            problem = systemProblem("cannot read", entry.source, errno);
            close(input);
            return false;
        }
        if (got == 0)
            break;
        if (!zip.Write(buffer.get(), static_cast<size_t>(got)).IsOk()) {
            problem = writeProblem(packagePath, 0);
            close(input);
            return false;
        }
    }
    close(input);
    return true;
}

bool addEntries(wxZipOutputStream& zip, const std::vector<PlannedEntry>& entries,
                const PackRequest& request, std::string& problem)
{
    for (const PlannedEntry& planned : entries) {
        const time_t time = request.entryTime.value_or(planned.modified);
        if (!zip.PutNextEntry(new PackageEntry(planned, time))) {
            problem = writeProblem(request.packagePath, 0);
            return false;
        }
        if (!planned.folder) {
            // Opened at once: an entry that is still buffered when it closes
            // is stored instead of deflated when deflating does not make it
            // smaller.
            zip.Sync();
            if (!addFileContent(zip, planned, request.packagePath, problem))
                return false;
        }
        if (request.entryWritten)
            request.entryWritten(planned);
    }
    return true;
}

// The package file under the buffer. wxFileOutputStream::Sync calls fsync,
// and the buffer syncs before every seek, that is twice for every entry;
// the package is synced once, when it is complete.
// It also keeps the cause of the first failed write, which wxFile only
// logs, and which a short write does not leave in errno at all.
class PackageFileStream : public wxFileOutputStream {
public:
    explicit PackageFileStream(wxFile& file) : wxFileOutputStream(file) {}
    void Sync() override {}
    int writeError() const { return writeError_; }

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override
    {
        errno = 0;
        const size_t written = wxFileOutputStream::OnSysWrite(buffer, size);
        if (written != size && writeError_ == 0)
            writeError_ = errno != 0 ? errno : ENOSPC;
        return written;
    }

private:
    int writeError_ = 0;
};

// The output stream is seekable, so wxZipOutputStream writes every local
// header with its sizes and CRC (fixing them up afterwards) and sets no
// data descriptor flag.
bool writeArchive(int fd, const std::vector<PlannedEntry>& entries,
                  const PackRequest& request, std::string& problem)
{
    wxFile file;
    file.Attach(fd);
    bool written = false;
    {
        PackageFileStream out(file);
        // The records are written a field at a time; unbuffered, that is a
        // system call for every two or four bytes.
        wxBufferedOutputStream buffered(out, kCopyBufferBytes);
        wxZipOutputStream zip(buffered, kCompressionLevel, wxConvISO8859_1);
        zip.SetComment(fromBytes(request.comment));
        written = addEntries(zip, entries, request, problem) && zip.Close() &&
                  buffered.Close() && out.IsOk();
        if (out.writeError() != 0)
            problem = writeProblem(request.packagePath, out.writeError());
        else if (!written && problem.empty())
            problem = writeProblem(request.packagePath, 0);
    }
    file.Detach();
    return written;
}

// wxZipOutputStream counts offsets from the archive's first byte; packages
// count them from the package's, so no reader has to guess where the archive
// begins.
bool moveOffsetsPastStub(int fd, uint64_t stubSize, const PackRequest& request,
                         size_t entryCount, std::string& problem)
{
    const off_t fileSize = lseek(fd, 0, SEEK_END);
    const uint64_t trailer = kEndRecordBytes + request.comment.size();
    std::string end;
    if (fileSize < 0 || static_cast<uint64_t>(fileSize) < stubSize + trailer ||
        !readAt(fd, static_cast<uint64_t>(fileSize) - trailer, kEndRecordBytes, end)) {
        problem = writeProblem(request.packagePath, errno);
        return false;
    }
    const uint64_t endRecord = static_cast<uint64_t>(fileSize) - trailer;
    const uint64_t directorySize = get32(end, 12);
    const uint64_t directoryStart = stubSize + get32(end, 16);
    // ZIP64 records, which the extractor cannot read, would lie in between.
    if (get32(end, 0) != kEndSignature || directoryStart + directorySize != endRecord ||
        endRecord > kMaxPackageBytes) {
        problem = "the archive does not fit the classic ZIP fields; "
                  "a package must stay below 4 GiB";
        return false;
    }
    std::string directory;
    if (!readAt(fd, directoryStart, directorySize, directory)) {
        problem = writeProblem(request.packagePath, errno);
        return false;
    }
    size_t records = 0;
    for (size_t at = 0; at < directory.size(); ++records) {
        if (at + kCentralRecordBytes > directory.size() || get32(directory, at) != kCentralSignature)
            break;
        put32(directory, at + 42, static_cast<uint32_t>(get32(directory, at + 42) + stubSize));
        at += kCentralRecordBytes + get16(directory, at + 28) + get16(directory, at + 30) +
              get16(directory, at + 32);
    }
    if (records != entryCount) {
        problem = "the archive's central directory is not laid out as written";
        return false;
    }
    put32(end, 16, static_cast<uint32_t>(directoryStart));
    if (!writeAt(fd, directoryStart, directory) || !writeAt(fd, endRecord, end)) {
        problem = writeProblem(request.packagePath, errno);
        return false;
    }
    return true;
}

// Where the extractor's reader looks for a ZIP64 locator: 42 bytes before
// the end of the file, whatever the comment's length. With a short comment
// that is inside the last central record, which the packer cannot check
// before the records are laid out.
bool hasLocatorWhereReaderLooks(int fd)
{
    constexpr off_t kLocatorDistance = 42;
    struct stat info;
    std::string bytes;
    return fstat(fd, &info) == 0 && info.st_size >= kLocatorDistance &&
           readAt(fd, static_cast<uint64_t>(info.st_size - kLocatorDistance), 4, bytes) &&
           bytes == "PK\x06\x07";
}

// What the reader gives back differently from what was packed; empty when
// it gives back the comment and every entry's name, in order.
std::string readBackDifference(wxZipInputStream& zip, const std::vector<PlannedEntry>& entries,
                               const PackRequest& request)
{
    if (toBytes(zip.GetComment()) != request.comment)
        return "the extractor would not read its comment";
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
        if (!entry)
            return "the extractor would list " + std::to_string(i) + " of its " +
                   std::to_string(entries.size()) + " entries";
        const std::string name = toBytes(entry->GetName(wxPATH_UNIX));
        if (name != entries[i].name)
            return "the extractor would read the entry '" + entries[i].name + "' as '" +
                   name + "'";
    }
    if (std::unique_ptr<wxZipEntry>(zip.GetNextEntry()) != nullptr)
        return "the extractor would list more entries than were packed";
    return "";
}

// Reads the package back as the extractor will: the comment and every
// entry's name, in order. Guards against signature bytes that the records
// themselves happen to form near the end of the file.
bool readsBackAsPlanned(int fd, const std::vector<PlannedEntry>& entries,
                        const PackRequest& request, std::string& problem)
{
    FILE* stream = fdopen(dup(fd), "rb");
    if (stream == nullptr) {
        problem = systemProblem("cannot read back", request.packagePath, errno);
        return false;
    }
    wxFFileInputStream in(stream);
    wxZipInputStream zip(in, wxConvISO8859_1);
    const std::string difference = readBackDifference(zip, entries, request);
    if (difference.empty())
        return true;
    problem = "the package would not read back as packed: " + difference;
    if (hasLocatorWhereReaderLooks(fd))
        problem += "; the last entry's name puts the ZIP64 locator signature \"PK\\x06\\x07\" "
                   "42 bytes before the end of the file, where the extractor looks for one";
    return false;
}

} // namespace

bool writePackage(const PackRequest& request, const std::vector<PlannedEntry>& entries,
                  std::string& problem)
{
    struct stat existing;
    if (lstat(request.packagePath.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        problem = request.packagePath + " exists and is not a regular file";
        return false;
    }
    TemporaryPackage package;
    if (!package.create(request.packagePath, problem))
        return false;
    uint64_t stubSize = 0;
    return copyStub(request.stubPath, package.fd(), request.packagePath, stubSize, problem) &&
           writeArchive(package.fd(), entries, request, problem) &&
           moveOffsetsPastStub(package.fd(), stubSize, request, entries.size(), problem) &&
           readsBackAsPlanned(package.fd(), entries, request, problem) &&
           package.commit(request.packagePath, problem);
}
