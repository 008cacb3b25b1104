// Keys in minisign's formats, made by the packer or by minisign, encrypted
// or not, with the passphrase from a file or a descriptor: each signs a
// package that minisign and the stub then check, and minisign signs with
// the packer's secret keys.
#include <sys/stat.h>

#include "pack_support.h"
#include "signing_support.h"

namespace orva::test {
namespace {

// Each row makes a key pair k.pub and k.key and then signs with it. Empty signArgs mean that the
// secret key is unencrypted, which the test reads back from them.
struct KeyCase {
    const char* name;
    bool byMinisign;
    std::vector<std::string> makeArgs;  // the packer's or minisign's, making k.pub and k.key
    std::string makeInput;              // standard input while the key is made
    std::vector<std::string> signArgs;  // the passphrase options when signing
    std::string signInput;
};

// minisign asks for a new passphrase twice, so its encrypted row feeds the line two times while
// the key is made and once when signing.
const KeyCase kKeys[] = {
    {"packer_unencrypted", false, {"--new-key", "k", "--no-passphrase"}, "", {}, ""},
    {"packer_passphrase_file", false, {"--new-key", "k", "--passphrase-file", "pass"}, "",
     {"--passphrase-file", "pass"}, ""},
    {"packer_passphrase_fd", false, {"--new-key", "k", "--passphrase-fd", "0"}, "fd secret\n",
     {"--passphrase-fd", "0"}, "fd secret\n"},
    {"minisign_unencrypted", true, {"-G", "-W", "-p", "k.pub", "-s", "k.key"}, "", {}, ""},
    {"minisign_encrypted", true, {"-G", "-p", "k.pub", "-s", "k.key"}, "mini secret\nmini secret\n",
     {"--passphrase-fd", "0"}, "mini secret\n"},
};

class SigningKeys : public PackTest, public ::testing::WithParamInterface<KeyCase> {};

// The key id read from k.pub ties the steps together: the packer's message while making the key
// and the stub's listing of the signed package must both name it.
TEST_P(SigningKeys, SignPackagesThatMinisignAndTheStubCheck)
{
    const KeyCase& row = GetParam();
    if (!haveMinisign())
        GTEST_SKIP() << kNoMinisign;
    makeTree(path("product"), {fileItem("a.txt", "a\n")});
    writeFile(path("pass"), "file secret\n");
    RunOptions making;
    making.cwd = root();
    // The rows use relative names such as k and pass, so the key has to be made with the test
    // folder as working folder.
    making.args = row.makeArgs;
    making.stdinText = row.makeInput;
    const RunResult made = runProgram(row.byMinisign ? minisignPath() : packerPath(), making);
    ASSERT_EQ(made.exitCode, 0) << made;
    const MinisignKey key = readMinisignPublicKey(path("k.pub"));
    if (!row.byMinisign) {
        EXPECT_EQ(made.out, "k.pub and k.key: key " + key.keyIdText +
                                (row.signArgs.empty() ? ", the secret key unencrypted" : "") +
                                "\n");
        EXPECT_EQ(permissionBits(path("k.key")), 0600u) << "the secret key is the owner's alone";
    }

    // The passphrase options go between the signing options and the product, for example: --sign
    // k.key --detached --passphrase-file pass product -o pkg.
    std::vector<std::string> args = {"--sign", "k.key", "--detached"};
    args.insert(args.end(), row.signArgs.begin(), row.signArgs.end());
    args.insert(args.end(), {"product", "-o", "pkg"});
    RunOptions signing;
    signing.stdinText = row.signInput;
    const RunResult packed = pack(args, signing);
    ASSERT_EQ(packed.exitCode, 0) << packed;
    EXPECT_EQ(packed.err, "");

    RunOptions checking;
    checking.args = {"-V", "-m", path("pkg"), "-p", path("k.pub")};
    const RunResult checked = runProgram(minisignPath(), checking);
    EXPECT_EQ(checked.exitCode, 0) << "minisign must accept the detached signature\n" << checked;
    const RunResult listed = run(path("pkg"), {"-t"});
    EXPECT_EQ(listed.exitCode, 0) << listed;
    EXPECT_EQ(listed.out, "ORVA/a.txt\nSigned with key " + key.keyIdText + ".\n");
    if (row.byMinisign)
        return;
    // minisign reads the packer's secret key as its own.
    writeFile(path("message"), "a message\n");
    RunOptions minisigning;
    minisigning.args = {"-S", "-s", path("k.key"), "-m", path("message")};
    // An unencrypted key gets no input. For an encrypted one, an empty signInput means that the
    // passphrase came from the file, so its text is typed here; the descriptor row passes "fd
    // secret" again.
    minisigning.stdinText = row.signArgs.empty() ? "" : (row.signInput.empty() ? "file secret\n"
                                                                               : row.signInput);
    const RunResult bySecret = runProgram(minisignPath(), minisigning);
    EXPECT_EQ(bySecret.exitCode, 0) << "minisign must sign with the packer's secret key\n"
                                    << bySecret;
}

INSTANTIATE_TEST_SUITE_P(, SigningKeys, ::testing::ValuesIn(kKeys), CaseName());

// Shares the fixture with the rows above but runs without a parameter, so GetParam() must not be
// called here.
TEST_F(SigningKeys, NewKeyNeverReplacesAFile)
{
    writeFile(path("k.pub"), "kept\n");
    const RunResult made = pack({"--new-key", "k", "--no-passphrase"});
    EXPECT_EQ(made.exitCode, 1) << made;
    EXPECT_EQ(made.err, "orva-pack: k.pub exists already: a key file is never replaced\n");
    EXPECT_EQ(readFile(path("k.pub")), "kept\n");
    // Only k.pub was in the way, so this shows that the refusal leaves no lone secret key behind.
    EXPECT_FALSE(exists(path("k.key")));
}

}  // namespace
}  // namespace orva::test
