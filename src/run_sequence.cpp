// Package and run control: the command line, the help text, the banner, the
// loop over the archive entries and the exit status.
#include "orva_sfx.h"

#include <wx/cmdline.h>
#include <wx/log.h>
#include <wx/strconv.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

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

// The running executable as the system names it (argv[0] is the caller's
// choice and may name another file): the path to open and the path to name
// in messages.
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
        // Not handed to the post-install script.
        (void)fcntl(fd_, F_SETFD, FD_CLOEXEC);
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

bool isSupportedData(const wxZipEntry& entry)
{
    const bool encrypted = (entry.GetFlags() & 0x0001) != 0;
    const int method = entry.GetMethod();
    return !encrypted && (method == wxZIP_METHOD_STORE ||
                          method == wxZIP_METHOD_DEFLATE);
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

std::string cutAtNul(std::string text)
{
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.erase(nul);
    return text;
}

std::string entryName(const wxZipEntry& entry)
{
    const wxString name = entry.GetName(wxPATH_UNIX);
    const bool utf8 = (entry.GetFlags() & wxZIP_LANG_ENC_UTF8) != 0;
    const wxCharBuffer bytes = utf8 ? name.utf8_str()
                                    : name.mb_str(wxConvISO8859_1);
    return cutAtNul(std::string(bytes.data(), bytes.length()));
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

std::string destinationFolder(wxCmdLineParser& commandLine)
{
    wxString value;
    if (!findOptionValue(commandLine, kOptionPath, value))
        return kDefaultDestination;
    return toBytes(value);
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
    if (!testMode)
        printLine(bannerOf(comment));
    const std::string closingHint = testMode ? std::string() : closingHintOf(comment);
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
    wxZipInputStream dataReader(dataStream, wxConvISO8859_1);
    ExtractionRecord record;
    while (wxZipEntry* next = archive.GetNextEntry()) {
        std::unique_ptr<wxZipEntry> entry(next);
        if (!extractZipFileEntry(dataReader, entry.get(), commandLine, record)) {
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

// Weak, so that a harness with a main of its own (the fuzzer) links these
// same objects.
__attribute__((weak)) int main(int argc, char** argv)
{
    silenceDependency();
    return runPackage(ownPackageFile(argv[0]), argc, argv);
}
