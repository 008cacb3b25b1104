#include "pack_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {

// Reads errno, so call it before anything else can change that.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

[[noreturn]] void malformed(const std::string& what)
{
    throw std::runtime_error("package not laid out as expected: " + what);
}

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kSeeZip64 = 0xFFFFFFFF;

class Fields {
public:
    Fields(const std::string& bytes, uint64_t at, uint64_t size, const char* what)
        : bytes_(bytes), at_(at)
    {
        if (at > bytes.size() || size > bytes.size() - at)
            malformed(std::string(what) + " runs past the end of the file");
    }
    uint16_t u16()
    {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + at_);
        at_ += 2;
        return static_cast<uint16_t>(p[0] | p[1] << 8);
    }
    uint32_t u32()
    {
        const uint32_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }
    uint64_t u64()
    {
        const uint64_t low = u32();
        return low | static_cast<uint64_t>(u32()) << 32;
    }
    std::string text(size_t size)
    {
        if (at_ + size > bytes_.size())
            malformed("a name runs past the end of the file");
        std::string value = bytes_.substr(at_, size);
        at_ += size;
        return value;
    }
    uint64_t at() const { return at_; }

private:
    const std::string& bytes_;
    uint64_t at_;
};

// The data of the ZIP64 block (id 1) in the extra field at extra, and
// where it starts; empty, with at 0, when there is none.
std::string findZip64Block(const std::string& package, uint64_t extra, uint64_t length,
                           uint64_t& at)
{
    at = 0;
    for (uint64_t field = 0; field + 4 <= length;) {
        Fields header(package, extra + field, 4, "an extra field");
        const uint16_t id = header.u16();
        const uint16_t size = header.u16();
        if (field + 4 + size > length)
            malformed("an extra block runs past its field");
        if (id == 1) {
            at = extra + field + 4;
            return package.substr(at, size);
        }
        field += 4 + size;
    }
    return "";
}

LocalHeader readLocalHeader(const std::string& package, uint64_t offset)
{
    Fields fields(package, offset, 30, "a local header");
    if (fields.u32() != kLocalSignature)
        malformed("no local header at offset " + std::to_string(offset));
    LocalHeader local;
    local.versionNeeded = fields.u16();
    local.flags = fields.u16();
    local.method = fields.u16();
    local.dosTime = fields.u32();
    local.crc = fields.u32();
    local.compressedSize = fields.u32();
    local.size = fields.u32();
    const uint16_t nameLength = fields.u16();
    local.extraLength = fields.u16();
    local.name = fields.text(nameLength);
    local.dataStart = fields.at() + local.extraLength;
    local.wideCompressedSize = local.compressedSize;
    local.wideSize = local.size;
    uint64_t at = 0;
    const std::string block = findZip64Block(package, fields.at(), local.extraLength, at);
    if (!block.empty() || at != 0) {
        local.zip64Block = true;
        Fields values(package, at, 16, "a local ZIP64 block");
        if (block.size() < 16)
            malformed("a local ZIP64 block without both sizes");
        const uint64_t size = values.u64();
        const uint64_t compressedSize = values.u64();
        if (local.size == kSeeZip64)
            local.wideSize = size;
        if (local.compressedSize == kSeeZip64)
            local.wideCompressedSize = compressedSize;
    }
    return local;
}

void readZip64End(const std::string& package, PackageRecords& records)
{
    if (records.endRecord < 20)
        return;
    Fields locator(package, records.endRecord - 20, 20, "the ZIP64 locator");
    if (locator.u32() != kZip64LocatorSignature)
        return;
    locator.u32();
    const uint64_t at = locator.u64();
    Fields end(package, at, 56, "the ZIP64 end record");
    if (end.u32() != kZip64EndSignature || end.u64() != 44 || at + 56 != records.endRecord - 20)
        malformed("no ZIP64 end record just before the locator");
    end.u32();  // versions
    if (end.u32() != 0 || end.u32() != 0)
        malformed("disk numbers in the ZIP64 end record");
    const uint64_t here = end.u64();
    records.wideTotalEntries = end.u64();
    if (here != records.wideTotalEntries)
        malformed("the ZIP64 end record counts differently");
    records.wideDirectorySize = end.u64();
    records.wideDirectoryOffset = end.u64();
    records.zip64End = true;
    records.zip64EndRecord = at;
}

}  // namespace

const std::string& packerPath()
{
    // Looked up once per process; a variable that is set but empty counts as unset.
    static const std::string path = [] {
        const char* fromEnv = std::getenv("ORVA_PACK");
        return std::string(fromEnv && *fromEnv ? fromEnv : ORVA_PACK_PATH);
    }();
    return path;
}

TreeItem folderItem(const std::string& path, mode_t mode)
{
    return {path + "/", mode, "", false};
}

TreeItem fileItem(const std::string& path, const std::string& data, mode_t mode)
{
    return {path, mode, data, false};
}

TreeItem linkItem(const std::string& path, const std::string& target)
{
    return {path, 0777, target, true};
}

// Items are made in order and get their mode at once, so without root a folder lacking write
// permission must come after its contents.
void makeTree(const std::string& root, const std::vector<TreeItem>& items, mode_t rootMode)
{
    makeFolders(root);
    if (chmod(root.c_str(), rootMode) != 0)
        fail("chmod " + root);
    for (const TreeItem& item : items) {
        const std::string target = root + "/" + item.path;
        // Starting at size - 2 skips a folder's closing slash: "a/b/" gives the parent "a", and
        // "b/" gives none.
        const size_t slash = item.path.rfind('/', item.path.size() - 2);
        if (slash != std::string::npos)
            makeFolders(root + "/" + item.path.substr(0, slash));
        if (item.link) {
            // Skips the chmod below, which would follow the link and change its target, or fail if
            // there is none.
            makeLink(item.data, target);
            continue;
        }
        if (item.path.back() == '/')
            makeFolders(target);
        else
            writeFile(target, item.data, item.mode);
        // Set explicitly, since the umask can take bits away when a file or folder is created.
        if (chmod(target.c_str(), item.mode) != 0)
            fail("chmod " + target);
    }
}

void setModificationTime(const std::string& path, time_t time)
{
    const timespec times[2] = {{time, 0}, {time, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail("utimensat " + path);
}

PackageRecords readPackageRecords(const std::string& package)
{
    PackageRecords records;
    size_t end = package.size() < 22 ? std::string::npos : package.size() - 22;
    for (;; --end) {
        if (end == std::string::npos || package.size() - end > 22 + 0xFFFF)
            malformed("no end record whose comment ends the file");
        Fields probe(package, end, 22, "the end record");
        if (probe.u32() != kEndSignature)
            continue;
        Fields fields(package, end + 20, 2, "the end record");
        if (end + 22 + fields.u16() == package.size())
            break;
    }
    records.endRecord = end;
    Fields fields(package, end + 4, 18, "the end record");
    records.diskNumber = fields.u16();
    records.directoryDisk = fields.u16();
    records.entriesOnDisk = fields.u16();
    records.totalEntries = fields.u16();
    records.directorySize = fields.u32();
    records.directoryOffset = fields.u32();
    records.comment = package.substr(end + 22, fields.u16());
    records.wideTotalEntries = records.totalEntries;
    records.wideDirectorySize = records.directorySize;
    records.wideDirectoryOffset = records.directoryOffset;
    readZip64End(package, records);
    const uint64_t directoryEnd = records.zip64End ? records.zip64EndRecord : end;

    uint64_t at = records.wideDirectoryOffset;
    while (at < directoryEnd) {
        Fields central(package, at, 46, "a central record");
        if (central.u32() != kCentralSignature)
            malformed("no central record at offset " + std::to_string(at));
        CentralRecord record;
        record.recordStart = at;
        record.versionMadeBy = central.u16();
        record.versionNeeded = central.u16();
        record.flags = central.u16();
        record.method = central.u16();
        record.dosTime = central.u32();
        record.crc = central.u32();
        record.compressedSize = central.u32();
        record.size = central.u32();
        const uint16_t nameLength = central.u16();
        record.extraLength = central.u16();
        record.commentLength = central.u16();
        record.diskStart = central.u16();
        record.internalAttributes = central.u16();
        record.externalAttributes = central.u32();
        record.localHeaderOffset = central.u32();
        record.name = central.text(nameLength);
        record.wideCompressedSize = record.compressedSize;
        record.wideSize = record.size;
        record.wideOffset = record.localHeaderOffset;
        uint64_t blockAt = 0;
        const std::string block =
            findZip64Block(package, central.at(), record.extraLength, blockAt);
        if (blockAt != 0) {
            record.zip64Block = true;
            Fields values(package, blockAt, block.size(), "a central ZIP64 block");
            size_t left = block.size();
            for (uint64_t* value :
                 {&record.wideSize, &record.wideCompressedSize, &record.wideOffset}) {
                if (*value != kSeeZip64)
                    continue;
                if (left < 8)
                    malformed("a central ZIP64 block without a value its record leaves to it");
                *value = values.u64();
                left -= 8;
            }
            if (left != 0)
                malformed("a central ZIP64 block with values its record does not leave to it");
        }
        record.local = readLocalHeader(package, record.wideOffset);
        records.entries.push_back(record);
        at = central.at() + record.extraLength + record.commentLength;
    }
    if (at != directoryEnd)
        malformed("the central directory does not end where the end records begin");
    return records;
}

// Packs UTC into the ZIP date (high half) and time (low half), for years 1980 to 2107. Seconds are
// halved, so odd ones round down: 2024-01-02 03:04:07 gives 0x58221883, the same as 03:04:06.
uint32_t dosTimeOf(time_t time)
{
    tm parts;
    gmtime_r(&time, &parts);
    const uint32_t date = static_cast<uint32_t>((parts.tm_year - 80) << 9 |
                                                (parts.tm_mon + 1) << 5 | parts.tm_mday);
    const uint32_t clock = static_cast<uint32_t>(parts.tm_hour << 11 | parts.tm_min << 5 |
                                                 parts.tm_sec / 2);
    return date << 16 | clock;
}

RunResult PackTest::pack(const std::vector<std::string>& args, RunOptions options)
{
    // Replaces whatever args the options already held.
    options.args = args;
    if (options.cwd.empty())
        options.cwd = root();
    return runProgram(packerPath(), options);
}

}  // namespace orva::test
