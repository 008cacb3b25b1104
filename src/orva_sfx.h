// Build constants, option names and the contracts between the subsystems of
// the extractor stub.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

class wxCmdLineParser;
class wxString;
class wxZipEntry;
class wxZipInputStream;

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

inline constexpr char kDefaultDestination[] = ".";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// Size of the one buffer that every entry's data streams through.
inline constexpr size_t kCopyBufferSize = 256 * 1024;
// How much of a file is written before its writeback to disk is started.
inline constexpr off_t kWritebackStretch = 8 * 1024 * 1024;

// Names, the comment and paths are byte strings. wx strings hold them one
// byte per character (ISO-8859-1), which round-trips every byte.
[[nodiscard]] std::string toBytes(const wxString& text);
[[nodiscard]] wxString fromBytes(const std::string& bytes);
// Names and the comment end at their first NUL byte.
[[nodiscard]] std::string cutAtNul(std::string text);

// The running executable as the system names it (argv[0] is the caller's
// choice and may name another file): the path to open and the path to name
// in messages.
struct PackageFile {
    std::string openPath;
    std::string shownPath;
};
[[nodiscard]] PackageFile ownPackageFile(const char* argv0);

// Switches the dependency's diagnostics off and makes its file names bytes.
// The first call of every run.
void silenceDependency();

// The whole run over the given package file: returns the exit status.
[[nodiscard]] int runPackage(const PackageFile& package, int argc, char** argv);

// The inflater of deflated entries: ISA-L's where the build has it
// (ORVA_INFLATE=isal, the default), else zlib's.
// The fuzz target decodes every input with both. False when the build has
// no such inflater.
enum class Inflater { kZlib, kIsal };
[[nodiscard]] bool selectInflater(Inflater inflater);

// Ask the parsed command line about an option by its short name, at the
// moment the option is needed. The names are ASCII: no locale conversion.
[[nodiscard]] bool isOptionGiven(wxCmdLineParser& commandLine, const char* shortName);
[[nodiscard]] bool findOptionValue(wxCmdLineParser& commandLine, const char* shortName,
                                   wxString& value);

// Writes one line to standard output and flushes it, so that a child's
// output follows in order.
void printLine(const std::string& text);

// The destination folder named by "p", or "." when it was not given, in the
// form both folder and file calls read alike (a leading "~" stays relative).
[[nodiscard]] std::string destinationFolder(wxCmdLineParser& commandLine);

// What the run wrote: folders it created get their own permission bits once
// nothing more is written into them, and everything is on disk before the
// run reports success.
class ExtractionRecord {
public:
    // A folder the run created, with the bits it is to end with.
    void addFolder(const std::string& path, mode_t mode);
    // A file the run wrote, while fd is still open on it. False, with
    // errno, when it could not be recorded (or, where files are flushed one
    // by one, flushed).
    [[nodiscard]] bool addFile(int fd, const std::string& path);
    // Gives every created folder its bits, deepest first, then makes every
    // written file and created folder durable. False, with errno from the
    // first failing call and the path it concerned.
    [[nodiscard]] bool settle(std::string& failedPath);

private:
    struct Folder {
        std::string path;
        mode_t mode;
    };
    struct Volume {
        dev_t device;
        std::string folder;
    };
    void addVolume(dev_t device, const std::string& folder);
    [[nodiscard]] bool openVolumes(std::vector<int>& fds, std::string& failedPath);
    [[nodiscard]] bool applyFolderModes(std::string& failedPath);
    [[nodiscard]] bool flushVolumes(const std::vector<int>& fds, std::string& failedPath);

    std::vector<Folder> folders_;
    std::vector<Volume> volumes_;
    // Where files are flushed one by one: the folders that got new entries.
    std::vector<std::string> touchedFolders_;
    std::vector<std::string> syncedFolders_;
};

// False, with errno, for an entry that must not be extracted whatever the
// disk holds: EINVAL for a name with a ".." component, ENOTSUP for a file
// entry with an unsupported method or the encryption flag.
[[nodiscard]] bool checkEntry(const wxZipEntry& entry);

// The entry's name as bytes: the reader's name in Unix form, with "/" at the
// end of a folder, cut at the first NUL.
[[nodiscard]] std::string entryName(const wxZipEntry& entry);

// Turns one entry into a folder or a regular file under the destination
// folder; in test mode ("t") only checks that a file entry can be opened and
// lists it. Lists file entries in verbose mode ("v"). Borrows everything for
// the one call; what it writes is recorded in record.
// True when the entry was made (or passed the test). False, having printed
// nothing beyond the listing line, with errno naming the cause: the failing
// system call's code, EINVAL for a name with a ".." component, EIO for a
// missing local header or damaged data, ENOTSUP for an unsupported method
// or an encrypted entry, ENOSPC for a write that stored nothing.
[[nodiscard]] bool extractZipFileEntry(wxZipInputStream& archive,
                                       wxZipEntry* entry,
                                       wxCmdLineParser& commandLine,
                                       ExtractionRecord& record);

// Ends a complete extraction: prints the closing hint (when no post-install
// script is in place), the installation summary, and runs the post-install
// script when there is one. True when there was no script or the script
// ran and exited with status 0.
[[nodiscard]] bool finishInstallation(wxCmdLineParser& commandLine,
                                      const std::string& closingHint);
