// Where -p puts the entries: the folder as given, read from the current
// folder by folder and file calls alike, created by the first folder entry
// when it is missing.
#include "harness.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {

ZipPlan product()
{
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {folderEntry("ORVA/", 0750), folderEntry("ORVA/sub/", 0755),
                    fileEntry("ORVA/sub/a.txt", "a")};
    return plan;
}

// A group that the unprivileged user is a member of besides its own.
constexpr gid_t kSharedGroup = 100;

struct DestinationCase {
    const char* name;
    std::string value;    // of -p
    std::string landsIn;  // the folder, relative to the current one, that receives ORVA/
    std::vector<std::string> madeFolders;  // folders the run must create on the way
    mode_t existingMode = 0755;            // of the folder inst that exists before the run
    gid_t existingGroup = kUnprivilegedGid;  // of inst, where the run is unprivileged
};

const DestinationCase kCases[] = {
    {"existing_folder", "inst", "inst", {}},
    {"trailing_slash", "inst/", "inst", {}},
    {"doubled_slashes", "inst//", "inst", {}},
    {"current_folder", ".", "", {}},
    {"missing_folders_are_made_by_the_first_folder_entry", "new/deeper", "new/deeper",
     {"new/", "new/deeper/"}},
    // No expansion: the folder is named "~", inside the current folder.
    {"tilde_alone", "~", "~", {"~/"}},
    {"tilde_slash_folder", "~/inst", "~/inst", {"~/", "~/inst/"}},
    {"tilde_with_name", "~x", "~x", {"~x/"}},
    // A shared group folder: a folder made in it inherits its set-group-ID
    // bit and group and keeps both with its entry's bits, so folders made
    // below it are in the group too; the same folder without the bit gives
    // folders of the user's own group and without the bit.
    {"set_group_id_folder", "inst", "inst", {}, 02775, kSharedGroup},
    {"group_folder_without_set_group_id", "inst", "inst", {}, 0775, kSharedGroup},
};

class Destination : public StubTest, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(Destination, ReceivesTheEntries)
{
    const DestinationCase& c = GetParam();
    const std::string package = makePackage(product());
    // As the unprivileged user when possible: a stub that read "~" from the
    // root folder then fails instead of writing there.
    const bool unprivileged = canSwitchUser();
    const std::string work = unprivileged ? unprivilegedFolder("work") : path("work");
    if (!unprivileged)
        makeFolders(work);
    makeFolders(work + "/inst");
    if (unprivileged) {
        ASSERT_EQ(chown((work + "/inst").c_str(), kUnprivilegedUid, c.existingGroup), 0);
    }
    ASSERT_EQ(chmod((work + "/inst").c_str(), c.existingMode), 0);
    const bool rootHadTilde = exists("/~") || exists("/~x");

    RunOptions options;
    options.cwd = work;
    options.unprivileged = unprivileged;
    options.groups = {kSharedGroup};
    options.args = {"-p", c.value};
    const RunResult result = run(package, options);

    // Only the rows whose inst has the bit land in inst.
    const mode_t inherited = c.existingMode & S_ISGID;
    const std::string prefix = c.landsIn.empty() ? "" : c.landsIn + "/";
    std::vector<std::string> expected{folderLine("inst/", c.existingMode)};
    for (const std::string& folder : c.madeFolders)
        expected.push_back(folderLine(folder, 0750));
    expected.push_back(folderLine(prefix + "ORVA/", 0750 | inherited));
    expected.push_back(folderLine(prefix + "ORVA/sub/", 0755 | inherited));
    expected.push_back(fileLine(prefix + "ORVA/sub/a.txt", 0644, "a"));

    ASSERT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(work + "/" + c.landsIn) +
                                                  "/ORVA"));
    EXPECT_EQ(describeTree(work), tree(expected))
        << "folders and files must land in the folder -p names, read from the current "
           "folder; folders made on the way get the first folder entry's bits, and those "
           "made in a set-group-ID folder keep the bit they inherit";
    struct stat inst;
    ASSERT_EQ(stat((work + "/inst").c_str(), &inst), 0);
    const gid_t madeGroup = inherited != 0 ? inst.st_gid : unprivileged ? kUnprivilegedGid
                                                                        : getegid();
    for (const char* folder : {"ORVA", "ORVA/sub"}) {
        struct stat made;
        ASSERT_EQ(stat((work + "/" + prefix + folder).c_str(), &made), 0) << folder;
        EXPECT_EQ(made.st_gid, madeGroup)
            << folder << " must belong to the group of a set-group-ID destination, and "
            << "otherwise to the user's own";
    }
    if (!rootHadTilde) {
        EXPECT_FALSE(exists("/~") || exists("/~x")) << "nothing may be made in the root folder";
    }
}

INSTANTIATE_TEST_SUITE_P(, Destination, ::testing::ValuesIn(kCases), CaseName());

TEST_F(Destination, MissingFolderWithAFileEntryFirstFails)
{
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {fileEntry("ORVA/a.txt", "a"), folderEntry("ORVA/")};
    const std::string package = makePackage(plan);
    makeFolders(path("work"));
    RunOptions options;
    options.cwd = path("work");
    options.args = {"-p", "new"};
    const RunResult result = run(package, options);

    EXPECT_EQ(result.exitCode, 1) << result;
    EXPECT_EQ(result.out, "B\n" + entryFailure("ORVA/a.txt", ENOENT))
        << "file entries never make folders";
    EXPECT_EQ(listTree(path("work")), std::vector<std::string>{}) << "nothing may be created";
}

// A folder on the way that the user may search but not read, as a home
// folder with 0711 often is: passing through it needs no more than a path
// lookup needs.
TEST_F(Destination, ReachedThroughAFolderThatMayOnlyBeSearched)
{
    if (!canSwitchUser())
        GTEST_SKIP() << "needs root to run the package as an unprivileged user; root itself "
                        "ignores permission bits";
    const std::string package = makePackage(product());
    makeFolders(path("home"));
    ASSERT_EQ(chmod(path("home").c_str(), 0711), 0);
    const std::string work = unprivilegedFolder("home/user");
    RunOptions options;
    options.cwd = root();
    options.unprivileged = true;
    options.args = {"-p", "home/user"};
    const RunResult result = run(package, options);

    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.out, "B\n" + completionLines(physicalPath(work) + "/ORVA"));
    EXPECT_EQ(describeTree(work),
              tree({folderLine("ORVA/", 0750), folderLine("ORVA/sub/", 0755),
                    fileLine("ORVA/sub/a.txt", 0644, "a")}));
}

}  // namespace
}  // namespace orva::test
