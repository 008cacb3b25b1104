// The packer's command line: the Unix forms it accepts, and the one line
// that names what is wrong with the others.
#include "pack_support.h"

#include <string>
#include <vector>

namespace orva::test {
namespace {

// Runs the packer once for each row of a table and compares its exit status, standard output and
// standard error exactly, then looks at whether a package came out of it. The test body lays out
// the same inputs for every row, so a row only has to give arguments that refer to them by
// relative name. The expected help text is spelled out in full here, so a change to the packer's
// help has to be made in this string too. The one part that varies with the build is the default
// architecture, joined in from a macro that must therefore be a string literal.
const char kHelpText[] =
    "usage: orva-pack [options] PRODUCT_DIR -o PACKAGE\n"
    "       orva-pack --new-key NAME [--no-passphrase | passphrase option]\n"
    "       orva-pack --verify PACKAGE [--key KEY.pub]\n"
    "\n"
    "Makes a self-extracting package: the extractor stub followed by a ZIP\n"
    "archive that holds PRODUCT_DIR as the product folder ORVA/.\n"
    "\n"
    "Options:\n"
    "  -o, --output PACKAGE  the package file to write (required)\n"
    "  -c, --comment FILE    the archive comment: the banner, then the closing\n"
    "                        hint that begins with \"Please start\"\n"
    "      --arch ARCH       make the package for ARCH: x86_64 or aarch64\n"
    "                        (default: " ORVA_TEST_OWN_ARCH ", the packer's own)\n"
    "      --stub FILE       the extractor stub (default: the one for ARCH\n"
    "                        installed with orva-pack, or built beside it);\n"
    "                        not with --arch\n"
    "      --follow-outside-links\n"
    "                        pack what links leading out of PRODUCT_DIR lead to\n"
    "                        (refused by default)\n"
    "  -q, --quiet           print errors only: no warnings, no progress\n"
    "  -j, --threads N       compress on N threads (default: one per core); the\n"
    "                        package is the same whatever N is\n"
    "      --sign KEY        sign the package with the minisign secret key KEY\n"
    "      --detached        with --sign, also write PACKAGE.minisig, which\n"
    "                        minisign -Vm PACKAGE -p KEY.pub checks\n"
    "\n"
    "Keys and checks:\n"
    "      --new-key NAME    make a key pair in minisign's formats: NAME.pub and\n"
    "                        NAME.key, encrypted with a passphrase\n"
    "      --no-passphrase   with --new-key, leave the secret key unencrypted\n"
    "      --passphrase-file FILE\n"
    "                        the passphrase is FILE's first line (default: asked\n"
    "                        on the terminal)\n"
    "      --passphrase-fd N the passphrase is the first line read from\n"
    "                        descriptor N\n"
    "      --verify PACKAGE  check PACKAGE's signature and every entry's data and\n"
    "                        CRC-32, writing nothing; exit status 0 when all holds\n"
    "      --key KEY.pub     with --verify, the signer's minisign public key; without\n"
    "                        it only the key the package carries is checked\n"
    "\n"
    "  -h, --help            show this help\n"
    "      --version         show the version\n"
    "\n"
    "Entry times come from SOURCE_DATE_EPOCH when it is set, else from the files.\n";

// One run of the packer and what it must leave behind. The test derives the whole of standard
// error from problem, and picks between its two package checks by whether package is null, so a
// row cannot ask for both an error text and silence.
struct CommandLineCase {
    const char* name;
    // What follows the program name, one element for each argument as a shell would split it. An
    // empty list is the bare command, which must fail with "no product folder given".
    std::vector<std::string> args;
    // 0 for success and 2 for a usage error. A package that cannot be written exits with 1
    // instead, as the full file system test expects, so a script can tell the two apart.
    int exitCode;
    // Must not be null, because the test builds a std::string from it; a run that prints nothing
    // has "" here.
    const char* out;      // exact standard output; "help" for the help text
    // Holds only the middle of the line: the test adds the program's name in front and the pointer
    // to --help behind it.
    const char* problem;  // the usage error after "orva-pack: ", or none
    const char* package;  // the package that must exist afterwards, or none
};

// The rows come in groups by option, with the edges of a range on both sides: 1 and 256 threads
// are accepted, 0 and 257 refused. Some messages differ from what was typed: --bogus=1 is reported
// without its value, and a bad --threads is reported as -j (--threads). Rows such as two_products
// name things the test never makes, here the folder other, and still expect the usage error, so
// the packer has to judge its arguments before it looks for the files.
const CommandLineCase kCommandLineCases[] = {
    {"help_short", {"-h"}, 0, "help", nullptr, nullptr},
    {"help_long", {"--help"}, 0, "help", nullptr, nullptr},
    {"help_wins_over_packing", {"product", "-o", "pkg", "-h"}, 0, "help", nullptr, nullptr},
    {"version", {"--version"}, 0, "orva-pack 9.6.1\n", nullptr, nullptr},
    {"quiet_short", {"-q", "product", "-o", "pkg"}, 0, "", nullptr, "pkg"},
    {"quiet_long", {"product", "--quiet", "-o", "pkg"}, 0, "", nullptr, "pkg"},
    {"output_separate", {"product", "-o", "pkg"}, 0, "", nullptr, "pkg"},
    {"output_joined", {"product", "-opkg"}, 0, "", nullptr, "pkg"},
    {"output_long_equals", {"--output=pkg", "product"}, 0, "", nullptr, "pkg"},
    {"output_long_separate", {"--output", "pkg", "product"}, 0, "", nullptr, "pkg"},
    {"comment_joined", {"-ccomment.txt", "product", "-o", "pkg"}, 0, "", nullptr, "pkg"},
    {"comment_long_equals", {"product", "--comment=comment.txt", "-o", "pkg"}, 0, "", nullptr,
     "pkg"},
    {"stub_given", {"--stub", "stub-copy", "product", "-o", "pkg"}, 0, "", nullptr, "pkg"},
    {"threads_separate", {"-j", "3", "product", "-o", "pkg"}, 0, "", nullptr, "pkg"},
    {"threads_joined", {"-j1", "product", "-o", "pkg"}, 0, "", nullptr, "pkg"},
    {"threads_long_equals", {"--threads=256", "product", "-o", "pkg"}, 0, "", nullptr, "pkg"},
    {"product_after_double_dash", {"-o", "pkg", "--", "-product"}, 0, "", nullptr, "pkg"},
    {"no_arguments", {}, 2, "", "no product folder given", nullptr},
    {"no_output", {"product"}, 2, "", "no package file given: name it with -o PACKAGE", nullptr},
    {"two_products", {"product", "other", "-o", "pkg"}, 2, "",
     "one product folder only, not also 'other'", nullptr},
    {"two_products_after_double_dash", {"-o", "pkg", "--", "product", "-product"}, 2, "",
     "one product folder only, not also '-product'", nullptr},
    {"unknown_short", {"-x", "product", "-o", "pkg"}, 2, "", "unknown option -x", nullptr},
    {"unknown_long", {"--bogus=1", "product", "-o", "pkg"}, 2, "", "unknown option --bogus",
     nullptr},
    {"output_without_value", {"product", "-o"}, 2, "", "the option -o needs a value", nullptr},
    {"comment_without_value", {"product", "-o", "pkg", "--comment"}, 2, "",
     "the option --comment needs a value", nullptr},
    {"stub_without_value", {"product", "-o", "pkg", "--stub"}, 2, "",
     "the option --stub needs a value", nullptr},
    {"threads_without_value", {"product", "-o", "pkg", "-j"}, 2, "",
     "the option -j needs a value", nullptr},
    {"threads_zero", {"-j", "0", "product", "-o", "pkg"}, 2, "",
     "the option -j (--threads) needs a number from 1 to 256, not '0'", nullptr},
    {"threads_too_many", {"--threads", "257", "product", "-o", "pkg"}, 2, "",
     "the option -j (--threads) needs a number from 1 to 256, not '257'", nullptr},
    {"threads_not_a_number", {"-j", "4x", "product", "-o", "pkg"}, 2, "",
     "the option -j (--threads) needs a number from 1 to 256, not '4x'", nullptr},
    {"threads_negative", {"-j-2", "product", "-o", "pkg"}, 2, "",
     "the option -j (--threads) needs a number from 1 to 256, not '-2'", nullptr},
    {"arch_own", {"--arch", kOwnArch, "product", "-o", "pkg"}, 0, "", nullptr, "pkg"},
    {"arch_long_equals", {std::string("--arch=") + kOwnArch, "product", "-o", "pkg"}, 0, "",
     nullptr, "pkg"},
    {"arch_unknown", {"--arch", "arm64", "product", "-o", "pkg"}, 2, "",
     "unknown architecture 'arm64' for --arch: x86_64 or aarch64", nullptr},
    {"arch_without_value", {"product", "-o", "pkg", "--arch"}, 2, "",
     "the option --arch needs a value", nullptr},
    {"arch_with_stub", {"--arch", kOwnArch, "--stub", "stub-copy", "product", "-o", "pkg"}, 2,
     "", "--arch and --stub cannot be given together: --stub names the stub itself", nullptr},
    {"detached_without_sign", {"--detached", "product", "-o", "pkg"}, 2, "",
     "--detached needs --sign KEY", nullptr},
    {"passphrase_without_a_key", {"--passphrase-file", "comment.txt", "product", "-o", "pkg"}, 2,
     "", "a passphrase option is for --new-key or --sign", nullptr},
    {"passphrase_file_and_descriptor",
     {"--new-key", "k", "--passphrase-file", "comment.txt", "--passphrase-fd", "0"}, 2, "",
     "--passphrase-file and --passphrase-fd cannot be given together", nullptr},
    {"passphrase_fd_not_a_number", {"--new-key", "k", "--passphrase-fd", "x"}, 2, "",
     "the option --passphrase-fd needs a descriptor number, not 'x'", nullptr},
    {"no_passphrase_when_signing", {"--sign", "k.key", "--no-passphrase", "product", "-o", "pkg"},
     2, "", "--no-passphrase is for --new-key", nullptr},
    {"key_without_verify", {"--key", "k.pub", "product", "-o", "pkg"}, 2, "",
     "--key is for --verify", nullptr},
    {"new_key_with_a_product", {"--new-key", "k", "product"}, 2, "",
     "no product folder with --new-key or --verify, not 'product'", nullptr},
    {"new_key_and_verify", {"--new-key", "k", "--verify", "pkg"}, 2, "",
     "--new-key and --verify cannot be given together", nullptr},
};

// Needs no members of its own: PackTest brings the folder and the helpers that run programs, and
// the parameter interface makes each row a test that passes or fails by itself.
class PackCommandLine : public PackTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(PackCommandLine, AcceptsTheUnixFormsAndNamesWhatIsWrong)
{
    const CommandLineCase& c = GetParam();
    // Made for every row, also those that must fail: with a usable product in place, a refusal can
    // only come from the arguments.
    makeTree(path("product"), {fileItem("a.txt", "a\n")});
    // A folder whose name looks like an option. It can be packed only after "--", which ends the
    // options.
    makeTree(path("-product"), {fileItem("b.txt", "b\n")});
    // Serves the comment rows as a banner and closing hint, and the passphrase rows as a file to
    // name.
    writeFile(path("comment.txt"), "Banner\nPlease start");
    // A copy of the stub under a name of its own, so that --stub is given a real one.
    writeFile(path("stub-copy"), stubImage(), 0755);
    const RunResult result = pack(c.args);
    // The checks go on after a mismatch, so one failing run shows its wrong status together with
    // its wrong text.
    EXPECT_EQ(result.exitCode, c.exitCode) << result;
    // The comparison is by content, since result.out is a string. Rows without -q also expect "",
    // so a successful run that is not quiet must keep standard output empty as well.
    EXPECT_EQ(result.out, std::string(c.out) == "help" ? kHelpText : c.out);
    // For {"product", "-o"} this gives "orva-pack: the option -o needs a value (see orva-pack
    // --help)" and a newline. A row without a problem demands an empty standard error, so a stray
    // warning fails it.
    EXPECT_EQ(result.err, c.problem ? "orva-pack: " + std::string(c.problem) +
                                          " (see orva-pack --help)\n"
                                    : "");
    if (c.package) {
        // Running the package asks for more than a file of that name: it must be executable, and
        // its stub must accept the archive behind it.
        const RunResult test = run(path(c.package), {"-t"});
        EXPECT_EQ(test.exitCode, 0) << test;
    } else {
        // The fixed name is enough because every row that gives an output calls it pkg. This also
        // covers help_wins_over_packing, where the arguments before -h would be a complete order
        // to pack.
        EXPECT_FALSE(exists(path("pkg"))) << "nothing may be packed";
    }
}

// With the empty first argument the test names carry no prefix. GoogleTest wants the row names
// unique and made of letters, digits and underscores, so a new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(, PackCommandLine, ::testing::ValuesIn(kCommandLineCases), CaseName());

}  // namespace
}  // namespace orva::test
