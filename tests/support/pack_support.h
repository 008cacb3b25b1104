// Runs the packer on trees built in the test and reads the packages it
// writes field by field, independently of any ZIP library.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <sys/types.h>

#include "harness.h"

// The packer's own architecture, whose stub is plain orva-sfx, and another.
#if defined(__aarch64__)
#define ORVA_TEST_OWN_ARCH "aarch64"
#else
#define ORVA_TEST_OWN_ARCH "x86_64"
#endif

namespace orva::test {

inline constexpr char kOwnArch[] = ORVA_TEST_OWN_ARCH;
#if defined(__aarch64__)
inline constexpr char kOtherArch[] = "x86_64";
#else
inline constexpr char kOtherArch[] = "aarch64";
#endif

// The built packer, as CTest hands it over (ORVA_PACK, else the build's path).
const std::string& packerPath();

// One thing to create below a root: a folder when path ends in "/", a
// symbolic link to target (in data) when link is set, else a file holding
// data. Modes, the root's included, are applied exactly, whatever the umask.
struct TreeItem {
    std::string path;
    mode_t mode = 0644;
    std::string data;
    bool link = false;
};
TreeItem folderItem(const std::string& path, mode_t mode = 0755);  // path without "/"
TreeItem fileItem(const std::string& path, const std::string& data, mode_t mode = 0644);
TreeItem linkItem(const std::string& path, const std::string& target);
void makeTree(const std::string& root, const std::vector<TreeItem>& items,
              mode_t rootMode = 0755);
void setModificationTime(const std::string& path, time_t time);

struct LocalHeader {
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dosTime = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    std::string name;
    uint16_t extraLength = 0;
    uint64_t dataStart = 0;  // from byte 0 of the package
    // The sizes with the ZIP64 block's values, when there is one.
    bool zip64Block = false;
    uint64_t wideCompressedSize = 0;
    uint64_t wideSize = 0;
};

struct CentralRecord {
    uint16_t versionMadeBy = 0;
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dosTime = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    std::string name;
    uint16_t extraLength = 0;
    uint16_t commentLength = 0;
    uint16_t diskStart = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    uint32_t localHeaderOffset = 0;
    uint64_t recordStart = 0;
    // The values with the ZIP64 block's in place of the fields that leave
    // theirs to it.
    bool zip64Block = false;
    uint64_t wideCompressedSize = 0;
    uint64_t wideSize = 0;
    uint64_t wideOffset = 0;
    LocalHeader local;  // read at localHeaderOffset, counted from byte 0
};

struct PackageRecords {
    std::vector<CentralRecord> entries;
    uint64_t endRecord = 0;
    uint16_t diskNumber = 0;
    uint16_t directoryDisk = 0;
    uint16_t entriesOnDisk = 0;
    uint16_t totalEntries = 0;
    uint32_t directorySize = 0;
    uint32_t directoryOffset = 0;
    std::string comment;
    // The ZIP64 end record and its locator, when they are there.
    bool zip64End = false;
    uint64_t zip64EndRecord = 0;  // where it starts
    uint64_t wideTotalEntries = 0;
    uint64_t wideDirectorySize = 0;
    uint64_t wideDirectoryOffset = 0;
};

// The records of a package whose comment runs to its last byte and whose
// offsets count from byte 0, ZIP64 records read; throws when the bytes are
// not laid out so.
PackageRecords readPackageRecords(const std::string& package);

// The DOS date and time (date in the upper half) of a moment in UTC.
uint32_t dosTimeOf(time_t time);

// Each test gets a fresh folder; the packer runs with it as current folder.
class PackTest : public StubTest {
protected:
    RunResult pack(const std::vector<std::string>& args, RunOptions options = {});
};

}  // namespace orva::test
