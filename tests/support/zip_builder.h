// Builds ZIP archives field by field, with an override for every field a
// package fills, so tests can make exactly the package a case needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

struct ZipEntryPlan {
    std::string name;                      // stored central name, bytes
    std::string data;                      // uncompressed content
    std::optional<std::string> localName;  // when the local header differs
    std::optional<uint16_t> method;        // default: 0 for folders, 8 for files
    uint8_t host = 3;                      // version made by, upper byte
    uint8_t madeByVersion = 30;
    std::optional<uint32_t> unixMode;      // default 040755 / 0100644
    std::optional<uint32_t> externalAttributes;  // overrides unixMode
    uint16_t flags = 0;
    bool dataDescriptor = false;           // sets flag bit 3, zeros in the local header
    bool descriptorSignature = true;
    std::optional<uint32_t> crc;           // recorded CRC-32 (both headers)
    std::optional<uint32_t> size;          // recorded uncompressed size
    std::optional<std::string> rawData;    // stored bytes instead of encoding data
    // ZIP64 blocks (extra field id 1), with 0xFFFFFFFF in the fields they
    // stand for: the local header's holds both sizes (zeros when they are
    // deferred to the data descriptor, which then has 8-byte sizes), the
    // central record's the size, the compressed size and the offset. The
    // byte counts cut a block short.
    bool zip64Local = false;
    bool zip64Central = false;
    uint16_t zip64LocalBytes = 16;
    uint16_t zip64CentralBytes = 24;
    std::optional<uint64_t> zip64Size;     // recorded in the central block instead
};

struct ZipPlan {
    std::vector<ZipEntryPlan> entries;
    std::string comment;
    bool absoluteOffsets = true;           // offsets count from byte 0 of the package
    std::optional<uint16_t> totalEntries;  // end record counts
    std::string trailing;                  // bytes after the comment
    // A ZIP64 end record and its locator before the end record, whose
    // fields then say "see ZIP64" (0xFFFF, 0xFFFFFFFF); the record's
    // extensible data sector gets zip64EndExtraBytes bytes.
    bool zip64End = false;
    size_t zip64EndExtraBytes = 0;
};

// Where the parts of a built archive lie, counted from the archive's start.
struct ZipLayout {
    std::vector<size_t> localHeaders;
    std::vector<size_t> centralRecords;
    size_t centralDirectory = 0;
    size_t zip64End = 0;      // with ZipPlan::zip64End
    size_t zip64Locator = 0;
    size_t endRecord = 0;
};

std::string deflateRaw(const std::string& data);
uint32_t crc32Of(const std::string& data);

// The archive bytes for a package whose executable image is imageSize bytes.
std::string buildZip(const ZipPlan& plan, size_t imageSize, ZipLayout* layout = nullptr);

// Common entries.
ZipEntryPlan folderEntry(const std::string& name, uint32_t mode = 0755);
ZipEntryPlan fileEntry(const std::string& name, const std::string& data,
                       uint32_t mode = 0644);
// The smallest product that installs something: the product folder ORVA/
// and ORVA/a.txt holding "alpha\n".
ZipPlan smallProduct(const std::string& comment);
// The comment "B", the product folder ORVA/ and then the given entries.
ZipPlan productWith(const std::vector<ZipEntryPlan>& entries);

void put16(std::string& bytes, size_t at, uint16_t value);
void put32(std::string& bytes, size_t at, uint32_t value);
void put64(std::string& bytes, size_t at, uint64_t value);

// Little-endian fields, appended to out as a ZIP record holds them.
void add16(std::string& out, uint16_t value);
void add32(std::string& out, uint32_t value);
void add64(std::string& out, uint64_t value);
// Whether an entry name is a folder's: it ends in '/'.
bool isFolderName(const std::string& name);
// The names of the products with many entries: d00 to d99, f0000 to f9999.
std::string folderName(int folder);
std::string fileName(int file);

}  // namespace orva::test
