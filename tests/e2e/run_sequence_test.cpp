// The command line, the help text, the banner, the entry loop and the exit
// status, seen from outside.
#include "harness.h"

#include <cerrno>

namespace orva::test {
namespace {

// Runs packages built on the spot and compares standard output, exit status and the files left
// behind with what is expected. Two tables drive the parameterized fixtures, one of argument forms
// and one of archive comments, while the plain tests cover single runs and failing entries. The
// text below feeds several of them: a full run prints the part before "Please start" ahead of the
// entries and the rest after them, a run that fails midway prints only the first part, and test
// mode prints neither.
const char kBannerAndHint[] = "Banner\r\nPlease start it";

class RunSequence : public StubTest {};

TEST_F(RunSequence, StubRunsAndExtractsASmallPackage)
{
    // The empty vector is spelled out because run() also accepts a RunOptions, and a bare {} could
    // match either.
    const RunResult result = run(makePackage(smallProduct(kBannerAndHint)), std::vector<std::string>{});
    ASSERT_EQ(result.exitCode, 0) << result;
    // The carriage return and newline before the marker are trimmed and one newline is put back.
    // The blank line belongs to the closing hint, which brings its own leading newline.
    EXPECT_EQ(result.out, "Banner\n\nPlease start it\n" + completionLines(root() + "/ORVA"));
    EXPECT_EQ(readFile(path("ORVA/a.txt")), "alpha\n");
    EXPECT_EQ(result.err, "");
}

// Exit status 0 with the exact help text shows that -h is answered without needing a usable
// archive behind the stub.
TEST_F(RunSequence, HelpIgnoresAnUnreadablePackage)
{
    const std::string stubOnly = makePackageFromArchive("");
    const RunResult result = run(stubOnly, {"-h"});
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, helpText());
    EXPECT_EQ(result.err, "");
}

// ==== Command line ====

struct CommandLineCase {
    const char* name;
    // Each element reaches the stub as one argument, so {"-p", "D"} and {"-pD"} exercise different
    // forms.
    std::vector<std::string> args;
    // "help", "help-ok" (accepted -h), or the expected listing/destination.
    const char* outcome;
    // A fault in the refusal would write outside the test's folder (into
    // the root folder), so the row runs where only that folder is writable.
    bool sandboxed = false;
};

// "x": extraction into the folder named after the colon; "t": test mode
// listing; "vt": test mode with one listing line per file.
const CommandLineCase kCommandLineCases[] = {
    {"none", {}, "x:."},
    {"verbose_short", {"-v"}, "xv:."},
    {"verbose_long", {"--verbose"}, "xv:."},
    {"test_short", {"-t"}, "t"},
    {"test_long", {"--test"}, "t"},
    {"path_separate", {"-p", "D"}, "x:D"},
    {"path_joined", {"-pD"}, "x:D"},
    {"path_equals", {"-p=D"}, "x:D"},
    {"path_colon", {"-p:D"}, "x:D"},
    {"path_long", {"--path=D"}, "x:D"},
    {"path_long_equals_in_value", {"--path==D"}, "x:=D"},
    {"grouped_vt", {"-vt"}, "t"},
    {"grouped_tv", {"-tv"}, "t"},
    {"grouped_vp_joined", {"-vpD"}, "xv:D"},
    {"grouped_tvp_separate", {"-tvp", "D"}, "t"},
    {"grouped_vp_separate", {"-vp", "D"}, "xv:D"},
    {"help_short", {"-h"}, "help-ok"},
    {"help_long", {"--help"}, "help-ok"},
    {"help_after_test", {"-t", "-h"}, "help-ok"},
    {"help_grouped", {"-vh"}, "help-ok"},
    {"repeated_path_last_wins", {"-p", "A", "-p", "D"}, "x:D"},
    {"path_value_looks_like_option", {"-p", "-v"}, "x:-v"},
    {"path_value_double_dash", {"-p", "--"}, "x:--"},
    {"double_dash_last", {"--"}, "x:."},
    {"repeated_switch", {"-v", "-v"}, "xv:."},
    {"unknown_short", {"-x"}, "help"},
    {"wrong_case_short", {"-V"}, "help"},
    {"wrong_case_long", {"--Help"}, "help"},
    {"abbreviated_long", {"--verb"}, "help"},
    {"abbreviated_help", {"--h"}, "help"},
    {"slash_form", {"/h"}, "help"},
    {"positional", {"install"}, "help"},
    {"lone_dash", {"-"}, "help"},
    {"empty_argument", {""}, "help"},
    {"long_path_separate", {"--path", "D"}, "help"},
    {"long_path_colon", {"--path:D"}, "help"},
    {"long_path_bare", {"--path"}, "help"},
    {"path_missing_value", {"-p"}, "help"},
    {"double_dash_then_option", {"--", "-v"}, "help"},
    {"double_dash_twice", {"--", "--"}, "help"},
    {"switch_with_value", {"-v=1"}, "help"},
    {"switch_then_dash", {"-t-v"}, "help"},
    {"switch_trailing_dash", {"-v-"}, "help"},
    {"long_switch_with_value", {"--help=yes"}, "help"},
    {"grouped_unknown", {"-vx"}, "help"},
    {"empty_path_separate", {"-p", ""}, "help", true},
    {"empty_path_equals", {"-p="}, "help", true},
    {"empty_path_colon", {"-p:"}, "help", true},
    {"empty_path_long", {"--path="}, "help", true},
    {"rejected_after_help", {"-h", "-x"}, "help"},
    {"non_ascii_letter", {"-\xc3\xa9"}, "help"},
};

// StubTest alone serves the TEST_F tests; the second base adds GetParam(), which TEST_P needs.
class CommandLine : public StubTest,
                    public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLine, AcceptsAndRejectsExactlyTheDeclaredForms)
{
    const CommandLineCase& c = GetParam();
    if (c.sandboxed)
        SKIP_WITHOUT_SANDBOX();
    const std::string package = makePackage(smallProduct("B"));
    RunOptions options;
    options.args = c.args;
    if (c.sandboxed)
        options.writableOnly = root();
    const RunResult result = run(package, options);
    // Copied into a std::string so that the comparisons below look at the text and not at
    // pointers.
    const std::string outcome = c.outcome;
    if (outcome == "help" || outcome == "help-ok") {
        EXPECT_EQ(result.out, helpText()) << result;
        EXPECT_EQ(result.exitCode, outcome == "help" ? 1 : 0)
            << "a rejected command line must exit 1, an accepted -h 0";
        EXPECT_EQ(result.err, "") << "nothing may reach standard error";
        EXPECT_FALSE(exists(path("ORVA"))) << "help must not extract";
        return;
    }
    // Fatal, because the listing and file checks below mean nothing after a failed run.
    ASSERT_EQ(result.exitCode, 0) << result;
    if (outcome == "t") {
        EXPECT_EQ(result.out, "ORVA/a.txt\n") << "test mode lists each file once";
        // "pkg" is the package itself, which lies in the test's folder. The row {"-tvp", "D"}
        // passes here too, so a path given along with -t must not create its folder.
        EXPECT_EQ(listTree(root()), std::vector<std::string>{"pkg"})
            << "test mode must create nothing";
        return;
    }
    // Only the second character decides: "xv:D" is verbose, while "x:-v" has a colon there and
    // extracts quietly into a folder named "-v".
    const bool verbose = outcome[1] == 'v';
    // Cuts at the first colon and keeps the rest as it stands, so "x:=D" expects the folder "=D".
    const std::string folder = outcome.substr(outcome.find(':') + 1);
    // The summary names the absolute folder even when the argument was relative: "x:D" expects
    // root() + "/D/ORVA".
    const std::string absolute = folder == "." ? root() : root() + "/" + folder;
    EXPECT_EQ(result.out, "B\n" + std::string(verbose ? "ORVA/a.txt\n" : "") +
                              completionLines(absolute + "/ORVA"));
    EXPECT_EQ(readFile(absolute + "/ORVA/a.txt"), "alpha\n");
}

// The empty prefix works for one instantiation of the suite; a second would need a prefix of its
// own. Test names must be unique and made of letters, digits and underscores, and the row names
// keep to that.
INSTANTIATE_TEST_SUITE_P(, CommandLine, ::testing::ValuesIn(kCommandLineCases), CaseName());

// ==== Banner ====

struct BannerCase {
    const char* name;
    // A std::string and not a char pointer, so that a row can carry a NUL byte inside;
    // "cut_at_nul" passes its length of 23 for that reason.
    std::string comment;
    // Whitespace before the marker is dropped and one newline added, so a comment that starts with
    // the marker still prints "\n".
    std::string banner;       // printed before the entries, newline included
    std::string closingHint;  // printed after them, newline included, or ""
};

// In "trailing_whitespace_trimmed" everything between "Top" and the marker goes, but the two
// leading spaces stay, which gives "  Top\n". In "marker_twice" the split falls at the first
// marker, and the second is printed as plain text of the hint.
const BannerCase kBannerCases[] = {
    {"no_marker", "Just a banner\r\nline two", "Just a banner\r\nline two\n", ""},
    {"empty_comment", "", "\n", ""},
    {"marker_first", "Please start now", "\n", "\nPlease start now\n"},
    {"marker_twice", "Top\nPlease start A Please start B", "Top\n",
     "\nPlease start A Please start B\n"},
    {"trailing_whitespace_trimmed", "  Top\r\n\r\n \t\v\fPlease start x",
     "  Top\n", "\nPlease start x\n"},
    {"inner_carriage_returns_kept", "a\rb\r\nc\r\nPlease start", "a\rb\r\nc\n",
     "\nPlease start\n"},
    {"marker_case_sensitive", "please start", "please start\n", ""},
    {"high_bytes_kept", "Caf\xe9 \xc3\xa9\xff\nPlease start \x80", "Caf\xe9 \xc3\xa9\xff\n",
     "\nPlease start \x80\n"},
    {"cut_at_nul", std::string("Top\0hidden Please start", 23), "Top\n", ""},
};

class Banner : public StubTest, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(Banner, SplitsTheCommentAtTheFirstMarker)
{
    const BannerCase& c = GetParam();
    // Some rows hold bytes that are not valid UTF-8, such as \xff. Running under both locales
    // shows that they pass through unchanged whichever character set is in force.
    for (const char* locale : {"C", "C.UTF-8"}) {
        const std::string package = makePackage(smallProduct(c.comment));
        RunOptions options;
        options.env["LC_ALL"] = locale;
        const RunResult result = run(package, options);
        ASSERT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, c.banner + c.closingHint + completionLines(root() + "/ORVA"))
            << "under LC_ALL=" << locale;
        // Lets the second locale extract into an empty place instead of over the first one's
        // files.
        removeTree(path("ORVA"));
    }
}

// A plain TEST_F on the parameterized fixture: it runs once, outside the table, and must not call
// GetParam().
TEST_F(Banner, TestModePrintsNoBannerAndNoSummary)
{
    const RunResult result = run(makePackage(smallProduct(kBannerAndHint)), {"-t"});
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "ORVA/a.txt\n");
}

INSTANTIATE_TEST_SUITE_P(, Banner, ::testing::ValuesIn(kBannerCases), CaseName());

// ==== The entry loop ====

TEST_F(RunSequence, StopsAtTheFirstFailedEntry)
{
    ZipPlan plan = smallProduct(kBannerAndHint);
    // No entry creates ORVA/missing/ and the stub does not make up for it, so the third entry
    // fails with ENOENT. The entries on either side show what happens before and after the
    // failure.
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/one", "1"),
                    fileEntry("ORVA/missing/two", "2"), fileEntry("ORVA/three", "3")};
    for (const bool verbose : {false, true}) {
        const RunResult result = run(makePackage(plan), verbose ? std::vector<std::string>{"-v"}
                                                                : std::vector<std::string>{});
        EXPECT_EQ(result.exitCode, 1) << result;
        // A name is listed before its entry is tried, so the failing file appears here and
        // "ORVA/three" does not.
        const std::string listing = verbose ? "ORVA/one\nORVA/missing/two\n" : "";
        // The closing hint is absent as well, since it is printed only after the entries.
        EXPECT_EQ(result.out, "Banner\n" + listing + entryFailure("ORVA/missing/two", ENOENT))
            << "no completion lines after a failed entry";
        EXPECT_EQ(readFile(path("ORVA/one")), "1") << "earlier entries stay";
        EXPECT_FALSE(exists(path("ORVA/three"))) << "later entries are not touched";
        // Without this the second pass would find the first one's ORVA/one, and the check that
        // earlier entries stay would prove nothing.
        removeTree(path("ORVA"));
    }
}

// Only the local header is damaged, so the test fails unless -t looks at the file's own header and
// not just at the central directory.
TEST_F(RunSequence, TestModeReportsAnEntryWhoseHeaderIsMissing)
{
    // Breaks the file's local header signature.
    const std::string package = makeDamagedPackage(
        smallProduct(kBannerAndHint),
        [](std::string& archive, const ZipLayout& layout) { archive[layout.localHeaders[1]] = 'X'; });
    const RunResult result = run(package, {"-t"});
    EXPECT_EQ(result.exitCode, 1) << result;
    // The failure line stands alone: unlike a verbose extraction, test mode does not list the name
    // of an entry that fails. Damaged data is reported as EIO.
    EXPECT_EQ(result.out, entryFailure("ORVA/a.txt", EIO));
}

}  // namespace
}  // namespace orva::test
