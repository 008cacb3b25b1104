// Package and run control: the command line, the help text, the banner, the
// loop over the archive entries and the exit status.
#include "orva_sfx.h"

#include <wx/cmdline.h>
#include <wx/log.h>
#include <wx/strconv.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <wx/zstream.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <cstdlib>
#include <memory>
#include <optional>

#include <unistd.h>
#if defined(ORVA_INFLATE_ISAL)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace {

const wxCmdLineEntryDesc kOptionTable[] = {
    {wxCMD_LINE_SWITCH, kOptionHelp, "help", "print help message",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, kOptionVerbose, "verbose", "verbose output",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, kOptionPath, "path", "installation path",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, kOptionTest, "test", "test package",
     wxCMD_LINE_VAL_NONE, 0},
    wxCMD_LINE_DESC_END,
};

const char kHelpText[] =
    "ORVA Self Extracting Tool\n"
    "Package Version: ORVA-SE 9.6.1.20230511\n"
    "\n"
    "Options:\n"
    "-h [--help]    Show help message\n"
    "-v [--verbose] Print out the extracted files\n"
    "-p [--path]    Path for extraction (default is current dir)\n"
    "-t [--test]    Show package content\n";

// What the command line asked for, read from the raw argument bytes.
struct Arguments {
    std::vector<const wxCmdLineEntryDesc*> switches;
    std::map<const wxCmdLineEntryDesc*, std::string> values;
};

bool isOptionLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '?';
}

const wxCmdLineEntryDesc* findShortOption(char letter)
{
    for (const wxCmdLineEntryDesc* row = kOptionTable;
         row->kind != wxCMD_LINE_NONE; ++row)
        if (row->shortName[0] == letter && row->shortName[1] == '\0')
            return row;
    return nullptr;
}

const wxCmdLineEntryDesc* findLongOption(const std::string& name)
{
    for (const wxCmdLineEntryDesc* row = kOptionTable;
         row->kind != wxCMD_LINE_NONE; ++row)
        if (name == row->longName)
            return row;
    return nullptr;
}

bool takesValue(const wxCmdLineEntryDesc* option)
{
    return option->kind == wxCMD_LINE_OPTION;
}

void giveSwitch(Arguments& arguments, const wxCmdLineEntryDesc* option)
{
    arguments.switches.push_back(option);
}

// An empty value would put every entry directly under the root folder.
bool giveValue(Arguments& arguments, const wxCmdLineEntryDesc* option,
               const std::string& value)
{
    if (value.empty())
        return false;
    arguments.values[option] = value;
    return true;
}

// Reads the whole argument vector by the option table. The parser of the
// dependency accepts forms that we refuse and decodes argv with the locale,
// so the grammar is read here on the bytes. False for a rejected line.
bool readArguments(int argc, char** argv, Arguments& arguments)
{
    int next = 1;
    std::string carried;
    bool hasCarried = false;
    while (hasCarried || next < argc) {
        const std::string arg = hasCarried ? carried : std::string(argv[next++]);
        hasCarried = false;
        if (arg == "--") {
            if (next < argc)
                return false;  // no positional arguments are declared
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            return false;
        if (arg[1] == '-') {
            size_t end = 2;
            while (end < arg.size() && (isOptionLetter(arg[end]) || arg[end] == '-'))
                ++end;
            const wxCmdLineEntryDesc* option = findLongOption(arg.substr(2, end - 2));
            if (option == nullptr)
                return false;
            if (!takesValue(option)) {
                if (end != arg.size())
                    return false;
                giveSwitch(arguments, option);
            } else if (end == arg.size() || arg[end] != '=' ||
                       !giveValue(arguments, option, arg.substr(end + 1))) {
                return false;
            }
            continue;
        }
        size_t run = 1;
        while (run < arg.size() && isOptionLetter(arg[run]))
            ++run;
        const wxCmdLineEntryDesc* option = run > 1 ? findShortOption(arg[1]) : nullptr;
        if (option == nullptr)
            return false;
        if (takesValue(option)) {
            std::string value = arg.substr(2);
            if (value.empty()) {
                if (next >= argc)
                    return false;
                value = argv[next++];
            } else if (value[0] == '=' || value[0] == ':') {
                value.erase(0, 1);
            }
            if (!giveValue(arguments, option, value))
                return false;
        } else {
            giveSwitch(arguments, option);
            if (run > 2) {
                carried = "-" + arg.substr(2);
                hasCarried = true;
            } else if (arg.size() > 2) {
                return false;
            }
        }
    }
    return true;
}

// Hands the accepted line to the dependency's parser in one canonical form,
// with the value as bytes, so that every Part asks it by short name.
bool parseCommandLine(wxCmdLineParser& commandLine, int argc, char** argv)
{
    Arguments arguments;
    if (!readArguments(argc, argv, arguments))
        return false;
    std::vector<wxString> canonical{wxString()};
    for (const wxCmdLineEntryDesc* option : arguments.switches)
        canonical.push_back(wxString("-") + option->shortName);
    for (const auto& [option, value] : arguments.values)
        canonical.push_back(wxString("--") + option->longName + "=" + fromBytes(value));
    std::vector<wxWCharBuffer> storage;
    std::vector<wxChar*> pointers;
    for (const wxString& arg : canonical)
        storage.push_back(arg.wc_str());
    for (wxWCharBuffer& arg : storage)
        pointers.push_back(arg.data());
    commandLine.SetDesc(kOptionTable);
    commandLine.SetCmdLine(static_cast<int>(pointers.size()), pointers.data());
    return commandLine.Parse(false) == 0;
}

} // namespace

PackageFile ownPackageFile(const char* argv0)
{
#if defined(__linux__)
    (void)argv0;
    PackageFile package{"/proc/self/exe", "/proc/self/exe"};
    std::vector<char> target(4096);
    for (;;) {
        const ssize_t length = readlink(package.openPath.c_str(), target.data(),
                                        target.size());
        if (length < 0)
            break;
        if (static_cast<size_t>(length) < target.size()) {
            package.shownPath.assign(target.data(), length);
            break;
        }
        target.resize(target.size() * 2);
    }
    return package;
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> path(size + 1, '\0');
    if (_NSGetExecutablePath(path.data(), &size) == 0)
        return {path.data(), path.data()};
    return {argv0, argv0};
#else
    return {argv0, argv0};
#endif
}

namespace {

// The package file as the archive readers see it. The readers seek for
// every entry; through the C library each seek costs system calls even
// within its buffer, and the generic stream asks for the length and the
// position at every seek. The file does not change during the run, so its
// length and kind are worked out once, the position is counted here, and
// reads go through one buffer of this stream's own, filled with pread.
class PackageStream : public wxFFileInputStream {
public:
    explicit PackageStream(const PackageFile& package)
        : wxFFileInputStream(fromBytes(package.openPath), "rb")
    {
        openError_ = errno;
        if (!wxFFileInputStream::IsOk())
            return;
        fd_ = fileno(GetFile()->fp());
        length_ = wxFFileInputStream::GetLength();
        seekable_ = wxFFileInputStream::IsSeekable();
    }

    wxFileOffset GetLength() const override { return length_; }
    bool IsSeekable() const override { return seekable_; }
    int openError() const { return openError_; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        char* out = static_cast<char*>(buffer);
        size_t done = 0;
        while (done < size) {
            if (!isBuffered(position_) && !fillBuffer())
                break;
            const size_t at = static_cast<size_t>(position_ - bufferStart_);
            const size_t part = std::min(size - done, bufferFill_ - at);
            std::memcpy(out + done, buffer_.get() + at, part);
            done += part;
            position_ += static_cast<wxFileOffset>(part);
        }
        if (done < size && m_lasterror == wxSTREAM_NO_ERROR)
            m_lasterror = wxSTREAM_EOF;
        return done;
    }

    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override
    {
        const wxFileOffset from = mode == wxFromStart     ? 0
                                  : mode == wxFromCurrent ? position_
                                                          : length_;
        if (from + offset < 0)
            return wxInvalidOffset;
        position_ = from + offset;
        return position_;
    }

    wxFileOffset OnSysTell() const override { return position_; }

private:
    static constexpr size_t kBufferSize = 64 * 1024;

    bool isBuffered(wxFileOffset position) const
    {
        return position >= bufferStart_ &&
               position < bufferStart_ + static_cast<wxFileOffset>(bufferFill_);
    }

    // False at the end of the file (EOF) or on a read error.
    bool fillBuffer()
    {
        if (!buffer_)
            buffer_.reset(new char[kBufferSize]);
        ssize_t got;
        do {
            got = pread(fd_, buffer_.get(), kBufferSize, position_);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            m_lasterror = wxSTREAM_READ_ERROR;
            return false;
        }
        bufferStart_ = position_;
        bufferFill_ = static_cast<size_t>(got);
        return got > 0;
    }

    int openError_ = 0;
    int fd_ = -1;
    wxFileOffset length_ = wxInvalidOffset;
    wxFileOffset position_ = 0;
    bool seekable_ = false;
    std::unique_ptr<char[]> buffer_;
    wxFileOffset bufferStart_ = 0;
    size_t bufferFill_ = 0;
};

#if defined(ORVA_INFLATE_ISAL)
Inflater selectedInflater = Inflater::kIsal;
#else
Inflater selectedInflater = Inflater::kZlib;
#endif

// Raw deflate of one entry at a time, decoded by ISA-L (about twice as fast
// as zlib) or by zlib, read from the reader's view of the entry's data,
// which ends at its compressed size. It keeps the contract of the reader's
// own zlib stream: output is counted for the reader's length check, a read
// that ends at the end of the deflate data reports EOF, and damaged data,
// or input that ends before the deflate data does, reports a read error
// after output decoded before it (with zlib all of that, with ISA-L what
// came before its last step). Input past the end of the deflate data
// is left unread: the reader's own stream gives it back to the view, which
// all entries share, and the next entry then reads it as its own.
class InflateStream : public wxFilterInputStream {
public:
    InflateStream() : input_(new uint8_t[kInputSize]) {}
    ~InflateStream() override
    {
        if (zlibReady_)
            inflateEnd(&zlib_);
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // Starts a new deflate stream read from input; false when the decoder
    // cannot be set up.
    [[nodiscard]] bool open(wxInputStream& input, Inflater inflater)
    {
        m_parent_i_stream = &input;
        inflater_ = inflater;
        position_ = 0;
        next_ = input_.get();
        left_ = 0;
        finished_ = false;
        Reset();
#if defined(ORVA_INFLATE_ISAL)
        if (inflater == Inflater::kIsal) {
            if (!isal_)
                isal_.reset(new inflate_state);
            isal_inflate_init(isal_.get());
            return true;
        }
#endif
        if (zlibReady_)
            return inflateReset(&zlib_) == Z_OK;
        zlib_ = z_stream();
        zlibReady_ = inflateInit2(&zlib_, -MAX_WBITS) == Z_OK;
        return zlibReady_;
    }

    char Peek() override { return wxInputStream::Peek(); }
    wxFileOffset GetLength() const override { return wxInputStream::GetLength(); }

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        if (!IsOk() || size == 0)
            return 0;
        uint8_t* const out = static_cast<uint8_t*>(buffer);
        size = std::min(size, kLargestRead);
        size_t done = 0;
        while (done < size && !finished_) {
            if (left_ == 0 && m_parent_i_stream->IsOk()) {
                next_ = input_.get();
                left_ = m_parent_i_stream->Read(input_.get(), kInputSize).LastRead();
            }
            const size_t inputBefore = left_;
            const Step step = decode(out + done, size - done);
            done += step.made;
            // A step that takes no input and gives no output has met the
            // end of the input (or a read error) before the end of the data.
            if (step.damaged || (step.made == 0 && left_ == inputBefore && !finished_)) {
                m_lasterror = wxSTREAM_READ_ERROR;
                break;
            }
        }
        if (finished_ && done < size)
            m_lasterror = wxSTREAM_EOF;
        position_ += static_cast<wxFileOffset>(done);
        return done;
    }

    wxFileOffset OnSysTell() const override { return position_; }

private:
    static constexpr size_t kInputSize = 128 * 1024;
    static constexpr size_t kLargestRead = size_t(1) << 30;

    struct Step {
        size_t made;
        bool damaged;
    };

    Step decode(uint8_t* out, size_t room)
    {
#if defined(ORVA_INFLATE_ISAL)
        if (inflater_ == Inflater::kIsal) {
            inflate_state& state = *isal_;
            state.next_in = next_;
            state.avail_in = static_cast<uint32_t>(left_);
            state.next_out = out;
            state.avail_out = static_cast<uint32_t>(room);
            const int result = isal_inflate(&state);
            next_ = state.next_in;
            left_ = state.avail_in;
            finished_ = state.block_state == ISAL_BLOCK_FINISH;
            // Where it meets damage, ISA-L may have written some bytes of
            // the bad symbol: nothing of that step is delivered.
            if (result != ISAL_DECOMP_OK)
                return {0, true};
            return {room - state.avail_out, false};
        }
#endif
        zlib_.next_in = next_;
        zlib_.avail_in = static_cast<uInt>(left_);
        zlib_.next_out = out;
        zlib_.avail_out = static_cast<uInt>(room);
        const int result = inflate(&zlib_, Z_SYNC_FLUSH);
        next_ = zlib_.next_in;
        left_ = zlib_.avail_in;
        finished_ = result == Z_STREAM_END;
        // Z_BUF_ERROR only says that no progress was possible.
        const bool sound = result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR;
        return {room - zlib_.avail_out, !sound};
    }

    std::unique_ptr<uint8_t[]> input_;
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
    Inflater inflater_ = Inflater::kZlib;
    bool finished_ = false;
    wxFileOffset position_ = 0;
    z_stream zlib_ = z_stream();
    bool zlibReady_ = false;
#if defined(ORVA_INFLATE_ISAL)
    std::unique_ptr<inflate_state> isal_;
#endif
};

// The ZIP reader with the inflater the run selected. The reader keeps the
// entry to itself, so its own choice of decompressor tells a deflated entry:
// that one gets our stream instead, reading the same view of the entry's
// data, while the reader still does the headers, the sizes, the CRC-32
// check and the errors.
class PackageReader : public wxZipInputStream {
public:
    PackageReader(wxInputStream& stream, wxMBConv& conv) : wxZipInputStream(stream, conv) {}
    ~PackageReader() override
    {
        // The reader's own destructor deletes a decompressor still open.
        if (inflateOpen_)
            (void)inflate_.release();
    }
    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

protected:
    wxInputStream* OpenDecompressor(wxInputStream& stream) override
    {
        wxInputStream* own = wxZipInputStream::OpenDecompressor(stream);
        // Straight on the package, the length of the deflate data is not
        // known and the input read past its end must be given back, as the
        // reader's own stream does.
        if (dynamic_cast<wxZlibInputStream*>(own) == nullptr || &stream == GetFilterInputStream())
            return own;
        if (!inflate_)
            inflate_.reset(new InflateStream);
        if (!inflate_->open(stream, selectedInflater))
            return nullptr;
        inflateOpen_ = true;
        return inflate_.get();
    }

    bool CloseDecompressor(wxInputStream* decompressor) override
    {
        if (decompressor != nullptr && decompressor == inflate_.get()) {
            inflateOpen_ = false;
            return true;
        }
        return wxZipInputStream::CloseDecompressor(decompressor);
    }

private:
    std::unique_ptr<InflateStream> inflate_;
    bool inflateOpen_ = false;
};

} // namespace

#if defined(ORVA_INFLATE_ISAL)
// The reader checks every entry's CRC-32 through zlib's crc32, which took a
// sixth of the run on large entries; ISA-L's sum is the same and several
// times faster. Defined here, it is the crc32 the static link resolves.
uLong crc32(uLong crc, const Bytef* buf, uInt len)
{
    return buf == nullptr ? 0 : crc32_gzip_refl(static_cast<uint32_t>(crc), buf, len);
}
#endif

bool selectInflater(Inflater inflater)
{
#if !defined(ORVA_INFLATE_ISAL)
    if (inflater == Inflater::kIsal)
        return false;
#endif
    selectedInflater = inflater;
    return true;
}

namespace {

// The reader turns every header's DOS time into local time, and without TZ
// the C library looks at /etc/localtime again for each one. The times are
// not used; naming the same zone file keeps the lookups away for the entry
// loop, and the environment is given back before anything is started.
class TimeZoneLookupsHeld {
public:
    TimeZoneLookupsHeld() : set_(std::getenv("TZ") == nullptr)
    {
        if (set_)
            setenv("TZ", ":/etc/localtime", 0);
    }
    ~TimeZoneLookupsHeld()
    {
        if (set_)
            unsetenv("TZ");
    }
    TimeZoneLookupsHeld(const TimeZoneLookupsHeld&) = delete;
    TimeZoneLookupsHeld& operator=(const TimeZoneLookupsHeld&) = delete;

private:
    bool set_;
};

std::string errorDescription(int code)
{
    // wxSysErrorMsg(0) would describe the current errno instead of 0.
    return std::to_string(static_cast<unsigned>(code)) + ": " + std::strerror(code);
}

void printEntryFailure(const std::string& name, int code)
{
    printLine("Can not create file/directory '" + name + "' (error " +
              errorDescription(code) + ").");
}

void printUnopenablePackage(const PackageFile& package, int code)
{
    printLine("Can not open package file '" + package.shownPath + "' (error " +
              errorDescription(code) + ").");
}

void printUnreadablePackage(const PackageFile& package)
{
    printLine("Package file '" + package.shownPath + "' holds no readable archive.");
}

void printDamagedPackage(const PackageFile& package)
{
    printLine("Package file '" + package.shownPath +
              "' is damaged: its list of entries ends early.");
}

void printHelp()
{
    std::fputs(kHelpText, stdout);
    std::fflush(stdout);
}

std::string trimTrailingWhitespace(std::string text)
{
    const size_t last = text.find_last_not_of(" \t\n\v\f\r");
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

// Prints the banner and returns the closing hint.
std::string splitComment(const std::string& comment, bool printBanner)
{
    const size_t marker = comment.find(kClosingHintMarker);
    const std::string banner = marker == std::string::npos
                                   ? comment
                                   : trimTrailingWhitespace(comment.substr(0, marker));
    if (printBanner)
        printLine(banner);
    return marker == std::string::npos ? std::string() : comment.substr(marker);
}

// What one walk over the whole list of entries found.
struct ListCheck {
    enum Outcome { kSound, kUnreadable, kDamaged, kRefusedEntry };
    Outcome outcome = kSound;
    std::string entry;  // the refused entry's name
    int error = 0;      // and why
};

// Walks the whole list of entries once, with a reader of its own, so that a
// fault the list already shows stops the run before anything is written.
ListCheck checkEntryList(const PackageFile& package)
{
    PackageStream stream(package);
    wxZipInputStream list(stream, wxConvISO8859_1);
    ListCheck check;
    int listed = 0;
    while (wxZipEntry* next = list.GetNextEntry()) {
        std::unique_ptr<wxZipEntry> entry(next);
        ++listed;
        if (!checkEntry(*entry)) {
            check.outcome = ListCheck::kRefusedEntry;
            check.error = errno;
            check.entry = entryName(*entry);
            return check;
        }
    }
    // A list shorter than the end record's count, or one that a record
    // other than a central or end record cuts short, is damaged.
    if (list.GetLastError() == wxSTREAM_READ_ERROR || listed < list.GetTotalEntries())
        check.outcome = ListCheck::kDamaged;
    else if (listed == 0)
        check.outcome = ListCheck::kUnreadable;
    return check;
}

} // namespace

bool isOptionGiven(wxCmdLineParser& commandLine, const char* shortName)
{
    return commandLine.Found(wxString::FromAscii(shortName));
}

bool findOptionValue(wxCmdLineParser& commandLine, const char* shortName, wxString& value)
{
    return commandLine.Found(wxString::FromAscii(shortName), &value);
}

void printLine(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void silenceDependency()
{
    // Asserts are not logging: they would still reach standard error.
    wxSetAssertHandler(nullptr);
    wxLog::EnableLogging(false);
    wxConvFileName = &wxConvISO8859_1;
}

int runPackage(const PackageFile& package, int argc, char** argv)
{
    PackageStream packageStream(package);
    wxZipInputStream archive(packageStream, wxConvISO8859_1);

    wxCmdLineParser commandLine;
    if (!parseCommandLine(commandLine, argc, argv)) {
        printHelp();
        return kExitFailure;
    }
    if (isOptionGiven(commandLine, kOptionHelp)) {
        printHelp();
        return kExitSuccess;
    }
    if (!packageStream.IsOk()) {
        printUnopenablePackage(package, packageStream.openError());
        return kExitFailure;
    }

    std::optional<TimeZoneLookupsHeld> timeZoneHeld(std::in_place);

    // One defined first request: after a failed one the reader may still
    // hand out entries, so nothing more is asked of it.
    const std::string comment = cutAtNul(toBytes(archive.GetComment()));
    if (archive.GetLastError() != wxSTREAM_NO_ERROR) {
        printUnreadablePackage(package);
        return kExitFailure;
    }
    const ListCheck check = checkEntryList(package);
    if (check.outcome == ListCheck::kUnreadable) {
        printUnreadablePackage(package);
        return kExitFailure;
    }
    const bool testMode = isOptionGiven(commandLine, kOptionTest);
    const std::string closingHint = splitComment(comment, !testMode);
    if (check.outcome == ListCheck::kDamaged) {
        printDamagedPackage(package);
        return kExitFailure;
    }
    if (check.outcome == ListCheck::kRefusedEntry) {
        printEntryFailure(check.entry, check.error);
        return kExitFailure;
    }

    // The list and the data are read through readers of their own, so that
    // each reads its part of the file front to back instead of seeking
    // between the two for every entry.
    PackageStream dataStream(package);
    PackageReader data(dataStream, wxConvISO8859_1);
    ExtractionRecord record;
    while (wxZipEntry* next = archive.GetNextEntry()) {
        std::unique_ptr<wxZipEntry> entry(next);
        if (!extractZipFileEntry(data, entry.get(), commandLine, record)) {
            const int entryError = errno;
            std::string ignored;
            // What was written before the failure stays, with its own bits,
            // on disk.
            (void)record.settle(ignored);
            printEntryFailure(entryName(*entry), entryError);
            return kExitFailure;
        }
    }
    // The list was walked whole before; a reader that ends early now met
    // the file changing under it.
    if (archive.GetLastError() == wxSTREAM_READ_ERROR) {
        std::string ignored;
        (void)record.settle(ignored);
        printDamagedPackage(package);
        return kExitFailure;
    }
    std::string unsettled;
    if (!record.settle(unsettled)) {
        printEntryFailure(unsettled, errno);
        return kExitFailure;
    }
    if (testMode)
        return kExitSuccess;
    timeZoneHeld.reset();
    return finishInstallation(commandLine, closingHint) ? kExitSuccess : kExitFailure;
}

#ifndef ORVA_SFX_NO_MAIN
int main(int argc, char** argv)
{
    silenceDependency();
    return runPackage(ownPackageFile(argv[0]), argc, argv);
}
#endif
