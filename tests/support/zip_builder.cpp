/*
 * Turns a ZipPlan into the bytes of a ZIP archive, writing each record field by field so that a
 * plan can make its headers disagree with the data or with each other. buildZip passes each entry
 * through encode, then writes the local header, the stored bytes and an optional descriptor to the
 * output while the matching central record collects in a second string. Only after the last entry
 * is that string appended, followed by the optional ZIP64 records and the end record. Everything
 * is appended in order, so the output's current size serves as the offset of the next record. The
 * put functions overwrite fields of finished bytes, and the entry and product helpers fill in
 * common plans.
 */
#include "zip_builder.h"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

namespace orva::test {
namespace {

// A ZIP64 extra block of the values, cut to bytes.
std::string zip64Block(const std::vector<uint64_t>& values, uint16_t bytes)
{
    std::string data;
    for (const uint64_t value : values)
        add64(data, value);
    // Only ever shortens: three values cut to 20 bytes keep the low half of the third. The size
    // field below gives the cut length, so the block stays well formed and just lacks values.
    data.resize(std::min<size_t>(bytes, data.size()));
    std::string block;
    add16(block, 1);
    add16(block, static_cast<uint16_t>(data.size()));
    return block + data;
}

// What the local header, the descriptor and the central record share about one entry. The crc and
// size can come from the plan, so they need not match the bytes.
struct Encoded {
    std::string bytes;
    uint16_t method;
    uint32_t crc;
    uint32_t size;
    uint32_t externalAttributes;
};

// Applies the plan's overrides over defaults taken from the name and data. Raw data is stored as
// given whatever the method, and a method other than 8 stores the data uncompressed.
Encoded encode(const ZipEntryPlan& entry)
{
    Encoded encoded;
    const bool folder = isFolderName(entry.name);
    encoded.method = entry.method.value_or(folder ? 0 : 8);
    if (entry.rawData)
        encoded.bytes = *entry.rawData;
    else if (encoded.method == 8)
        encoded.bytes = deflateRaw(entry.data);
    else
        encoded.bytes = entry.data;
    // Both are taken from the uncompressed data, even when raw data replaces the stored bytes.
    encoded.crc = entry.crc.value_or(crc32Of(entry.data));
    encoded.size = entry.size.value_or(static_cast<uint32_t>(entry.data.size()));
    if (entry.externalAttributes) {
        encoded.externalAttributes = *entry.externalAttributes;
    } else {
        // The Unix mode fills the upper 16 bits and 0x10 is the MS-DOS folder bit: a default
        // folder gets 0x41ED0010, a default file 0x81A40000.
        const uint32_t mode =
            entry.unixMode.value_or(folder ? 040755 : 0100644);
        encoded.externalAttributes = (mode << 16) | (folder ? 0x10 : 0);
    }
    return encoded;
}

}  // namespace

// Low byte first: 0x5821 is appended as 21 58. The wider fields are built from this one, low half
// first.
void add16(std::string& out, uint16_t value)
{
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

void add32(std::string& out, uint32_t value)
{
    add16(out, static_cast<uint16_t>(value & 0xffff));
    add16(out, static_cast<uint16_t>(value >> 16));
}

void add64(std::string& out, uint64_t value)
{
    add32(out, static_cast<uint32_t>(value));
    add32(out, static_cast<uint32_t>(value >> 32));
}

bool isFolderName(const std::string& name)
{
    // The empty check comes first because back() on an empty string is undefined.
    return !name.empty() && name.back() == '/';
}


std::string deflateRaw(const std::string& data)
{
    z_stream stream{};
    // Negative window bits make zlib write a bare deflate stream, without its own header and
    // checksum, which is the form ZIP stores.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // One deflate call with Z_FINISH has to complete the stream, so the buffer is sized for the
    // worst case and cut to the real length afterwards.
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

uint32_t crc32Of(const std::string& data)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uInt>(data.size())));
}

// Overwrites in place and leaves the length alone, so offsets from a ZipLayout stay valid. The
// whole field must already lie within bytes, as nothing checks it.
void put16(std::string& bytes, size_t at, uint16_t value)
{
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& bytes, size_t at, uint32_t value)
{
    put16(bytes, at, static_cast<uint16_t>(value & 0xffff));
    put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

void put64(std::string& bytes, size_t at, uint64_t value)
{
    put32(bytes, at, static_cast<uint32_t>(value));
    put32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}

std::string buildZip(const ZipPlan& plan, size_t imageSize, ZipLayout* layout)
{
    // Added to recorded offsets only: with an image of 1000 bytes, a local header at 50 is
    // recorded as 1050, while the layout still says 50.
    const uint64_t base = plan.absoluteOffsets ? imageSize : 0;
    std::string out;
    std::string central;
    ZipLayout where;
    for (const ZipEntryPlan& entry : plan.entries) {
        const Encoded encoded = encode(entry);
        const uint16_t flags =
            static_cast<uint16_t>(entry.flags | (entry.dataDescriptor ? 0x0008 : 0));
        const uint16_t needed = isFolderName(entry.name) ? 10 : 20;
        const uint64_t localOffset = out.size();
        const uint32_t compressedSize = static_cast<uint32_t>(encoded.bytes.size());
        // The block puts the uncompressed size first, the reverse of the header's own size fields.
        const std::string localBlock =
            entry.zip64Local
                ? zip64Block({entry.dataDescriptor ? 0 : encoded.size,
                              entry.dataDescriptor ? 0 : compressedSize},
                             entry.zip64LocalBytes)
                : std::string();
        // zip64Size changes this block alone; the local header and the descriptor keep the encoded
        // size.
        const std::string centralBlock =
            entry.zip64Central
                ? zip64Block({entry.zip64Size.value_or(encoded.size), compressedSize,
                              base + localOffset},
                             entry.zip64CentralBytes)
                : std::string();
        // value_or returns a copy, which the reference keeps alive for the rest of the loop body.
        const std::string& localName = entry.localName.value_or(entry.name);
        where.localHeaders.push_back(out.size());

        add32(out, 0x04034b50);
        add16(out, needed);
        add16(out, flags);
        add16(out, encoded.method);
        // The hour starts at bit 11, so 12 << 11 gives 0x6000.
        add16(out, 0x6000);  // 12:00:00
        // Years count from 1980: 44 << 9 | 1 << 5 | 1 gives 0x5821.
        add16(out, 0x5821);  // 2024-01-01
        add32(out, entry.dataDescriptor ? 0 : encoded.crc);
        // ZIP64 takes precedence over the descriptor: with both, these fields hold 0xFFFFFFFF and
        // the zeros go into the block.
        add32(out, entry.zip64Local ? 0xFFFFFFFF : entry.dataDescriptor ? 0 : compressedSize);
        add32(out, entry.zip64Local ? 0xFFFFFFFF : entry.dataDescriptor ? 0 : encoded.size);
        add16(out, static_cast<uint16_t>(localName.size()));
        add16(out, static_cast<uint16_t>(localBlock.size()));
        out += localName;
        out += localBlock;
        out += encoded.bytes;
        if (entry.dataDescriptor) {
            if (entry.descriptorSignature)
                add32(out, 0x08074b50);
            add32(out, encoded.crc);
            if (entry.zip64Local) {
                add64(out, compressedSize);
                add64(out, encoded.size);
            } else {
                add32(out, compressedSize);
                add32(out, encoded.size);
            }
        }

        where.centralRecords.push_back(central.size());
        add32(central, 0x02014b50);
        // The defaults, host 3 and version 30, give 0x031E.
        add16(central, static_cast<uint16_t>((entry.host << 8) | entry.madeByVersion));
        add16(central, needed);
        add16(central, flags);
        add16(central, encoded.method);
        add16(central, 0x6000);
        add16(central, 0x5821);
        // The central record carries the real values even when the local header defers them to a
        // descriptor.
        add32(central, encoded.crc);
        add32(central, entry.zip64Central ? 0xFFFFFFFF : compressedSize);
        add32(central, entry.zip64Central ? 0xFFFFFFFF : encoded.size);
        add16(central, static_cast<uint16_t>(entry.name.size()));
        add16(central, static_cast<uint16_t>(centralBlock.size()));
        add16(central, 0);  // comment
        add16(central, 0);  // disk
        add16(central, 0);  // internal attributes
        add32(central, encoded.externalAttributes);
        add32(central, entry.zip64Central ? 0xFFFFFFFF
                                          : static_cast<uint32_t>(base + localOffset));
        central += entry.name;
        central += centralBlock;
    }
    where.centralDirectory = out.size();
    // Until here the positions count from the start of the central string; a record at 60 with the
    // directory at 200 becomes 260.
    for (size_t& record : where.centralRecords)
        record += where.centralDirectory;
    // Must be taken before the directory is appended, while the output still ends where it begins.
    const uint64_t centralOffset = base + out.size();
    out += central;
    const uint16_t count =
        plan.totalEntries.value_or(static_cast<uint16_t>(plan.entries.size()));
    if (plan.zip64End) {
        where.zip64End = out.size();
        add32(out, 0x06064b50);
        // The record's size leaves out its signature and this field itself; the fixed fields that
        // follow take 44 bytes.
        add64(out, 44 + plan.zip64EndExtraBytes);
        add16(out, 0x031e);  // made by 3.0 on Unix
        add16(out, 45);      // needed: 4.5
        add32(out, 0);
        add32(out, 0);
        add64(out, count);
        add64(out, count);
        add64(out, central.size());
        add64(out, centralOffset);
        out += std::string(plan.zip64EndExtraBytes, 'x');
        where.zip64Locator = out.size();
        add32(out, 0x07064b50);
        add32(out, 0);
        // The locator records the position with the base added, unlike the layout.
        add64(out, base + where.zip64End);
        add32(out, 1);
    }
    where.endRecord = out.size();
    add32(out, 0x06054b50);
    add16(out, 0);
    add16(out, 0);
    add16(out, plan.zip64End ? 0xFFFF : count);
    add16(out, plan.zip64End ? 0xFFFF : count);
    add32(out, plan.zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
    add32(out, plan.zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(centralOffset));
    // Counts the comment alone, so trailing bytes lie beyond the archive's recorded end.
    add16(out, static_cast<uint16_t>(plan.comment.size()));
    out += plan.comment;
    out += plan.trailing;
    if (layout)
        *layout = where;
    return out;
}

// The name must end in '/', or encode treats the entry as a file despite its folder mode.
ZipEntryPlan folderEntry(const std::string& name, uint32_t mode)
{
    ZipEntryPlan entry;
    entry.name = name;
    entry.unixMode = 040000 | mode;
    return entry;
}

ZipEntryPlan fileEntry(const std::string& name, const std::string& data, uint32_t mode)
{
    ZipEntryPlan entry;
    entry.name = name;
    entry.data = data;
    entry.unixMode = 0100000 | mode;
    return entry;
}

ZipPlan productWith(const std::vector<ZipEntryPlan>& entries)
{
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = {folderEntry("ORVA/")};
    plan.entries.insert(plan.entries.end(), entries.begin(), entries.end());
    return plan;
}

ZipPlan smallProduct(const std::string& comment)
{
    ZipPlan plan;
    plan.entries = {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "alpha\n")};
    plan.comment = comment;
    return plan;
}

std::string folderName(int folder)
{
    // Adding 100 pads to two digits once the leading 1 is dropped: 7 becomes 107, then d07. Past
    // 99 names repeat, as 100 gives d00 again.
    return "d" + std::to_string(100 + folder).substr(1);
}

std::string fileName(int file)
{
    // The same padding to four digits: 42 becomes 10042, then f0042.
    return "f" + std::to_string(10000 + file).substr(1);
}

}  // namespace orva::test
