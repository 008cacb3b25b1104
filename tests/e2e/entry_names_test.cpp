// How stored entry names become paths and listing lines: byte for byte,
// under any locale, and never outside the destination folder.
#include "harness.h"

#include <cerrno>

namespace orva::test {
namespace {

ZipEntryPlan withFlags(ZipEntryPlan entry, uint16_t flags)
{
    entry.flags = flags;
    return entry;
}

ZipEntryPlan withMode(ZipEntryPlan entry, uint32_t unixMode)
{
    entry.unixMode = unixMode;
    return entry;
}

constexpr uint16_t kUtf8Flag = 0x0800;

struct NameCase {
    const char* name;
    std::vector<ZipEntryPlan> entries;  // after the product folder's entry
    std::string listing;                // what -v prints for them
    std::vector<std::string> tree;      // below the destination, besides ORVA/
    int error;                          // errno of the failed entry; 0: success
    std::string failedName;
    // An absolute name: a fault in making it relative would write from the
    // root folder, so the row runs where only the test's folder is writable.
    bool absolute = false;
};

const NameCase kCases[] = {
    {"plain_name", {fileEntry("ORVA/x", "x")}, "ORVA/x\n",
     {fileLine("ORVA/x", 0644, "x")}, 0, ""},
    {"leading_slash", {fileEntry("/ORVA/x", "x")}, "ORVA/x\n",
     {fileLine("ORVA/x", 0644, "x")}, 0, "", true},
    {"leading_slashes", {fileEntry("///ORVA/x", "x")}, "ORVA/x\n",
     {fileLine("ORVA/x", 0644, "x")}, 0, "", true},
    {"leading_dot_slash", {fileEntry("./ORVA/x", "x")}, "ORVA/x\n",
     {fileLine("ORVA/x", 0644, "x")}, 0, ""},
    {"leading_dot_slashes", {fileEntry("././ORVA/x", "x")}, "ORVA/x\n",
     {fileLine("ORVA/x", 0644, "x")}, 0, ""},
    {"slash_then_dot_slash", {fileEntry("/./ORVA/x", "x")}, "ORVA/x\n",
     {fileLine("ORVA/x", 0644, "x")}, 0, "", true},
    // Slashes are stripped before "./", so one slash after it stays.
    {"dot_slash_then_slash", {fileEntry(".//ORVA/x", "x")}, "/ORVA/x\n",
     {fileLine("ORVA/x", 0644, "x")}, 0, "", true},
    {"folders_named_dot_slash_slash_and_dot_dot",
     {folderEntry("./"), folderEntry("/"), folderEntry("../")}, "", {}, 0, "", true},
    {"file_named_dot_dot", {fileEntry("..", "x")}, "\n", {}, EISDIR, ""},
    {"file_named_dot", {fileEntry(".", "x")}, "\n", {}, EISDIR, ""},
    {"backslash_inside_name", {fileEntry("ORVA/a\\b", "x")}, "ORVA/a\\b\n",
     {fileLine("ORVA/a\\b", 0644, "x")}, 0, ""},
    // A backslash is an ordinary byte at either end too: only "/" makes a
    // folder, and nothing but "/" and "./" is stripped.
    {"leading_backslash", {fileEntry("\\x", "x")}, "\\x\n",
     {fileLine("\\x", 0644, "x")}, 0, ""},
    {"leading_dot_backslash", {fileEntry(".\\x", "x")}, ".\\x\n",
     {fileLine(".\\x", 0644, "x")}, 0, ""},
    {"trailing_backslash_is_a_file", {fileEntry("ORVA/trail\\", "data\n", 0750)},
     "ORVA/trail\\\n", {fileLine("ORVA/trail\\", 0750, "data\n")}, 0, ""},
    {"trailing_backslash_with_folder_attributes",
     {withMode(fileEntry("ORVA/d\\", "x"), 040750)}, "ORVA/d\\\n",
     {fileLine("ORVA/d\\", 0750, "x")}, 0, ""},
    {"doubled_slashes",
     {folderEntry("ORVA/d//"), fileEntry("ORVA//d//x", "x")}, "ORVA//d//x\n",
     {folderLine("ORVA/d/", 0755), fileLine("ORVA/d/x", 0644, "x")}, 0, ""},
    {"nul_byte_ends_name", {fileEntry(std::string("ORVA/ab\0cd", 10), "x")}, "ORVA/ab\n",
     {fileLine("ORVA/ab", 0644, "x")}, 0, ""},
    {"valid_utf8_bytes",
     {folderEntry("ORVA/caf\xc3\xa9/"), fileEntry("ORVA/caf\xc3\xa9/\xe2\x82\xac", "x")},
     "ORVA/caf\xc3\xa9/\xe2\x82\xac\n",
     {folderLine("ORVA/caf\xc3\xa9/", 0755),
      fileLine("ORVA/caf\xc3\xa9/\xe2\x82\xac", 0644, "x")}, 0, ""},
    {"invalid_utf8_bytes",
     {folderEntry("ORVA/\xe9/"), fileEntry("ORVA/\xe9/\xff\xfe\x80z", "x")},
     "ORVA/\xe9/\xff\xfe\x80z\n",
     {folderLine("ORVA/\xe9/", 0755), fileLine("ORVA/\xe9/\xff\xfe\x80z", 0644, "x")}, 0, ""},
    {"utf8_flag_with_valid_utf8",
     {withFlags(folderEntry("ORVA/\xc3\xa9t\xc3\xa9/"), kUtf8Flag),
      withFlags(fileEntry("ORVA/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5", "x"), kUtf8Flag)},
     "ORVA/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\n",
     {folderLine("ORVA/\xc3\xa9t\xc3\xa9/", 0755),
      fileLine("ORVA/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5", 0644, "x")}, 0, ""},
    // As bsdtar writes under a UTF-8 locale: the flag on bytes that are not
    // UTF-8 changes nothing either.
    {"utf8_flag_with_invalid_utf8",
     {withFlags(folderEntry("ORVA/\xe9/"), kUtf8Flag),
      withFlags(fileEntry("ORVA/\xe9/\xff\xfe\x80z", "x"), kUtf8Flag)},
     "ORVA/\xe9/\xff\xfe\x80z\n",
     {folderLine("ORVA/\xe9/", 0755), fileLine("ORVA/\xe9/\xff\xfe\x80z", 0644, "x")}, 0, ""},
    // Positive control for the ".." check: dots that are not a component.
    {"dots_that_are_no_parent_component",
     {fileEntry("ORVA/..a", "1"), fileEntry("ORVA/a..", "2"), fileEntry("ORVA/...", "3"),
      fileEntry("ORVA/..\\x", "4")},
     "ORVA/..a\nORVA/a..\nORVA/...\nORVA/..\\x\n",
     {fileLine("ORVA/..a", 0644, "1"), fileLine("ORVA/a..", 0644, "2"),
      fileLine("ORVA/...", 0644, "3"), fileLine("ORVA/..\\x", 0644, "4")}, 0, ""},
    {"symbolic_link_becomes_regular_file",
     {withMode(fileEntry("ORVA/link", "../target"), 0120777)}, "ORVA/link\n",
     {fileLine("ORVA/link", 0755, "../target")}, 0, ""},
    // The trailing "/" alone decides between folder and file.
    {"folder_name_with_file_attributes", {withMode(folderEntry("ORVA/d/"), 0100750)}, "",
     {folderLine("ORVA/d/", 0750)}, 0, ""},
    {"file_name_with_folder_attributes", {withMode(fileEntry("ORVA/f", "x"), 040750)},
     "ORVA/f\n", {fileLine("ORVA/f", 0750, "x")}, 0, ""},
};

class EntryNames : public StubTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(EntryNames, BecomePathsAndListingLinesByteForByte)
{
    const NameCase& c = GetParam();
    if (c.absolute)
        SKIP_WITHOUT_SANDBOX();
    const std::string package = makePackage(productWith(c.entries));
    const std::string destination = path("out/dest");
    makeFolders(destination);

    std::vector<std::string> expectedTree{folderLine("dest/", 0755),
                                          folderLine("dest/ORVA/", 0755)};
    for (const std::string& line : c.tree)
        expectedTree.push_back("dest/" + line);
    const std::string ending =
        c.error == 0 ? completionLines(physicalPath(destination) + "/ORVA")
                     : entryFailure(c.failedName, c.error);

    for (const char* locale : {"C", "C.UTF-8"}) {
        RunOptions options;
        options.cwd = destination;
        options.args = {"-v"};
        options.env["LC_ALL"] = locale;
        if (c.absolute)
            options.writableOnly = root();
        const RunResult result = run(package, options);
        EXPECT_EQ(result.exitCode, c.error == 0 ? 0 : 1) << result;
        EXPECT_EQ(result.out, "B\n" + c.listing + ending)
            << "names must be listed byte for byte under LC_ALL=" << locale;
        EXPECT_EQ(describeTree(path("out")), tree(expectedTree))
            << "names must be written byte for byte, inside the destination, under LC_ALL="
            << locale;
        removeTree(destination + "/ORVA");
    }
}

INSTANTIATE_TEST_SUITE_P(, EntryNames, ::testing::ValuesIn(kCases), CaseName());

// ==== Parent components ====

struct ParentCase {
    const char* name;
    ZipEntryPlan entry;
    std::string shownName;
};

const ParentCase kParentCases[] = {
    {"at_the_start", fileEntry("../x", "x"), "../x"},
    {"after_leading_dot_slash", fileEntry("./../x", "x"), "../x"},
    {"after_leading_slash", fileEntry("/../x", "x"), "../x"},
    {"in_the_middle", fileEntry("ORVA/../../x", "x"), "ORVA/../../x"},
    {"deeper_in_the_middle", fileEntry("ORVA/a/../../../x", "x"), "ORVA/a/../../../x"},
    {"at_the_end_of_a_file", fileEntry("ORVA/a/..", "x"), "ORVA/a/.."},
    {"at_the_end_of_a_folder", folderEntry("ORVA/a/../"), "ORVA/a/../"},
    {"folder_above_the_destination", folderEntry("../../d/"), "../../d/"},
    {"utf8_flagged_name", withFlags(fileEntry("ORVA/../../x", "x"), kUtf8Flag),
     "ORVA/../../x"},
};

class ParentComponents : public StubTest,
                         public ::testing::WithParamInterface<ParentCase> {};

TEST_P(ParentComponents, FailWithEinvalAndCreateNothing)
{
    const ParentCase& c = GetParam();
    // A name that climbs further than the folders below cannot then write
    // outside the test's folder.
    SKIP_WITHOUT_SANDBOX();
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {c.entry};
    const std::string package = makePackage(plan);
    // Folders the name could climb through, so that only the check stops it.
    const std::string destination = path("out/one/dest");
    makeFolders(destination + "/ORVA/a");
    const std::string before = describeTree(path("out"));

    RunOptions options;
    options.cwd = destination;
    options.writableOnly = root();
    const RunResult result = run(package, options);
    EXPECT_EQ(result.exitCode, 1) << result;
    EXPECT_EQ(result.out, "B\n" + entryFailure(c.shownName, EINVAL))
        << "a name with a '..' component must be refused";
    EXPECT_EQ(describeTree(path("out")), before)
        << "an entry with '..' must create nothing, inside or outside the destination";
}

INSTANTIATE_TEST_SUITE_P(, ParentComponents, ::testing::ValuesIn(kParentCases), CaseName());

}  // namespace
}  // namespace orva::test
