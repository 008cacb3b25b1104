// Runs a package under the refuse_calls launcher, which makes the system
// refuse the ways a file is written unnamed, so that a test sees each of
// the stub's fallbacks. Header only: ORVA_REFUSE_CALLS_PATH is the end-to-end
// binary's.
#pragma once

#include <cerrno>
#include <string>

#include "harness.h"

namespace orva::test {

// What the system refuses of the way a file is written.
enum class Refusal {
    kNone,
    kTmpfileUnsupported,  // a file system without unnamed files
    kTmpfileUnknown,      // a kernel before 3.11: O_TMPFILE opens the folder
    kFdLinkRefused,       // linkat(AT_EMPTY_PATH) refused: /proc/self/fd/N linked
    kNoLinkForm,          // neither form links: named temporaries
};

inline std::string refusalRules(Refusal refusal)
{
    switch (refusal) {
    case Refusal::kNone:
        return "";
    case Refusal::kTmpfileUnsupported:
        return "tmpfile=" + std::to_string(EOPNOTSUPP);
    case Refusal::kTmpfileUnknown:
        return "tmpfile=" + std::to_string(EISDIR);
    case Refusal::kFdLinkRefused:
        return "link-fd=" + std::to_string(ENOENT);
    case Refusal::kNoLinkForm:
        return "link-fd=" + std::to_string(ENOENT) + ",link-follow=" + std::to_string(ENOENT);
    }
    return "";
}

// Where the files are written without a name while they are incomplete.
inline bool writesUnnamed(Refusal refusal)
{
    return refusal == Refusal::kNone || refusal == Refusal::kFdLinkRefused;
}

inline RunResult runRefusing(const std::string& package, RunOptions options, Refusal refusal)
{
    if (refusal == Refusal::kNone)
        return runPackage(package, options);
    return runPackageUnder({ORVA_REFUSE_CALLS_PATH, refusalRules(refusal)}, package, options);
}

}  // namespace orva::test
