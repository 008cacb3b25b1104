// The installation summary and the closing hint, seen from outside: real
// packages run as children, their output read through a pipe. Running the
// post-install script is post_install_script_test.cpp's.
#include "harness.h"
#include "script_packages.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {


// ==== The three output forms ====

struct OutputFormCase {
    const char* name;
    std::string comment;
    bool withScript;
    std::string expected;  // %DIR% stands for the installation folder
};

const OutputFormCase kOutputFormCases[] = {
    {"hint_without_script", "Banner\n\nPlease start ORVA\r\n  then log in \n", false,
     "Banner\n"
     "\nPlease start ORVA\r\n  then log in \n\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"},
    {"hint_is_the_whole_comment", "Please start", false,
     "\n"
     "\nPlease start\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"},
    {"script_hides_the_hint", "Banner\n\nPlease start ORVA\r\n  then log in \n", true,
     "Banner\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"
     "Execute [%DIR%/scripts/autorun.sh]\n"
     "script ran\n"},
    {"script_without_hint", "Banner", true,
     "Banner\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"
     "Execute [%DIR%/scripts/autorun.sh]\n"
     "script ran\n"},
    // Without a closing hint the whole comment is the banner, its white
    // space included.
    {"banner_ending_in_a_line_feed_without_hint", "Banner\n", false,
     "Banner\n\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"},
    {"neither_hint_nor_script", "Banner", false,
     "Banner\n"
     "\nInstallation folder is [%DIR%]\n"
     "ORVA-SE 9.6.1.20230511 installation successfully completed.\n\n"},
};

class CompletionOutput : public StubTest,
                         public ::testing::WithParamInterface<OutputFormCase> {};

TEST_P(CompletionOutput, PrintsOneOfTheThreeFormsByteForByte)
{
    const OutputFormCase& c = GetParam();
    const std::string package =
        makePackage(c.withScript ? productWithScript("#!/bin/sh\necho script ran\n", c.comment)
                                 : productWithoutScript(c.comment));
    // The vector type is written out because run also accepts RunOptions, and a bare {} could mean
    // either.
    const RunResult result = run(package, std::vector<std::string>{});
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, replaceAll(c.expected, "%DIR%", physicalPath(root()) + "/ORVA"))
        << "the hint is shown only without a script, unchanged and followed by a line feed";
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(, CompletionOutput, ::testing::ValuesIn(kOutputFormCases),
                         CaseName());

// ==== The installation folder ====

struct DestinationCase {
    const char* name;
    std::function<void(const std::string& root)> setup;
    std::string startIn;             // relative to the test folder; "" for itself
    std::vector<std::string> args;   // %ROOT% stands for the test folder
    // The expected folder including its final ORVA part, without a leading slash; the test puts
    // the resolved test folder in front.
    std::string installed;           // physical, relative to the test folder
    // Relative to the test folder like installed; an empty string means the test folder itself.
    std::string startedInPhysical;   // where the script must find itself
};

// The link's target is relative, so it is resolved from the folder that holds the link. The inner
// folder gives the cases a path on which the link is a middle component.
void makeRealAndLink(const std::string& root)
{
    makeFolders(root + "/real/inner");
    makeLink("real", root + "/link");
}

// Each row pairs a spelling of the destination with the one folder it must lead to. For
// "./x/../sub/." the folder x is created first, because ".." can only be followed through a folder
// that exists; sub is left for the stub to create.
const DestinationCase kDestinationCases[] = {
    {"default_folder", nullptr, "", {}, "ORVA", ""},
    {"relative", nullptr, "", {"-p", "sub"}, "sub/ORVA", ""},
    {"relative_nested", nullptr, "", {"-p", "a/b"}, "a/b/ORVA", ""},
    {"dot_components_folded", [](const std::string& r) { makeFolders(r + "/x"); }, "",
     {"-p", "./x/../sub/."}, "sub/ORVA", ""},
    {"parent_of_current", [](const std::string& r) { makeFolders(r + "/work"); }, "work",
     {"-p", "../dest"}, "dest/ORVA", "work"},
    {"absolute", nullptr, "", {"-p", "%ROOT%/abs"}, "abs/ORVA", ""},
    {"trailing_separator", nullptr, "", {"-p", "sub/"}, "sub/ORVA", ""},
    {"trailing_separators", nullptr, "", {"-p", "sub///"}, "sub/ORVA", ""},
    {"absolute_trailing_separator", nullptr, "", {"-p", "%ROOT%/abs/"}, "abs/ORVA", ""},
    {"doubled_inner_separator", nullptr, "", {"-p", "%ROOT%//abs"}, "abs/ORVA", ""},
    {"symlink", makeRealAndLink, "", {"-p", "link"}, "real/ORVA", ""},
    {"symlink_trailing_separator", makeRealAndLink, "", {"-p", "link/"}, "real/ORVA", ""},
    {"symlink_on_the_way", makeRealAndLink, "", {"-p", "link/inner"}, "real/inner/ORVA",
     ""},
    {"absolute_symlink",
     [](const std::string& r) {
         // Here the link holds an absolute target, unlike the relative one from makeRealAndLink.
         makeFolders(r + "/real");
         makeLink(r + "/real", r + "/alink");
     },
     "", {"-p", "%ROOT%/alink"}, "real/ORVA", ""},
    {"chained_symlinks",
     [](const std::string& r) {
         makeRealAndLink(r);
         // Two links have to be followed, link2 to link and link to real, so resolving a single
         // level would name the wrong folder.
         makeLink("link", r + "/link2");
     },
     "", {"-p", "link2"}, "real/ORVA", ""},
    // The parent of the folder the link leads to, not the folder holding the
    // link: ".." is folded after links are resolved.
    {"parent_through_symlink",
     [](const std::string& r) {
         // With link leading to real/deep, "link/.." is real. Folding the text first would cancel
         // "link" against ".." and give the test folder itself.
         makeFolders(r + "/real/deep");
         makeLink("real/deep", r + "/link");
     },
     "", {"-p", "link/.."}, "real/ORVA", ""},
    {"current_folder_through_symlink", makeRealAndLink, "link", {}, "real/ORVA", "real"},
    {"relative_from_symlinked_current", makeRealAndLink, "link", {"-p", "sub"},
     "real/sub/ORVA", "real"},
};

class CompletionFolder : public StubTest,
                         public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(CompletionFolder, NamesTheResolvedFolderAndKeepsTheCurrentOne)
{
    const DestinationCase& c = GetParam();
    // Rows without preparation hold nullptr, which makes an empty std::function; calling that
    // would throw.
    if (c.setup)
        c.setup(root());
    const std::string physicalRoot = physicalPath(root());
    // pwd -P prints the folder without links, so the output can be compared with a physical path
    // even when the stub was started through a link.
    const std::string package = makePackage(
        productWithScript("#!/bin/sh\necho \"started in $(pwd -P)\"\n", kBannerWithHint));
    RunOptions options;
    options.cwd = c.startIn.empty() ? root() : path(c.startIn);
    // A shell hands down its logical folder; the summary must not take it.
    options.env["PWD"] = options.cwd;
    // Uses root() as it stands and not its physical form, so any link in the test folder's own
    // path is left for the stub to resolve.
    for (const std::string& arg : c.args)
        options.args.push_back(replaceAll(arg, "%ROOT%", root()));
    const RunResult result = run(package, options);

    const std::string folder = physicalRoot + "/" + c.installed;
    // Built from the starting folder, not the destination: in "parent_of_current" the stub starts
    // in work and installs into dest/ORVA, and the script must still report work.
    const std::string startedIn =
        c.startedInPhysical.empty() ? physicalRoot : physicalRoot + "/" + c.startedInPhysical;
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "Banner\n" + completionLines(folder) + executeLine(folder) +
                              "started in " + startedIn + "\n")
        << "the summary must name the folder with links resolved, no '.' or '..' and one "
           "separator before ORVA; the script must run in the folder the stub started in";
    EXPECT_TRUE(isRegularFile(scriptIn(folder))) << "the named folder must be the one written";
}

INSTANTIATE_TEST_SUITE_P(, CompletionFolder, ::testing::ValuesIn(kDestinationCases),
                         CaseName());

class CompletionRootFolder : public StubTest {};

// Joining "/" and "/ORVA" as plain text would give "//ORVA". The four destinations are different
// spellings of the root folder, and from the second run on the stub also meets an /ORVA that is
// already there.
TEST_F(CompletionRootFolder, RootDestinationGivesOneSeparator)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may create /ORVA";
    if (exists("/ORVA"))
        GTEST_SKIP() << "/ORVA exists already; the case would write into it";
    // Whatever /ORVA holds afterwards came from this test.
    struct RemoveCreated {
        ~RemoveCreated() { removeTree("/ORVA"); }
    } removeCreated;
    // The folder entry alone, so nothing but /ORVA itself is written.
    const std::string package = makePackage(productWithoutScript(kBanner));

    for (const char* destination : {"/", "//", "/./", "/tmp/.."}) {
        const RunResult result = run(package, {"-p", destination});
        EXPECT_EQ(result.exitCode, 0) << "-p " << destination << "\n" << result;
        EXPECT_EQ(result.out, "Banner\n" + completionLines("/ORVA"))
            << "-p " << destination << ": the root folder must give /ORVA with one separator";
    }
}

// A current folder whose path outgrows PATH_MAX: the folder cannot be named
// absolutely, so the summary and the script path must start from the
// destination as given, never from the root folder.
struct UnresolvableCase {
    const char* name;
    std::vector<std::string> args;
    std::string installed;
};

// Without -p the destination is the current folder, shown as ".", hence "./ORVA". A trailing
// separator in "sub/" must still give "sub/ORVA".
const UnresolvableCase kUnresolvableCases[] = {
    {"default_folder", {}, "./ORVA"},
    {"relative", {"-p", "sub"}, "sub/ORVA"},
    {"relative_trailing_separator", {"-p", "sub/"}, "sub/ORVA"},
};

class CompletionUnresolvableFolder : public BelowALongPathTest,
                                     public ::testing::WithParamInterface<UnresolvableCase> {};

TEST_P(CompletionUnresolvableFolder, NamesTheDestinationAsGiven)
{
    const UnresolvableCase& c = GetParam();
    makeFolderChain(root(), step_, kDepth);
    // Guards the premise of the test: each level adds the step's length plus one separator, and
    // only a total above PATH_MAX makes the folder impossible to name absolutely. Without this
    // check the test could run in an ordinary folder and prove nothing.
    ASSERT_GT(root().size() + kDepth * (step_.size() + 1), size_t{PATH_MAX});
    const std::string package =
        makePackage(productWithScript("#!/bin/sh\necho \"ran $0\"\n", kBannerWithHint));
    RunOptions options;
    options.args = c.args;
    // The folder is given as kDepth single steps, because the system refuses one path longer than
    // PATH_MAX.
    options.cwdSteps.assign(kDepth, step_);
    const RunResult result = run(package, options);

    EXPECT_EQ(result.exitCode, 0) << result;
    // The script prints its argument zero, which shows that the relative path in the Execute line
    // is also the one it was started by.
    EXPECT_EQ(result.out, "Banner\n" + completionLines(c.installed) + executeLine(c.installed) +
                              "ran " + scriptIn(c.installed) + "\n")
        << "an unresolvable current folder must give the destination as given, relative to "
           "it, and the package's script there must run (never /ORVA, never a path no call "
           "accepts)";
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(, CompletionUnresolvableFolder,
                         ::testing::ValuesIn(kUnresolvableCases), CaseName());

// ==== Destination names that a shell would split or expand ====

struct OddNameCase {
    const char* name;
    std::string folder;
};

// The double blank would shrink if the path were split and joined again, and "-x" must be taken as
// the value of -p although it looks like an option. The byte 0xff is not valid UTF-8, so the path
// has to pass through as plain bytes.
const OddNameCase kOddNameCases[] = {
    {"plain", "plain"},  // positive control
    {"spaces", "two words  here"},
    {"single_quote", "it's"},
    {"double_quotes", "say \"hi\""},
    {"backslashes", "back\\slash\\"},
    {"shell_expansion", "$(touch expanded) `touch expanded` $HOME *"},
    {"semicolon", "a;touch expanded"},
    {"leading_dash", "-x"},
    {"high_bytes", "caf\xc3\xa9 \xff"},
};

class CompletionOddName : public StubTest,
                          public ::testing::WithParamInterface<OddNameCase> {};

TEST_P(CompletionOddName, UsesThePathWhole)
{
    const OddNameCase& c = GetParam();
    // What a command line split at the first blank would start instead.
    if (c.folder.find(' ') != std::string::npos)
        writeFile(path(c.folder.substr(0, c.folder.find(' '))), "#!/bin/sh\necho decoy\n",
                  0755);
    // Prints the argument count as well, because a split path would leave its remaining words as
    // arguments.
    const std::string package = makePackage(productWithScript(
        "#!/bin/sh\nprintf 'ran %s with %s arguments\\n' \"$0\" \"$#\"\n", kBannerWithHint));
    RunOptions options;
    options.args = {"-p", c.folder};
    const RunResult result = run(package, options);

    const std::string folder = physicalPath(root()) + "/" + c.folder + "/ORVA";
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "Banner\n" + completionLines(folder) + executeLine(folder) + "ran " +
                              scriptIn(folder) + " with 0 arguments\n")
        << "blanks, quotes and backslashes are part of the path: shown unchanged, and the "
           "script at exactly that path started without arguments";
    // The touch commands in the names use a relative path, so a shell that ran one would create
    // this file in the test folder, where the stub starts.
    EXPECT_FALSE(exists(path("expanded"))) << "no shell may read the path";
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(, CompletionOddName, ::testing::ValuesIn(kOddNameCases), CaseName());

}  // namespace
}  // namespace orva::test
