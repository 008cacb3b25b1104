// The product's post-install script without execute permission is packed,
// with a warning.
#include "pack_support.h"

#include <sys/stat.h>

namespace orva::test {
namespace {

struct ScriptCase {
    const char* name;
    const char* script;  // below the product folder
    mode_t mode;
    bool warned;
};

const ScriptCase kScriptCases[] = {
    {"executable", "scripts/autorun.sh", 0755, false},
    {"owner_executable_only", "scripts/autorun.sh", 0744, false},
    {"not_executable", "scripts/autorun.sh", 0644, true},
    {"executable_for_others_only", "scripts/autorun.sh", 0655, true},
    {"other_folder", "autorun.sh", 0644, false},
    {"other_name", "scripts/setup.sh", 0644, false},
};

class PackPostInstallScript : public PackTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(PackPostInstallScript, WithoutExecutePermissionIsPackedWithAWarning)
{
    const ScriptCase& c = GetParam();
    makeTree(path("product"), {folderItem("scripts"), fileItem(c.script, "#!/bin/sh\n", c.mode)});
    const RunResult result = pack({"product", "-o", "pkg"});
    ASSERT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(result.err, c.warned ? "orva-pack: warning: product/" + std::string(c.script) +
                                         ": the post-install script has no execute permission; "
                                         "the installation will fail to start it\n"
                                   : "");
    const PackageRecords records = readPackageRecords(readFile(path("pkg")));
    const auto script = std::find_if(
        records.entries.begin(), records.entries.end(),
        [&](const CentralRecord& record) { return record.name == "ORVA/" + std::string(c.script); });
    ASSERT_NE(script, records.entries.end()) << "the script must be packed all the same";
    EXPECT_EQ(script->externalAttributes >> 16, 0100000u | c.mode) << "with its own mode";
}

INSTANTIATE_TEST_SUITE_P(, PackPostInstallScript, ::testing::ValuesIn(kScriptCases), CaseName());

}  // namespace
}  // namespace orva::test
