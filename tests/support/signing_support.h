// Signed packages for tests: the signature field read from the package's
// bytes, minisign keys, and signatures that minisign makes, so that the
// packer's and the stub's reading of the format is checked against a tool
// of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack_support.h"

namespace orva::test {

// The bytes a signature signs start with this text (the format's domain).
inline constexpr char kSignedDomain[] = "orva-sfx package signature 1";
inline constexpr uint16_t kSignatureFieldTag = 0x4f53;
inline constexpr size_t kSignatureFieldSize = 126;  // its 4-byte header included

// One signature field as the package's bytes hold it.
struct SignatureFieldAt {
    uint64_t at = 0;  // where the field's header starts in the package
    size_t record = 0;  // the central record that holds it, in order
    uint16_t dataBytes = 0;
    uint16_t version = 0;
    std::string keyId;      // 8 bytes as stored
    std::string publicKey;  // 32
    uint64_t signedLength = 0;
    uint64_t signatureOffset = 0;
    std::string signature;  // 64
};

// Every signature field in every central record, in order.
std::vector<SignatureFieldAt> signatureFields(const std::string& package);

// Whether minisign is on PATH (/usr/bin, /usr/local/bin).
bool haveMinisign();
inline constexpr char kNoMinisign[] = "needs minisign (Debian package minisign)";
std::string minisignPath();

// A key pair made by minisign -G -W (no passphrase) in folder, named name.
struct MinisignKey {
    std::string secretPath;
    std::string publicPath;
    std::string keyIdText;  // 16 upper-case hex digits, as the stub shows it
    std::string keyId;      // 8 bytes as stored
    std::string publicKey;  // 32 bytes
};
MinisignKey makeMinisignKey(const std::string& folder, const std::string& name);
// Reads a public key file made by minisign or the packer.
MinisignKey readMinisignPublicKey(const std::string& publicPath);

// minisign's Ed25519 signature (64 bytes) of bytes, made with the secret
// key file (unencrypted) in folder.
std::string minisignSignature(const std::string& bytes, const std::string& secretPath,
                              const std::string& folder);

// What a package's signature signs: the domain, then the package without
// the 64 bytes at signatureOffset.
std::string signedBytes(const std::string& package, uint64_t signatureOffset);

// Adds a signature field for key to the extra field of central record
// `record` (lengths of that record and of the end records mended), and
// signs it with minisign over the package as it then is. Returns the new
// field's signature offset.
uint64_t addSignatureWithMinisign(std::string& package, size_t record, const MinisignKey& key,
                                  const std::string& folder);
// Signs the field at `field` again with minisign, over the package as it
// is now.
void resignWithMinisign(std::string& package, const SignatureFieldAt& field,
                        const MinisignKey& key, const std::string& folder);

// A test folder with a product (product/, comment.txt) and an unencrypted
// key pair made by the packer (key.pub, key.key).
class SignedPackTest : public PackTest {
protected:
    void SetUp() override;
    // Packs product/ signed with key.key into output, entry times fixed;
    // extra goes before the product folder.
    RunResult packSigned(const std::string& output, std::vector<std::string> extra = {});
    // The product's files.
    static std::string bigFile();

    MinisignKey key_;
};

}  // namespace orva::test
