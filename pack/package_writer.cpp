// Writing a package: the stub, then the archive that wxZipOutputStream makes
// of the planned entries, with its central directory made again so that its
// offsets count from the package's first byte and ZIP64 fields appear where
// a classic field cannot hold a value, and only there.
//
// Sections, in order; each builds on those above it, so the file reads top
// to bottom and ends with writePackage, which uses all of it:
//   Constants                   versions, attributes, record signatures and
//                               the classic fields' limits
//   Entries                     what an entry records: WrittenEntry, and
//                               PackageEntry with its version fields
//   The package file            written beside its path and renamed into
//                               place, removed when a stop signal ends the
//                               packer; reads and writes at an offset
//   Byte fields                 little-endian fields, classic values
//   The stub                    copied to the package's front
//   Compressing files in pieces worker threads deflate pieces ahead of the
//                               writer, in archive order
//   Writing the archive         wxZipOutputStream over the package; a local
//                               header's ZIP64 sizes (needsZip64Sizes)
//   Central directory again     offsets from the package's first byte, and
//                               ZIP64 blocks and end records only where a
//                               classic field cannot hold the value
//                               (addCentralRecord, addEndRecords)
//   Reading back                the package read as the extractor will
//   Entry point                 writePackage
// New code goes into the section of its concern, an exported function
// beside the file-local helpers it uses.

#include "orva_pack.h"
#include "orva_sfx.h"

#include <wx/datetime.h>
#include <wx/file.h>
#include <wx/stream.h>
#include <wx/strconv.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ==== Constants ====

constexpr int kVersionMadeBy = 30;  // 3.0, with host 3 (Unix) in the upper byte
constexpr int kFolderVersionNeeded = 10;
constexpr int kFileVersionNeeded = 20;
// wxZipOutputStream marks the levels 0-4 and 8-9 in flag bits 1 and 2;
// packages carry no flags. The same level for libdeflate.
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
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr char kZip64LocatorBytes[] = "PK\x06\x07";
constexpr uint16_t kZip64BlockId = 1;
constexpr uint16_t kZip64VersionNeeded = 45;
constexpr size_t kZip64EndBytes = 56;
constexpr size_t kZip64LocatorBytesCount = 20;
// A classic field holding its largest value says that the value is in a
// ZIP64 field.
constexpr uint64_t kClassicSizeLimit = 0xFFFFFFFFu;
constexpr uint64_t kClassicCountLimit = 0xFFFFu;

// ==== Entries ====

// Where an entry went and what it holds, as it was written.
struct WrittenEntry {
    uint64_t offset = 0;  // of its local header, counted from the package's first byte
    uint64_t compressedSize = 0;
    uint64_t size = 0;
};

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

// ==== The package file ====

// The temporary package's path while it exists, for the stop handler; empty
// otherwise. Changed only while the stop signals are blocked.
char temporaryPath[4096];

// SIGINT, SIGTERM, SIGHUP or SIGQUIT while the package is written removes
// the temporary, then ends the packer by the same signal (the handler is
// reset to the default by SA_RESETHAND, and the signal raised again lands
// once the handler returns), so a shell or a build tool sees what happened
// and no partial package stays beside PACKAGE. A signal ignored at start
// (as under nohup) stays ignored.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void removeTemporaryAndStop(int number)
{
    if (temporaryPath[0] != '\0')
        (void)unlink(temporaryPath);
    (void)raise(number);
}

void catchStopSignals()
{
    struct sigaction catcher {};
    catcher.sa_handler = removeTemporaryAndStop;
    sigfillset(&catcher.sa_mask);
    catcher.sa_flags = SA_RESETHAND;
    for (const int number : kStopSignals) {
        struct sigaction before;
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            (void)sigaction(number, &catcher, nullptr);
    }
}

// Blocks the stop signals in the calling thread while the temporary's name
// and its existence change together.
class StopSignalsBlocked {
public:
    StopSignalsBlocked()
    {
        sigset_t stops;
        sigemptyset(&stops);
        for (const int number : kStopSignals)
            sigaddset(&stops, number);
        (void)pthread_sigmask(SIG_BLOCK, &stops, &before_);
    }
    ~StopSignalsBlocked() { (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t before_;
};

// The package while it is written: a file beside its final path, removed
// unless it was renamed into place, also when a stop signal ends the packer.
class TemporaryPackage {
public:
    ~TemporaryPackage()
    {
        if (fd_ >= 0)
            close(fd_);
        const StopSignalsBlocked blocked;
        if (!path_.empty())
            unlink(path_.c_str());
        temporaryPath[0] = '\0';
    }

    bool create(const std::string& packagePath, std::string& problem)
    {
        std::string name = packagePath + ".XXXXXX";
        if (name.size() >= sizeof temporaryPath) {
            problem = systemProblem("cannot create", packagePath, ENAMETOOLONG);
            return false;
        }
        catchStopSignals();
        const StopSignalsBlocked blocked;
        fd_ = mkstemp(name.data());
        if (fd_ < 0) {
            problem = systemProblem("cannot create", packagePath, errno);
            return false;
        }
        path_ = name;
        std::memcpy(temporaryPath, name.c_str(), name.size() + 1);
        return true;
    }

    int fd() const { return fd_; }

    bool commit(const std::string& packagePath, std::string& problem,
                mode_t mode = kPackageMode)
    {
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd_, mode & ~mask) != 0 || fsync(fd_) != 0) {
            problem = systemProblem("cannot write", packagePath, errno);
            return false;
        }
        const int closeResult = close(fd_);
        fd_ = -1;
        const StopSignalsBlocked blocked;
        if (closeResult != 0 || rename(path_.c_str(), packagePath.c_str()) != 0) {
            problem = systemProblem("cannot write", packagePath, errno);
            return false;
        }
        path_.clear();
        temporaryPath[0] = '\0';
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

std::string writeProblem(const std::string& packagePath, int error)
{
    return error != 0 ? systemProblem("cannot write", packagePath, error)
                      : "cannot write " + packagePath;
}

// ==== Byte fields ====

uint16_t get16(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

uint32_t get32(const std::string& bytes, size_t at)
{
    return get16(bytes, at) | static_cast<uint32_t>(get16(bytes, at + 2)) << 16;
}

void put16(std::string& bytes, size_t at, uint16_t value)
{
    for (int i = 0; i < 2; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

void put32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

void add16(std::string& bytes, uint16_t value)
{
    bytes.append(2, '\0');
    put16(bytes, bytes.size() - 2, value);
}

void add32(std::string& bytes, uint32_t value)
{
    bytes.append(4, '\0');
    put32(bytes, bytes.size() - 4, value);
}

void add64(std::string& bytes, uint64_t value)
{
    add32(bytes, static_cast<uint32_t>(value));
    add32(bytes, static_cast<uint32_t>(value >> 32));
}

uint32_t classic32(uint64_t value)
{
    return static_cast<uint32_t>(std::min(value, kClassicSizeLimit));
}

uint16_t classic16(uint64_t value)
{
    return static_cast<uint16_t>(std::min(value, kClassicCountLimit));
}

// ==== The stub ====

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

// ==== Compressing files in pieces ====

// One piece of a file's content and, once a worker is through with it, its
// deflate form: the end of the stream for a file's last piece, otherwise
// blocks that end on a byte boundary without the final-block bit, so that
// the pieces of a file joined in order make one stream.
struct Piece {
    const PlannedEntry* entry = nullptr;
    uint64_t offset = 0;
    size_t length = 0;
    bool last = false;
    size_t history = 0;  // bytes before offset read into data, for the dictionary
    std::vector<char> data;
    std::vector<char> deflated;
    std::string problem;
};

// Consecutive pieces that one worker compresses: small files go many to a
// batch, so that handing them over costs little next to compressing them.
struct Batch {
    std::vector<Piece> pieces;
    bool done = false;
};

bool readPieceFrom(int fd, Piece& piece)
{
    // One byte more for a last piece: a file that grew since it was planned
    // would otherwise lose its end without a word.
    const size_t wanted = piece.history + piece.length + (piece.last ? 1 : 0);
    const uint64_t start = piece.offset - piece.history;
    piece.data.resize(wanted);
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = pread(fd, piece.data.data() + got, wanted - got,
                                static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            piece.problem = systemProblem("cannot read", piece.entry->source, errno);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    const size_t expected = piece.history + piece.length;
    if (got != expected) {
        piece.problem = piece.entry->source + (got < expected ? " became shorter" : " grew") +
                        " while it was packed";
        return false;
    }
    piece.data.resize(expected);
    return true;
}

// Opened for each piece, so that only the pieces being read hold files open.
bool readPiece(Piece& piece)
{
    const std::string& source = piece.entry->source;
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        piece.problem = systemProblem("cannot read", source, errno);
        return false;
    }
    const bool read = readPieceFrom(fd, piece);
    close(fd);
    return read;
}

constexpr size_t kHistoryBytes = 32 * 1024;  // the deflate window

// A piece of a file that has more than one: zlib, primed with the 32 KiB
// before the piece, so that the joined stream is as small as one made in one
// go; all but the last end with a sync flush, on a byte boundary. (libdeflate
// takes no dictionary: its pieces came out 0.3 % larger.)
bool deflateWithHistory(Piece& piece)
{
    z_stream stream{};
    if (deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    unsigned char* data = reinterpret_cast<unsigned char*>(piece.data.data());
    bool made = piece.history == 0 ||
                deflateSetDictionary(&stream, data, static_cast<uInt>(piece.history)) == Z_OK;
    piece.deflated.resize(deflateBound(&stream, piece.length) + 16);
    stream.next_in = data + piece.history;
    stream.avail_in = static_cast<uInt>(piece.length);
    stream.next_out = reinterpret_cast<unsigned char*>(piece.deflated.data());
    stream.avail_out = static_cast<uInt>(piece.deflated.size());
    const int status =
        made ? deflate(&stream, piece.last ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
    // Output space left over: a sync flush that filled it may hold back bytes.
    made = made && stream.avail_in == 0 && stream.avail_out > 0 &&
           (piece.last ? status == Z_STREAM_END : status == Z_OK);
    piece.deflated.resize(piece.deflated.size() - stream.avail_out);
    deflateEnd(&stream);
    return made;
}

// A file of one piece, most files, is compressed whole by libdeflate: twice
// as fast as zlib at the same level, and a little smaller.
class PieceCompressor {
public:
    PieceCompressor() : compressor_(libdeflate_alloc_compressor(kCompressionLevel)) {}
    ~PieceCompressor() { libdeflate_free_compressor(compressor_); }
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    void compress(Piece& piece)
    {
        if (!readPiece(piece))
            return;
        const bool whole = piece.offset == 0 && piece.last;
        if (!(whole ? deflateWhole(piece) : deflateWithHistory(piece)))
            piece.problem = "cannot compress " + piece.entry->source;
        // Held until written: room for the worst case would double that.
        piece.deflated.shrink_to_fit();
    }

private:
    bool deflateWhole(Piece& piece)
    {
        if (compressor_ == nullptr)
            return false;
        const size_t bound = libdeflate_deflate_compress_bound(compressor_, piece.length);
        piece.deflated.resize(bound);
        const size_t size = libdeflate_deflate_compress(compressor_, piece.data.data(),
                                                        piece.length, piece.deflated.data(),
                                                        bound);
        piece.deflated.resize(size);
        return size > 0;
    }

    libdeflate_compressor* compressor_;
};

size_t pieceCount(const std::vector<PlannedEntry>& entries)
{
    size_t count = 0;
    for (const PlannedEntry& entry : entries)
        if (!entry.folder)
            count += static_cast<size_t>(
                std::max<uint64_t>(1, (entry.size + kPieceBytes - 1) / kPieceBytes));
    return count;
}

unsigned usableCores()
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cores));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Hands out the files' pieces in archive order, compressed. Worker threads
// compress batches ahead of the writer, but never more than two batches of
// at most kPieceBytes (plus history) per thread are held, so memory stays
// bounded whatever the size of the files. With one thread the writer's own
// thread compresses each batch when it is due.
class PiecePipeline {
public:
    PiecePipeline(const std::vector<PlannedEntry>& entries, unsigned threads)
        : entries_(entries), windowLimit_(threads > 1 ? 2 * size_t{threads} : 1)
    {
        if (threads > 1)
            for (unsigned i = 0; i < threads; ++i)
                workers_.emplace_back([this] { work(); });
        else
            ownCompressor_ = std::make_unique<PieceCompressor>();
    }

    ~PiecePipeline()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        workAvailable_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
    }

    PiecePipeline(const PiecePipeline&) = delete;
    PiecePipeline& operator=(const PiecePipeline&) = delete;

    // The next piece, compressed (or with its problem); valid until the
    // next call.
    Piece& next()
    {
        if (!window_.empty() && nextPiece_ == window_.front()->pieces.size()) {
            window_.pop_front();
            nextPiece_ = 0;
        }
        planBatches();
        Batch& head = *window_.front();
        if (ownCompressor_ && !head.done) {
            compressBatch(*ownCompressor_, head);
            head.done = true;
        } else if (!ownCompressor_) {
            std::unique_lock<std::mutex> lock(mutex_);
            batchDone_.wait(lock, [&head] { return head.done; });
        }
        return head.pieces[nextPiece_++];
    }

private:
    static constexpr size_t kMaxBatchPieces = 256;

    static void compressBatch(PieceCompressor& compressor, Batch& batch)
    {
        for (Piece& piece : batch.pieces) {
            compressor.compress(piece);
            if (!piece.problem.empty())
                return;  // the writer stops there
        }
    }

    void planBatches()
    {
        size_t planned = 0;
        while (window_.size() < windowLimit_ && planBatch())
            ++planned;
        if (planned == 0 || ownCompressor_)
            return;
        if (planned == 1)
            workAvailable_.notify_one();
        else
            workAvailable_.notify_all();
    }

    bool planBatch()
    {
        auto batch = std::make_unique<Batch>();
        size_t bytes = 0;
        while (batch->pieces.size() < kMaxBatchPieces) {
            while (nextEntry_ < entries_.size() && entries_[nextEntry_].folder)
                ++nextEntry_;
            if (nextEntry_ == entries_.size())
                break;
            const PlannedEntry& entry = entries_[nextEntry_];
            const size_t length =
                static_cast<size_t>(std::min<uint64_t>(kPieceBytes, entry.size - nextOffset_));
            if (!batch->pieces.empty() && bytes + length > kPieceBytes)
                break;
            Piece& piece = batch->pieces.emplace_back();
            piece.entry = &entry;
            piece.offset = nextOffset_;
            piece.length = length;
            piece.last = nextOffset_ + length >= entry.size;
            piece.history = static_cast<size_t>(std::min<uint64_t>(kHistoryBytes, nextOffset_));
            bytes += length;
            if (piece.last) {
                ++nextEntry_;
                nextOffset_ = 0;
            } else {
                nextOffset_ += length;
            }
        }
        if (batch->pieces.empty())
            return false;
        Batch* queued = batch.get();
        window_.push_back(std::move(batch));
        if (!ownCompressor_) {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(queued);
        }
        return true;
    }

    void work()
    {
        PieceCompressor compressor;
        for (;;) {
            Batch* batch = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                workAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_)
                    return;
                batch = queue_.front();
                queue_.pop_front();
            }
            compressBatch(compressor, *batch);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batch->done = true;
            }
            batchDone_.notify_one();  // only the writer waits for it
        }
    }

    const std::vector<PlannedEntry>& entries_;
    const size_t windowLimit_;
    size_t nextEntry_ = 0;
    uint64_t nextOffset_ = 0;
    std::deque<std::unique_ptr<Batch>> window_;  // planned, in archive order
    size_t nextPiece_ = 0;                        // of the first batch
    std::unique_ptr<PieceCompressor> ownCompressor_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable batchDone_;
    std::deque<Batch*> queue_;  // planned, not yet taken by a worker
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The compressor that wxZipOutputStream opens for a file entry: the data
// written to the entry still passes through wxZipOutputStream, which counts
// it and takes its CRC-32, but what reaches the archive is the deflate form
// that a worker made of it.
class DeflatedPieceStream : public wxFilterOutputStream {
public:
    explicit DeflatedPieceStream(wxOutputStream& archive) : wxFilterOutputStream(archive) {}

    void setDeflated(std::vector<char>&& deflated) { deflated_ = std::move(deflated); }

    bool writeDeflated()
    {
        const bool written =
            deflated_.empty() ||
            m_parent_o_stream->Write(deflated_.data(), deflated_.size()).LastWrite() ==
                deflated_.size();
        deflated_.clear();
        if (!written)
            m_lasterror = wxSTREAM_WRITE_ERROR;
        return written;
    }

protected:
    size_t OnSysWrite(const void*, size_t size) override
    {
        return writeDeflated() ? size : 0;
    }

private:
    std::vector<char> deflated_;
};

// Its compressors are deleted by wxZipOutputStream, which also closes an
// open one from its own destructor, when nothing of this class is left.
class PackageZipStream : public wxZipOutputStream {
public:
    PackageZipStream(wxOutputStream& stream, wxMBConv& conv)
        : wxZipOutputStream(stream, kCompressionLevel, conv)
    {
    }

    DeflatedPieceStream* pieceStream() const { return pieceStream_; }

protected:
    wxOutputStream* OpenCompressor(wxOutputStream& stream, wxZipEntry& entry,
                                   const Buffer bufs[]) override
    {
        if (entry.GetMethod() != wxZIP_METHOD_DEFLATE)
            return wxZipOutputStream::OpenCompressor(stream, entry, bufs);
        pieceStream_ = new DeflatedPieceStream(stream);
        return pieceStream_;
    }

    // The last piece of an empty file has a deflate form but no data, so
    // nothing was written to carry it out.
    bool CloseCompressor(wxOutputStream* compressor) override
    {
        const bool written = compressor != pieceStream_ || pieceStream_->writeDeflated();
        if (compressor == pieceStream_)
            pieceStream_ = nullptr;
        return wxZipOutputStream::CloseCompressor(compressor) && written;
    }

private:
    DeflatedPieceStream* pieceStream_ = nullptr;
};

// ==== Writing the archive ====

bool addFileContent(PackageZipStream& zip, PiecePipeline& pieces,
                    const std::string& packagePath, uint64_t& compressedSize,
                    std::string& problem)
{
    compressedSize = 0;
    for (;;) {
        Piece& piece = pieces.next();
        if (!piece.problem.empty()) {
            problem = piece.problem;
            return false;
        }
        DeflatedPieceStream* stream = zip.pieceStream();
        if (stream == nullptr) {
            problem = writeProblem(packagePath, 0);
            return false;
        }
        compressedSize += piece.deflated.size();
        stream->setDeflated(std::move(piece.deflated));
        if (piece.length > 0 &&
            !zip.Write(piece.data.data() + piece.history, piece.length).IsOk()) {
            problem = writeProblem(packagePath, 0);
            return false;
        }
        if (piece.last)
            return true;
    }
}

// The most that size bytes can take once deflated: deflate adds at most 5
// bytes per stored block of 16 KiB to data that does not compress, and the
// opening flush and the last block a few more.
uint64_t worstDeflatedSize(uint64_t size)
{
    return size + size / 1024 + 64;
}

// A file whose size, or deflate form at its worst, does not fit a classic
// field: its local header gets a ZIP64 block for both sizes, which must be
// there before its data is.
bool needsZip64Sizes(const PlannedEntry& entry)
{
    return !entry.folder && worstDeflatedSize(entry.size) >= kClassicSizeLimit;
}

// Records where each entry went (out counts from the package's first byte)
// and what it holds.
bool addEntries(PackageZipStream& zip, wxOutputStream& out,
                const std::vector<PlannedEntry>& entries, const PackRequest& request,
                std::vector<WrittenEntry>& written, std::string& problem)
{
    // No more threads than pieces: each holds a compressor of its own.
    const unsigned wanted =
        request.threads != 0 ? request.threads : std::min(usableCores(), kMaxThreads);
    const unsigned threads = static_cast<unsigned>(
        std::min<size_t>(wanted, std::max<size_t>(1, pieceCount(entries))));
    PiecePipeline pieces(entries, threads);
    written.reserve(entries.size());
    for (const PlannedEntry& planned : entries) {
        const time_t time = request.entryTime.value_or(planned.modified);
        WrittenEntry& entry = written.emplace_back();
        entry.offset = static_cast<uint64_t>(out.TellO());
        entry.size = planned.folder ? 0 : planned.size;
        zip.SetFormat(needsZip64Sizes(planned) ? wxZIP_FORMAT_ZIP64 : wxZIP_FORMAT_DEFAULT);
        if (!zip.PutNextEntry(new PackageEntry(planned, time))) {
            problem = writeProblem(request.packagePath, 0);
            return false;
        }
        if (!planned.folder) {
            // Opened at once: an entry that is still buffered when it closes
            // is compressed by wxZipOutputStream itself, and stored when that
            // does not make it smaller.
            zip.Sync();
            if (!addFileContent(zip, pieces, request.packagePath, entry.compressedSize,
                                problem))
                return false;
        }
        // Closed here, so that the next entry's offset is where the stream is.
        if (!zip.CloseEntry()) {
            problem = writeProblem(request.packagePath, 0);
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
                  const PackRequest& request, std::vector<WrittenEntry>& writtenEntries,
                  uint64_t& directoryStart, std::string& problem)
{
    wxFile file;
    file.Attach(fd);
    bool written = false;
    {
        PackageFileStream out(file);
        // The records are written a field at a time; unbuffered, that is a
        // system call for every two or four bytes.
        wxBufferedOutputStream buffered(out, kCopyBufferBytes);
        PackageZipStream zip(buffered, wxConvISO8859_1);
        zip.SetComment(fromBytes(request.comment));
        written = addEntries(zip, buffered, entries, request, writtenEntries, problem);
        directoryStart = static_cast<uint64_t>(buffered.TellO());
        written = written && zip.Close() && buffered.Close() && out.IsOk();
        if (out.writeError() != 0)
            problem = writeProblem(request.packagePath, out.writeError());
        else if (!written && problem.empty())
            problem = writeProblem(request.packagePath, 0);
    }
    file.Detach();
    return written;
}

// ==== Central directory again ====

// One central record as wxZipOutputStream wrote it, made again: the offset
// counts from the package's first byte, and a value that a classic field
// cannot hold (its largest value included, which says "see ZIP64") goes to
// a ZIP64 block, which this packer alone writes. Everything else is kept, so
// a record that needs no block comes out as wxZipOutputStream laid it out,
// only shifted.
void addCentralRecord(const std::string& directory, size_t at, const WrittenEntry& entry,
                      const std::string& addedField, std::string& out)
{
    const size_t nameBytes = get16(directory, at + 28);
    const size_t extraBytes = get16(directory, at + 30);
    const size_t commentBytes = get16(directory, at + 32);
    std::string record = directory.substr(at, kCentralRecordBytes);
    std::string block;
    const auto wide = [&block](uint64_t value) {
        if (value >= kClassicSizeLimit)
            add64(block, value);
    };
    wide(entry.size);
    wide(entry.compressedSize);
    wide(entry.offset);
    // The extra field without the block wxZipOutputStream wrote for itself.
    std::string extra;
    const size_t extraStart = at + kCentralRecordBytes + nameBytes;
    for (size_t field = 0; field + 4 <= extraBytes;) {
        const size_t length = get16(directory, extraStart + field + 2);
        if (get16(directory, extraStart + field) != kZip64BlockId)
            extra += directory.substr(extraStart + field, 4 + length);
        field += 4 + length;
    }
    if (!block.empty()) {
        std::string header;
        add16(header, kZip64BlockId);
        add16(header, static_cast<uint16_t>(block.size()));
        extra = header + block + extra;
        put16(record, 6, std::max<uint16_t>(get16(record, 6), kZip64VersionNeeded));
    }
    extra += addedField;
    put32(record, 20, classic32(entry.compressedSize));
    put32(record, 24, classic32(entry.size));
    put16(record, 30, static_cast<uint16_t>(extra.size()));
    put32(record, 42, classic32(entry.offset));
    out += record;
    out += directory.substr(at + kCentralRecordBytes, nameBytes);
    out += extra;
    out += directory.substr(extraStart + extraBytes, commentBytes);
}

// The records after the central directory: the ZIP64 end record and its
// locator when a classic field of the end record cannot hold a value (or
// when the directory's last bytes would pass for a locator, which every
// reader looks for just before the end record), then the end record.
void addEndRecords(uint64_t directoryStart, size_t entryCount, const std::string& comment,
                   std::string& tail)
{
    const uint64_t directorySize = tail.size();
    const uint64_t count = entryCount;
    const bool mimicsLocator =
        tail.size() >= kZip64LocatorBytesCount &&
        tail.compare(tail.size() - kZip64LocatorBytesCount, 4, kZip64LocatorBytes) == 0;
    if (count > kClassicCountLimit || directoryStart >= kClassicSizeLimit ||
        directorySize >= kClassicSizeLimit || mimicsLocator) {
        const uint64_t zip64End = directoryStart + tail.size();
        add32(tail, kZip64EndSignature);
        add64(tail, kZip64EndBytes - 12);
        add16(tail, static_cast<uint16_t>(3 << 8 | kVersionMadeBy));
        add16(tail, kZip64VersionNeeded);
        add32(tail, 0);  // this disk
        add32(tail, 0);  // the directory's disk
        add64(tail, count);
        add64(tail, count);
        add64(tail, directorySize);
        add64(tail, directoryStart);
        add32(tail, kZip64LocatorSignature);
        add32(tail, 0);
        add64(tail, zip64End);
        add32(tail, 1);  // disks
    }
    add32(tail, kEndSignature);
    add16(tail, 0);
    add16(tail, 0);
    add16(tail, classic16(count));
    add16(tail, classic16(count));
    add32(tail, classic32(directorySize));
    add32(tail, classic32(directoryStart));
    add16(tail, static_cast<uint16_t>(comment.size()));
    tail += comment;
}

// wxZipOutputStream counts offsets from the archive's first byte, and
// writes ZIP64 fields by rules of its own; packages count offsets from the
// package's first byte, so no reader has to guess where the archive begins.
// Everything from the central directory on is written again.
// A signed package's signature field goes last into the product folder's
// record, the first; signatureOffset is then where its signature lies.
bool rewriteDirectory(int fd, uint64_t directoryStart, const PackRequest& request,
                      const std::vector<WrittenEntry>& written, uint64_t& packageLength,
                      uint64_t& signatureOffset, std::string& problem)
{
    const std::string signatureField =
        request.signingKey != nullptr ? signatureFieldFor(*request.signingKey) : std::string();
    const off_t fileSize = lseek(fd, 0, SEEK_END);
    const uint64_t trailer = kEndRecordBytes + request.comment.size();
    std::string directory;
    if (fileSize < 0 || static_cast<uint64_t>(fileSize) < directoryStart + trailer ||
        !readAt(fd, directoryStart, static_cast<uint64_t>(fileSize) - trailer - directoryStart,
                directory)) {
        problem = writeProblem(request.packagePath, errno);
        return false;
    }
    std::string tail;
    size_t at = 0;
    size_t records = 0;
    for (; records < written.size(); ++records) {
        if (at + kCentralRecordBytes > directory.size() ||
            get32(directory, at) != kCentralSignature)
            break;
        const size_t next = at + kCentralRecordBytes + get16(directory, at + 28) +
                            get16(directory, at + 30) + get16(directory, at + 32);
        if (next > directory.size())
            break;
        addCentralRecord(directory, at, written[records], records == 0 ? signatureField : "",
                         tail);
        at = next;
    }
    if (records != written.size()) {
        problem = "the archive's central directory is not laid out as written";
        return false;
    }
    directory = std::string();
    addEndRecords(directoryStart, written.size(), request.comment, tail);
    packageLength = directoryStart + tail.size();
    if (!signatureField.empty()) {
        const size_t fieldAt = kCentralRecordBytes + get16(tail, 28) + get16(tail, 30) -
                               signatureField.size();
        signatureOffset = directoryStart + fieldAt + kSignatureInField;
        std::string field = tail.substr(fieldAt, signatureField.size());
        placeSignatureField(field, packageLength, signatureOffset);
        tail.replace(fieldAt, field.size(), field);
    }
    if (!writeAt(fd, directoryStart, tail) ||
        ftruncate(fd, static_cast<off_t>(directoryStart + tail.size())) != 0) {
        problem = writeProblem(request.packagePath, errno);
        return false;
    }
    return true;
}

// ==== Reading back ====

// What the reader gives back differently from what was packed; empty when
// it gives back the comment and every entry's name, place and sizes, in
// order.
std::string readBackDifference(wxZipInputStream& zip, const std::vector<PlannedEntry>& entries,
                               const std::vector<WrittenEntry>& written,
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
        if (static_cast<uint64_t>(entry->GetOffset()) != written[i].offset ||
            static_cast<uint64_t>(entry->GetSize()) != written[i].size ||
            static_cast<uint64_t>(entry->GetCompressedSize()) != written[i].compressedSize)
            return "the extractor would read other sizes or another place for the entry '" +
                   name + "'";
    }
    if (std::unique_ptr<wxZipEntry>(zip.GetNextEntry()) != nullptr)
        return "the extractor would list more entries than were packed";
    return "";
}

// Reads the package back as the extractor will: the comment and every
// entry's name, place and sizes, in order.
bool readsBackAsPlanned(int fd, const std::vector<PlannedEntry>& entries,
                        const std::vector<WrittenEntry>& written, const PackRequest& request,
                        std::string& problem)
{
    FILE* stream = fdopen(dup(fd), "rb");
    if (stream == nullptr) {
        problem = systemProblem("cannot read back", request.packagePath, errno);
        return false;
    }
    wxFFileInputStream in(stream);
    wxZipInputStream zip(in, wxConvISO8859_1);
    const std::string difference = readBackDifference(zip, entries, written, request);
    if (difference.empty())
        return true;
    problem = "the package would not read back as packed: " + difference;
    return false;
}

// The package and its minisign signature beside it: the signature is
// written to a temporary file first, and named once the package is; a
// package whose signature cannot be named is taken away again.
bool commitWithDetachedSignature(TemporaryPackage& package, const PackRequest& request,
                                 std::string& problem)
{
    const std::string text = detachedSignature(package.fd(), request.packagePath,
                                               *request.signingKey, request.signatureTime, problem);
    if (text.empty())
        return false;
    const std::string signaturePath = request.packagePath + ".minisig";
    TemporaryPackage signature;
    if (!signature.create(signaturePath, problem))
        return false;
    if (!writeAll(signature.fd(), text.data(), text.size())) {
        problem = writeProblem(signaturePath, errno);
        return false;
    }
    if (!package.commit(request.packagePath, problem))
        return false;
    if (!signature.commit(signaturePath, problem, 0644)) {
        unlink(request.packagePath.c_str());
        return false;
    }
    return true;
}

} // namespace

// ==== Entry point ====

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
    std::vector<WrittenEntry> written;
    uint64_t directoryStart = 0;
    uint64_t packageLength = 0;
    uint64_t signatureOffset = 0;
    const bool made =
        copyStub(request.stubPath, package.fd(), request.packagePath, stubSize, problem) &&
        writeArchive(package.fd(), entries, request, written, directoryStart, problem) &&
        rewriteDirectory(package.fd(), directoryStart, request, written, packageLength,
                         signatureOffset, problem) &&
        (request.signingKey == nullptr ||
         signPackageFile(package.fd(), packageLength, signatureOffset, *request.signingKey,
                         problem)) &&
        readsBackAsPlanned(package.fd(), entries, written, request, problem);
    if (!made)
        return false;
    if (!request.detached)
        return package.commit(request.packagePath, problem);
    return commitWithDetachedSignature(package, request, problem);
}
