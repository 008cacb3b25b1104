// A list of entries that ends before its last record: the run fails before
// it handles any entry, instead of installing part and reporting success.
#include "harness.h"

#include <functional>

namespace orva::test {
namespace {

// The tests rely on this order: the folder comes first, then the three files in the order of the
// files and contents arrays below, and the fourth entry is the one that gets damaged.
ZipPlan product()
{
    ZipPlan plan;
    plan.comment = "Banner";
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "alpha\n"),
                    fileEntry("ORVA/b.txt", "beta\n"), fileEntry("ORVA/c.txt", "gamma\n")};
    return plan;
}

struct ListCase {
    const char* name;
    // Runs on the plan before the archive is built, so the builder writes the fault itself; damage
    // instead patches the finished bytes. Either may be null, which leaves the std::function empty
    // and its step skipped.
    std::function<void(ZipPlan&)> shape;
    std::function<void(std::string& archive, const ZipLayout& layout)> damage;
    // The folder entry counts too, so 4 stands for ORVA/ and three files.
    int handedOut;  // entries before the fault; all four for the sound list
    bool damaged;
};

// Every fault but the count lies at the record of the fourth entry.
size_t lastRecord(const ZipLayout& layout)
{
    // The index is not range-checked, so a plan with fewer than four entries would read past the
    // end.
    return layout.centralRecords[3];
}

const ListCase kCases[] = {
    {"sound_list", nullptr, nullptr, 4, false},
    {"record_cut_short_by_end_of_file", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         // Offset 28 of a central record holds the 16-bit name length; 0xffff claims 65535 bytes,
         // far more than this small archive has left.
         put16(archive, lastRecord(layout) + 28, 0xffff);  // name runs past the end
     },
     3, true},
    {"garbage_after_a_record", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         // Four bytes replace four, so everything after the signature keeps its position.
         archive.replace(lastRecord(layout), 4, "JUNK");
     },
     3, true},
    {"zip64_end_signature_after_a_record", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         put32(archive, lastRecord(layout), 0x06064b50);
     },
     3, true},
    // The reader cannot hand out an entry without a name and ends the list.
    {"record_with_empty_name", [](ZipPlan& plan) { plan.entries[3].name = ""; }, nullptr, 3,
     true},
    {"end_record_counts_more_entries_than_listed",
     [](ZipPlan& plan) { plan.totalEntries = 5; }, nullptr, 4, true},
};

class DamagedList : public StubTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DamagedList, HandlesTheEntriesBeforeTheFaultThenFails)
{
    const ListCase& c = GetParam();
    ZipPlan plan = product();
    if (c.shape)
        c.shape(plan);
    ZipLayout layout;
    // The layout's positions index this archive string, so damage must be applied before the
    // package is made from it.
    std::string archive = buildZip(plan, stubImage().size(), &layout);
    if (c.damage)
        c.damage(archive, layout);
    const std::string package = makePackageFromArchive(archive);
    makeFolders(path("work"));

    const char* const files[] = {"ORVA/a.txt", "ORVA/b.txt", "ORVA/c.txt"};
    const char* const contents[] = {"alpha\n", "beta\n", "gamma\n"};
    std::string listing;
    std::vector<std::string> treeLines;
    // For a damaged list both expectations stay empty. For the sound one, handedOut 4 lets the
    // loop run for files 0, 1 and 2, the folder having its own line above.
    if (!c.damaged) {
        treeLines.push_back(folderLine("ORVA/", 0755));
        for (int file = 0; file + 1 < c.handedOut; ++file) {
            listing += std::string(files[file]) + "\n";
            treeLines.push_back(fileLine(files[file], 0644, contents[file]));
        }
    }
    const std::string ending = c.damaged
                                   ? damagedPackage(physicalPath(package))
                                   : completionLines(physicalPath(path("work")) + "/ORVA");

    RunOptions options;
    options.cwd = path("work");
    options.args = {"-v"};
    RunResult result = run(package, options);
    EXPECT_EQ(result.exitCode, c.damaged ? 1 : 0) << result;
    EXPECT_EQ(result.out, "Banner\n" + listing + ending)
        << "a damaged list is reported after the banner, before any entry is handled, "
           "and no completion lines follow";
    EXPECT_EQ(describeTree(path("work")), tree(treeLines))
        << "a damaged list must leave nothing half-installed";
    // Test mode runs in the same folder, so what the sound run installed must go first or the
    // final check for an empty tree would fail.
    removeTree(path("work/ORVA"));

    options.args = {"-t"};
    result = run(package, options);
    EXPECT_EQ(result.exitCode, c.damaged ? 1 : 0) << "test mode must fail alike\n" << result;
    // Unlike the first run, no banner is expected here, and the sound list ends without completion
    // lines.
    EXPECT_EQ(result.out, c.damaged ? ending : listing)
        << "test mode reports the damage before listing anything";
    EXPECT_EQ(describeTree(path("work")), "") << "test mode must create nothing";
}

INSTANTIATE_TEST_SUITE_P(, DamagedList, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
