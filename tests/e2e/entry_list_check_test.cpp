// Faults that the list of entries already shows stop the run before
// anything is written.
#include "harness.h"

#include <cerrno>
#include <functional>

namespace orva::test {
namespace {

struct ListFaultCase {
    const char* name;
    std::function<void(ZipPlan&)> spoil;
    std::function<void(std::string& archive, const ZipLayout&)> damage;
    std::string message;  // "" for the positive control
};

std::string packageLine(const std::string& text)
{
    return "Package file '%PKG%' " + text + "\n";
}

const ListFaultCase kCases[] = {
    {"sound_package", nullptr, nullptr, ""},
    {"parent_component_in_last_entry",
     [](ZipPlan& plan) { plan.entries.back().name = "ORVA/../escape"; }, nullptr,
     entryFailure("ORVA/../escape", EINVAL)},
    {"unsupported_method",
     [](ZipPlan& plan) {
         plan.entries.back().method = 12;
         plan.entries.back().rawData = "BZh9";
     },
     nullptr, entryFailure("ORVA/c.txt", ENOTSUP)},
    {"encrypted_entry", [](ZipPlan& plan) { plan.entries.back().flags = 0x0001; }, nullptr,
     entryFailure("ORVA/c.txt", ENOTSUP)},
    // The data is read by the local header's method and flags, so a local
    // header that differs from its central record is a fault of the list.
    {"local_method_differs_from_central",
     [](ZipPlan& plan) { plan.entries.back().method = 0; },
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.localHeaders.back() + 8] = 12;
     },
     entryFailure("ORVA/c.txt", EIO)},
    {"local_encryption_flag_differs_from_central", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.localHeaders.back() + 6] |= 0x01;
     },
     entryFailure("ORVA/c.txt", EIO)},
    {"local_header_missing", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.localHeaders.back()] = 'X';
     },
     entryFailure("ORVA/c.txt", EIO)},
    {"local_header_cut_short_by_the_end_of_the_file", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         put16(archive, layout.localHeaders.back() + 26, 0xffff);  // its name's length
     },
     entryFailure("ORVA/c.txt", EIO)},
    // Positive control: flags that the list check does not compare.
    {"utf8_flag_only_in_local_header", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.localHeaders.back() + 7] |= 0x08;  // the UTF-8 flag
     },
     ""},
    {"central_record_cut_short", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         // Garbage where the last central record begins.
         archive[layout.centralRecords.back() + 2] = 'X';
     },
     packageLine("is damaged: its list of entries ends early.")},
    {"fewer_records_than_counted",
     [](ZipPlan& plan) { plan.totalEntries = static_cast<uint16_t>(plan.entries.size() + 1); },
     nullptr, packageLine("is damaged: its list of entries ends early.")},
};

class EntryListCheck : public StubTest, public ::testing::WithParamInterface<ListFaultCase> {};

TEST_P(EntryListCheck, StopsBeforeAnythingIsWritten)
{
    const ListFaultCase& c = GetParam();
    ZipPlan plan;
    plan.comment = "Banner";
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a"),
                    fileEntry("ORVA/b.txt", "b"), fileEntry("ORVA/c.txt", "c")};
    if (c.spoil)
        c.spoil(plan);
    ZipLayout layout;
    std::string archive = buildZip(plan, stubImage().size(), &layout);
    if (c.damage)
        c.damage(archive, layout);
    const std::string package = makePackageFromArchive(archive);
    std::string message = c.message;
    const size_t at = message.find("%PKG%");
    if (at != std::string::npos)
        message.replace(at, 5, package);

    for (const bool testMode : {false, true}) {
        const RunResult result =
            run(package, testMode ? std::vector<std::string>{"-t", "-v"}
                                  : std::vector<std::string>{"-v"});
        if (message.empty()) {
            EXPECT_EQ(result.exitCode, 0) << result;
            removeTree(path("ORVA"));
            continue;
        }
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(result.out, (testMode ? "" : "Banner\n") + message)
            << "the fault must be reported before any entry is handled";
        EXPECT_EQ(listTree(root()), std::vector<std::string>{"pkg"})
            << "nothing may be created for a fault the list shows";
    }
}

INSTANTIATE_TEST_SUITE_P(, EntryListCheck, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
