// orva-pack --verify: the signature, with the key given or the one the
// package carries, and every entry's data, length and CRC-32; exit status
// 0 only when all of it holds, and nothing written either way.
#include <functional>

#include "pack_support.h"
#include "signing_support.h"

namespace orva::test {
namespace {

struct VerifyCase {
    const char* name;
    // Damages or re-signs the package; folder is the test's.
    std::function<void(std::string& package, const std::string& folder)> change;
    std::vector<std::string> keyArgs;  // after --verify pkg
    int exitCode;
    // Standard output on success, or the error lines; "{key}" and "{other}"
    // stand for the key IDs.
    std::string out;
    std::string err;
};

void nothing(std::string&, const std::string&) {}

// Each CRC-32 of notes.txt changed, its data kept, and the package signed
// again over it: the signature holds, the data does not.
void wrongCrcSignedAgain(std::string& package, const std::string& folder)
{
    const PackageRecords records = readPackageRecords(package);
    for (const CentralRecord& record : records.entries) {
        if (record.name != "ORVA/notes.txt")
            continue;
        package[record.recordStart + 16] ^= 0x01;
        package[record.localHeaderOffset + 14] ^= 0x01;
    }
    MinisignKey key = readMinisignPublicKey(folder + "/key.pub");
    key.secretPath = folder + "/key.key";
    resignWithMinisign(package, signatureFields(package).front(), key, folder);
}

const VerifyCase kCases[] = {
    {"sound_with_the_key", nothing, {"--key", "key.pub"}, 0,
     "pkg: signed with key {key}, the key given; the signature and 5 entries hold\n", ""},
    {"sound_by_the_key_it_carries", nothing, {}, 0,
     "pkg: signed with key {key}, the key it carries; the signature and 5 entries hold\n", ""},
    {"another_key", nothing, {"--key", "other.pub"}, 1, "",
     "orva-pack: pkg is signed with key {key}, not with key {other} of the public key given\n"},
    {"byte_changed",
     [](std::string& package, const std::string&) { package[package.size() / 3] ^= 0x01; },
     {"--key", "key.pub"}, 1, "",
     "orva-pack: pkg does not match its signature (key {key}): it was changed after it was "
     "signed\n"},
    {"wrong_crc_signed_again", wrongCrcSignedAgain, {"--key", "key.pub"}, 1, "",
     "orva-pack: pkg: the data of 'ORVA/notes.txt' does not match its length or CRC-32\n"},
};

class PackageVerify : public SignedPackTest, public ::testing::WithParamInterface<VerifyCase> {};

std::string withKeys(std::string text, const std::string& key, const std::string& other)
{
    for (const auto& [mark, id] : {std::pair<std::string, std::string>{"{key}", key},
                                   {"{other}", other}})
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), id);
    return text;
}

TEST_P(PackageVerify, HoldsOnlyWhenSignatureAndDataHold)
{
    const VerifyCase& row = GetParam();
    if (!haveMinisign())
        GTEST_SKIP() << kNoMinisign;
    ASSERT_EQ(packSigned("pkg").exitCode, 0);
    ASSERT_EQ(pack({"--new-key", "other", "--no-passphrase"}).exitCode, 0);
    std::string package = readFile(path("pkg"));
    row.change(package, root());
    writeFile(path("pkg"), package, 0755);
    const std::vector<std::string> before = listTree(root());

    std::vector<std::string> args = {"--verify", "pkg"};
    args.insert(args.end(), row.keyArgs.begin(), row.keyArgs.end());
    const RunResult verified = pack(args);
    const std::string other = readMinisignPublicKey(path("other.pub")).keyIdText;
    EXPECT_EQ(verified.exitCode, row.exitCode) << verified;
    EXPECT_EQ(verified.out, withKeys(row.out, key_.keyIdText, other));
    EXPECT_EQ(verified.err, withKeys(row.err, key_.keyIdText, other));
    EXPECT_EQ(listTree(root()), before) << "--verify writes nothing";
}

INSTANTIATE_TEST_SUITE_P(, PackageVerify, ::testing::ValuesIn(kCases), CaseName());

// What --verify finds and test mode does not: test mode reads no data.
TEST_F(PackageVerify, FindsWhatTestModeDoesNot)
{
    if (!haveMinisign())
        GTEST_SKIP() << kNoMinisign;
    ASSERT_EQ(packSigned("pkg").exitCode, 0);
    std::string package = readFile(path("pkg"));
    wrongCrcSignedAgain(package, root());
    writeFile(path("pkg"), package, 0755);
    const RunResult listed = run(path("pkg"), {"-t"});
    EXPECT_EQ(listed.exitCode, 0) << listed;
    EXPECT_EQ(pack({"--verify", "pkg"}).exitCode, 1);
}

TEST_F(PackageVerify, UnsignedPackageFails)
{
    ASSERT_EQ(pack({"product", "-o", "plain"}).exitCode, 0);
    const RunResult verified = pack({"--verify", "plain"});
    EXPECT_EQ(verified.exitCode, 1) << verified;
    EXPECT_EQ(verified.err, "orva-pack: plain is not signed\n");
}

}  // namespace
}  // namespace orva::test
