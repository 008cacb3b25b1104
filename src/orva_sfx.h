// Build constants, option names and the contracts between the subsystems of
// the extractor stub.
//
// The stub builds on Linux only: O_PATH, readlinkat(fd, ""), getauxval and
// sync_file_range are used without a fallback.
//
// Where a helper lives: one that two subsystems use lives with the
// subsystem whose concept it is and is declared here (the trust rule and
// path splitting belong to extraction; completion, which builds on them,
// calls them through this header). One that the packer shares too is an
// inline function here, since the packer links none of the stub's objects.
// One that a single source uses is file-local to it.
//
// Sections: the build constants and option names, what is shared with the
// packer (the ZIP fields, then the package signature), then one per
// subsystem in the order a run uses them (package and run control, entry
// extraction, completion).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <sodium.h>

#include <wx/log.h>
#include <wx/strconv.h>
#include <wx/string.h>

class wxCmdLineParser;
class wxZipEntry;
class wxZipInputStream;

// ==== Build constants and option names ====

// Fixed when the program is built; never taken from the archive.
inline constexpr char kProductFolder[] = "ORVA";
inline constexpr char kPackageVersion[] = "ORVA-SE 9.6.1.20230511";
inline constexpr char kClosingHintMarker[] = "Please start";
inline constexpr char kScriptFolder[] = "scripts";
inline constexpr char kScriptName[] = "autorun.sh";

// Short names of the options, as the option table declares them.
inline constexpr char kOptionHelp[] = "h";
inline constexpr char kOptionVerbose[] = "v";
inline constexpr char kOptionPath[] = "p";
inline constexpr char kOptionTest[] = "t";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// ==== Shared with the packer ====

// Names, the comment and paths are byte strings. wx strings hold them one
// byte per character (ISO-8859-1), which round-trips every byte.
[[nodiscard]] inline std::string toBytes(const wxString& text)
{
    // Narrowed character by character: the general conversion costs more
    // than the rest of reading a central record. A character past one byte
    // (none that the readers make) goes the general way.
    const wchar_t* wide = text.wc_str();
    const size_t length = text.length();
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned long>(wide[i]) > 0xFF) {
            const wxCharBuffer converted = text.mb_str(wxConvISO8859_1);
            return std::string(converted.data(), converted.length());
        }
        bytes[i] = static_cast<char>(wide[i]);
    }
    return bytes;
}

[[nodiscard]] inline wxString fromBytes(const std::string& bytes)
{
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

// True for a name with a ".." component: the extractor refuses it and the
// packer never writes one.
[[nodiscard]] inline bool hasParentComponent(const std::string& name)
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

// The folder that holds path: "." for a bare name, "/" for a name in the
// root folder.
[[nodiscard]] inline std::string parentFolder(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The absolute path with every link resolved; empty when it cannot be
// resolved.
[[nodiscard]] inline std::string resolvedPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string absolute(resolved);
    std::free(resolved);
    return absolute;
}

// ==== Package signatures (shared with the packer) ====
// A signed package carries one signature field, an extra field of the
// product folder's central record (the archive's first): ZIP readers read
// over it and nothing is installed from it. Its data, little-endian:
//   version (2 bytes, 1), key ID (8, as minisign stores it), public key
//   (32), signed length (8: the whole package's length), signature offset
//   (8: where the signature's first byte lies in the package), signature
//   (64).
// The signature is Ed25519 over the BLAKE2b-512 of kSignatureDomain
// followed by every byte of the package but the signature's own 64, so the
// stub image, every entry, the central directory, the end records, the
// comment and the rest of this field are covered. The domain keeps a
// package's signature from standing for any file minisign signs.
inline constexpr uint16_t kSignatureFieldId = 0x4f53;  // "SO"
inline constexpr uint16_t kSignatureVersion = 1;
inline constexpr size_t kKeyIdBytes = 8;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kDigestBytes = 64;
inline constexpr size_t kSignatureDataBytes =
    2 + kKeyIdBytes + kPublicKeyBytes + 8 + 8 + kSignatureBytes;
inline constexpr size_t kSignatureFieldBytes = 4 + kSignatureDataBytes;
// Where the signature starts within the field, its header included.
inline constexpr size_t kSignatureInField = kSignatureFieldBytes - kSignatureBytes;
inline constexpr char kSignatureDomain[] = "orva-sfx package signature 1";

struct SignatureField {
    uint16_t version = 0;
    size_t dataBytes = 0;  // as the field's header gives it
    unsigned char keyId[kKeyIdBytes] = {};
    unsigned char publicKey[kPublicKeyBytes] = {};
    uint64_t signedLength = 0;
    uint64_t signatureOffset = 0;
    unsigned char signature[kSignatureBytes] = {};
    std::string bytes;  // the whole field, header included
};

[[nodiscard]] inline uint64_t readLittleEndian(const unsigned char* bytes, size_t count)
{
    uint64_t value = 0;
    for (size_t i = count; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

// The signature fields among the blocks of an extra field, in order; a
// block that runs past the end ends the walk.
[[nodiscard]] inline std::vector<SignatureField> findSignatureFields(const char* extra,
                                                                   size_t length)
{
    std::vector<SignatureField> found;
    const auto* bytes = reinterpret_cast<const unsigned char*>(extra);
    for (size_t at = 0; extra != nullptr && length - at >= 4;) {
        const size_t dataBytes = readLittleEndian(bytes + at + 2, 2);
        if (dataBytes > length - at - 4)
            break;
        if (readLittleEndian(bytes + at, 2) == kSignatureFieldId) {
            SignatureField& field = found.emplace_back();
            field.dataBytes = dataBytes;
            field.bytes.assign(extra + at, 4 + dataBytes);
            const unsigned char* data = bytes + at + 4;
            if (dataBytes >= 2)
                field.version = static_cast<uint16_t>(readLittleEndian(data, 2));
            if (dataBytes == kSignatureDataBytes) {
                std::memcpy(field.keyId, data + 2, kKeyIdBytes);
                std::memcpy(field.publicKey, data + 2 + kKeyIdBytes, kPublicKeyBytes);
                data += 2 + kKeyIdBytes + kPublicKeyBytes;
                field.signedLength = readLittleEndian(data, 8);
                field.signatureOffset = readLittleEndian(data + 8, 8);
                std::memcpy(field.signature, data + 16, kSignatureBytes);
            }
        }
        at += 4 + dataBytes;
    }
    return found;
}

// Whether a field is one this build reads: version 1, of its size.
[[nodiscard]] inline bool isKnownSignatureField(const SignatureField& field)
{
    return field.version == kSignatureVersion && field.dataBytes == kSignatureDataBytes;
}

// A key ID as minisign shows it: 16 upper-case hex digits, the stored
// bytes read as a little-endian number.
[[nodiscard]] inline std::string keyIdText(const unsigned char* keyId)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = kKeyIdBytes; i-- > 0;) {
        text += kDigits[keyId[i] >> 4];
        text += kDigits[keyId[i] & 15];
    }
    return text;
}

// Feeds state the first length bytes of fd, without the skipBytes at
// skipAt. False, with errno (EIO for a file shorter than length), when they
// cannot be read.
[[nodiscard]] inline bool hashFileBytes(crypto_generichash_blake2b_state& state, int fd,
                                        uint64_t length, uint64_t skipAt, uint64_t skipBytes)
{
    // Large reads: the hash, not the calls, should be what a check costs.
    constexpr size_t kChunk = size_t{1} << 20;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    const uint64_t skipEnd = skipAt + skipBytes;
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (uint64_t at = 0; at < length;) {
        if (skipBytes > 0 && at == skipAt) {
            at = skipEnd;
            continue;
        }
        // Up to the skipped bytes, then from their end on.
        const uint64_t stop = at < skipAt ? std::min(length, skipAt) : length;
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kChunk, stop - at));
        const ssize_t got = pread(fd, buffer.get(), wanted, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        crypto_generichash_blake2b_update(&state, buffer.get(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    return true;
}

// The digest that a package's signature signs: the package's first length
// bytes, read from fd, without the kSignatureBytes at signatureOffset.
// False, with errno (EIO for a file shorter than length), when they cannot
// be read.
[[nodiscard]] inline bool packageDigest(int fd, uint64_t length, uint64_t signatureOffset,
                                        unsigned char digest[kDigestBytes])
{
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, kDigestBytes);
    crypto_generichash_blake2b_update(&state,
                                      reinterpret_cast<const unsigned char*>(kSignatureDomain),
                                      sizeof kSignatureDomain - 1);
    if (!hashFileBytes(state, fd, length, signatureOffset, kSignatureBytes))
        return false;
    crypto_generichash_blake2b_final(&state, digest, kDigestBytes);
    return true;
}

// Switches the dependency's diagnostics off and makes its file names bytes.
// The first call of every run.
inline void silenceDependency()
{
    // Asserts are not logging: they would still reach standard error.
    wxSetAssertHandler(nullptr);
    wxLog::EnableLogging(false);
    wxConvFileName = &wxConvISO8859_1;
}

// ==== Package and run control (run_sequence.cpp) ====

// The package file: the path to open and the path to name in messages.
struct PackageFile {
    std::string openPath;
    std::string shownPath;
};

// The whole run over the given package file: returns the exit status.
[[nodiscard]] int runPackage(const PackageFile& package, int argc, char** argv);

// The inflater of deflated entries: ISA-L's where the build has it
// (ORVA_INFLATE=isal, the default), else zlib's.
// The fuzz target decodes every input with both. False when the build has
// no such inflater.
enum class Inflater { kZlib, kIsal };
[[nodiscard]] bool selectInflater(Inflater inflater);

// Asks the parsed command line about an option by its short name, at the
// moment the option is needed. The names are ASCII: no locale conversion.
[[nodiscard]] bool isOptionGiven(wxCmdLineParser& commandLine, const char* shortName);

// Writes one line to standard output at once, so that a child's output
// follows in order. A line that cannot be written (a closed pipe, a full
// disk, a closed descriptor) is noted, and the run goes on.
void printLine(const std::string& text);

// A name or path as a line shows it: on a terminal, control bytes (0x00 to
// 0x1F and 0x7F) as a backslash and three octal digits, so that a name
// cannot move the cursor or erase what was printed; elsewhere (a file, a
// pipe) unchanged.
[[nodiscard]] std::string shownName(const std::string& name);

// 0 while the run goes on; once SIGINT, SIGTERM, SIGHUP or SIGQUIT came
// between the start of the extraction and holdStopSignals, that signal:
// the loops that write ask, and stop, and so does completion before the
// script.
[[nodiscard]] int stopSignal();

// Once the installation is complete and reported: the stop signals get the
// dispositions the run started with back and are held back (blocked), so a
// stop either came before (stopSignal() says so) or lands when they are let
// through, once the script has started or instead of it.
void holdStopSignals();
void letStopSignalsThrough();

// "interrupted by signal 15 (Terminated)", as the run's lines say it.
[[nodiscard]] std::string interruptionText(int number);

// Ends the process by the signal, at its default disposition, so that a
// shell or a supervisor sees what happened. Returns only where that signal
// cannot end the process.
void endBySignal(int number);

// The destination folder named by "p", or "." when it was not given.
[[nodiscard]] std::string destinationFolder(wxCmdLineParser& commandLine);

// The entry's name as bytes: the reader's name in Unix form, with "/" at the
// end of a folder, cut at the first NUL.
[[nodiscard]] std::string entryName(const wxZipEntry& entry);

// False, with errno, for an entry that must not be extracted whatever the
// disk holds: EINVAL for a name with a ".." component, ENOTSUP for a file
// entry with an unsupported method or the encryption flag. name is the
// entry's entryName.
[[nodiscard]] bool checkEntry(const wxZipEntry& entry, const std::string& name);

// ==== Entry extraction (extraction.cpp) ====

// Owns one descriptor and closes it, keeping errno, when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(-1); }

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd)
    {
        if (fd_ >= 0) {
            const int error = errno;
            close(fd_);
            errno = error;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The components of a path, in order: empty and "." components name
// nothing and are left out; ".." is kept.
[[nodiscard]] std::vector<std::string> pathComponents(const std::string& path);

// Root and the running user are the only owners whose objects are taken
// as they are; another user may have put anything there.
[[nodiscard]] bool isTrustedOwner(uid_t owner);

// Links followed in one path at most, as the kernel counts them in one
// lookup.
inline constexpr int kMostLinksFollowed = 40;

// The first failure of a stretch of work that goes on past failures (the
// flushes, the bits of created folders): its errno and the path it
// concerned. Later failures do not replace it.
struct FirstFailure {
    int error = 0;
    std::string path;

    [[nodiscard]] bool happened() const { return error != 0; }
    void note(int code, const std::string& failedPath)
    {
        if (error == 0 && code != 0) {
            error = code;
            path = failedPath;
        }
    }
    void note(const FirstFailure& other) { note(other.error, other.path); }
};

// The write session of one run: what the run wrote, and the folders it
// keeps open between entries.
//
// Every folder under the destination folder is opened by its name inside
// the one before it, and a symbolic link there is followed only when root
// or the running user owns it (EACCES otherwise): no path is looked up
// again where another user could change it in between. A folder the run
// makes is opened and checked (a folder of root or the running user,
// empty, with the owner's bits alone) before it is used, and one below the
// destination is made under a temporary name and named only then, so no
// folder swapped in at its name is taken for it. The folders of the
// current entry stay open for the next one; a folder in which a name was
// added or replaced is flushed once the walk leaves it. Folders the run
// created get their own permission bits at the end, each through a
// descriptor of the very folder that was created, and every file written
// and every folder created or whose names changed is on disk before settle
// returns.
class WriteSession {
public:
    WriteSession();
    ~WriteSession();
    WriteSession(const WriteSession&) = delete;
    WriteSession& operator=(const WriteSession&) = delete;

    // Opens the folder that the components name below destination (the
    // same destination at every call) and lends its descriptor until the
    // next call. With makeMissing, missing folders are created with mode
    // (the destination's own included), another object on the way fails
    // with EEXIST, and a folder that is not the one made with EACCES;
    // without, a missing folder fails with ENOENT and another object with
    // ENOTDIR. False, with errno.
    [[nodiscard]] bool openFolder(const std::string& destination,
                                  const std::vector<std::string>& components,
                                  bool makeMissing, mode_t mode, int& folder);
    // A name in the folder that openFolder lent last was added or replaced.
    void noteNamesChanged();
    // Called before a file is written into folder: the first time in a run,
    // removes the temporaries that killed runs left there (regular files of
    // the running user, of the form ".orva-" and 12 hex digits, that no run
    // holds locked).
    void removeLeftoversIn(int folder);
    // A complete file: takes fd over and queues its flush; a flush that
    // fails is reported when the session settles. folder (borrowed) and
    // name say where it was written, so that it can be reached again
    // without its descriptor; -1 where it cannot.
    void addFile(int fd, const std::string& path, int folder = -1,
                 const std::string& name = std::string());
    // A folder outside the open ones whose names changed (a file replaced
    // through a link): takes fd over and queues its flush. False, with errno, when the
    // folder cannot be opened to be flushed.
    [[nodiscard]] bool addFolder(int fd, const std::string& path);
    // Closes the open folders, gives every created folder its bits (each
    // one before the folder that holds it), and waits until everything is
    // on disk. Called at the end of a run and also after an entry failed,
    // so that what was written before the failure keeps its bits and is on
    // disk. A created folder that is no longer the one created is left
    // alone and fails with EACCES. False, with the first failure in failure
    // and its errno in errno.
    [[nodiscard]] bool settle(FirstFailure& failure);

private:
    // The walk, the created folders and the flushes: extraction.cpp's own.
    struct State;
    std::unique_ptr<State> state_;
};

// Turns one entry into a folder or a regular file under the destination
// folder; in test mode ("t") only checks the entry's name and method and
// lists a file entry (the check of the list before the first entry has read
// its local header). Lists file entries in verbose mode ("v"). Borrows
// everything for the one call; the entry's data is read through dataReader,
// and what it writes is recorded in session.
// No caller uses test mode: the run lists a package from its list check.
// True when the entry was made (or passed the test). False, having printed
// nothing beyond the listing line, with errno naming the cause: the failing
// system call's code, EINVAL for a name with a ".." component, EIO for a
// missing local header or damaged data, ENOTSUP for an unsupported method
// or an encrypted entry, ENOSPC for a write that stored nothing, EACCES for
// another user's link on the way. A file entry that fails leaves no part of
// its file behind; an existing file it was to replace stays as it was.
[[nodiscard]] bool extractZipFileEntry(wxZipInputStream& dataReader,
                                       wxZipEntry* entry,
                                       wxCmdLineParser& commandLine,
                                       WriteSession& session);

// ==== Completion (completion.cpp) ====

// Ends a complete extraction: prints the closing hint (when no post-install
// script is in place), the installation summary, and runs the post-install
// script when there is one. True when there was no script or the script
// ran and exited with status 0. A stop signal that came before the script
// starts ends the run by that signal after the summary, and the script is
// not started (a line says so).
[[nodiscard]] bool finishInstallation(wxCmdLineParser& commandLine,
                                      const std::string& closingHint);
