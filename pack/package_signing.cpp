// Signing packages: minisign's key files (read, and made), the passphrase
// that opens an encrypted secret key, the signature field that a package
// carries, the detached minisign signature, and the check of a package
// (orva-pack --verify).
//
// Sections:
//   Key files          minisign's public and secret key formats
//   Passphrases        from a file, a descriptor or the terminal
//   Making a key pair  orva-pack --new-key
//   Signing            the package's own signature and PACKAGE.minisig
//   Verifying          orva-pack --verify
#include "orva_pack.h"
#include "orva_sfx.h"

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// ==== Key files ====
// A key file is two lines: "untrusted comment: " and a text, then the
// base64 of the key. Public key: "Ed", key ID (8 bytes), public key (32).
// Secret key: "Ed", the key derivation ("Sc" for scrypt, or two zero bytes
// for none), "B2" (the checksum's hash), the scrypt salt (32), opslimit
// (8), memlimit (8), then key ID (8), secret key (64) and checksum (32),
// these three XORed with the scrypt stream when the key is encrypted. The
// checksum is the BLAKE2b-256 of "Ed", the key ID and the secret key.

namespace {

constexpr char kCommentPrefix[] = "untrusted comment: ";
constexpr char kSignatureAlgorithm[] = "Ed";
constexpr char kPrehashedAlgorithm[] = "ED";
constexpr char kScryptKdf[] = "Sc";
constexpr char kChecksumAlgorithm[] = "B2";
constexpr size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr size_t kChecksumBytes = 32;
constexpr size_t kPublicKeyFileBytes = 2 + kKeyIdBytes + kPublicKeyBytes;
constexpr size_t kSecretKeyBytes = crypto_sign_SECRETKEYBYTES;
// The encrypted part: key ID, secret key, checksum.
constexpr size_t kKeyMaterialBytes = kKeyIdBytes + kSecretKeyBytes + kChecksumBytes;
constexpr size_t kSecretKeyFileBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kKeyMaterialBytes;
constexpr size_t kKeyMaterialAt = kSecretKeyFileBytes - kKeyMaterialBytes;
constexpr size_t kCopyChunkBytes = size_t{1} << 20;

bool readWholeFile(const std::string& path, std::string& bytes, std::string& problem,
                   const std::string& what)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = systemProblem("cannot read the " + what, path, errno);
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem = systemProblem("cannot read the " + what, path, errno);
            close(fd);
            return false;
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
        if (bytes.size() > 64 * 1024) {
            close(fd);
            problem = path + " is not a minisign " + what + " file: it is too long";
            return false;
        }
    }
    close(fd);
    return true;
}

// The key's bytes from a key file's second line, which must decode to
// exactly size bytes.
bool decodeKeyFile(const std::string& path, const std::string& text, size_t size,
                   std::string& key, std::string& problem, const std::string& what)
{
    const std::string notKey = path + " is not a minisign " + what + " file";
    if (text.compare(0, sizeof kCommentPrefix - 1, kCommentPrefix) != 0) {
        problem = notKey + ": it does not begin with \"untrusted comment:\"";
        return false;
    }
    const size_t lineStart = text.find('\n');
    if (lineStart == std::string::npos) {
        problem = notKey + ": it has no key line";
        return false;
    }
    std::string line = text.substr(lineStart + 1);
    line.erase(std::min(line.find('\n'), line.size()));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    key.assign(size, '\0');
    size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), line.data(),
                          line.size(), nullptr, &decoded, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != line.data() + line.size() || decoded != size) {
        sodium_memzero(key.data(), key.size());
        problem = notKey + ": its key line is not a key of this kind";
        return false;
    }
    if (key.compare(0, 2, kSignatureAlgorithm) != 0) {
        problem = notKey + ": it is not an Ed25519 key";
        return false;
    }
    return true;
}

void checksumOf(const unsigned char* keyId, const unsigned char* secretKey,
                unsigned char checksum[kChecksumBytes])
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kChecksumBytes);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kSignatureAlgorithm),
                              2);
    crypto_generichash_update(&state, keyId, kKeyIdBytes);
    crypto_generichash_update(&state, secretKey, kSecretKeyBytes);
    crypto_generichash_final(&state, checksum, kChecksumBytes);
}

// The scrypt stream that minisign XORs the key material with.
bool keyStream(const std::string& passphrase, const unsigned char* salt, uint64_t opslimit,
               uint64_t memlimit, unsigned char stream[kKeyMaterialBytes])
{
    return crypto_pwhash_scryptsalsa208sha256(stream, kKeyMaterialBytes, passphrase.data(),
                                              passphrase.size(), salt, opslimit,
                                              static_cast<size_t>(memlimit)) == 0;
}

void putLittleEndian(unsigned char* bytes, uint64_t value, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::string base64Of(const unsigned char* bytes, size_t size)
{
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

} // namespace

bool readPublicKey(const std::string& path, PublicKey& key, std::string& problem)
{
    std::string text;
    std::string bytes;
    if (!readWholeFile(path, text, problem, "public key") ||
        !decodeKeyFile(path, text, kPublicKeyFileBytes, bytes, problem, "public key"))
        return false;
    std::memcpy(key.keyId, bytes.data() + 2, kKeyIdBytes);
    std::memcpy(key.publicKey, bytes.data() + 2 + kKeyIdBytes, kPublicKeyBytes);
    return true;
}

bool readSecretKey(const std::string& path, const PassphraseSource& source, SigningKey& key,
                   std::string& problem)
{
    std::string text;
    std::string bytes;
    const bool read = readWholeFile(path, text, problem, "secret key") &&
                      decodeKeyFile(path, text, kSecretKeyFileBytes, bytes, problem, "secret key");
    sodium_memzero(text.data(), text.size());
    if (!read)
        return false;
    auto* raw = reinterpret_cast<unsigned char*>(bytes.data());
    const bool encrypted = bytes.compare(2, 2, kScryptKdf) == 0;
    if (!encrypted && bytes.compare(2, 2, std::string(2, '\0')) != 0) {
        problem = path + " is a secret key sealed in a way minisign does not use";
        return false;
    }
    if (bytes.compare(4, 2, kChecksumAlgorithm) != 0) {
        problem = path + " is a secret key with a checksum of an unknown kind";
        return false;
    }
    unsigned char* material = raw + kKeyMaterialAt;
    if (encrypted) {
        std::string passphrase;
        if (!readPassphrase(source, "Passphrase for " + path + ": ", false, passphrase, problem))
            return false;
        const unsigned char* salt = raw + 6;
        const uint64_t opslimit = readLittleEndian(raw + 6 + kSaltBytes, 8);
        const uint64_t memlimit = readLittleEndian(raw + 6 + kSaltBytes + 8, 8);
        unsigned char stream[kKeyMaterialBytes];
        const bool derived = keyStream(passphrase, salt, opslimit, memlimit, stream);
        sodium_memzero(passphrase.data(), passphrase.size());
        if (!derived) {
            problem = "cannot open the secret key " + path +
                      ": its key derivation needs more memory than this machine gives";
            return false;
        }
        for (size_t i = 0; i < kKeyMaterialBytes; ++i)
            material[i] ^= stream[i];
        sodium_memzero(stream, sizeof stream);
    }
    std::memcpy(key.keyId, material, kKeyIdBytes);
    std::memcpy(key.secretKey, material + kKeyIdBytes, kSecretKeyBytes);
    unsigned char checksum[kChecksumBytes];
    checksumOf(key.keyId, key.secretKey, checksum);
    const unsigned char* stored = material + kKeyIdBytes + kSecretKeyBytes;
    // minisign leaves an unencrypted key's checksum zero; the key's own
    // public half is checked below whatever the checksum.
    const bool zeroChecksum = !encrypted && sodium_is_zero(stored, kChecksumBytes) == 1;
    const bool checksumHolds = zeroChecksum || sodium_memcmp(checksum, stored, kChecksumBytes) == 0;
    unsigned char publicKey[kPublicKeyBytes];
    unsigned char secretKey[kSecretKeyBytes];
    crypto_sign_seed_keypair(publicKey, secretKey, key.secretKey);
    const bool halvesMatch = sodium_memcmp(publicKey, key.secretKey + 32, kPublicKeyBytes) == 0;
    sodium_memzero(secretKey, sizeof secretKey);
    sodium_memzero(bytes.data(), bytes.size());
    if (!checksumHolds || !halvesMatch) {
        sodium_memzero(key.secretKey, sizeof key.secretKey);
        problem = encrypted ? "cannot open the secret key " + path +
                                  ": wrong passphrase (or the key file is damaged)"
                            : "the secret key " + path + " is damaged";
        return false;
    }
    return true;
}

// ==== Passphrases ====

namespace {

constexpr size_t kLongestPassphrase = 4096;

// One line: up to the first newline (a CR before it dropped too), or all
// of the input without one.
bool readLine(int fd, std::string& line)
{
    line.clear();
    // Room for the longest line at once: a string that grows leaves the
    // copies it outgrew behind, where nobody clears them.
    line.reserve(kLongestPassphrase + 1);
    for (;;) {
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0 || c == '\n')
            break;
        line += c;
        if (line.size() > kLongestPassphrase) {
            errno = EINVAL;
            return false;
        }
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// The terminal's line, typed without echo.
bool askTerminal(int tty, const std::string& prompt, std::string& line)
{
    termios before{};
    const bool isTerminal = tcgetattr(tty, &before) == 0;
    if (isTerminal) {
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        (void)tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    const bool shown = write(tty, prompt.data(), prompt.size()) ==
                       static_cast<ssize_t>(prompt.size());
    const bool read = shown && readLine(tty, line);
    const int readError = errno;
    if (isTerminal)
        (void)tcsetattr(tty, TCSAFLUSH, &before);
    errno = readError;
    return read;
}

bool readPassphraseFrom(const PassphraseSource& source, const std::string& prompt, bool twice,
                        std::string& passphrase, std::string& problem)
{
    if (!source.file.empty()) {
        const int fd = open(source.file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = fd >= 0 && readLine(fd, passphrase);
        const int readError = errno;
        if (fd >= 0)
            close(fd);
        if (!read) {
            problem = systemProblem("cannot read the passphrase file", source.file, readError);
            return false;
        }
    } else if (source.descriptor >= 0) {
        if (!readLine(source.descriptor, passphrase)) {
            problem = systemProblem("cannot read the passphrase from descriptor",
                                    std::to_string(source.descriptor), errno);
            return false;
        }
    } else {
        const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty < 0) {
            problem = "a passphrase is needed and there is no terminal to ask for it: give it "
                      "with --passphrase-file FILE or --passphrase-fd N";
            return false;
        }
        std::string again;
        bool read = askTerminal(tty, prompt, passphrase);
        if (read && twice)
            read = askTerminal(tty, "The same again: ", again);
        const int readError = errno;
        close(tty);
        const bool same = !twice || again == passphrase;
        sodium_memzero(again.data(), again.size());
        if (!read) {
            problem = systemProblem("cannot read the passphrase from", "the terminal", readError);
            return false;
        }
        if (!same) {
            problem = "the two passphrases differ";
            return false;
        }
    }
    if (passphrase.empty()) {
        problem = "the passphrase is empty (for a key without one, make it with --no-passphrase)";
        return false;
    }
    return true;
}

} // namespace

bool readPassphrase(const PassphraseSource& source, const std::string& prompt, bool twice,
                    std::string& passphrase, std::string& problem)
{
    if (readPassphraseFrom(source, prompt, twice, passphrase, problem))
        return true;
    // What was read of a passphrase that is not taken goes too.
    sodium_memzero(passphrase.data(), passphrase.size());
    passphrase.clear();
    return false;
}

// ==== Making a key pair ====

namespace {

// Written whole to a new file: an existing key is never replaced.
bool writeNewFile(const std::string& path, const std::string& text, mode_t mode,
                  std::string& problem)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        problem = errno == EEXIST ? path + " exists already: a key file is never replaced"
                                  : systemProblem("cannot create", path, errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            problem = systemProblem("cannot write", path, written == 0 ? ENOSPC : errno);
            close(fd);
            unlink(path.c_str());
            return false;
        }
        done += static_cast<size_t>(written);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        problem = systemProblem("cannot write", path, errno);
        unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace

bool makeKeyPair(const std::string& name, bool encrypt, const PassphraseSource& source,
                 std::string& keyId, std::string& problem)
{
    const std::string publicPath = name + ".pub";
    const std::string secretPath = name + ".key";
    struct stat existing;
    for (const std::string& path : {publicPath, secretPath}) {
        if (lstat(path.c_str(), &existing) == 0) {
            problem = path + " exists already: a key file is never replaced";
            return false;
        }
    }
    std::string passphrase;
    if (encrypt &&
        !readPassphrase(source, "Passphrase for the new key " + secretPath + ": ", true,
                        passphrase, problem))
        return false;

    unsigned char id[kKeyIdBytes];
    unsigned char publicKey[kPublicKeyBytes];
    unsigned char secret[kSecretKeyFileBytes] = {};
    randombytes_buf(id, sizeof id);
    unsigned char* material = secret + kKeyMaterialAt;
    std::memcpy(material, id, kKeyIdBytes);
    crypto_sign_keypair(publicKey, material + kKeyIdBytes);
    checksumOf(id, material + kKeyIdBytes, material + kKeyIdBytes + kSecretKeyBytes);
    std::memcpy(secret, kSignatureAlgorithm, 2);
    std::memcpy(secret + 4, kChecksumAlgorithm, 2);
    if (encrypt) {
        // minisign's own limits for a new key: scrypt with 1 GiB.
        const uint64_t opslimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
        const uint64_t memlimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;
        std::memcpy(secret + 2, kScryptKdf, 2);
        randombytes_buf(secret + 6, kSaltBytes);
        putLittleEndian(secret + 6 + kSaltBytes, opslimit, 8);
        putLittleEndian(secret + 6 + kSaltBytes + 8, memlimit, 8);
        unsigned char stream[kKeyMaterialBytes];
        const bool derived = keyStream(passphrase, secret + 6, opslimit, memlimit, stream);
        sodium_memzero(passphrase.data(), passphrase.size());
        if (!derived) {
            sodium_memzero(secret, sizeof secret);
            problem = "cannot seal the new secret key: its key derivation needs 1 GiB of memory";
            return false;
        }
        for (size_t i = 0; i < kKeyMaterialBytes; ++i)
            material[i] ^= stream[i];
        sodium_memzero(stream, sizeof stream);
    }
    unsigned char publicFile[kPublicKeyFileBytes];
    std::memcpy(publicFile, kSignatureAlgorithm, 2);
    std::memcpy(publicFile + 2, id, kKeyIdBytes);
    std::memcpy(publicFile + 2 + kKeyIdBytes, publicKey, kPublicKeyBytes);
    keyId = keyIdText(id);
    std::string secretText = std::string(kCommentPrefix) +
                             (encrypt ? "minisign encrypted secret key" : "minisign secret key") +
                             "\n" + base64Of(secret, sizeof secret) + "\n";
    sodium_memzero(secret, sizeof secret);
    const std::string publicText = std::string(kCommentPrefix) + "minisign public key " + keyId +
                                   "\n" + base64Of(publicFile, sizeof publicFile) + "\n";
    const bool written = writeNewFile(secretPath, secretText, 0600, problem);
    sodium_memzero(secretText.data(), secretText.size());
    if (!written)
        return false;
    if (!writeNewFile(publicPath, publicText, 0644, problem)) {
        unlink(secretPath.c_str());
        return false;
    }
    return true;
}

// ==== Signing ====

std::string signatureFieldFor(const SigningKey& key)
{
    unsigned char field[kSignatureFieldBytes] = {};
    putLittleEndian(field, kSignatureFieldId, 2);
    putLittleEndian(field + 2, kSignatureDataBytes, 2);
    putLittleEndian(field + 4, kSignatureVersion, 2);
    std::memcpy(field + 6, key.keyId, kKeyIdBytes);
    std::memcpy(field + 6 + kKeyIdBytes, key.secretKey + 32, kPublicKeyBytes);
    // The lengths and the signature are filled in once the package is laid out.
    return std::string(reinterpret_cast<const char*>(field), sizeof field);
}

void placeSignatureField(std::string& field, uint64_t packageLength, uint64_t signatureOffset)
{
    constexpr size_t kLengthAt = 6 + kKeyIdBytes + kPublicKeyBytes;
    auto* bytes = reinterpret_cast<unsigned char*>(field.data());
    putLittleEndian(bytes + kLengthAt, packageLength, 8);
    putLittleEndian(bytes + kLengthAt + 8, signatureOffset, 8);
}

bool signPackageFile(int fd, uint64_t length, uint64_t signatureOffset, const SigningKey& key,
                     std::string& problem)
{
    unsigned char digest[kDigestBytes];
    unsigned char signature[kSignatureBytes];
    if (!packageDigest(fd, length, signatureOffset, digest)) {
        problem = systemProblem("cannot read back", "the package to sign it", errno);
        return false;
    }
    crypto_sign_detached(signature, nullptr, digest, sizeof digest, key.secretKey);
    size_t done = 0;
    while (done < sizeof signature) {
        const ssize_t written = pwrite(fd, signature + done, sizeof signature - done,
                                       static_cast<off_t>(signatureOffset + done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            problem = systemProblem("cannot write", "the package's signature",
                                    written == 0 ? ENOSPC : errno);
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

namespace {

// minisign's prehashed signature: the BLAKE2b-512 of the whole file.
bool wholeFileDigest(int fd, unsigned char digest[kDigestBytes])
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return false;
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, kDigestBytes);
    if (!hashFileBytes(state, fd, static_cast<uint64_t>(info.st_size), 0, 0))
        return false;
    crypto_generichash_blake2b_final(&state, digest, kDigestBytes);
    return true;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string detachedSignature(int fd, const std::string& packagePath, const SigningKey& key,
                              time_t timestamp, std::string& problem)
{
    unsigned char digest[kDigestBytes];
    if (!wholeFileDigest(fd, digest)) {
        problem = systemProblem("cannot read back", packagePath, errno);
        return "";
    }
    unsigned char signature[2 + kKeyIdBytes + kSignatureBytes];
    std::memcpy(signature, kPrehashedAlgorithm, 2);
    std::memcpy(signature + 2, key.keyId, kKeyIdBytes);
    crypto_sign_detached(signature + 2 + kKeyIdBytes, nullptr, digest, sizeof digest,
                         key.secretKey);
    const std::string trusted = "timestamp:" + std::to_string(static_cast<long long>(timestamp)) +
                                "\tfile:" + baseName(packagePath) + "\thashed";
    // The global signature covers the signature and the trusted comment.
    std::string signed_(reinterpret_cast<const char*>(signature + 2 + kKeyIdBytes),
                        kSignatureBytes);
    signed_ += trusted;
    unsigned char global[kSignatureBytes];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_.data()),
                         signed_.size(), key.secretKey);
    return std::string(kCommentPrefix) + "signature from orva-pack, key " +
           keyIdText(key.keyId) + "\n" + base64Of(signature, sizeof signature) + "\n" +
           "trusted comment: " + trusted + "\n" + base64Of(global, sizeof global) + "\n";
}

// ==== Verifying ====

namespace {

// Reads an entry's data to its end: true when its length and CRC-32 hold.
bool entryDataHolds(wxZipInputStream& zip, wxZipEntry& entry)
{
    if (!zip.OpenEntry(entry))
        return false;
    std::unique_ptr<char[]> buffer(new char[kCopyChunkBytes]);
    while (zip.Read(buffer.get(), kCopyChunkBytes).LastRead() > 0) {
    }
    return zip.GetLastError() == wxSTREAM_EOF;
}

} // namespace

bool verifyPackage(const std::string& packagePath, const PublicKey* expected,
                   std::vector<std::string>& problems, std::string& summary)
{
    const int fd = open(packagePath.c_str(), O_RDONLY | O_CLOEXEC);
    FILE* stream = fd < 0 ? nullptr : fdopen(dup(fd), "rb");
    if (stream == nullptr) {
        problems.push_back(systemProblem("cannot read", packagePath, errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    struct stat info;
    const uint64_t length = fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    wxFFileInputStream in(stream);
    wxZipInputStream zip(in, wxConvISO8859_1);
    std::vector<SignatureField> fields;
    size_t entries = 0;
    size_t laterFields = 0;
    while (wxZipEntry* next = zip.GetNextEntry()) {
        std::unique_ptr<wxZipEntry> entry(next);
        const std::vector<SignatureField> found =
            findSignatureFields(entry->GetExtra(), entry->GetExtraLen());
        if (entries == 0)
            fields = found;
        else
            laterFields += found.size();
        ++entries;
        if (!entry->IsDir() && !entryDataHolds(zip, *entry))
            problems.push_back(packagePath + ": the data of '" +
                               toBytes(entry->GetName(wxPATH_UNIX)) +
                               "' does not match its length or CRC-32");
    }
    if (entries == 0 || zip.GetLastError() == wxSTREAM_READ_ERROR)
        problems.push_back(packagePath + " holds no readable archive, or its list of entries "
                                         "ends early");
    std::string keyId;
    if (fields.empty()) {
        problems.push_back(packagePath + " is not signed" +
                           (laterFields > 0 ? " (a signature field lies outside the product "
                                              "folder's record)"
                                            : ""));
    } else if (fields.size() + laterFields > 1) {
        problems.push_back(packagePath + " carries " +
                           std::to_string(fields.size() + laterFields) +
                           " signatures; a signed package carries one");
    } else if (!isKnownSignatureField(fields.front())) {
        problems.push_back(packagePath + " carries a signature of a kind this packer cannot check");
    } else {
        const SignatureField& field = fields.front();
        keyId = keyIdText(field.keyId);
        unsigned char digest[kDigestBytes];
        std::string stored(kSignatureFieldBytes, '\0');
        const bool placed =
            field.signatureOffset >= kSignatureInField &&
            field.signatureOffset + kSignatureBytes <= length &&
            pread(fd, stored.data(), stored.size(),
                  static_cast<off_t>(field.signatureOffset - kSignatureInField)) ==
                static_cast<ssize_t>(stored.size()) &&
            stored == field.bytes;
        const unsigned char* publicKey = expected ? expected->publicKey : field.publicKey;
        if (expected != nullptr &&
            std::memcmp(expected->keyId, field.keyId, kKeyIdBytes) != 0) {
            problems.push_back(packagePath + " is signed with key " + keyId + ", not with key " +
                               keyIdText(expected->keyId) + " of the public key given");
        } else if (expected != nullptr &&
                   std::memcmp(expected->publicKey, field.publicKey, kPublicKeyBytes) != 0) {
            problems.push_back(packagePath + " names key " + keyId +
                               " but carries another public key than the one given");
        } else if (field.signedLength != length) {
            problems.push_back(packagePath + " is " + std::to_string(length) +
                               " bytes long and was signed at " +
                               std::to_string(field.signedLength) + " bytes (key " + keyId + ")");
        } else if (!placed || !packageDigest(fd, length, field.signatureOffset, digest) ||
                   crypto_sign_verify_detached(field.signature, digest, sizeof digest,
                                               publicKey) != 0) {
            problems.push_back(packagePath + " does not match its signature (key " + keyId +
                               "): it was changed after it was signed");
        }
    }
    close(fd);
    summary = packagePath + ": signed with key " + (keyId.empty() ? "(none)" : keyId) +
              (expected ? ", the key given" : ", the key it carries") + "; the signature and " +
              std::to_string(entries) + " entries hold";
    return problems.empty();
}
