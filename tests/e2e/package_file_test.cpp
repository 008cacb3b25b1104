// Which packages the stub can read: where the archive lies in the file, the
// comment's limits, offsets, and the record shapes that archivers write.
#include "harness.h"

#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace orva::test {
namespace {

ZipPlan product(const std::string& comment)
{
    ZipPlan plan;
    plan.comment = comment;
    ZipEntryPlan stored = fileEntry("ORVA/b.bin", "beta");
    stored.method = 0;
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "alpha\n"), stored};
    return plan;
}

const std::string kProductTree = tree({folderLine("ORVA/", 0755),
                                       fileLine("ORVA/a.txt", 0644, "alpha\n"),
                                       fileLine("ORVA/b.bin", 0644, "beta")});
const std::string kProductListing = "ORVA/a.txt\nORVA/b.bin\n";

struct LayoutCase {
    const char* name;
    std::string comment;
    std::function<void(ZipPlan&)> shape;  // nullptr: the product as it is
    ArchiveDamage damage;                 // nullptr: the archive as built
    bool readable;
};

ZipEntryPlan& fileA(ZipPlan& plan)
{
    return plan.entries[1];
}

ZipEntryPlan& storedB(ZipPlan& plan)
{
    return plan.entries[2];
}

void useZip64End(ZipPlan& plan)
{
    plan.zip64End = true;
}

// Every file's sizes and offset in ZIP64 blocks, and a ZIP64 end record.
void useZip64Everywhere(ZipPlan& plan)
{
    plan.zip64End = true;
    for (ZipEntryPlan* entry : {&fileA(plan), &storedB(plan)}) {
        entry->zip64Local = true;
        entry->zip64Central = true;
    }
}

// The locator's offset of the ZIP64 end record.
void pointLocatorAt(std::string& archive, const ZipLayout& layout, uint64_t offset)
{
    put64(archive, layout.zip64Locator + 8, offset);
}

const LayoutCase kCases[] = {
    {"absolute_offsets", "Banner", nullptr, nullptr, true},
    {"relative_offsets", "Banner", [](ZipPlan& plan) { plan.absoluteOffsets = false; },
     nullptr, true},
    {"comment_of_65531_bytes", std::string(65531, 'c'), nullptr, nullptr, true},
    {"comment_of_65532_bytes", std::string(65532, 'c'), nullptr, nullptr, false},
    {"ten_trailing_bytes", "Banner", [](ZipPlan& plan) { plan.trailing = "0123456789"; },
     nullptr, true},
    {"trailing_bytes_within_limit", std::string(65521, 'c'),
     [](ZipPlan& plan) { plan.trailing = "0123456789"; }, nullptr, true},
    {"trailing_bytes_past_limit", std::string(65522, 'c'),
     [](ZipPlan& plan) { plan.trailing = "0123456789"; }, nullptr, false},
    {"end_signature_inside_comment",
     "Banner PK\x05\x06 with enough text after it to fill a whole end record", nullptr,
     nullptr, false},
    // A signature too close to the end to start a whole end record is not
    // taken: the real end record before it is.
    {"end_signature_in_last_18_bytes_is_passed_over", "Banner PK\x05\x06", nullptr,
     nullptr, true},
    // The ZIP64 locator is looked for just before the end record, never in
    // the comment after it.
    {"zip64_locator_signature_in_comment", "Banner PK\x06\x07" + std::string(38, 'z'),
     nullptr, nullptr, true},
    {"zip64_end_record_without_comment", "", useZip64End, nullptr, true},
    {"zip64_end_record_with_comment", "Banner", useZip64End, nullptr, true},
    {"zip64_end_record_and_locator_signature_in_comment",
     "Banner PK\x06\x07" + std::string(38, 'z'), useZip64End, nullptr, true},
    {"zip64_end_record_with_relative_offsets", "Banner",
     [](ZipPlan& plan) {
         useZip64End(plan);
         plan.absoluteOffsets = false;
     },
     nullptr, true},
    {"zip64_end_record_with_extensible_data", "Banner",
     [](ZipPlan& plan) {
         useZip64End(plan);
         plan.zip64EndExtraBytes = 16;
     },
     nullptr, true},
    {"zip64_blocks_in_local_and_central_records", "Banner", useZip64Everywhere, nullptr,
     true},
    {"zip64_blocks_with_relative_offsets", "Banner",
     [](ZipPlan& plan) {
         useZip64Everywhere(plan);
         plan.absoluteOffsets = false;
     },
     nullptr, true},
    // After a local header with a ZIP64 block the descriptor's sizes take
    // 8 bytes each; the block's zeros for deferred sizes do not count.
    {"zip64_data_descriptor_with_signature", "Banner",
     [](ZipPlan& plan) {
         useZip64Everywhere(plan);
         fileA(plan).dataDescriptor = true;
         storedB(plan).dataDescriptor = true;
     },
     nullptr, true},
    {"zip64_data_descriptor_without_signature", "Banner",
     [](ZipPlan& plan) {
         useZip64Everywhere(plan);
         for (ZipEntryPlan* entry : {&fileA(plan), &storedB(plan)}) {
             entry->dataDescriptor = true;
             entry->descriptorSignature = false;
         }
     },
     nullptr, true},
    // A locator that leads to no ZIP64 end record, or to a damaged one.
    {"zip64_locator_pointing_past_the_end", "Banner", useZip64End,
     [](std::string& archive, const ZipLayout& layout) {
         pointLocatorAt(archive, layout, 0x7fffffff00);
     },
     false},
    {"zip64_locator_pointing_at_the_central_directory", "Banner", useZip64End,
     [](std::string& archive, const ZipLayout& layout) {
         archive[layout.zip64End] = 'X';
         pointLocatorAt(archive, layout, stubImage().size() + layout.centralDirectory);
     },
     false},
    {"zip64_end_record_with_wrong_size", "Banner", useZip64End,
     [](std::string& archive, const ZipLayout& layout) {
         put64(archive, layout.zip64End + 4, 40);
     },
     false},
    // Its size field must say it ends where the locator starts, not
    // before: here 44, as if its 16 bytes of extensible data were not there.
    {"zip64_end_record_ending_before_its_locator", "Banner",
     [](ZipPlan& plan) {
         useZip64End(plan);
         plan.zip64EndExtraBytes = 16;
     },
     [](std::string& archive, const ZipLayout& layout) {
         put64(archive, layout.zip64End + 4, 44);
     },
     false},
    {"zip64_end_record_with_directory_after_it", "Banner", useZip64End,
     [](std::string& archive, const ZipLayout& layout) {
         put64(archive, layout.zip64End + 48, 0x7fffffff00);
     },
     false},
    {"zip64_end_record_counting_more_than_an_int", "Banner", useZip64End,
     [](std::string& archive, const ZipLayout& layout) {
         put64(archive, layout.zip64End + 24, 0x100000003);
         put64(archive, layout.zip64End + 32, 0x100000003);
     },
     false},
    {"comment_length_past_end_of_file", "Banner", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         put16(archive, layout.endRecord + 20, 7);
     },
     false},
    {"no_central_directory_at_offset_or_before_end_record", "Banner", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         put32(archive, layout.endRecord + 12, 0x7fffff00);  // size
         put32(archive, layout.endRecord + 16, 0x7fffff00);  // offset
     },
     false},
    {"archive_without_entries", "Banner", [](ZipPlan& plan) { plan.entries.clear(); },
     nullptr, false},
    {"stub_with_nothing_appended", "Banner", nullptr,
     [](std::string& archive, const ZipLayout&) { archive.clear(); }, false},
    {"nonzero_disk_numbers", "Banner", nullptr,
     [](std::string& archive, const ZipLayout& layout) {
         put16(archive, layout.endRecord + 4, 1);
         put16(archive, layout.endRecord + 6, 1);
     },
     true},
    {"end_record_counts_fewer_entries_than_listed", "Banner",
     [](ZipPlan& plan) { plan.totalEntries = 2; }, nullptr, true},
    {"data_descriptor_with_signature", "Banner",
     [](ZipPlan& plan) { fileA(plan).dataDescriptor = true; }, nullptr, true},
    {"data_descriptor_without_signature", "Banner",
     [](ZipPlan& plan) {
         fileA(plan).dataDescriptor = true;
         fileA(plan).descriptorSignature = false;
     },
     nullptr, true},
    // Sizes deferred to a descriptor, as Python's zipfile writes to a pipe:
    // a stored entry's come from its central record.
    {"stored_entry_with_data_descriptor", "Banner",
     [](ZipPlan& plan) { plan.entries[2].dataDescriptor = true; }, nullptr, true},
    {"stored_entry_with_data_descriptor_without_signature", "Banner",
     [](ZipPlan& plan) {
         plan.entries[2].dataDescriptor = true;
         plan.entries[2].descriptorSignature = false;
     },
     nullptr, true},
    // Bytes after the deflate stream's final block, still inside the
    // entry's compressed size, are not part of the data.
    {"bytes_after_the_final_deflate_block", "Banner",
     [](ZipPlan& plan) { fileA(plan).rawData = deflateRaw("alpha\n") + "01234567"; }, nullptr,
     true},
    // The extractor must go by the central name: the local one must not
    // appear on disk.
    {"local_name_differs_from_central_name", "Banner",
     [](ZipPlan& plan) { fileA(plan).localName = "ORVA/other.txt"; }, nullptr, true},
};

class PackageFile : public StubTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(PackageFile, ReadsExactlyThePackagesTheReaderAccepts)
{
    const LayoutCase& c = GetParam();
    ZipPlan plan = product(c.comment);
    if (c.shape)
        c.shape(plan);
    const std::string package = makeDamagedPackage(plan, c.damage);
    makeFolders(path("work"));

    for (const bool testMode : {false, true}) {
        RunOptions options;
        options.cwd = path("work");
        if (testMode)
            options.args = {"-t"};
        const RunResult result = run(package, options);
        const std::string mode = testMode ? " in test mode" : "";
        if (!c.readable) {
            EXPECT_EQ(result.out, unreadablePackage(physicalPath(package)))
                << "an unreadable package must say so in one line" << mode;
            EXPECT_EQ(result.exitCode, 1) << "an unreadable package is no success" << mode;
            EXPECT_EQ(describeTree(path("work")), "") << "nothing may be created" << mode;
            continue;
        }
        ASSERT_EQ(result.exitCode, 0) << result << mode;
        if (testMode) {
            EXPECT_EQ(result.out, kProductListing) << "test mode lists every file entry";
            EXPECT_EQ(describeTree(path("work")), "") << "test mode must create nothing";
        } else {
            EXPECT_EQ(result.out,
                      c.comment + "\n" + completionLines(physicalPath(path("work")) + "/ORVA"))
                << "the whole comment is the banner";
            EXPECT_EQ(describeTree(path("work")), kProductTree)
                << "every entry must be extracted under its central name";
            removeTree(path("work/ORVA"));
        }
        EXPECT_EQ(result.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(, PackageFile, ::testing::ValuesIn(kCases), CaseName());

// The reader searches for the end record in chunks of 1,021 bytes; an end
// record at the edge of a chunk (a comment of 1018 to 1020 bytes modulo
// 1021) once went unfound. Every length over two whole periods and the
// last 232 up to the limit (the last edge, 65341 to 65343, among them)
// must read. One package file is rewritten in place, so each length costs
// one run of the stub.
class CommentLengths : public StubTest {
protected:
    // Replaces the archive behind the stub image in the package file. The
    // file is closed again: an executable open for writing cannot be run.
    void writeArchive(const std::string& package, const std::string& archive)
    {
        const off_t imageSize = static_cast<off_t>(stubImage().size());
        const int fd = open(package.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool written =
            ftruncate(fd, imageSize) == 0 &&
            pwrite(fd, archive.data(), archive.size(), imageSize) ==
                static_cast<ssize_t>(archive.size());
        close(fd);
        ASSERT_TRUE(written) << package;
    }
};

TEST_F(CommentLengths, EveryLengthUpToTheLimitReads)
{
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 2 * 1021 + 30; ++length)
        lengths.push_back(length);
    for (size_t length = 65300; length <= 65531; ++length)
        lengths.push_back(length);
    const std::string package = makePackage(product(""));
    int failures = 0;
    for (const size_t length : lengths) {
        // Varied bytes, none of which can form a signature.
        std::string comment(length, 'c');
        for (size_t i = 0; i < length; ++i)
            comment[i] = static_cast<char>('A' + i % 26);
        writeArchive(package, buildZip(product(comment), stubImage().size()));
        if (HasFatalFailure())
            break;
        const RunResult result = run(package, {"-t"});
        if (result.exitCode != 0 || result.out != kProductListing) {
            ADD_FAILURE() << "a comment of " << length << " bytes must not hide the archive\n"
                          << result;
            if (++failures == 5)
                break;
        }
    }
}

}  // namespace
}  // namespace orva::test
