// The limits checked before anything is written, where building a real tree
// for the case is clumsy (a name no folder listing yields) or slow (a
// package near 4 GiB).
#include "orva_pack.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace orva::test {
namespace {

struct EntryNameCase {
    const char* name;
    std::string entry;
    bool accepted;
};

const EntryNameCase kEntryNameCases[] = {
    {"plain_file", "ORVA/bin/run", true},
    {"folder", "ORVA/bin/", true},
    {"dots_in_names", "ORVA/.../..x/x../.hidden", true},
    {"high_bytes_and_spaces", "ORVA/caf\xe9 \xff/na\xefve", true},
    {"backslash_inside", "ORVA/a\\b", true},
    {"folder_ending_in_backslash", "ORVA/a\\/", true},
    {"parent_component_inside", "ORVA/a/../b", false},
    {"parent_component_last", "ORVA/a/..", false},
    {"parent_folder", "ORVA/../", false},
    {"file_ending_in_backslash", "ORVA/a\\", true},
};

class EntryNames : public ::testing::TestWithParam<EntryNameCase> {};

TEST_P(EntryNames, RefuseWhatTheExtractorWouldRefuseOrMisread)
{
    std::string problem;
    EXPECT_EQ(checkEntryName(GetParam().entry, problem), GetParam().accepted) << problem;
    EXPECT_EQ(problem.empty(), GetParam().accepted) << "a refusal must say why";
}

INSTANTIATE_TEST_SUITE_P(, EntryNames, ::testing::ValuesIn(kEntryNameCases), CaseName());

std::vector<PlannedEntry> emptyFiles(size_t count)
{
    std::vector<PlannedEntry> entries(count);
    for (PlannedEntry& entry : entries)
        entry.name = "ORVA/f";
    return entries;
}

TEST(PackageLimits, HoldAtMost65535Entries)
{
    std::string problem;
    EXPECT_TRUE(checkPackageLimits(emptyFiles(65535), 0, 0, problem)) << problem;
    EXPECT_FALSE(checkPackageLimits(emptyFiles(65536), 0, 0, problem));
}

struct PackageSizeCase {
    const char* name;
    uint64_t stubSize;
    std::vector<uint64_t> fileSizes;
    bool accepted;
};

const PackageSizeCase kPackageSizeCases[] = {
    {"under_4_gib_with_room_for_deflate", 5000000, {4000000000}, true},
    {"many_files_under_4_gib", 5000000, std::vector<uint64_t>(1000, 4000000), true},
    {"file_that_fills_4_gib", 0, {0xFFFFFFFFu}, false},
    {"files_that_fill_4_gib_together", 5000000, {2147483648u, 2147483648u}, false},
    {"stub_that_pushes_it_over", 300000000, {4000000000}, false},
};

class PackageSize : public ::testing::TestWithParam<PackageSizeCase> {};

TEST_P(PackageSize, StaysBelow4GibEvenIfNothingCompresses)
{
    std::vector<PlannedEntry> entries = emptyFiles(GetParam().fileSizes.size());
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].size = GetParam().fileSizes[i];
    std::string problem;
    EXPECT_EQ(checkPackageLimits(entries, GetParam().stubSize, 100, problem),
              GetParam().accepted)
        << problem;
}

INSTANTIATE_TEST_SUITE_P(, PackageSize, ::testing::ValuesIn(kPackageSizeCases), CaseName());

}  // namespace
}  // namespace orva::test
