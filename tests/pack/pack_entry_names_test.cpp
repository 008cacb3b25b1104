// The limits checked before anything is written, where building a real tree
// for the case is clumsy (a name no folder listing yields).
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

class PackEntryNames : public ::testing::TestWithParam<EntryNameCase> {};

TEST_P(PackEntryNames, RefuseWhatTheExtractorWouldRefuseOrMisread)
{
    std::string problem;
    EXPECT_EQ(checkEntryName(GetParam().entry, problem), GetParam().accepted) << problem;
    EXPECT_EQ(problem.empty(), GetParam().accepted) << "a refusal must say why";
}

INSTANTIATE_TEST_SUITE_P(, PackEntryNames, ::testing::ValuesIn(kEntryNameCases), CaseName());

}  // namespace
}  // namespace orva::test
