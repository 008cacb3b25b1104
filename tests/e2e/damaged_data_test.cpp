// A file entry whose data does not come out whole and correct fails the run
// and leaves no file behind, not even a part of one; test mode reads no data
// and so passes it.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <functional>

namespace orva::test {
namespace {

// Long enough for a deflate stream that can be cut in the middle.
std::string payload()
{
    std::string text;
    for (int line = 0; line < 4000; ++line)
        text += "line " + std::to_string(line * 7919 % 10007) + "\n";
    return text;
}

struct DataCase {
    const char* name;
    std::function<void(ZipEntryPlan&)> spoil;
    std::function<void(std::string& archive, const ZipLayout& layout)> damage;
    int error;                 // 0 for the sound entry
    bool testModeReadsNoData;  // test mode passes the entry
};

const std::string kData = payload();

void stored(ZipEntryPlan& entry)
{
    entry.method = 0;
}

const DataCase kCases[] = {
    {"sound_entry", nullptr, nullptr, 0, true},
    {"stored_with_wrong_crc",
     [](ZipEntryPlan& entry) {
         stored(entry);
         entry.crc = crc32Of(kData) ^ 1;
     },
     nullptr, EIO, true},
    {"deflated_with_wrong_crc", [](ZipEntryPlan& entry) { entry.crc = crc32Of(kData) ^ 1; },
     nullptr, EIO, true},
    {"deflate_stream_cut_in_half",
     [](ZipEntryPlan& entry) {
         const std::string deflated = deflateRaw(kData);
         entry.rawData = deflated.substr(0, deflated.size() / 2);
     },
     nullptr, EIO, true},
    {"deflate_block_of_reserved_type",
     [](ZipEntryPlan& entry) { entry.rawData = std::string("\x07\x00\x00\x00", 4); }, nullptr,
     EIO, true},
    // A dynamic block whose literal/length code leaves the pattern 11 unused
    // ('a' in one bit, the end of block in two): zlib refuses such a code,
    // so the entry is damaged even though the rest decodes to "aaaaaaaaaa"
    // and the CRC-32 and size are that text's.
    {"deflate_code_left_incomplete",
     [](ZipEntryPlan& entry) {
         entry.rawData = std::string("\x05\xc0\x01\x09\x00\x00\x00\x80\xa0\xad\xfe\x3f\x91\x00\x04", 15);
         entry.crc = crc32Of(std::string(10, 'a'));
         entry.size = 10;
     },
     nullptr, EIO, true},
    // A stored block of the payload's first 1000 bytes, then a dynamic block
    // with one distance code of one bit: the next literal, a length, the
    // distance pattern left unused, which is damage, then bytes enough for
    // the fast decoders to take the block.
    {"deflate_distance_pattern_unused",
     [](ZipEntryPlan& entry) {
         std::string raw("\x00\xe8\x03\x17\xfc", 5);
         raw += kData.substr(0, 1000);
         raw += std::string("\x0d\xc0\x01\x09\x00\x00\x00\x80\xa0\xc7\xbe\x1f\x50\x7a", 14);
         entry.rawData = raw + std::string(3000, '\xff');
     },
     nullptr, EIO, true},
    {"deflated_size_recorded_too_small",
     [](ZipEntryPlan& entry) { entry.size = static_cast<uint32_t>(kData.size() - 1); },
     nullptr, EIO, true},
    {"deflated_size_recorded_too_large",
     [](ZipEntryPlan& entry) { entry.size = static_cast<uint32_t>(kData.size() + 1); },
     nullptr, EIO, true},
    {"stored_size_recorded_too_small",
     [](ZipEntryPlan& entry) {
         stored(entry);
         entry.size = static_cast<uint32_t>(kData.size() - 1);
     },
     nullptr, EIO, true},
    {"missing_local_header", nullptr,
     [](std::string& archive, const ZipLayout& layout) { archive[layout.localHeaders[1]] = 'X'; },
     EIO, false},
    {"unsupported_method_12",
     [](ZipEntryPlan& entry) {
         entry.method = 12;
         entry.rawData = "BZh91AY&SY not really bzip2";
     },
     nullptr, ENOTSUP, false},
    {"encrypted_deflated", [](ZipEntryPlan& entry) { entry.flags = 0x0001; }, nullptr, ENOTSUP,
     false},
    {"encrypted_stored",
     [](ZipEntryPlan& entry) {
         stored(entry);
         entry.flags = 0x0001;
     },
     nullptr, ENOTSUP, false},
};

class DamagedData : public StubTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DamagedData, FailsTheEntryAndLeavesNoPartOfIt)
{
    const DataCase& c = GetParam();
    ZipPlan plan;
    plan.comment = "B";
    ZipEntryPlan damaged = fileEntry("ORVA/a.txt", kData);
    if (c.spoil)
        c.spoil(damaged);
    plan.entries = {folderEntry("ORVA/"), damaged, fileEntry("ORVA/after.txt", "after")};
    ZipLayout layout;
    std::string archive = buildZip(plan, stubImage().size(), &layout);
    if (c.damage)
        c.damage(archive, layout);
    const std::string package = makePackageFromArchive(archive);
    const std::string work = path("work");
    makeFolders(work);
    RunOptions options;
    options.cwd = work;
    const RunResult result = run(package, options);

    if (c.error == 0) {
        ASSERT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(readFile(work + "/ORVA/a.txt"), kData) << "positive control";
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        EXPECT_EQ(result.out, "B\n" + entryFailure("ORVA/a.txt", c.error))
            << "damaged or unreadable data must fail the entry, with no completion lines";
        EXPECT_FALSE(exists(work + "/ORVA/after.txt")) << "the run must stop at the entry";
        std::vector<std::string> left = listTree(work);
        left.erase(std::remove(left.begin(), left.end(), "ORVA/"), left.end());
        EXPECT_EQ(left, std::vector<std::string>{})
            << "neither the file nor a part of it may stay under any name";
    }
    removeTree(work + "/ORVA");

    if (!c.testModeReadsNoData)
        return;
    options.args = {"-t"};
    const RunResult test = run(package, options);
    EXPECT_EQ(test.exitCode, 0) << "test mode reads no data, so the damage passes\n" << test;
    EXPECT_EQ(test.out, "ORVA/a.txt\nORVA/after.txt\n");
    EXPECT_EQ(listTree(work), std::vector<std::string>{}) << "test mode creates nothing";
}

INSTANTIATE_TEST_SUITE_P(, DamagedData, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
