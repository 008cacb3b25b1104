// Names and links that could lead a run outside its destination folder.
// Plain ".." components in every position are refused by the entry-name
// tests; here are the names the reader reshapes first, absolute names, and
// symbolic links: the stub makes none, so it can only follow a link that
// was there before the run, and each case says which one it follows.
#include "harness.h"

#include <cerrno>
#include <functional>

#include <unistd.h>

namespace orva::test {
namespace {

ZipEntryPlan entryNamed(const std::string& name, uint32_t unixMode, const std::string& data = "")
{
    ZipEntryPlan entry;
    entry.name = name;
    entry.data = data;
    entry.unixMode = unixMode;
    return entry;
}

// Everything the cases lay out lives in "out": the destination "out/dest"
// and, beside it, "out/elsewhere", which no entry may reach on its own.
struct TraversalCase {
    const char* name;
    std::function<void(const std::string& out)> prepare;
    std::vector<ZipEntryPlan> entries;  // after the product folder's entry
    std::string destination;            // the value of -p, read from "out"
    std::string failedName;             // with error; empty: the run succeeds
    int error;
    std::vector<std::string> tree;      // "out" afterwards
    const char* why;                    // what the outcome proves
};

const TraversalCase kCases[] = {
    {"plain_names_stay_inside", nullptr, {fileEntry("ORVA/x", "x")}, "dest", "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/ORVA/x", 0644, "x"), folderLine("elsewhere/", 0755)},
     "the positive control"},

    // A "\\" is an ordinary byte anywhere in a name: "\\..\\x" is one name,
    // not a parent component, and nothing strips or splits at a backslash.
    {"backslash_parent_at_the_start", nullptr, {fileEntry("\\..\\x", "x")}, "dest", "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/\\..\\x", 0644, "x"), folderLine("elsewhere/", 0755)},
     "\"\\..\\x\" must become the one file \"\\..\\x\" inside the destination"},
    {"dot_backslash_then_backslash_parent", nullptr, {fileEntry(".\\.\\..\\x", "x")}, "dest",
     "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/.\\.\\..\\x", 0644, "x"), folderLine("elsewhere/", 0755)},
     "\".\\.\\..\\x\" must become the one file \".\\.\\..\\x\" inside the destination"},
    {"slash_backslash_parent", nullptr, {fileEntry("/\\..\\x", "x")}, "dest", "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/\\..\\x", 0644, "x"), folderLine("elsewhere/", 0755)},
     "\"/\\..\\x\" must become the one file \"\\..\\x\" inside the destination"},
    {"backslash_parents_inside_a_name", nullptr, {fileEntry("ORVA\\..\\..\\x", "x")}, "dest",
     "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/ORVA\\..\\..\\x", 0644, "x"), folderLine("elsewhere/", 0755)},
     "backslashes inside a name separate nothing"},
    {"parent_between_backslashes_with_folder_attributes", nullptr,
     {entryNamed("\\..\\", 040755)}, "dest", "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/\\..\\", 0755, ""), folderLine("elsewhere/", 0755)},
     "\"\\..\\\" does not end in \"/\": it is the one empty file \"\\..\\\" inside the destination"},
    {"parent_after_a_backslash", nullptr, {entryNamed("\\..", 0100644, "x")}, "dest", "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/\\..", 0644, "x"), folderLine("elsewhere/", 0755)},
     "\"\\..\" is the one file \"\\..\" inside the destination"},

    // The reader strips "/" before "./", so this name keeps a "/" before its
    // ".." and would climb out of a destination joined with it.
    {"dot_slash_before_slash_parent", nullptr, {fileEntry(".//../x", "x")}, "dest", "/../x",
     EINVAL,
     {folderLine("dest/", 0755), folderLine("elsewhere/", 0755)},
     "a '..' that the reader's stripping uncovers must be refused before anything is made"},

    // Absolute names lose their leading "/" and land inside.
    {"absolute_names", nullptr,
     {folderEntry("/elsewhere/"), fileEntry("/elsewhere/x", "x"), fileEntry("//ORVA/y", "y")},
     "dest", "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/ORVA/y", 0644, "y"), folderLine("dest/elsewhere/", 0755),
      fileLine("dest/elsewhere/x", 0644, "x"), folderLine("elsewhere/", 0755)},
     "an absolute name must be read from the destination, never from the root folder"},

    // Links the user had before the run are followed, as any program does.
    {"destination_reached_through_a_link",
     [](const std::string& out) {
         makeFolders(out + "/elsewhere/real");
         makeLink("elsewhere/real", out + "/dest");
     },
     {fileEntry("ORVA/x", "x")}, "dest", "", 0,
     {linkLine("dest", "elsewhere/real"), folderLine("elsewhere/", 0755),
      folderLine("elsewhere/real/", 0755), folderLine("elsewhere/real/ORVA/", 0755),
      fileLine("elsewhere/real/ORVA/x", 0644, "x")},
     "the link the user named as destination is followed: the entries land in its target"},
    {"folder_link_left_by_an_earlier_installation",
     [](const std::string& out) {
         makeFolders(out + "/dest/ORVA");
         makeLink("../../elsewhere", out + "/dest/ORVA/lib");
     },
     {folderEntry("ORVA/lib/"), fileEntry("ORVA/lib/x", "x")}, "dest", "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      linkLine("dest/ORVA/lib", "../../elsewhere"), folderLine("elsewhere/", 0755),
      fileLine("elsewhere/x", 0644, "x")},
     "the existing link ORVA/lib is followed: ORVA/lib/x is written to out/elsewhere/x"},
    {"file_link_left_by_an_earlier_installation",
     [](const std::string& out) {
         makeFolders(out + "/dest/ORVA");
         writeFile(out + "/elsewhere/conf", "old", 0600);
         makeLink("../../elsewhere/conf", out + "/dest/ORVA/conf");
     },
     {fileEntry("ORVA/conf", "new")}, "dest", "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      linkLine("dest/ORVA/conf", "../../elsewhere/conf"), folderLine("elsewhere/", 0755),
      fileLine("elsewhere/conf", 0600, "new")},
     "the existing link ORVA/conf is followed: its target out/elsewhere/conf is replaced and "
     "keeps its bits"},
    {"dangling_link_left_by_an_earlier_installation",
     [](const std::string& out) {
         makeFolders(out + "/dest/ORVA");
         makeLink("../../elsewhere/made", out + "/dest/ORVA/made");
     },
     {fileEntry("ORVA/made", "m")}, "dest", "", 0,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      linkLine("dest/ORVA/made", "../../elsewhere/made"), folderLine("elsewhere/", 0755),
      fileLine("elsewhere/made", 0644, "m")},
     "the existing dangling link ORVA/made is followed: its target out/elsewhere/made is "
     "created"},

    // A package cannot make a link of its own.
    {"stored_link_is_a_regular_file", nullptr,
     {entryNamed("ORVA/l", 0120777, "../../elsewhere"), fileEntry("ORVA/l/x", "x")}, "dest",
     "ORVA/l/x", ENOTDIR,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/ORVA/l", 0755, "../../elsewhere"), folderLine("elsewhere/", 0755)},
     "an entry stored as a link becomes a regular file, so nothing can pass through it"},
    {"stored_link_then_folder_entry_through_it", nullptr,
     {entryNamed("ORVA/l", 0120777, "../../elsewhere"), folderEntry("ORVA/l/sub/")}, "dest",
     "ORVA/l/sub/", EEXIST,
     {folderLine("dest/", 0755), folderLine("dest/ORVA/", 0755),
      fileLine("dest/ORVA/l", 0755, "../../elsewhere"), folderLine("elsewhere/", 0755)},
     "a folder entry cannot pass through a stored link either"},
};

class Traversal : public StubTest, public ::testing::WithParamInterface<TraversalCase> {};

TEST_P(Traversal, CreatesNothingOutsideTheDestinationExceptThroughTheUsersLinks)
{
    const TraversalCase& c = GetParam();
    // A stub that escapes then fails on a read-only system instead of
    // writing into it.
    SKIP_WITHOUT_SANDBOX();
    const std::string package = makePackage(productWith(c.entries));
    const std::string out = path("out");
    makeFolders(out + "/elsewhere");
    if (c.prepare)
        c.prepare(out);
    if (!exists(out + "/dest"))
        makeFolders(out + "/dest");
    const bool rootHadElsewhere = exists("/elsewhere");

    RunOptions options;
    options.cwd = out;
    options.args = {"-p", c.destination};
    options.writableOnly = root();
    const RunResult result = run(package, options);

    if (c.error == 0) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out,
                  "B\n" + completionLines(physicalPath(out + "/" + c.destination) + "/ORVA"))
            << c.why;
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(result.out, "B\n" + entryFailure(c.failedName, c.error)) << c.why;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(describeTree(out), tree(c.tree)) << c.why;
    std::vector<std::string> top;
    for (const std::string& entry : listTree(root()))
        if (entry.find('/') == std::string::npos || entry.find('/') == entry.size() - 1)
            top.push_back(entry);
    EXPECT_EQ(top, (std::vector<std::string>{"out/", "pkg"}))
        << "nothing may appear beside the folder that holds the destination";
    if (!rootHadElsewhere) {
        EXPECT_FALSE(exists("/elsewhere")) << "nothing may be made in the root folder";
    }
}

INSTANTIATE_TEST_SUITE_P(, Traversal, ::testing::ValuesIn(kCases), CaseName());

// The fixture the escape tests rely on: outside the test's folder nothing
// can be written, by root either; inside it everything can.
TEST_F(Traversal, SandboxLetsTheChildWriteOnlyInTheTestsFolder)
{
    SKIP_WITHOUT_SANDBOX();
    const std::string outside = "/orva-sandbox-probe";
    ASSERT_FALSE(exists(outside)) << outside << " exists already";
    RunOptions options;
    options.args = {"-c", "touch inside; touch " + outside + " || exit 3"};
    options.cwd = root();
    options.writableOnly = root();
    const RunResult result = runProgram("/bin/sh", options);
    EXPECT_EQ(result.exitCode, 3) << result;
    EXPECT_NE(result.err.find("Read-only file system"), std::string::npos) << result;
    EXPECT_FALSE(exists(outside)) << "the root folder must be read-only for the child";
    EXPECT_TRUE(isRegularFile(path("inside"))) << "the test's folder must stay writable";
}

}  // namespace
}  // namespace orva::test
