// The packer: lays out a product folder as archive entries, checks them
// against what the extractor's reader accepts, and writes the package (the
// extractor's executable with the archive appended).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

inline constexpr char kPackerName[] = "orva-pack";
inline constexpr char kDefaultStubName[] = "orva-sfx";

inline constexpr int kPackExitSuccess = 0;
inline constexpr int kPackExitFailure = 1;
inline constexpr int kPackExitUsage = 2;

// Limits of the extractor's reader. It looks for the end record only in the
// last 65,553 bytes, and it counts entries in an int. Sizes and offsets
// that do not fit the classic fields go to ZIP64 fields.
inline constexpr size_t kMaxCommentBytes = 65531;
inline constexpr size_t kMaxEntries = 2147483647;

// The fixed parts of the other ZIP records (the local header's is in the
// stub's header), without their names, extra fields and comments.
inline constexpr size_t kCentralRecordBytes = 46;
inline constexpr size_t kEndRecordBytes = 22;

// Files are compressed in pieces of this many bytes, several at a time, so
// that a large file spreads over every thread and memory stays bounded.
// The pieces depend on nothing but the file's size: the package is the same
// whatever the number of threads.
inline constexpr size_t kPieceBytes = size_t{1} << 20;
// Each thread holds a compressor and up to two batches of pieces in memory.
inline constexpr unsigned kMaxThreads = 256;

// One archive entry, in archive order.
struct PlannedEntry {
    std::string name;    // "ORVA/...", ending in "/" for a folder; bytes
    std::string source;  // the file or folder its content comes from
    bool folder = false;
    mode_t mode = 0;     // the nine permission bits
    uint64_t size = 0;   // of a file's content
    time_t modified = 0;
};

// A minisign key pair's secret half, opened: its key ID and libsodium's
// secret key (the seed, then the public key).
struct SigningKey {
    unsigned char keyId[8] = {};
    unsigned char secretKey[64] = {};
};

// A minisign public key file's contents.
struct PublicKey {
    unsigned char keyId[8] = {};
    unsigned char publicKey[32] = {};
};

// Where a passphrase comes from: a file's first line, a descriptor's first
// line, else the terminal, asked without echo.
struct PassphraseSource {
    std::string file;
    int descriptor = -1;
};

struct PackRequest {
    std::string packagePath;
    std::string stubPath;
    std::string comment;                // bytes, already checked
    std::optional<time_t> entryTime;    // for every entry instead of its own
    unsigned threads = 0;               // compressing threads; 0: one per usable core
    // Called once for each entry, in archive order, when it is in the
    // archive; may be empty.
    std::function<void(const PlannedEntry&)> entryWritten;
    // Signs the package with this key when set; with detached, also writes
    // the package's minisign signature to packagePath + ".minisig",
    // its trusted comment timed at signatureTime.
    const SigningKey* signingKey = nullptr;
    bool detached = false;
    time_t signatureTime = 0;
};

struct PlanOptions {
    // Pack what links leading out of the product folder lead to.
    bool followOutsideLinks = false;
};

// The product folder's tree as entries: the product folder "ORVA/" first,
// then each folder's children sorted by their name bytes, every folder
// directly followed by its contents. Symbolic links inside the product are
// followed; one that leads out of it is refused unless the options say to
// follow it too.
// False when anything cannot go into a package, with one line for each such
// path appended to problems, in tree order: a type other than folder or
// regular file, a link that leads nowhere, out of the product or into a
// loop, an unreadable path, a name the archive cannot carry.
[[nodiscard]] bool planProduct(const std::string& productFolder, const PlanOptions& options,
                               std::vector<PlannedEntry>& entries,
                               std::vector<std::string>& problems);

// False, with the problem, for a comment the reader would not find or would
// cut short: too long, a NUL byte, the end record signature.
[[nodiscard]] bool checkComment(const std::string& comment, std::string& problem);

// False for a name that the extractor would refuse (a ".." component) or
// that the archive cannot carry unchanged.
[[nodiscard]] bool checkEntryName(const std::string& name, std::string& problem);

// False when the entries together break a limit of the reader: more than
// it counts.
[[nodiscard]] bool checkPackageLimits(const std::vector<PlannedEntry>& entries,
                                      std::string& problem);

// Texts for what will pack but not work, such as a post-install script
// that cannot be started.
[[nodiscard]] std::vector<std::string> packageWarnings(const std::vector<PlannedEntry>& entries);

// True when path is folder or lies under it (both resolved, no trailing "/").
[[nodiscard]] bool isInside(const std::string& path, const std::string& folder);

// "<what> <path>: <the text of error>", the packer's line for a failed call.
[[nodiscard]] std::string systemProblem(const std::string& what, const std::string& path,
                                        int error);

// Writes the stub followed by the archive of the entries to a temporary file
// beside the package path, checks that it reads back, gives it mode 0755
// (less the umask) and renames it into place. On false nothing is left
// behind and an existing package file is unchanged.
[[nodiscard]] bool writePackage(const PackRequest& request,
                                const std::vector<PlannedEntry>& entries,
                                std::string& problem);

// ==== Signatures (package_signing.cpp) ====

// Reads a minisign public key file. False, with the problem, for a file
// that is not one.
[[nodiscard]] bool readPublicKey(const std::string& path, PublicKey& key, std::string& problem);

// Reads a minisign secret key file, encrypted (scrypt, the passphrase from
// source) or not, and checks that it holds together. False, with the
// problem: not a key file, a wrong passphrase, a damaged key.
[[nodiscard]] bool readSecretKey(const std::string& path, const PassphraseSource& source,
                                 SigningKey& key, std::string& problem);

// Reads a passphrase from source; from the terminal, shown the prompt and,
// with twice, asked a second time and compared. An empty one is refused.
[[nodiscard]] bool readPassphrase(const PassphraseSource& source, const std::string& prompt,
                                  bool twice, std::string& passphrase, std::string& problem);

// Makes a new key pair in minisign's formats: NAME.pub and NAME.key (mode
// 0600), the secret key encrypted with a passphrase from source unless
// encrypt is false. Existing files are never replaced. keyId is the new
// key's ID as minisign shows it.
[[nodiscard]] bool makeKeyPair(const std::string& name, bool encrypt,
                               const PassphraseSource& source, std::string& keyId,
                               std::string& problem);

// The signature field for key, its lengths and signature still zero.
[[nodiscard]] std::string signatureFieldFor(const SigningKey& key);
// Fills in the package's length and where the signature lies.
void placeSignatureField(std::string& field, uint64_t packageLength, uint64_t signatureOffset);
// Signs the package of length bytes that fd holds, whose signature field
// is in place, and writes the signature at signatureOffset.
[[nodiscard]] bool signPackageFile(int fd, uint64_t length, uint64_t signatureOffset,
                                   const SigningKey& key, std::string& problem);
// The text of the minisign signature of the whole file fd holds, as
// `minisign -V` checks it; empty, with the problem, when it cannot be read.
[[nodiscard]] std::string detachedSignature(int fd, const std::string& packagePath,
                                            const SigningKey& key, time_t timestamp,
                                            std::string& problem);

// Checks a package without writing anything: its signature (with the key
// given, else the key the package carries) and every entry's data,
// length and CRC-32. True when all of it holds; else one problem per fault
// found. summary names the key.
[[nodiscard]] bool verifyPackage(const std::string& packagePath, const PublicKey* expected,
                                 std::vector<std::string>& problems, std::string& summary);
