// Package and run control: the command line, the package reading, the
// checks before anything is written, and the run over the archive entries.
//
// Sections, in order; each builds on those above it, so the file reads top
// to bottom and ends with the whole run:
//   Output and messages     lines on standard output, the test listing's
//                           lines, the run's messages
//   Command line            the option grammar, the help, the destination
//   Package reading         from the package file to entry names and banner
//   Entry check             what refuses an entry whatever the disk holds
//   Local headers           each file entry's local header, ZIP64 sizes
//   Entry list              the walk over the whole list before writing,
//                           and test mode's listing made from it
//   Space check             what the product will take of each file system
//   Package signature       a signed package checked whole before anything
//                           is written or run, and the listing's key line
//   Stop signals            the handler, its install, the checks, the end
//                           by the signal
//   The run                 runPackage and main
// New code goes into the section of its concern, an exported function
// beside the file-local helpers it uses.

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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(ORVA_INFLATE_ISAL)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

// ==== Output and messages ====

namespace {

// False once any of the run's text could not be written to standard output.
bool outputDelivered = true;

// Written with write(2) rather than through stdio: each line goes out at
// once, whole, before any child writes, and a failure is seen at the line
// that met it (EPIPE, ENOSPC, EBADF) instead of in a buffer flushed later.
void writeOutput(const char* text, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, text, size);
        // A reader that stopped reading does not hold a run that was asked
        // to stop.
        if (written < 0 && errno == EINTR && stopSignal() == 0)
            continue;
        if (written <= 0) {
            outputDelivered = false;
            return;
        }
        text += written;
        size -= static_cast<size_t>(written);
        if (size > 0 && stopSignal() != 0) {
            outputDelivered = false;
            return;
        }
    }
}

bool isOutputTerminal()
{
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

// One line of test mode's listing, written at once as printLine writes it,
// through the caller's buffer: a listing of many names makes no string for
// each.
void printListedName(std::string_view name, std::string& line)
{
    if (isOutputTerminal())
        line.assign(shownName(std::string(name)));
    else
        line.assign(name);
    line.push_back('\n');
    writeOutput(line.data(), line.size());
}

// False once a line of this run could not be written to standard output.
bool isOutputDelivered()
{
    return outputDelivered;
}

} // namespace

void printLine(const std::string& text)
{
    const std::string line = text + "\n";
    writeOutput(line.data(), line.size());
}

std::string shownName(const std::string& name)
{
    if (!isOutputTerminal())
        return name;
    std::string shown;
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
            continue;
        }
        const char digits[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                               static_cast<char>('0' + ((byte >> 3) & 7)),
                               static_cast<char>('0' + (byte & 7))};
        shown.append(digits, sizeof digits);
    }
    return shown;
}

namespace {

std::string errorDescription(int code)
{
    // wxSysErrorMsg(0) would describe the current errno instead of 0.
    return std::to_string(static_cast<unsigned>(code)) + ": " + std::strerror(code);
}

void printEntryFailure(const std::string& name, int code)
{
    printLine("Can not create file/directory '" + shownName(name) + "' (error " +
              errorDescription(code) + ").");
}

void printUnopenablePackage(const PackageFile& package, int code)
{
    printLine("Can not open package file '" + shownName(package.shownPath) + "' (error " +
              errorDescription(code) + ").");
}

void printUnreadablePackage(const PackageFile& package)
{
    printLine("Package file '" + shownName(package.shownPath) +
              "' holds no readable archive.");
}

void printNoSpace(const std::string& folder, const std::string& shortfall)
{
    printLine("Can not install into '" + shownName(folder) + "' (error " +
              errorDescription(ENOSPC) + "): " + shortfall + ".");
}

void printDamagedPackage(const PackageFile& package)
{
    printLine("Package file '" + shownName(package.shownPath) +
              "' is damaged: its list of entries ends early.");
}

} // namespace

// ==== Command line ====

namespace {

constexpr char kDefaultDestination[] = ".";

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

void printHelp()
{
    writeOutput(kHelpText, sizeof kHelpText - 1);
}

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

// False for an empty value: it would put every entry directly under the
// root folder.
bool storeNonEmptyValue(Arguments& arguments, const wxCmdLineEntryDesc* option,
                        const std::string& value)
{
    if (value.empty())
        return false;
    arguments.values[option] = value;
    return true;
}

// "--NAME" for a switch, "--NAME=VALUE" for an option.
bool readLongOption(const std::string& arg, Arguments& arguments)
{
    size_t end = 2;
    while (end < arg.size() && (isOptionLetter(arg[end]) || arg[end] == '-'))
        ++end;
    const wxCmdLineEntryDesc* option = findLongOption(arg.substr(2, end - 2));
    if (option == nullptr)
        return false;
    if (!takesValue(option)) {
        giveSwitch(arguments, option);
        return end == arg.size();
    }
    if (end == arg.size() || arg[end] != '=')
        return false;
    return storeNonEmptyValue(arguments, option, arg.substr(end + 1));
}

// The value of a short option: the rest of its argument ("-pVALUE",
// "-p=VALUE", "-p:VALUE") or, when nothing follows it there, the next
// argument ("-p VALUE").
bool readShortValue(const wxCmdLineEntryDesc* option, const std::string& rest, int argc,
                    char** argv, int& next, Arguments& arguments)
{
    if (rest.empty()) {
        if (next >= argc)
            return false;
        return storeNonEmptyValue(arguments, option, argv[next++]);
    }
    if (rest[0] == '=' || rest[0] == ':')
        return storeNonEmptyValue(arguments, option, rest.substr(1));
    return storeNonEmptyValue(arguments, option, rest);
}

// "-XYZ": a run of short switches, in which an option that takes a value
// comes last and takes the rest as its value.
bool readShortRun(const std::string& arg, int argc, char** argv, int& next,
                  Arguments& arguments)
{
    for (size_t at = 1; at < arg.size(); ++at) {
        const wxCmdLineEntryDesc* option =
            isOptionLetter(arg[at]) ? findShortOption(arg[at]) : nullptr;
        if (option == nullptr)
            return false;
        if (takesValue(option))
            return readShortValue(option, arg.substr(at + 1), argc, argv, next, arguments);
        giveSwitch(arguments, option);
    }
    return true;
}

// Reads the whole argument vector by the option table. The parser of the
// dependency accepts forms that we refuse and decodes argv with the locale,
// so the grammar is read here on the bytes. False for a rejected line.
bool readArguments(int argc, char** argv, Arguments& arguments)
{
    int next = 1;
    while (next < argc) {
        const std::string arg = argv[next++];
        // "--" ends the options, and no positional arguments are declared.
        if (arg == "--")
            return next == argc;
        if (arg.size() < 2 || arg[0] != '-')
            return false;
        const bool accepted = arg[1] == '-'
                                  ? readLongOption(arg, arguments)
                                  : readShortRun(arg, argc, argv, next, arguments);
        if (!accepted)
            return false;
    }
    return true;
}

// Hands the accepted line to the dependency's parser in one canonical form,
// with the value as bytes, so that the whole program asks it by short name.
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

// The value of an option by its short name; false when it was not given.
bool findOptionValue(wxCmdLineParser& commandLine, const char* shortName, wxString& value)
{
    return commandLine.Found(wxString::FromAscii(shortName), &value);
}

} // namespace

bool isOptionGiven(wxCmdLineParser& commandLine, const char* shortName)
{
    return commandLine.Found(wxString::FromAscii(shortName));
}

std::string destinationFolder(wxCmdLineParser& commandLine)
{
    wxString value;
    if (!findOptionValue(commandLine, kOptionPath, value))
        return kDefaultDestination;
    return toBytes(value);
}

// ==== Package reading ====
// The stack, bottom up: the package file (ownPackageFile), PackageStream
// over it, PackageReader (the ZIP reader) on that, and InflateStream for
// each deflated entry's data; then the CRC-32, the time zone held, and the
// names and the banner read from what the reader gives.

namespace {

// The running executable as the system names it (argv[0] is the caller's
// choice and may name another file): the path to open and the path to name
// in messages.
PackageFile ownPackageFile()
{
    PackageFile package{"/proc/self/exe", "/proc/self/exe"};
    std::vector<char> target(4096);
    for (;;) {
        const ssize_t length = readlink(package.openPath.c_str(), target.data(),
                                        target.size());
        if (length < 0) {
            // No /proc (a bare chroot): the path the kernel was given at
            // exec still names this file, where argv[0] need not.
            const auto* execPath = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
            if (execPath != nullptr && *execPath != '\0')
                package = {execPath, execPath};
            break;
        }
        if (static_cast<size_t>(length) < target.size()) {
            package.shownPath.assign(target.data(), length);
            break;
        }
        target.resize(target.size() * 2);
    }
    return package;
}

// The package file as the archive readers see it. The readers seek for
// every entry; through the C library each seek costs system calls even
// within its buffer, and the generic stream asks for the length and the
// position at every seek. The file does not change during the run, so its
// length and kind are worked out once, the position is counted here, and
// reads go through one buffer of this stream's own, filled with pread.
class PackageStream : public wxFFileInputStream {
public:
    explicit PackageStream(const PackageFile& package)
        // "e": close-on-exec, so the post-install script inherits none of
        // the package's descriptors.
        : wxFFileInputStream(fromBytes(package.openPath), "rbe")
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
    // For reads of its own, beside the stream: -1 when it did not open.
    int descriptor() const { return fd_; }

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
constexpr bool kIsalBuilt = true;
#else
constexpr bool kIsalBuilt = false;
#endif

Inflater selectedInflater = kIsalBuilt ? Inflater::kIsal : Inflater::kZlib;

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
        return inflater == Inflater::kIsal ? startIsal() : startZlib();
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
        return inflater_ == Inflater::kIsal ? decodeIsal(out, room) : decodeZlib(out, room);
    }

    bool startZlib()
    {
        if (zlibReady_)
            return inflateReset(&zlib_) == Z_OK;
        zlib_ = z_stream();
        zlibReady_ = inflateInit2(&zlib_, -MAX_WBITS) == Z_OK;
        return zlibReady_;
    }

    Step decodeZlib(uint8_t* out, size_t room)
    {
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

#if defined(ORVA_INFLATE_ISAL)
    bool startIsal()
    {
        if (!isal_)
            isal_.reset(new inflate_state);
        isal_inflate_init(isal_.get());
        return true;
    }

    Step decodeIsal(uint8_t* out, size_t room)
    {
        inflate_state& state = *isal_;
        state.next_in = next_;
        state.avail_in = static_cast<uint32_t>(left_);
        state.next_out = out;
        state.avail_out = static_cast<uint32_t>(room);
        const int result = isal_inflate(&state);
        next_ = state.next_in;
        left_ = state.avail_in;
        finished_ = state.block_state == ISAL_BLOCK_FINISH;
        // Where it meets damage, ISA-L may have written some bytes of the
        // bad symbol: nothing of that step is delivered.
        if (result != ISAL_DECOMP_OK)
            return {0, true};
        return {room - state.avail_out, false};
    }
#else
    // Never reached: selectInflater refuses ISA-L in a build without it.
    bool startIsal() { return false; }
    Step decodeIsal(uint8_t*, size_t) { return {0, true}; }
#endif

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

bool selectInflater(Inflater inflater)
{
    if (inflater == Inflater::kIsal && !kIsalBuilt)
        return false;
    selectedInflater = inflater;
    return true;
}

#if defined(ORVA_INFLATE_ISAL)
// The reader checks every entry's CRC-32 through zlib's crc32, which took a
// sixth of the run on large entries; ISA-L's sum is the same and several
// times faster. Defined here, it is the crc32 the static link resolves.
uLong crc32(uLong crc, const Bytef* buf, uInt len)
{
    return buf == nullptr ? 0 : crc32_gzip_refl(static_cast<uint32_t>(crc), buf, len);
}
#endif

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

// Names and the comment end at their first NUL byte.
std::string cutAtNul(std::string text)
{
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.erase(nul);
    return text;
}

} // namespace

// The reader reads every name in the conversion it was made with, UTF-8
// flag or not, so a name holds the stored bytes one per character.
std::string entryName(const wxZipEntry& entry)
{
    return cutAtNul(toBytes(entry.GetName(wxPATH_UNIX)));
}

namespace {

std::string trimTrailingWhitespace(std::string text)
{
    const size_t last = text.find_last_not_of(" \t\n\v\f\r");
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

// The comment up to the closing hint, without the white space before it.
std::string bannerOf(const std::string& comment)
{
    const size_t marker = comment.find(kClosingHintMarker);
    if (marker == std::string::npos)
        return comment;
    return trimTrailingWhitespace(comment.substr(0, marker));
}

// The comment from its first "Please start" on; empty without one.
std::string closingHintOf(const std::string& comment)
{
    const size_t marker = comment.find(kClosingHintMarker);
    return marker == std::string::npos ? std::string() : comment.substr(marker);
}

} // namespace

// ==== Entry check ====

namespace {

// General purpose flag bit 0: the entry's data is encrypted.
constexpr unsigned kEncryptedFlag = 0x0001;

bool isSupportedData(const wxZipEntry& entry)
{
    const bool encrypted = (entry.GetFlags() & kEncryptedFlag) != 0;
    const int method = entry.GetMethod();
    return !encrypted && (method == wxZIP_METHOD_STORE ||
                          method == wxZIP_METHOD_DEFLATE);
}

} // namespace

bool checkEntry(const wxZipEntry& entry, const std::string& name)
{
    if (hasParentComponent(name)) {
        errno = EINVAL;
        return false;
    }
    if (!entry.IsDir() && !isSupportedData(entry)) {
        errno = ENOTSUP;
        return false;
    }
    return true;
}

// ==== Local headers ====

namespace {

// A file entry's local header, to be compared with its central record: the
// data is read by the local header's method and flags, so a header that
// differs would fail the entry only once earlier entries are written.
struct HeaderToCheck {
    wxFileOffset offset;
    uint32_t index;  // of the entry, in archive order (the reader counts in an int)
    uint16_t method;
    uint16_t flags;
};

// The fixed part of a ZIP local header, without its name and extra field.
constexpr size_t kLocalHeaderBytes = 30;

// Local headers that lie close together are read with one read, one far
// from the next with a read of its own: the data between them is not copied
// (most of a package) and there is not a read for every small file.
constexpr wxFileOffset kHeaderGap = 4 * 1024;
constexpr wxFileOffset kLargestHeaderRead = 64 * 1024;

// The ZIP64 block's id, and the value of a size field that leaves the size
// to it.
constexpr unsigned kZip64BlockId = 1;
constexpr uint32_t kSizeInZip64Block = 0xFFFFFFFF;

unsigned get16(const unsigned char* bytes)
{
    return bytes[0] | bytes[1] << 8;
}

uint32_t get32(const unsigned char* bytes)
{
    return get16(bytes) | static_cast<uint32_t>(get16(bytes + 2)) << 16;
}

// Up to size bytes at offset; fewer at the end of the file or on a read
// error.
size_t readAt(int fd, wxFileOffset offset, unsigned char* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, out + done, size - done, offset + wxFileOffset(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// Whether a local header whose size fields leave sizes to a ZIP64 block has
// one that holds them, as the reader requires (a header without any block
// is read by its fields). The extra field is read on its own: such headers
// are few.
bool holdsZip64Sizes(int fd, wxFileOffset extraOffset, size_t extraLength, unsigned needed)
{
    std::vector<unsigned char> extra(extraLength);
    if (readAt(fd, extraOffset, extra.data(), extraLength) != extraLength)
        return false;
    for (size_t at = 0; extraLength - at >= 4;) {
        const size_t length = std::min<size_t>(get16(&extra[at + 2]), extraLength - at - 4);
        if (get16(&extra[at]) == kZip64BlockId)
            return length >= 16 || length >= 8 * needed;
        at += 4 + length;
    }
    return true;
}

// Whether the local header is there whole (with its name and extra field)
// and gives its central record's method and encryption flag.
bool matchesLocalHeader(int fd, wxFileOffset length, const unsigned char* header,
                        size_t available, const HeaderToCheck& want)
{
    if (available < kLocalHeaderBytes || std::memcmp(header, "PK\x03\x04", 4) != 0)
        return false;
    const unsigned flags = get16(header + 6);
    const unsigned method = get16(header + 8);
    const size_t nameLength = get16(header + 26);
    const size_t extraLength = get16(header + 28);
    const wxFileOffset extraOffset =
        want.offset + wxFileOffset(kLocalHeaderBytes) + wxFileOffset(nameLength);
    if (extraOffset + wxFileOffset(extraLength) > length || method != want.method ||
        (flags & kEncryptedFlag) != (want.flags & kEncryptedFlag))
        return false;
    const unsigned needed = (get32(header + 18) == kSizeInZip64Block) +
                            (get32(header + 22) == kSizeInZip64Block);
    return needed == 0 || holdsZip64Sizes(fd, extraOffset, extraLength, needed);
}

// The archive index of the first entry whose local header fails, or
// SIZE_MAX. The headers are read in file order, whatever the list's order.
size_t firstMismatchedHeader(const PackageFile& package, std::vector<HeaderToCheck> headers)
{
    PackageStream stream(package);
    const int fd = stream.descriptor();
    const wxFileOffset length = stream.GetLength();
    std::sort(headers.begin(), headers.end(),
              [](const HeaderToCheck& a, const HeaderToCheck& b) { return a.offset < b.offset; });
    std::vector<unsigned char> bytes;
    size_t first = SIZE_MAX;
    for (size_t from = 0; from < headers.size();) {
        const wxFileOffset start = headers[from].offset;
        size_t to = from;
        while (to + 1 < headers.size() &&
               headers[to + 1].offset - headers[to].offset <= kHeaderGap &&
               headers[to + 1].offset - start <= kLargestHeaderRead)
            ++to;
        bytes.resize(static_cast<size_t>(headers[to].offset - start) + kLocalHeaderBytes);
        const size_t got = fd < 0 ? 0 : readAt(fd, start, bytes.data(), bytes.size());
        for (size_t i = from; i <= to; ++i) {
            const size_t at = static_cast<size_t>(headers[i].offset - start);
            if (!matchesLocalHeader(fd, length, bytes.data() + at, got > at ? got - at : 0,
                                    headers[i]))
                first = std::min<size_t>(first, headers[i].index);
        }
        from = to + 1;
    }
    return first;
}

} // namespace

// ==== Entry list ====

namespace {

// What an entry will put on disk, as its central record tells; its name
// lies in the list's names.
struct PlannedObject {
    uint32_t nameBlock;
    uint32_t nameAt;
    uint32_t nameLength;
    bool folder;
    wxFileOffset size;
};

// The names of a list's entries, many to a block: a string of its own for
// each took more memory than the name itself, and a block, once made, never
// moves.
class NameStore {
public:
    void add(const std::string& name, PlannedObject& object)
    {
        if (blocks_.empty() || blocks_.back().size() + name.size() > blocks_.back().capacity()) {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(kBlockBytes, name.size()));
        }
        object.nameBlock = static_cast<uint32_t>(blocks_.size() - 1);
        object.nameAt = static_cast<uint32_t>(blocks_.back().size());
        object.nameLength = static_cast<uint32_t>(name.size());
        blocks_.back() += name;
    }

    std::string_view nameOf(const PlannedObject& object) const
    {
        return std::string_view(blocks_[object.nameBlock]).substr(object.nameAt,
                                                                  object.nameLength);
    }

private:
    static constexpr size_t kBlockBytes = 64 * 1024;
    std::vector<std::string> blocks_;
};

// What one walk over the whole list of entries found.
struct ListCheck {
    enum Outcome { kSound, kUnreadable, kDamaged, kRefusedEntry };
    Outcome outcome = kSound;
    std::string refusedName;  // the refused entry's name
    int error = 0;            // and why
    std::vector<PlannedObject> objects;
    NameStore names;
};

// The smallest a central record can be: no list holds more entries than
// its package's length over this, whatever its end record counts.
constexpr wxFileOffset kSmallestCentralRecord = 46;

// Walks the whole list of entries once, with a reader of its own, so that a
// fault the list already shows stops the run before anything is written:
// the first entry in archive order that fails its own check or its local
// header's is refused.
ListCheck checkEntryList(const PackageFile& package)
{
    PackageStream stream(package);
    wxZipInputStream list(stream, wxConvISO8859_1);
    ListCheck check;
    std::vector<HeaderToCheck> headers;
    // Sized once where the count is believable: grown by doubling, the
    // lists of 100,000 entries took half as much memory again.
    const wxFileOffset believable = stream.GetLength() / kSmallestCentralRecord;
    const size_t expected =
        static_cast<size_t>(std::clamp<wxFileOffset>(list.GetTotalEntries(), 0, believable));
    check.objects.reserve(expected);
    headers.reserve(expected);
    uint64_t listed = 0;
    bool refused = false;
    while (wxZipEntry* next = list.GetNextEntry()) {
        std::unique_ptr<wxZipEntry> entry(next);
        ++listed;
        std::string name = entryName(*entry);
        if (!checkEntry(*entry, name)) {
            check.outcome = ListCheck::kRefusedEntry;
            check.error = errno;
            check.refusedName = std::move(name);
            refused = true;
            break;
        }
        // Folder entries are never opened: their local headers play no part.
        if (!entry->IsDir())
            headers.push_back({entry->GetOffset(), static_cast<uint32_t>(check.objects.size()),
                               static_cast<uint16_t>(entry->GetMethod()),
                               static_cast<uint16_t>(entry->GetFlags())});
        PlannedObject& object = check.objects.emplace_back();
        check.names.add(name, object);
        object.folder = entry->IsDir();
        object.size = entry->GetSize();
    }
    const size_t mismatched = firstMismatchedHeader(package, std::move(headers));
    if (mismatched != SIZE_MAX) {
        check.outcome = ListCheck::kRefusedEntry;
        check.error = EIO;
        check.refusedName = std::string(check.names.nameOf(check.objects[mismatched]));
        return check;
    }
    if (refused)
        return check;
    // A list shorter than the end record's count, or one that a record
    // other than a central or end record cuts short, is damaged.
    const int counted = list.GetTotalEntries();
    if (list.GetLastError() == wxSTREAM_READ_ERROR ||
        listed < static_cast<uint64_t>(std::max(counted, 0)))
        check.outcome = ListCheck::kDamaged;
    else if (listed == 0)
        check.outcome = ListCheck::kUnreadable;
    return check;
}

// Test mode's listing: every file entry's name, in archive order.
void listFiles(const ListCheck& check)
{
    std::string line;
    for (const PlannedObject& object : check.objects)
        if (!object.folder)
            printListedName(check.names.nameOf(object), line);
}

} // namespace

// ==== Space check ====

namespace {

// What a package will take of one file system, at the most at any moment.
struct SpaceNeed {
    dev_t device;
    std::string folder;  // an existing folder on it
    struct statvfs space;  // what it holds, read once
    uint64_t blockSize;
    uint64_t bytes = 0;  // the peak
    uint64_t heldBytes = 0;
    uint64_t inodes = 0;
};

// The nearest folder on the way to path that exists (path itself included),
// with its file system. Links are followed: entries will be written through
// the links that the folders on the way hold.
bool findExistingFolder(std::string path, std::string& folder, dev_t& device)
{
    for (;;) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            folder = path;
            device = info.st_dev;
            return true;
        }
        const std::string parent = parentFolder(path);
        if (parent == path)
            return false;
        path = parent;
    }
}

// Compressed and deduplicating file systems hold more than the sizes say.
bool mayHoldMoreThanSizes(const std::string& folder)
{
    constexpr long kBtrfs = 0x9123683E;
    constexpr long kZfs = 0x2FC12FC1;
    constexpr long kBcachefs = 0xCA451A4E;
    struct statfs info;
    if (statfs(folder.c_str(), &info) != 0)
        return true;
    const long type = static_cast<long>(info.f_type);
    return type == kBtrfs || type == kZfs || type == kBcachefs;
}

uint64_t roundUp(uint64_t size, uint64_t blockSize)
{
    return (size + blockSize - 1) / blockSize * blockSize;
}

// The file system that a new object at path lands on, found once per folder.
SpaceNeed* needOn(std::vector<SpaceNeed>& needs, std::map<std::string, size_t>& byFolder,
                  const std::string& path)
{
    const std::string parent = parentFolder(path);
    const auto known = byFolder.find(parent);
    if (known != byFolder.end())
        return known->second < needs.size() ? &needs[known->second] : nullptr;
    size_t index = needs.size();
    std::string folder;
    dev_t device;
    struct statvfs info;
    if (findExistingFolder(parent, folder, device)) {
        for (size_t i = 0; i < needs.size(); ++i)
            if (needs[i].device == device)
                index = i;
        if (index == needs.size() && statvfs(folder.c_str(), &info) == 0) {
            const uint64_t blockSize = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
            needs.push_back({device, folder, info, blockSize != 0 ? blockSize : 1});
        }
    }
    byFolder[parent] = index < needs.size() ? index : SIZE_MAX;
    return index < needs.size() ? &needs[index] : nullptr;
}

// What the objects take, file system by file system, in the order they are
// written: a new file takes its blocks and an inode, a replaced file gives
// its blocks back once its replacement is complete, a new folder takes a
// block and an inode.
std::vector<SpaceNeed> spaceNeeds(const ListCheck& check, const std::string& destination)
{
    std::vector<SpaceNeed> needs;
    std::map<std::string, size_t> byFolder;
    // Nothing exists in a folder that does not: one look for each folder
    // spares one for each object of a new product.
    std::map<std::string, bool> folderExists;
    for (const PlannedObject& object : check.objects) {
        std::string path = destination + "/";
        path += check.names.nameOf(object);
        if (!path.empty() && path.back() == '/')
            path.pop_back();
        const std::string parent = parentFolder(path);
        auto folder = folderExists.find(parent);
        if (folder == folderExists.end()) {
            struct stat info;
            const bool isFolder = stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            folder = folderExists.emplace(parent, isFolder).first;
        }
        struct stat existing;
        const bool exists = folder->second && stat(path.c_str(), &existing) == 0;
        if (object.folder && exists)
            continue;
        SpaceNeed* need = needOn(needs, byFolder, path);
        if (need == nullptr)
            continue;
        const uint64_t size = object.folder ? need->blockSize
                                            : roundUp(static_cast<uint64_t>(object.size),
                                                      need->blockSize);
        // Recorded sizes may add up past 64 bits: the sum then stays at the
        // largest, which no file system holds.
        need->heldBytes += std::min(size, UINT64_MAX - need->heldBytes);
        need->bytes = std::max(need->bytes, need->heldBytes);
        need->inodes += 1;
        // A file with other links keeps its blocks.
        if (exists && S_ISREG(existing.st_mode) && existing.st_nlink == 1) {
            const uint64_t given = static_cast<uint64_t>(existing.st_blocks) * 512;
            need->heldBytes -= std::min(need->heldBytes, given);
            need->inodes -= 1;
        }
    }
    return needs;
}

// False, with what is missing, when a file system cannot hold what the
// package needs of it. Where the check cannot be made, or the file system
// sets no limit, nothing is refused.
bool fitsOnDisk(const SpaceNeed& need, std::string& problem)
{
    const struct statvfs& info = need.space;
    if (info.f_blocks == 0 || mayHoldMoreThanSizes(need.folder))
        return true;
    // Root may use the blocks and inodes kept back for it.
    const bool privileged = geteuid() == 0;
    const uint64_t bytes =
        static_cast<uint64_t>(privileged ? info.f_bfree : info.f_bavail) * need.blockSize;
    const bool inodesLimited = info.f_files != 0;
    const uint64_t inodes = privileged ? info.f_ffree : info.f_favail;
    if (need.bytes <= bytes && (!inodesLimited || need.inodes <= inodes))
        return true;
    problem = "the package needs " + std::to_string(need.bytes) + " bytes and " +
              std::to_string(need.inodes) + " inodes there, " + std::to_string(bytes) +
              " bytes and " + (inodesLimited ? std::to_string(inodes) : "any number of") +
              " inodes are available";
    return false;
}

} // namespace

// ==== Package signature ====
// A signed package is checked whole, every byte, before anything is written
// or run: the signature must hold for the public key the package carries,
// over the length it was signed at, and the package must carry one
// signature only. This proves that the package is as its signer made it
// and names the key; whether that key is the vendor's is checked outside
// the stub (orva-pack --verify --key, minisign -V), since the stub reads
// no configuration. A package whose product folder record carries no
// signature field is unsigned and runs as ever.

namespace {

struct SignatureCheck {
    enum Outcome { kUnsigned, kSound, kChanged, kOtherLength, kSeveral, kUnknownKind, kUnread };
    Outcome outcome = kUnsigned;
    std::string keyId;
    uint64_t signedLength = 0;
    uint64_t length = 0;
    size_t count = 0;  // signature fields found
    int error = 0;     // for kUnread
};

// The signature fields of every central record after the first, counted
// with a reader of its own; only a signed package pays for this walk.
size_t countLaterSignatureFields(wxZipInputStream& list)
{
    size_t count = 0;
    while (wxZipEntry* next = list.GetNextEntry()) {
        const std::unique_ptr<wxZipEntry> entry(next);
        if (entry->GetExtraLen() > 0)
            count += findSignatureFields(entry->GetExtra(), entry->GetExtraLen()).size();
    }
    return count;
}

// Whether the bytes at the field's signature offset are the field the
// reader gave: the bytes the digest leaves out must be the signature.
bool isFieldAtItsOffset(int fd, const SignatureField& field)
{
    if (field.signatureOffset < kSignatureInField)
        return false;
    unsigned char stored[kSignatureFieldBytes];
    const wxFileOffset start = static_cast<wxFileOffset>(field.signatureOffset - kSignatureInField);
    return readAt(fd, start, stored, sizeof stored) == sizeof stored &&
           std::memcmp(stored, field.bytes.data(), sizeof stored) == 0;
}

SignatureCheck checkPackageSignature(const PackageFile& package)
{
    SignatureCheck check;
    PackageStream stream(package);
    wxZipInputStream list(stream, wxConvISO8859_1);
    const std::unique_ptr<wxZipEntry> first(list.GetNextEntry());
    if (!first || first->GetExtraLen() == 0)
        return check;
    const std::vector<SignatureField> fields =
        findSignatureFields(first->GetExtra(), first->GetExtraLen());
    if (fields.empty())
        return check;
    const SignatureField& field = fields.front();
    check.count = fields.size() + countLaterSignatureFields(list);
    check.keyId = keyIdText(field.keyId);
    check.signedLength = field.signedLength;
    check.length = static_cast<uint64_t>(stream.GetLength());
    if (check.count > 1) {
        check.outcome = SignatureCheck::kSeveral;
        return check;
    }
    if (!isKnownSignatureField(field)) {
        check.outcome = SignatureCheck::kUnknownKind;
        return check;
    }
    if (field.signedLength != check.length) {
        check.outcome = SignatureCheck::kOtherLength;
        return check;
    }
    const int fd = stream.descriptor();
    if (check.length < kSignatureBytes || field.signatureOffset > check.length - kSignatureBytes ||
        !isFieldAtItsOffset(fd, field)) {
        check.outcome = SignatureCheck::kChanged;
        return check;
    }
    // Only a signed package starts libsodium, which picks its fastest
    // BLAKE2b for this processor.
    unsigned char digest[kDigestBytes];
    if (sodium_init() < 0) {
        errno = ENOSYS;
        check.outcome = SignatureCheck::kUnread;
        check.error = errno;
        return check;
    }
    if (!packageDigest(fd, check.length, field.signatureOffset, digest)) {
        check.outcome = SignatureCheck::kUnread;
        check.error = errno;
        return check;
    }
    check.outcome = crypto_sign_ed25519_verify_detached(field.signature, digest, sizeof digest,
                                                field.publicKey) == 0
                        ? SignatureCheck::kSound
                        : SignatureCheck::kChanged;
    return check;
}

// The line that refuses a package whose signature does not hold; empty
// for an unsigned package and a sound signature.
std::string signatureRefusal(const PackageFile& package, const SignatureCheck& check)
{
    const std::string named = "Package file '" + shownName(package.shownPath) + "' ";
    switch (check.outcome) {
    case SignatureCheck::kUnsigned:
    case SignatureCheck::kSound:
        return "";
    case SignatureCheck::kChanged:
        return named + "does not match its signature (key " + check.keyId +
               "): it was changed after it was signed.";
    case SignatureCheck::kOtherLength:
        return named + "does not match its signature (key " + check.keyId + "): it is " +
               std::to_string(check.length) + " bytes long and was signed at " +
               std::to_string(check.signedLength) + " bytes.";
    case SignatureCheck::kSeveral:
        return named + "carries " + std::to_string(check.count) +
               " signatures; a signed package carries one.";
    case SignatureCheck::kUnknownKind:
        return named + "carries a signature of a kind this installer cannot check.";
    case SignatureCheck::kUnread:
        return "Can not check the signature of package file '" + shownName(package.shownPath) +
               "' (error " + errorDescription(check.error) + ").";
    }
    return "";
}

// True when the package is unsigned or its signature holds; otherwise the
// refusal is printed. keyId is the signer's key for a signed package, else
// empty.
[[nodiscard]] bool acceptPackageSignature(const PackageFile& package, std::string& keyId)
{
    const SignatureCheck check = checkPackageSignature(package);
    const std::string refusal = signatureRefusal(package, check);
    if (!refusal.empty()) {
        printLine(refusal);
        return false;
    }
    keyId = check.outcome == SignatureCheck::kSound ? check.keyId : std::string();
    return true;
}

// Test mode's last line for a signed package.
void listSignature(const std::string& keyId)
{
    if (!keyId.empty())
        printLine("Signed with key " + keyId + ".");
}

} // namespace

// ==== Stop signals ====
// SIGINT, SIGTERM, SIGHUP or SIGQUIT from the start of the extraction until
// the post-install script starts asks the run to stop: the handler records
// the first one, and the loops that write ask stopSignal() and stop. They
// ask before each entry (writeEntries), before each buffer of a file and
// within a write cut short (copyEntryData and writeAll in extraction.cpp),
// and within a line of output (writeOutput). A file stopped that way fails
// with EINTR and, as any failed file, leaves nothing under its name;
// writeEntries then settles what was written before and ends the run by
// endByStopSignal: the "Installation interrupted" line, then the signal
// itself. A stop during the final flushes ends the run the same way, as not
// all of it is known to be on disk yet. A stop after them leaves a complete
// installation: finishInstallation prints the summary whole, then, with
// the stop signals held back (holdStopSignals), does not start the script
// and says so, and ends the run by the signal (endBySignal). Held back,
// with the dispositions the run started with, a later stop lands once the
// script has started, as during the script.

namespace {

// The signals that ask a run to stop, with the names the line gives them.
struct StopSignal {
    int number;
    const char* text;
};
constexpr StopSignal kStopSignals[] = {
    {SIGINT, "Interrupt"}, {SIGTERM, "Terminated"}, {SIGHUP, "Hangup"}, {SIGQUIT, "Quit"}};

void printInterrupted(int number)
{
    printLine("Installation " + interruptionText(number) + ".");
}

volatile sig_atomic_t receivedStopSignal = 0;

void recordStopSignal(int number)
{
    if (receivedStopSignal == 0)
        receivedStopSignal = number;
}

// What the run found the stop signals at, and the mask before they were
// held back.
struct CaughtStopSignals {
    struct sigaction before[std::size(kStopSignals)];
    bool caught[std::size(kStopSignals)] = {};
    sigset_t maskBefore;
    bool held = false;
};
CaughtStopSignals caughtStopSignals;

// The handler's install. A signal that was ignored when the run started
// (as under nohup) stays ignored. Calls that wait (the opening of a fifo,
// say) are not restarted but end with EINTR, and a second signal of the
// same kind ends the run at once, the default way.
void catchStopSignals()
{
    struct sigaction catcher {};
    catcher.sa_handler = recordStopSignal;
    sigemptyset(&catcher.sa_mask);
    catcher.sa_flags = SA_RESETHAND;
    CaughtStopSignals& state = caughtStopSignals;
    for (size_t at = 0; at < std::size(kStopSignals); ++at)
        state.caught[at] = sigaction(kStopSignals[at].number, nullptr, &state.before[at]) == 0 &&
                           state.before[at].sa_handler != SIG_IGN &&
                           sigaction(kStopSignals[at].number, &catcher, nullptr) == 0;
}

// Catches the stop signals for the run; the dispositions and the mask the
// run started with are back when it ends, however it ends (completion
// gives them back before the script already).
class StopSignalsCaught {
public:
    StopSignalsCaught() { catchStopSignals(); }
    ~StopSignalsCaught()
    {
        holdStopSignals();
        letStopSignalsThrough();
    }
    StopSignalsCaught(const StopSignalsCaught&) = delete;
    StopSignalsCaught& operator=(const StopSignalsCaught&) = delete;
};

// Says why the run ends and ends it by the signal that stopped it.
int endByStopSignal(int number)
{
    printInterrupted(number);
    endBySignal(number);
    return kExitFailure;
}

} // namespace

int stopSignal()
{
    return receivedStopSignal;
}

std::string interruptionText(int number)
{
    const char* text = "";
    for (const StopSignal& known : kStopSignals)
        if (known.number == number)
            text = known.text;
    return "interrupted by signal " + std::to_string(number) + " (" + text + ")";
}

void holdStopSignals()
{
    CaughtStopSignals& state = caughtStopSignals;
    if (state.held)
        return;
    sigset_t stops;
    sigemptyset(&stops);
    for (const StopSignal& stop : kStopSignals)
        sigaddset(&stops, stop.number);
    state.held = sigprocmask(SIG_BLOCK, &stops, &state.maskBefore) == 0;
    for (size_t at = 0; at < std::size(kStopSignals); ++at)
        if (state.caught[at])
            (void)sigaction(kStopSignals[at].number, &state.before[at], nullptr);
}

void letStopSignalsThrough()
{
    CaughtStopSignals& state = caughtStopSignals;
    if (state.held)
        (void)sigprocmask(SIG_SETMASK, &state.maskBefore, nullptr);
    state.held = false;
}

void endBySignal(int number)
{
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)sigaction(number, &standard, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(number);
}

// ==== The run ====

namespace {

// Writes every entry, then settles the session: kExitSuccess when all of it
// is on disk. Otherwise the run's end is said here, and its exit status
// returned: a failed entry's line and settled session, or the stop
// signal's line and the run ended by that signal (a stop that came while an
// entry was written is no failure of that entry).
int writeEntries(wxZipInputStream& archive, PackageReader& dataReader,
                 wxCmdLineParser& commandLine, const PackageFile& package)
{
    WriteSession session;
    FirstFailure ignored;
    while (wxZipEntry* next = archive.GetNextEntry()) {
        std::unique_ptr<wxZipEntry> entry(next);
        if (stopSignal() != 0)
            break;
        if (!extractZipFileEntry(dataReader, entry.get(), commandLine, session)) {
            const int entryError = errno;
            // What was written before the failure stays, with its own bits,
            // on disk.
            (void)session.settle(ignored);
            if (stopSignal() != 0 && entryError == EINTR)
                return endByStopSignal(stopSignal());
            printEntryFailure(entryName(*entry), entryError);
            return stopSignal() != 0 ? endByStopSignal(stopSignal()) : kExitFailure;
        }
    }
    if (stopSignal() != 0) {
        (void)session.settle(ignored);
        return endByStopSignal(stopSignal());
    }
    // The list was walked whole before; a reader that ends early now met
    // the file changing under it.
    if (archive.GetLastError() == wxSTREAM_READ_ERROR) {
        (void)session.settle(ignored);
        printDamagedPackage(package);
        return kExitFailure;
    }
    FirstFailure unsettled;
    if (!session.settle(unsettled)) {
        printEntryFailure(unsettled.path, unsettled.error);
        return kExitFailure;
    }
    // A stop during the final flushes came before all of it was known to be
    // on disk: the run ends as during the entries.
    if (stopSignal() != 0)
        return endByStopSignal(stopSignal());
    return kExitSuccess;
}

// A standard descriptor closed at start would be the next file opened, the
// package, and the post-install script would read or write that. Each is
// opened on /dev/null for reading: input ends at once, and writes still
// fail (EBADF) as they would on the closed descriptor, so a closed standard
// output still counts as output that was not delivered. Not close-on-exec:
// the script gets them as its own standard descriptors.
[[nodiscard]] bool openClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: the ones below are open by now.
        const int opened = open("/dev/null", O_RDONLY);
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            return false;
        }
    }
    return true;
}

} // namespace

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
    // Nothing of a package whose signature fails is shown or written.
    std::string signerKey;
    if (!acceptPackageSignature(package, signerKey))
        return kExitFailure;
    const bool testMode = isOptionGiven(commandLine, kOptionTest);
    if (!testMode)
        printLine(bannerOf(comment));
    const std::string closingHint = testMode ? std::string() : closingHintOf(comment);
    if (check.outcome == ListCheck::kDamaged) {
        printDamagedPackage(package);
        return kExitFailure;
    }
    if (check.outcome == ListCheck::kRefusedEntry) {
        printEntryFailure(check.refusedName, check.error);
        return kExitFailure;
    }
    // A destination that cannot hold the product is refused before anything
    // is written, rather than left full with a product cut short.
    for (const SpaceNeed& need :
         spaceNeeds(check, destinationFolder(commandLine))) {
        std::string shortfall;
        if (!fitsOnDisk(need, shortfall)) {
            printNoSpace(need.folder, shortfall);
            return kExitFailure;
        }
    }
    // The check of the list has checked every entry as test mode does and
    // read every file entry's local header: the listing comes from it,
    // without a second walk of the list or a write session.
    if (testMode) {
        listFiles(check);
        listSignature(signerKey);
        return kExitSuccess;
    }

    // The list and the data are read through readers of their own, so that
    // each reads its part of the file front to back instead of seeking
    // between the two for every entry.
    PackageStream dataStream(package);
    PackageReader dataReader(dataStream, wxConvISO8859_1);
    const StopSignalsCaught stopSignalsCaught;
    const int written = writeEntries(archive, dataReader, commandLine, package);
    if (written != kExitSuccess)
        return written;
    timeZoneHeld.reset();
    return finishInstallation(commandLine, closingHint) ? kExitSuccess : kExitFailure;
}

// Weak, so that a harness with a main of its own (the fuzzer) links these
// same objects.
__attribute__((weak)) int main(int argc, char** argv)
{
    silenceDependency();
    if (!openClosedStandardDescriptors())
        return kExitFailure;
    // A reader that goes away (./package | head -1) must not end the
    // installation halfway; the failed line shows in the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = runPackage(ownPackageFile(), argc, argv);
    return isOutputDelivered() ? status : kExitFailure;
}
