// A signed package is checked whole before anything is written or run: one
// byte changed anywhere, bytes added or cut off, or a second signature, and
// the stub refuses it with one line and exit status 1, leaving nothing
// behind. A sound signature changes nothing of the run but test mode's
// last line, which names the key.
#include <algorithm>
#include <functional>

#include "harness.h"
#include "pack_support.h"
#include "signing_support.h"

namespace orva::test {
namespace {

const char kComment[] = "Signed Product\r\n\r\nPlease start ORVA/bin/run";

// Run after an installation; it leaves a mark beside the destination, so a
// run that was refused can be seen not to have started it.
const char kScript[] = "#!/bin/sh\n: > \"$(dirname \"$0\")/../../../script-ran\"\n";

std::vector<TreeItem> productTree()
{
    return {
        folderItem("bin", 0755),
        fileItem("bin/run", "#!/bin/sh\necho run\n", 0755),
        fileItem("big", incompressibleData(64 * 1024)),
        folderItem("scripts", 0755),
        fileItem("scripts/autorun.sh", kScript, 0755),
        fileItem("z-last.txt", "the last entry\n"),
    };
}

std::string changedLine(const std::string& package, const std::string& keyId)
{
    return "Package file '" + package + "' does not match its signature (key " + keyId +
           "): it was changed after it was signed.\n";
}

std::string otherLengthLine(const std::string& package, const std::string& keyId,
                            uint64_t length, uint64_t signedLength)
{
    return "Package file '" + package + "' does not match its signature (key " + keyId +
           "): it is " + std::to_string(length) + " bytes long and was signed at " +
           std::to_string(signedLength) + " bytes.\n";
}

std::string severalLine(const std::string& package, size_t count)
{
    return "Package file '" + package + "' carries " + std::to_string(count) +
           " signatures; a signed package carries one.\n";
}

class PackageSignatureTest : public PackTest {
protected:
    void SetUp() override
    {
        PackTest::SetUp();
        makeTree(path("product"), productTree());
        writeFile(path("comment.txt"), kComment);
        const RunResult made = pack({"--new-key", "key", "--no-passphrase"});
        ASSERT_EQ(made.exitCode, 0) << made;
        key_ = readMinisignPublicKey(path("key.pub"));
    }

    // The product packed with the stub under test, signed with the
    // fixture's key or unsigned.
    std::string packProduct(const std::string& name, bool sign = true)
    {
        std::vector<std::string> args = {"--stub", stubPath(), "-c", "comment.txt",
                                          "product", "-o",     name};
        if (sign) {
            args.push_back("--sign");
            args.push_back("key.key");
        }
        RunOptions options;
        options.env["SOURCE_DATE_EPOCH"] = "1683800430";
        const RunResult packed = pack(args, options);
        EXPECT_EQ(packed.exitCode, 0) << packed;
        return path(name);
    }

    const std::string& keyId() const { return key_.keyIdText; }

    MinisignKey key_;
};

// Where the parts of a signed package lie.
struct SignedLayout {
    PackageRecords records;
    SignatureFieldAt field;
    uint64_t stubSize;
};

struct TamperCase {
    const char* name;
    std::function<void(std::string& package, const SignedLayout& layout,
                       const std::string& folder)>
        damage;
    // The refusal, given the package's path, the key ID, the damaged
    // package's length and the signed length.
    std::function<std::string(const std::string&, const std::string&, uint64_t, uint64_t)>
        refusal;
};

std::string changed(const std::string& package, const std::string& keyId, uint64_t, uint64_t)
{
    return changedLine(package, keyId);
}

void flipByte(std::string& package, uint64_t at)
{
    package[at] = static_cast<char>(package[at] ^ 0x01);
}

const TamperCase kCases[] = {
    {"positive_control", [](std::string&, const SignedLayout&, const std::string&) {},
     nullptr},
    // A byte the loader never maps: the compiler's note in the image, so
    // the changed stub still runs and must refuse itself.
    {"stub_image",
     [](std::string& package, const SignedLayout& layout, const std::string&) {
         const size_t note = package.substr(0, layout.stubSize).find("GCC: (");
         ASSERT_NE(note, std::string::npos) << "the stub image carries no compiler note";
         flipByte(package, note + 2);
     },
     changed},
    // The modification time of the second entry's local header: read over
    // by every check but the signature's.
    {"local_header",
     [](std::string& package, const SignedLayout& layout, const std::string&) {
         flipByte(package, layout.records.entries.at(1).localHeaderOffset + 10);
     },
     changed},
    // The last entry's data: without the signature check every entry
    // before it would be written first.
    {"entry_data",
     [](std::string& package, const SignedLayout& layout, const std::string&) {
         flipByte(package, layout.records.entries.back().local.dataStart);
     },
     changed},
    {"central_directory",
     [](std::string& package, const SignedLayout& layout, const std::string&) {
         flipByte(package, layout.records.entries.back().recordStart + 12);
     },
     changed},
    {"comment",
     [](std::string& package, const SignedLayout& layout, const std::string&) {
         flipByte(package, layout.records.endRecord + 22 + 3);
     },
     changed},
    {"signature_itself",
     [](std::string& package, const SignedLayout& layout, const std::string&) {
         flipByte(package, layout.field.signatureOffset + 20);
     },
     changed},
    {"signed_length_field",
     [](std::string& package, const SignedLayout& layout, const std::string&) {
         flipByte(package, layout.field.at + 46);
     },
     [](const std::string& package, const std::string& keyId, uint64_t length,
        uint64_t signedLength) {
         return otherLengthLine(package, keyId, length, signedLength ^ 1);
     }},
    {"bytes_appended",
     [](std::string& package, const SignedLayout&, const std::string&) { package += "x"; },
     [](const std::string& package, const std::string& keyId, uint64_t length,
        uint64_t signedLength) { return otherLengthLine(package, keyId, length, signedLength); }},
    // The end record's comment then runs past the end of the file.
    {"cut_short",
     [](std::string& package, const SignedLayout&, const std::string&) { package.pop_back(); },
     [](const std::string& package, const std::string&, uint64_t, uint64_t) {
         return unreadablePackage(package);
     }},
    // Signed, then signed again over it by another key: each signature
    // alone could be sound, so the stub must refuse two.
    {"second_signature",
     [](std::string& package, const SignedLayout&, const std::string& folder) {
         if (!haveMinisign())
             GTEST_SKIP() << kNoMinisign;
         const MinisignKey other = makeMinisignKey(folder, "other");
         (void)addSignatureWithMinisign(package, 0, other, folder);
     },
     [](const std::string& package, const std::string&, uint64_t, uint64_t) {
         return severalLine(package, 2);
     }},
    {"signature_in_a_later_record",
     [](std::string& package, const SignedLayout& layout, const std::string& folder) {
         if (!haveMinisign())
             GTEST_SKIP() << kNoMinisign;
         const MinisignKey other = makeMinisignKey(folder, "other");
         (void)addSignatureWithMinisign(package, layout.records.entries.size() - 1, other,
                                        folder);
     },
     [](const std::string& package, const std::string&, uint64_t, uint64_t) {
         return severalLine(package, 2);
     }},
};

class PackageSignature : public PackageSignatureTest,
                         public ::testing::WithParamInterface<TamperCase> {};

TEST_P(PackageSignature, DamageIsRefusedBeforeAnythingIsWritten)
{
    const TamperCase& row = GetParam();
    const std::string packed = packProduct("pkg");
    std::string package = readFile(packed);
    SignedLayout layout{readPackageRecords(package), {}, stubImage().size()};
    const std::vector<SignatureFieldAt> fields = signatureFields(package);
    ASSERT_EQ(fields.size(), 1u);
    layout.field = fields.front();
    row.damage(package, layout, root());
    if (IsSkipped())
        return;
    writeFile(packed, package, 0755);

    const RunResult installed = run(packed, {"-p", "dest"});
    if (row.refusal == nullptr) {
        EXPECT_EQ(installed.exitCode, 0) << installed;
        EXPECT_TRUE(isRegularFile(path("dest/ORVA/z-last.txt")))
            << "the sound package must install whole";
        EXPECT_TRUE(exists(path("script-ran"))) << "the sound package's script must run";
        return;
    }
    const std::string refusal =
        row.refusal(physicalPath(packed), keyId(), package.size(), layout.field.signedLength);
    EXPECT_EQ(installed.exitCode, 1) << installed;
    EXPECT_EQ(installed.out, refusal) << "one line, and no banner, for a refused package";
    EXPECT_EQ(installed.err, "");
    EXPECT_FALSE(exists(path("dest"))) << "a refused package must write nothing";
    EXPECT_FALSE(exists(path("script-ran"))) << "a refused package must run nothing";

    const RunResult listed = run(packed, {"-t"});
    EXPECT_EQ(listed.exitCode, 1) << listed;
    EXPECT_EQ(listed.out, refusal) << "test mode refuses it too, listing nothing";
}

INSTANTIATE_TEST_SUITE_P(, PackageSignature, ::testing::ValuesIn(kCases), CaseName());

// The run of a signed package is the unsigned one's, line for line; test
// mode adds one last line naming the key, and adds nothing for an unsigned
// package.
TEST_F(PackageSignatureTest, OnlyTestModeNamesTheKey)
{
    const std::string signedPackage = packProduct("signed");
    const std::string unsignedPackage = packProduct("unsigned", false);
    const RunResult unsignedList = run(unsignedPackage, {"-t"});
    const RunResult signedList = run(signedPackage, {"-t"});
    ASSERT_EQ(unsignedList.exitCode, 0) << unsignedList;
    EXPECT_EQ(unsignedList.out,
              "ORVA/big\nORVA/bin/run\nORVA/scripts/autorun.sh\nORVA/z-last.txt\n")
        << "an unsigned package's listing has no line about signatures";
    ASSERT_EQ(signedList.exitCode, 0) << signedList;
    EXPECT_EQ(signedList.out, unsignedList.out + "Signed with key " + keyId() + ".\n")
        << "the key ID as minisign shows it, on the listing's last line";

    const RunResult unsignedRun = run(unsignedPackage, {"-p", "u"});
    const RunResult signedRun = run(signedPackage, {"-p", "s"});
    ASSERT_EQ(unsignedRun.exitCode, 0) << unsignedRun;
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun;
    std::string expected = unsignedRun.out;
    const std::string unsignedFolder = physicalPath(path("u")) + "/ORVA";
    const std::string signedFolder = physicalPath(path("s")) + "/ORVA";
    for (size_t named = expected.find(unsignedFolder); named != std::string::npos;
         named = expected.find(unsignedFolder, named + 1))
        expected.replace(named, unsignedFolder.size(), signedFolder);
    EXPECT_EQ(signedRun.out, expected) << "a signed package installs with the same lines";
    EXPECT_EQ(describeTree(path("s")), describeTree(path("u")));
}

// A signature that minisign made over the bytes the format names, with
// minisign's own key: the stub takes it, so its reading of the format is
// not only the packer's.
TEST_F(PackageSignatureTest, SignatureMadeByMinisignIsTaken)
{
    if (!haveMinisign())
        GTEST_SKIP() << kNoMinisign;
    const std::string packed = packProduct("pkg", false);
    std::string package = readFile(packed);
    const MinisignKey other = makeMinisignKey(path(""), "other");
    (void)addSignatureWithMinisign(package, 0, other, path(""));
    writeFile(packed, package, 0755);
    const RunResult listed = run(packed, {"-t"});
    EXPECT_EQ(listed.exitCode, 0) << listed;
    EXPECT_EQ(splitLines(listed.out).back(), "Signed with key " + other.keyIdText + ".");
    const RunResult installed = run(packed, {"-p", "dest"});
    EXPECT_EQ(installed.exitCode, 0) << installed;
    EXPECT_TRUE(isRegularFile(path("dest/ORVA/z-last.txt")));
}

}  // namespace
}  // namespace orva::test
