// The small packages with and without a post-install script that the
// completion and the post-install script tests share, and the lines the
// stub prints about that script.
#pragma once

#include <cstdint>
#include <string>

#include "zip_builder.h"

namespace orva::test {

inline constexpr char kBanner[] = "Banner";
inline constexpr char kBannerWithHint[] = "Banner\nPlease start ORVA";
inline constexpr char kHintShown[] = "\nPlease start ORVA\n";

inline std::string scriptIn(const std::string& installationFolder)
{
    return installationFolder + "/scripts/autorun.sh";
}

inline std::string executeLine(const std::string& installationFolder)
{
    return "Execute [" + scriptIn(installationFolder) + "]\n";
}

// A product file comes first, as in real packages; a script that is the
// only file written is a case of its own.
inline ZipPlan productWithScript(const std::string& script, const std::string& comment,
                                 uint32_t mode = 0755)
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/readme.txt", "read me\n"),
                    folderEntry("ORVA/scripts/"),
                    fileEntry("ORVA/scripts/autorun.sh", script, mode)};
    plan.comment = comment;
    return plan;
}

inline ZipPlan productWithoutScript(const std::string& comment)
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/")};
    plan.comment = comment;
    return plan;
}

}  // namespace orva::test
