// What the extractor's reader accepts: the comment, the entry names and the
// number of entries.
#include "orva_pack.h"
#include "orva_sfx.h"

#include <wx/strconv.h>
#include <wx/zipstrm.h>

namespace {

constexpr char kEndRecordSignature[] = "PK\x05\x06";


// The reader drops leading "/" and "./" and takes a trailing "/" for a
// folder mark, so a name is only safe when the dependency gives it back
// byte for byte.
bool isStoredUnchanged(const std::string& name)
{
    wxZipEntry entry;
    entry.SetName(fromBytes(name), wxPATH_UNIX);
    return toBytes(entry.GetName(wxPATH_UNIX)) == name;
}

std::string quoted(const std::string& name)
{
    return "'" + name + "'";
}

} // namespace

bool checkComment(const std::string& comment, std::string& problem)
{
    if (comment.size() > kMaxCommentBytes) {
        problem = "the comment is longer than " + std::to_string(kMaxCommentBytes) +
                  " bytes, the most the extractor reads";
        return false;
    }
    if (comment.find('\0') != std::string::npos) {
        problem = "the comment holds a NUL byte; the extractor would cut it there";
        return false;
    }
    if (comment.find(kEndRecordSignature) != std::string::npos) {
        problem = "the comment holds the end record signature \"PK\\x05\\x06\"; "
                  "the extractor would not find the archive";
        return false;
    }
    return true;
}

bool checkEntryName(const std::string& name, std::string& problem)
{
    if (hasParentComponent(name)) {
        problem = "the entry name " + quoted(name) +
                  " has a \"..\" component; the extractor refuses it";
        return false;
    }
    if (!isStoredUnchanged(name)) {
        problem = "the entry name " + quoted(name) +
                  " would not read back unchanged";
        return false;
    }
    return true;
}

bool checkPackageLimits(const std::vector<PlannedEntry>& entries, std::string& problem)
{
    if (entries.size() > kMaxEntries) {
        problem = "the product has more than " + std::to_string(kMaxEntries) +
                  " files and folders (ORVA/ included), the most a package holds";
        return false;
    }
    return true;
}

std::vector<std::string> packageWarnings(const std::vector<PlannedEntry>& entries)
{
    const std::string scriptName =
        std::string(kProductFolder) + "/" + kScriptFolder + "/" + kScriptName;
    std::vector<std::string> warnings;
    for (const PlannedEntry& entry : entries) {
        // The extracted script belongs to the user who installs, so it is
        // the owner's execute bit that lets the extractor start it.
        if (entry.name == scriptName && !entry.folder && (entry.mode & 0100) == 0)
            warnings.push_back(entry.source +
                               ": the post-install script has no execute permission; "
                               "the installation will fail to start it");
    }
    return warnings;
}
