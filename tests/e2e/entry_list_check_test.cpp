// Faults that the list of entries already shows (a damaged list, a ".."
// name, an unsupported method, an encrypted entry) stop the run before
// anything is written, in test mode too: nothing is half-installed and no
// success is reported.
#include "harness.h"

#include <cerrno>
#include <functional>

namespace orva::test {
namespace {

ZipPlan product()
{
    ZipPlan plan;
    plan.comment = "Banner";
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "alpha\n"),
                    fileEntry("ORVA/b.txt", "beta\n"), fileEntry("ORVA/c.txt", "gamma\n")};
    return plan;
}

const std::string kListing = "ORVA/a.txt\nORVA/b.txt\nORVA/c.txt\n";
const std::string kProductTree =
    tree({folderLine("ORVA/", 0755), fileLine("ORVA/a.txt", 0644, "alpha\n"),
          fileLine("ORVA/b.txt", 0644, "beta\n"), fileLine("ORVA/c.txt", 0644, "gamma\n")});

enum class Fault {
    None,         // the positive control
    Entry,        // the entry failure message for failedName and error
    DamagedList,  // the package's list of entries ends early
};

struct ListCase {
    const char* name;
    std::function<void(ZipPlan&)> spoil;
    ArchiveDamage damage;
    Fault fault;
    const char* failedName = nullptr;
    int error = 0;
};

// Most faults lie at the last entry, or at its central record.
ZipEntryPlan& lastEntry(ZipPlan& plan)
{
    return plan.entries.back();
}

size_t lastRecord(const ZipLayout& layout)
{
    return layout.centralRecords.back();
}

const ListCase kCases[] = {
    {"sound_package", nullptr, nullptr, Fault::None},
    {"parent_component_in_last_entry",
     [](ZipPlan& plan) { lastEntry(plan).name = "ORVA/../escape"; }, nullptr, Fault::Entry,
     "ORVA/../escape", EINVAL},
    {"unsupported_method",
     [](ZipPlan& plan) {
         lastEntry(plan).method = 12;
         lastEntry(plan).rawData = "BZh9";
     },
     nullptr, Fault::Entry, "ORVA/c.txt", ENOTSUP},
    // Deflate64 is not deflate: its longer window reads differently.
    {"deflate64_method",
     [](ZipPlan& plan) {
         lastEntry(plan).method = 9;
         lastEntry(plan).rawData = deflateRaw("gamma\n");
     },
     nullptr, Fault::Entry, "ORVA/c.txt", ENOTSUP},
    {"encrypted_entry", [](ZipPlan& plan) { lastEntry(plan).flags = 0x0001; }, nullptr,
     Fault::Entry, "ORVA/c.txt", ENOTSUP},
    // The data is read by the local header's method and flags, so a local
    // header that differs from its central record is a fault of the list.
    {"local_method_differs_from_central",
     [](ZipPlan& plan) { lastEntry(plan).method = 0; },
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.localHeaders.back() + 8] = 12;
     },
     Fault::Entry, "ORVA/c.txt", EIO},
    {"local_encryption_flag_differs_from_central", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.localHeaders.back() + 6] |= 0x01;
     },
     Fault::Entry, "ORVA/c.txt", EIO},
    {"local_header_missing", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.localHeaders.back()] = 'X';
     },
     Fault::Entry, "ORVA/c.txt", EIO},
    {"local_header_cut_short_by_the_end_of_the_file", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         put16(archive, layout.localHeaders.back() + 26, 0xffff);  // its name's length
     },
     Fault::Entry, "ORVA/c.txt", EIO},
    {"local_extra_field_cut_short_by_the_end_of_the_file", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         put16(archive, layout.localHeaders.back() + 28, 0xffff);  // its extra field's length
     },
     Fault::Entry, "ORVA/c.txt", EIO},
    // Of several faults, the first in the file is named, whatever its kind.
    {"two_local_headers_missing", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.localHeaders[2]] = 'X';
         archive[layout.localHeaders[3]] = 'X';
     },
     Fault::Entry, "ORVA/b.txt", EIO},
    {"local_header_missing_before_a_refused_name",
     [](ZipPlan& plan) { lastEntry(plan).name = "ORVA/../escape"; },
     [](std::string& archive, const ZipLayout& layout) { archive[layout.localHeaders[2]] = 'X'; },
     Fault::Entry, "ORVA/b.txt", EIO},
    // Positive control: flags that the list check does not compare.
    {"utf8_flag_only_in_local_header", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.localHeaders.back() + 7] |= 0x08;  // the UTF-8 flag
     },
     Fault::None},
    {"record_cut_short_by_end_of_file", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         put16(archive, lastRecord(layout) + 28, 0xffff);  // name runs past the end
     },
     Fault::DamagedList},
    {"garbage_after_a_record", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         archive.replace(lastRecord(layout), 4, "JUNK");
     },
     Fault::DamagedList},
    {"zip64_end_signature_after_a_record", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         put32(archive, lastRecord(layout), 0x06064b50);
     },
     Fault::DamagedList},
    // The reader cannot hand out an entry without a name and ends the list.
    {"record_with_empty_name", [](ZipPlan& plan) { lastEntry(plan).name = ""; }, nullptr,
     Fault::DamagedList},
    // A ZIP64 block too short for the values its record's fields leave to it.
    {"zip64_central_block_cut_short",
     [](ZipPlan& plan) {
         lastEntry(plan).zip64Central = true;
         lastEntry(plan).zip64CentralBytes = 16;
     },
     nullptr, Fault::DamagedList},
    // A block whose length claims more than its extra field holds is read
    // only as far as the field goes: then too short for the offset.
    {"zip64_central_block_claiming_more_than_its_field_holds",
     [](ZipPlan& plan) {
         lastEntry(plan).zip64Central = true;
         lastEntry(plan).zip64CentralBytes = 16;
     },
     [](std::string& archive, const ZipLayout& layout) {
         const size_t block = lastRecord(layout) + 46 + std::string("ORVA/c.txt").size();
         put16(archive, block + 2, 24);
     },
     Fault::DamagedList},
    // The reader would refuse the local header only when the entry is due.
    {"zip64_local_block_cut_short",
     [](ZipPlan& plan) {
         lastEntry(plan).zip64Local = true;
         lastEntry(plan).zip64LocalBytes = 8;
     },
     nullptr, Fault::Entry, "ORVA/c.txt", EIO},
    {"zip64_local_block_whole", [](ZipPlan& plan) { lastEntry(plan).zip64Local = true; },
     nullptr, Fault::None},
    // Only the compressed size left to the block, which then holds it
    // alone in 8 bytes, as unzip and Python's zipfile read it. Stored, so
    // both sizes are the same 6 bytes.
    {"zip64_local_block_of_the_compressed_size_alone",
     [](ZipPlan& plan) {
         lastEntry(plan).method = 0;
         lastEntry(plan).zip64Local = true;
         lastEntry(plan).zip64LocalBytes = 8;
     },
     [](std::string& archive, const ZipLayout& layout) {
         put32(archive, layout.localHeaders.back() + 22, 6);  // the size, in its own field
     },
     Fault::None},
    {"zip64_end_record_counts_more_entries_than_listed",
     [](ZipPlan& plan) { plan.zip64End = true; },
     [](std::string& archive, const ZipLayout& layout) {
         put64(archive, layout.zip64End + 24, 5);
         put64(archive, layout.zip64End + 32, 5);
     },
     Fault::DamagedList},
    // A count that 16 bits would cut to the four entries listed.
    {"zip64_end_record_counts_65536_more_entries_than_listed",
     [](ZipPlan& plan) { plan.zip64End = true; },
     [](std::string& archive, const ZipLayout& layout) {
         put64(archive, layout.zip64End + 24, 0x10004);
         put64(archive, layout.zip64End + 32, 0x10004);
     },
     Fault::DamagedList},
    {"end_record_counts_more_entries_than_listed",
     [](ZipPlan& plan) { plan.totalEntries = static_cast<uint16_t>(plan.entries.size() + 1); },
     nullptr, Fault::DamagedList},
};

class EntryListCheck : public StubTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(EntryListCheck, StopsBeforeAnythingIsWritten)
{
    const ListCase& c = GetParam();
    ZipPlan plan = product();
    if (c.spoil)
        c.spoil(plan);
    const std::string package = makeDamagedPackage(plan, c.damage);
    const std::string work = path("work");
    makeFolders(work);
    const std::string message = c.fault == Fault::Entry ? entryFailure(c.failedName, c.error)
                                                        : damagedPackage(physicalPath(package));

    for (const bool testMode : {false, true}) {
        RunOptions options;
        options.cwd = work;
        options.args = testMode ? std::vector<std::string>{"-t", "-v"}
                                : std::vector<std::string>{"-v"};
        const RunResult result = run(package, options);
        const std::string mode = testMode ? " (test mode)" : "";
        if (c.fault == Fault::None) {
            EXPECT_EQ(result.exitCode, 0) << result;
            EXPECT_EQ(result.out,
                      testMode ? kListing
                               : "Banner\n" + kListing +
                                     completionLines(physicalPath(work) + "/ORVA"));
            EXPECT_EQ(describeTree(work), testMode ? "" : kProductTree) << "positive control";
            removeTree(work + "/ORVA");
            continue;
        }
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(result.out, (testMode ? "" : "Banner\n") + message)
            << "the fault must be reported before any entry is handled, and no completion "
               "lines follow" << mode;
        EXPECT_EQ(describeTree(work), "")
            << "nothing may be created for a fault the list shows" << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(, EntryListCheck, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
