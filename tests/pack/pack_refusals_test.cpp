// What the packer refuses, seen from outside: the exit status, the one line
// on standard error, and a folder left exactly as it was.
#include "pack_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sodium.h>

namespace orva::test {
namespace {

void makeSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);
}

void writeComment(const std::string& root, const std::string& comment)
{
    writeFile(root + "/comment", comment);
}

// ==== Refusals ====

struct RefusalCase {
    const char* name;
    void (*prepare)(const std::string& root);  // below root lies product/a.txt
    std::vector<std::string> args;
    const char* epoch;    // SOURCE_DATE_EPOCH, or none
    const char* problem;  // the text after "orva-pack: ", or none when accepted
};

const std::vector<std::string> kPlainArgs{"product", "-o", "pkg"};

const std::vector<std::string> kCommentArgs{"-c", "comment", "product", "-o", "pkg"};

void nothing(const std::string&) {}

// An unencrypted secret key made by the packer, and that key with its
// decoded bytes changed from at on, or its key line changed as text.
const char kSecretKeyComment[] = "untrusted comment: minisign secret key\n";
const std::string kSecretKeyLine =
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAmBXhbb+nIOiIKQAQ+i2h"
    "uizeAvjxb0NZwIkwyH8SOlcNFMys10CKs5uDySBg0HmN+02yIuO9X5LXA506hT+ZSL0hqT2FX8lGP8XCGy7vJYejY3W"
    "prZHSzb3CtSAe5yYe77qZ2gXEoHM=";
constexpr size_t kSecretSeedAt = 62;
constexpr size_t kSecretChecksumAt = 126;

void writeSecretKeyLine(const std::string& root, const std::string& line)
{
    writeFile(root + "/k.key", kSecretKeyComment + line + "\n", 0600);
}

void writeChangedSecretKey(const std::string& root,
                           std::initializer_list<std::pair<size_t, std::string>> changes)
{
    std::string key(158, '\0');
    size_t decoded = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(),
                                kSecretKeyLine.data(), kSecretKeyLine.size(), nullptr, &decoded,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    ASSERT_EQ(decoded, key.size());
    for (const auto& [at, bytes] : changes)
        key.replace(at, bytes.size(), bytes);
    std::string line(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(line.data(), line.size(), reinterpret_cast<const unsigned char*>(key.data()),
                      key.size(), sodium_base64_VARIANT_ORIGINAL);
    line.resize(std::strlen(line.c_str()));
    writeSecretKeyLine(root, line);
}

const std::vector<std::string> kSignArgs{"--sign", "k.key", "product", "-o", "pkg"};
constexpr char kNotASecretKeyLine[] =
    "k.key is not a minisign secret key file: its key line is not a key of this kind";

const RefusalCase kRefusalCases[] = {
    {"clean_tree", nothing, kPlainArgs, nullptr, nullptr},
    {"comment_at_limit",
     [](const std::string& root) { writeComment(root, std::string(65531, 'c')); },
     kCommentArgs, nullptr, nullptr},
    // Lengths whose end record lay where the reader's search used to miss
    // it: 1018 to 1020 modulo 1021.
    {"comment_of_1018_bytes",
     [](const std::string& root) { writeComment(root, std::string(1018, 'c')); },
     kCommentArgs, nullptr, nullptr},
    {"comment_of_2041_bytes",
     [](const std::string& root) { writeComment(root, std::string(2041, 'c')); },
     kCommentArgs, nullptr, nullptr},
    {"comment_of_65342_bytes",
     [](const std::string& root) { writeComment(root, std::string(65342, 'c')); },
     kCommentArgs, nullptr, nullptr},
    // The locator is looked for just before the end record, never in the
    // comment.
    {"comment_with_zip64_locator_signature",
     [](const std::string& root) { writeComment(root, "Top PK\x06\x07 Please start"); },
     kCommentArgs, nullptr, nullptr},
    {"comment_over_limit",
     [](const std::string& root) { writeComment(root, std::string(65532, 'c')); },
     kCommentArgs, nullptr,
     "the comment is longer than 65531 bytes, the most the extractor reads"},
    {"comment_with_nul",
     [](const std::string& root) { writeComment(root, std::string("Top\0Please start", 16)); },
     kCommentArgs, nullptr, "the comment holds a NUL byte; the extractor would cut it there"},
    {"comment_with_end_record_signature",
     [](const std::string& root) { writeComment(root, "Top PK\x05\x06 Please start"); },
     kCommentArgs, nullptr,
     "the comment holds the end record signature \"PK\\x05\\x06\"; "
     "the extractor would not find the archive"},
    {"fifo", [](const std::string& root) { mkfifo((root + "/product/pipe").c_str(), 0644); },
     kPlainArgs, nullptr,
     "product/pipe: a FIFO cannot be packed; a package holds folders and regular files only"},
    {"socket", [](const std::string& root) { makeSocket(root + "/product/sock"); }, kPlainArgs,
     nullptr,
     "product/sock: a socket cannot be packed; a package holds folders and regular files only"},
    {"device_behind_followed_link",
     [](const std::string& root) { makeLink("/dev/null", root + "/product/null"); },
     {"--follow-outside-links", "product", "-o", "pkg"}, nullptr,
     "product/null: a character device cannot be packed; "
     "a package holds folders and regular files only"},
    {"link_out_of_product",
     [](const std::string& root) {
         writeFile(root + "/outside", "build machine\n");
         makeLink(root + "/outside", root + "/product/out");
     },
     kPlainArgs, nullptr,
     "product/out: the symbolic link leads out of the product folder, to {root}/outside "
     "(--follow-outside-links packs what it leads to)"},
    {"relative_link_out_of_product",
     [](const std::string& root) {
         makeFolders(root + "/elsewhere");
         makeLink("../elsewhere", root + "/product/up");
     },
     kPlainArgs, nullptr,
     "product/up: the symbolic link leads out of the product folder, to {root}/elsewhere "
     "(--follow-outside-links packs what it leads to)"},
    // A sibling folder whose name starts with the product's is outside.
    {"link_to_a_sibling_folder_with_the_products_name_as_prefix",
     [](const std::string& root) {
         makeFolders(root + "/product-old");
         writeFile(root + "/product-old/x", "old build\n");
         makeLink(root + "/product-old/x", root + "/product/old");
     },
     kPlainArgs, nullptr,
     "product/old: the symbolic link leads out of the product folder, to "
     "{root}/product-old/x (--follow-outside-links packs what it leads to)"},
    {"link_out_of_product_followed",
     [](const std::string& root) {
         writeFile(root + "/outside", "build machine\n");
         makeLink(root + "/outside", root + "/product/out");
     },
     {"--follow-outside-links", "product", "-o", "pkg"}, nullptr, nullptr},
    {"link_inside_product",
     [](const std::string& root) {
         makeFolders(root + "/product/sub");
         makeLink("../a.txt", root + "/product/sub/a-link");
         makeLink(root + "/product/sub", root + "/product/sub-by-absolute-path");
     },
     kPlainArgs, nullptr, nullptr},
    {"dangling_link", [](const std::string& root) { makeLink("nowhere", root + "/product/gone"); },
     kPlainArgs, nullptr, "product/gone: the symbolic link leads nowhere"},
    {"link_to_itself", [](const std::string& root) { makeLink("self", root + "/product/self"); },
     kPlainArgs, nullptr, "cannot read product/self: Too many levels of symbolic links"},
    {"link_up_to_a_holding_folder",
     [](const std::string& root) {
         makeFolders(root + "/product/sub");
         makeLink("..", root + "/product/sub/up");
     },
     kPlainArgs, nullptr, "product/sub/up: the symbolic link leads back to a folder that holds it"},
    // The stub reads a trailing backslash as an ordinary byte of a file name.
    {"name_ending_in_backslash_packs",
     [](const std::string& root) { writeFile(root + "/product/back\\", "x"); }, kPlainArgs,
     nullptr, nullptr},
    {"package_inside_product", nothing, {"product", "-o", "product/pkg"}, nullptr,
     "the package product/pkg must not be written inside the product folder"},
    {"package_path_is_a_folder",
     [](const std::string& root) { makeFolders(root + "/pkg"); }, kPlainArgs, nullptr,
     "pkg exists and is not a regular file"},
    {"product_is_a_file", nothing, {"product/a.txt", "-o", "pkg"}, nullptr,
     "product/a.txt: not a folder"},
    {"product_missing", nothing, {"nothere", "-o", "pkg"}, nullptr,
     "cannot read nothere: No such file or directory"},
    {"comment_file_missing", nothing, {"-c", "nothere", "product", "-o", "pkg"}, nullptr,
     "cannot read the comment file nothere: No such file or directory"},
    {"stub_missing", nothing, {"--stub", "nothere", "product", "-o", "pkg"}, nullptr,
     "cannot read the stub nothere: No such file or directory"},
    {"stub_is_a_folder", nothing, {"--stub", "product", "product", "-o", "pkg"}, nullptr,
     "the stub product is not a regular file"},
    {"epoch_not_a_number", nothing, kPlainArgs, "12abc",
     "SOURCE_DATE_EPOCH must be a number of seconds since 1970, not '12abc'"},
    {"epoch_negative", nothing, kPlainArgs, "-5",
     "SOURCE_DATE_EPOCH must be a number of seconds since 1970, not '-5'"},
    {"signing_key_missing", nothing, {"--sign", "nothing.key", "product", "-o", "pkg"}, nullptr,
     "cannot read the secret key nothing.key: No such file or directory"},
    {"signing_key_not_a_key_file",
     [](const std::string& root) { writeFile(root + "/not.key", "a text\n"); },
     {"--sign", "not.key", "product", "-o", "pkg"}, nullptr,
     "not.key is not a minisign secret key file: it does not begin with \"untrusted comment:\""},
    {"signing_key_is_a_public_key",
     [](const std::string& root) {
         writeFile(root + "/k.pub", "untrusted comment: minisign public key 1352045DC6599405\n"
                                    "RWQFlFnGXQRSExDUMcGj0r5eOZWw/tzj9pKOwoy3cmuzFb/q3VPmduyR\n");
     },
     {"--sign", "k.pub", "product", "-o", "pkg"}, nullptr,
     "k.pub is not a minisign secret key file: its key line is not a key of this kind"},
    // The key opened before anything is packed: nothing is left behind.
    {"signing_key_wrong_passphrase",
     [](const std::string& root) {
         writeFile(root + "/right", "right passphrase\n");
         writeFile(root + "/wrong", "wrong passphrase\n");
         RunOptions options;
         options.cwd = root;
         options.args = {"--new-key", "k", "--passphrase-file", "right"};
         ASSERT_EQ(runProgram(packerPath(), options).exitCode, 0);
     },
     {"--sign", "k.key", "--passphrase-file", "wrong", "product", "-o", "pkg"}, nullptr,
     "cannot open the secret key k.key: wrong passphrase (or the key file is damaged)"},
    // Key files are read strictly: the whole line is the key, in padded
    // base64, with minisign's algorithm bytes, and its two halves agree.
    {"signing_key_unencrypted",
     [](const std::string& root) { writeSecretKeyLine(root, kSecretKeyLine); }, kSignArgs,
     nullptr, nullptr},
    {"signing_key_line_with_a_stray_character",
     [](const std::string& root) { writeSecretKeyLine(root, kSecretKeyLine + "A"); }, kSignArgs,
     nullptr, kNotASecretKeyLine},
    {"signing_key_line_unpadded",
     [](const std::string& root) {
         writeSecretKeyLine(root, kSecretKeyLine.substr(0, kSecretKeyLine.size() - 1));
     },
     kSignArgs, nullptr, kNotASecretKeyLine},
    {"signing_key_a_byte_short",
     [](const std::string& root) {
         writeSecretKeyLine(root, kSecretKeyLine.substr(0, kSecretKeyLine.size() - 4) + "oA==");
     },
     kSignArgs, nullptr, kNotASecretKeyLine},
    {"signing_key_of_another_algorithm",
     [](const std::string& root) { writeChangedSecretKey(root, {{0, "ED"}}); }, kSignArgs, nullptr,
     "k.key is not a minisign secret key file: it is not an Ed25519 key"},
    {"signing_key_sealed_another_way",
     [](const std::string& root) { writeChangedSecretKey(root, {{2, "Xx"}}); }, kSignArgs, nullptr,
     "k.key is a secret key sealed in a way minisign does not use"},
    {"signing_key_checksum_of_another_kind",
     [](const std::string& root) { writeChangedSecretKey(root, {{4, "B3"}}); }, kSignArgs, nullptr,
     "k.key is a secret key with a checksum of an unknown kind"},
    {"signing_key_seed_changed",
     [](const std::string& root) { writeChangedSecretKey(root, {{kSecretSeedAt + 5, "\x5a"}}); },
     kSignArgs, nullptr, "the secret key k.key is damaged"},
    // minisign leaves an unencrypted key's checksum zero: then the halves
    // alone show the damage.
    {"signing_key_seed_changed_checksum_zero",
     [](const std::string& root) {
         writeChangedSecretKey(
             root, {{kSecretSeedAt + 5, "\x5a"}, {kSecretChecksumAt, std::string(32, '\0')}});
     },
     kSignArgs, nullptr, "the secret key k.key is damaged"},
};

class Refusals : public PackTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void makeProduct() { makeTree(path("product"), {fileItem("a.txt", "a\n")}); }

    // The problem with "{root}" standing for the test folder's real path.
    std::string problemText(const RefusalCase& c) const
    {
        std::string text = c.problem;
        const size_t at = text.find("{root}");
        if (at != std::string::npos)
            text.replace(at, 6, physicalPath(root()));
        return text;
    }
};

TEST_P(Refusals, RefuseWithOneLineAndLeaveNothingBehind)
{
    const RefusalCase& c = GetParam();
    makeProduct();
    c.prepare(root());
    const std::vector<std::string> before = listTree(root());
    RunOptions options;
    if (c.epoch)
        options.env["SOURCE_DATE_EPOCH"] = c.epoch;
    const RunResult result = pack(c.args, options);
    if (c.problem == nullptr) {
        ASSERT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.err, "");
        const RunResult test = run(path("pkg"), {"-t"});
        EXPECT_EQ(test.exitCode, 0) << "the stub must read what the packer accepts\n" << test;
        return;
    }
    EXPECT_EQ(result.exitCode, 1) << result;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("orva-pack: ") + problemText(c) + "\n");
    EXPECT_EQ(listTree(root()), before) << "a refusal must write nothing, not even a temporary file";
}

INSTANTIATE_TEST_SUITE_P(, Refusals, ::testing::ValuesIn(kRefusalCases), CaseName());

// Every refusal of the tree in one run, one line each in tree order: a
// copied system folder must not take one run per broken link.
TEST_F(Refusals, NameEveryRefusedPathInOneRun)
{
    makeProduct();
    makeFolders(path("product/lib"));
    makeLink("nowhere", path("product/lib/gone1"));
    makeLink("nowhere", path("product/lib/gone2"));
    mkfifo(path("product/lib/pipe").c_str(), 0644);
    makeLink("/etc/hostname", path("product/etc-hostname"));
    writeFile(path("product/lib/fine.so"), "x");
    const std::vector<std::string> before = listTree(root());
    const RunResult result = pack(kPlainArgs);
    EXPECT_EQ(result.exitCode, 1) << result;
    EXPECT_EQ(result.err,
              "orva-pack: product/etc-hostname: the symbolic link leads out of the product "
              "folder, to " + physicalPath("/etc/hostname") +
                  " (--follow-outside-links packs what it leads to)\n"
              "orva-pack: product/lib/gone1: the symbolic link leads nowhere\n"
              "orva-pack: product/lib/gone2: the symbolic link leads nowhere\n"
              "orva-pack: product/lib/pipe: a FIFO cannot be packed; a package holds folders "
              "and regular files only\n")
        << "each refused path on its own line, none left out";
    EXPECT_EQ(listTree(root()), before) << "a refusal must write nothing";
}

// Every reader looks for the ZIP64 locator just before the end record, in
// the last central record's name here: the packer then writes ZIP64 end
// records, so that the locator there is a real one, with a comment or not.
TEST_F(Refusals, LocatorSignatureInTheLastNameGetsZip64Records)
{
    makeProduct();
    writeFile(path("product/\x7f PK\x06\x07" "0123456789abcdef"), "");
    writeComment(root(), "Top");
    for (const std::vector<std::string>& args : {kPlainArgs, kCommentArgs}) {
        const RunResult result = pack(args);
        ASSERT_EQ(result.exitCode, 0) << result;
        const std::string package = readFile(path("pkg"));
        const size_t end = package.rfind("PK\x05\x06");
        ASSERT_NE(end, std::string::npos);
        ASSERT_GE(end, 76u);
        EXPECT_EQ(package.compare(end - 76, 4, "PK\x06\x06"), 0) << "a ZIP64 end record";
        const RunResult test = run(path("pkg"), {"-t"});
        EXPECT_EQ(test.exitCode, 0) << test;
        EXPECT_EQ(test.out, "ORVA/a.txt\nORVA/\x7f PK\x06\x07" "0123456789abcdef\n");
    }
}

// A packer found from its own folder (as installed, or in a build folder)
// names both places it looked for the architecture's stub, and packs once
// the stub is in one of them.
TEST_F(Refusals, ArchitectureWithoutItsStubNamesTheMissingFiles)
{
    makeProduct();
    makeFolders(path("tools/bin"));
    writeFile(path("tools/bin/orva-pack"), readFile(packerPath()), 0755);
    const std::string tools = physicalPath(path("tools"));
    for (const std::string arch : {kOwnArch, kOtherArch}) {
        const std::string name = arch == kOwnArch ? "orva-sfx" : "orva-sfx-" + arch;
        RunOptions options;
        options.cwd = root();
        options.args = {"--arch", arch, "product", "-o", "pkg"};
        const RunResult refused = runProgram(path("tools/bin/orva-pack"), options);
        EXPECT_EQ(refused.exitCode, 1) << refused;
        EXPECT_EQ(refused.err, "orva-pack: no stub for " + arch + " found: neither " + tools +
                                   "/bin/../libexec/orva-pack/" + name + " nor " + tools +
                                   "/bin/" + name + " exists (name one with --stub)\n");
        EXPECT_FALSE(exists(path("pkg"))) << "nothing may be packed";

        makeFolders(path("tools/libexec/orva-pack"));
        writeFile(path("tools/libexec/orva-pack/" + name), stubImage(), 0755);
        const RunResult packed = runProgram(path("tools/bin/orva-pack"), options);
        EXPECT_EQ(packed.exitCode, 0) << packed;
        EXPECT_EQ(readFile(path("pkg")).compare(0, stubImage().size(), stubImage()), 0)
            << "the package must start with the stub installed for " << arch;
        removeTree(path("pkg"));
        if (arch == kOwnArch) {
            options.args = {"product", "-o", "pkg"};
            EXPECT_EQ(runProgram(path("tools/bin/orva-pack"), options).exitCode, 0)
                << "without --arch, the packer's own architecture's stub is the one";
            removeTree(path("pkg"));
        }
    }
}

TEST_F(Refusals, LeaveAnExistingPackageUntouched)
{
    makeProduct();
    writeFile(path("pkg"), "old package", 0755);
    const std::vector<std::string> before = listTree(root());
    // One refused while the tree is read, one after the temporary file exists.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"product", "-o", "pkg", "-c", "nothere"},
          std::vector<std::string>{"product", "-o", "pkg", "--stub", "product"}}) {
        const RunResult result = pack(args);
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(readFile(path("pkg")), "old package");
        EXPECT_EQ(listTree(root()), before);
    }
}

}  // namespace
}  // namespace orva::test
