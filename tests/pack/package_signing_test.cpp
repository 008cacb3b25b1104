// orva-pack --sign: the signature field in the product folder's central
// record, a signature that minisign makes the same of the same bytes, and
// the same bytes, the detached signature's too, for the same key, product
// and times.
#include <sys/stat.h>

#include "pack_support.h"
#include "signing_support.h"

namespace orva::test {
namespace {

class PackageSigning : public SignedPackTest {};

TEST_F(PackageSigning, FieldInTheProductFolderRecordCoversEveryOtherByte)
{
    ASSERT_EQ(packSigned("pkg").exitCode, 0);
    const std::string package = readFile(path("pkg"));
    const std::vector<SignatureFieldAt> fields = signatureFields(package);
    ASSERT_EQ(fields.size(), 1u) << "one signature field, in one record";
    const SignatureFieldAt& field = fields.front();
    const PackageRecords records = readPackageRecords(package);
    EXPECT_EQ(field.record, 0u) << "the product folder's record, the first";
    EXPECT_EQ(records.entries[0].name, "ORVA/");
    EXPECT_EQ(records.entries[0].extraLength, kSignatureFieldSize) << "the field alone";
    EXPECT_EQ(records.entries[0].local.extraLength, 0) << "nothing in the local header";
    for (size_t i = 1; i < records.entries.size(); ++i)
        EXPECT_EQ(records.entries[i].extraLength, 0) << records.entries[i].name;
    EXPECT_EQ(field.version, 1);
    EXPECT_EQ(field.keyId, key_.keyId) << "the key ID of the public key file";
    EXPECT_EQ(field.publicKey, key_.publicKey);
    EXPECT_EQ(field.signedLength, package.size()) << "the whole package's length";
    EXPECT_EQ(field.signatureOffset, field.at + kSignatureFieldSize - 64)
        << "the signature, the field's last 64 bytes";
    if (!haveMinisign())
        GTEST_SKIP() << kNoMinisign;
    // Ed25519 is deterministic: minisign, given the same key and the bytes
    // the format says are signed, makes the very same signature.
    EXPECT_EQ(minisignSignature(signedBytes(package, field.signatureOffset), key_.secretPath,
                                root()),
              field.signature)
        << "the signature is minisign's of the domain and every byte but its own";
}

TEST_F(PackageSigning, SameKeyProductAndTimesGiveTheSameBytes)
{
    ASSERT_EQ(packSigned("a", {"--detached", "-j", "1"}).exitCode, 0);
    ASSERT_EQ(packSigned("b", {"--detached", "-j", "4"}).exitCode, 0);
    EXPECT_EQ(readFile(path("a")), readFile(path("b")));
    const std::string detached = readFile(path("a.minisig"));
    std::string other = readFile(path("b.minisig"));
    // The trusted comment names the file; the rest must be the same.
    const size_t name = other.find("file:b");
    ASSERT_NE(name, std::string::npos) << other;
    EXPECT_EQ(detached.find("timestamp:1683800430\tfile:a\thashed"), detached.find("timestamp:"))
        << "the detached signature is timed at SOURCE_DATE_EPOCH\n" << detached;
    EXPECT_EQ(splitLines(detached).at(1), splitLines(other).at(1))
        << "the same signature of the same bytes";
    EXPECT_EQ(permissionBits(path("a.minisig")), 0644u);
}

// An unsigned package of the same product is the signed one without the
// field: nothing else moves but what the field's bytes shift.
TEST_F(PackageSigning, UnsignedPackageCarriesNoField)
{
    RunOptions options;
    options.env["SOURCE_DATE_EPOCH"] = "1683800430";
    ASSERT_EQ(pack({"-c", "comment.txt", "product", "-o", "plain"}, options).exitCode, 0);
    ASSERT_EQ(packSigned("signed").exitCode, 0);
    const std::string plain = readFile(path("plain"));
    const std::string signedPackage = readFile(path("signed"));
    EXPECT_TRUE(signatureFields(plain).empty());
    EXPECT_EQ(signedPackage.size(), plain.size() + kSignatureFieldSize);
    const PackageRecords records = readPackageRecords(plain);
    EXPECT_EQ(signedPackage.substr(0, records.directoryOffset),
              plain.substr(0, records.directoryOffset))
        << "the stub and the entries are the same bytes";
}

}  // namespace
}  // namespace orva::test
