/*
 * Reads, makes and adds package signatures at the level of bytes, with minisign run as a separate
 * program to do the signing. Record positions come from readPackageRecords; the extra fields are
 * then walked or patched here by fixed offsets. A signature covers a domain text and the whole
 * package except its own 64 bytes, so every other byte must be final before signing. The fixture
 * at work here packs a small product with a key pair that the packer itself made.
 */
#include "signing_support.h"

#include <stdexcept>

#include <sodium.h>
#include <unistd.h>

#include "harness.h"
#include "pack_support.h"

namespace orva::test {
namespace {

// The fixed part of a ZIP central directory record; the name follows it, then the extra field,
// then the comment.
constexpr size_t kCentralFixedBytes = 46;

// Goes from the highest byte down, so the bytes 53 4f give 0x4f53. The caller keeps at + count
// within bytes, and count at most 8.
uint64_t little(const std::string& bytes, uint64_t at, size_t count)
{
    uint64_t value = 0;
    for (size_t i = count; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Overwrites bytes in place, so nothing after them moves; bits of value beyond count bytes are
// dropped.
void putLittle(std::string& bytes, uint64_t at, uint64_t value, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::string appendLittle(uint64_t value, size_t count)
{
    std::string bytes(count, '\0');
    putLittle(bytes, 0, value, count);
    return bytes;
}

std::string base64Decoded(const std::string& text)
{
    // Decoded data is shorter than its base64 text, so the text's length is room enough; the real
    // length is set afterwards.
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("not base64: " + text);
    bytes.resize(length);
    return bytes;
}

RunResult runMinisign(const std::vector<std::string>& args)
{
    RunOptions options;
    options.args = args;
    return runProgram(minisignPath(), options);
}

} // namespace

std::vector<SignatureFieldAt> signatureFields(const std::string& package)
{
    std::vector<SignatureFieldAt> found;
    const PackageRecords records = readPackageRecords(package);
    for (size_t record = 0; record < records.entries.size(); ++record) {
        const CentralRecord& central = records.entries[record];
        const uint64_t extra = central.recordStart + kCentralFixedBytes + central.name.size();
        // The extra field is a chain of blocks, each a 2-byte tag and a 2-byte data size followed
        // by the data. A rest shorter than a block header ends the walk.
        for (uint64_t at = extra; at + 4 <= extra + central.extraLength;) {
            const uint16_t tag = static_cast<uint16_t>(little(package, at, 2));
            const uint16_t size = static_cast<uint16_t>(little(package, at + 2, 2));
            if (tag == kSignatureFieldTag) {
                SignatureFieldAt& field = found.emplace_back();
                field.at = at;
                field.record = record;
                field.dataBytes = size;
                field.version = static_cast<uint16_t>(little(package, at + 4, 2));
                // Only a block with 122 data bytes has the known layout. Counted from its header:
                // version at 4, key ID at 6, public key at 14, signed length at 46, signature
                // offset at 54, signature at 62, end at 126. With another size these members keep
                // their defaults, while tag, size and version are still reported.
                if (size == kSignatureFieldSize - 4) {
                    field.keyId = package.substr(at + 6, 8);
                    field.publicKey = package.substr(at + 14, 32);
                    field.signedLength = little(package, at + 46, 8);
                    field.signatureOffset = little(package, at + 54, 8);
                    field.signature = package.substr(at + 62, 64);
                }
            }
            at += 4 + size;
        }
    }
    return found;
}

std::string minisignPath()
{
    // Only these two paths are tried, in this order; the result is empty when neither can be
    // executed.
    for (const char* path : {"/usr/bin/minisign", "/usr/local/bin/minisign"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

bool haveMinisign()
{
    return !minisignPath().empty();
}

MinisignKey readMinisignPublicKey(const std::string& publicPath)
{
    const std::vector<std::string> lines = splitLines(readFile(publicPath));
    const std::string prefix = "untrusted comment: minisign public key ";
    if (lines.size() < 2 || lines[0].compare(0, prefix.size(), prefix) != 0)
        throw std::runtime_error(publicPath + " is not a minisign public key");
    const std::string key = base64Decoded(lines[1]);
    // 42 bytes are the 2-byte algorithm "Ed", the 8-byte key ID and the 32-byte public key.
    if (key.size() != 42 || key.compare(0, 2, "Ed") != 0)
        throw std::runtime_error(publicPath + " holds no Ed25519 key");
    MinisignKey read;
    read.publicPath = publicPath;
    read.keyId = key.substr(2, 8);
    // From the key's bytes, not from the comment: minisign writes the
    // comment's number without leading zeros, the stub always shows 16
    // digits.
    static const char kDigits[] = "0123456789ABCDEF";
    // The ID is stored lowest byte first and shown as a number, so the last byte is printed first:
    // 01 02 03 04 05 06 07 08 becomes "0807060504030201".
    for (int i = 7; i >= 0; --i) {
        const unsigned char byte = static_cast<unsigned char>(read.keyId[static_cast<size_t>(i)]);
        read.keyIdText += kDigits[byte >> 4];
        read.keyIdText += kDigits[byte & 0x0f];
    }
    read.publicKey = key.substr(10, 32);
    return read;
}

MinisignKey makeMinisignKey(const std::string& folder, const std::string& name)
{
    const std::string publicPath = folder + "/" + name + ".pub";
    const std::string secretPath = folder + "/" + name + ".key";
    const RunResult made = runMinisign({"-G", "-W", "-p", publicPath, "-s", secretPath});
    if (made.exitCode != 0)
        throw std::runtime_error("minisign -G failed: " + made.err);
    // Reading the new file back fills in the ID and public key; the secret key's path isn't in
    // that file and is added here.
    MinisignKey key = readMinisignPublicKey(publicPath);
    key.secretPath = secretPath;
    return key;
}

std::string minisignSignature(const std::string& bytes, const std::string& secretPath,
                              const std::string& folder)
{
    // The message and its signature have fixed names in folder, so files of those names are
    // overwritten, and removed after a successful signing.
    const std::string message = folder + "/minisign-message";
    writeFile(message, bytes);
    const RunResult signedRun =
        runMinisign({"-S", "-s", secretPath, "-m", message, "-x", message + ".minisig"});
    if (signedRun.exitCode != 0)
        throw std::runtime_error("minisign -S failed: " + signedRun.out + signedRun.err);
    const std::vector<std::string> lines = splitLines(readFile(message + ".minisig"));
    // The first line of a .minisig file is its untrusted comment, the second the signature.
    const std::string signature = base64Decoded(lines.at(1));
    // 74 bytes are the algorithm, the 8-byte key ID and the 64-byte signature. "ED" marks the
    // prehashed form; the older form has "Ed". Only the last 64 bytes are returned.
    if (signature.size() != 74 || signature.compare(0, 2, "ED") != 0)
        throw std::runtime_error("minisign wrote no prehashed Ed25519 signature");
    unlink(message.c_str());
    unlink((message + ".minisig").c_str());
    return signature.substr(10);
}

std::string signedBytes(const std::string& package, uint64_t signatureOffset)
{
    // The domain goes in without its terminating zero. For a 1000-byte package, 28 bytes of domain
    // and 936 of package are signed.
    return kSignedDomain + package.substr(0, signatureOffset) +
           package.substr(signatureOffset + 64);
}

void resignWithMinisign(std::string& package, const SignatureFieldAt& field,
                        const MinisignKey& key, const std::string& folder)
{
    // The old signature isn't among the signed bytes, so its value doesn't matter. The new one has
    // the same length, and no offset in the package changes.
    const std::string signature =
        minisignSignature(signedBytes(package, field.signatureOffset), key.secretPath, folder);
    package.replace(field.signatureOffset, 64, signature);
}

void SignedPackTest::SetUp()
{
    // Must come first: the base class sets up the test's folder, in which the files below are
    // made.
    PackTest::SetUp();
    makeTree(path("product"), {folderItem("bin"), fileItem("bin/run", "#!/bin/sh\necho run\n", 0755),
                               fileItem("big", bigFile()),
                               fileItem("notes.txt", std::string(50000, 'n'))});
    writeFile(path("comment.txt"), "Signed Product\r\n\r\nPlease start ORVA/bin/run");
    const RunResult made = pack({"--new-key", "key", "--no-passphrase"});
    // A failed assertion leaves SetUp at once, so key_ is only read from files the packer has
    // written.
    ASSERT_EQ(made.exitCode, 0) << made;
    key_ = readMinisignPublicKey(path("key.pub"));
    key_.secretPath = path("key.key");
}

std::string SignedPackTest::bigFile()
{
    return incompressibleData(300 * 1024);
}

RunResult SignedPackTest::packSigned(const std::string& output, std::vector<std::string> extra)
{
    std::vector<std::string> args = {"-c", "comment.txt", "--sign", "key.key"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"product", "-o", output});
    RunOptions options;
    // Fixes the entry times, so that they don't depend on when the test runs.
    options.env["SOURCE_DATE_EPOCH"] = "1683800430";
    return pack(args, options);
}

uint64_t addSignatureWithMinisign(std::string& package, size_t record, const MinisignKey& key,
                                  const std::string& folder)
{
    const PackageRecords records = readPackageRecords(package);
    // Only the classic end record is mended below; the sizes and offsets in ZIP64 end records
    // would stay as they were.
    if (records.zip64End)
        throw std::runtime_error("addSignatureWithMinisign takes no ZIP64 package");
    const CentralRecord& central = records.entries.at(record);
    // Right behind the record's existing extra data and before its comment, so the blocks already
    // there stay in place.
    const uint64_t fieldAt =
        central.recordStart + kCentralFixedBytes + central.name.size() + central.extraLength;
    // Signed length, signature offset and signature start as zeros, since the first two are filled
    // in once the package has its final size.
    std::string field = appendLittle(kSignatureFieldTag, 2) +
                        appendLittle(kSignatureFieldSize - 4, 2) + appendLittle(1, 2) +
                        key.keyId + key.publicKey + appendLittle(0, 8) + appendLittle(0, 8) +
                        std::string(64, '\0');
    package.insert(fieldAt, field);
    putLittle(package, central.recordStart + 30, central.extraLength + kSignatureFieldSize, 2);
    // The end record lies behind the insertion and has moved by 126 bytes. The directory's size at
    // offset 12 grows by as much, but its start, and the local headers before it, haven't moved.
    const uint64_t endRecord = records.endRecord + kSignatureFieldSize;
    putLittle(package, endRecord + 12, records.directorySize + kSignatureFieldSize, 4);
    SignatureFieldAt added;
    added.at = fieldAt;
    added.signatureOffset = fieldAt + 62;
    // Both values are covered by the signature and so must be written before signing. The signed
    // length is that of the whole package, the new field included.
    putLittle(package, fieldAt + 46, package.size(), 8);
    putLittle(package, fieldAt + 54, added.signatureOffset, 8);
    resignWithMinisign(package, added, key, folder);
    return added.signatureOffset;
}

}  // namespace orva::test
