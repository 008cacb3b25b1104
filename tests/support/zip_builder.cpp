/*
 * Turns a ZipPlan into archive bytes, writing the fields itself and using zlib only for
 * compression and checksums. Each entry is encoded once, and the result feeds both its local
 * header and its central record, so the two agree except where the plan makes them differ. Local
 * parts go straight to the output while central records collect in a second buffer, appended once
 * all entries are written. The end record then closes the archive. Small helpers build common
 * plans and patch finished bytes.
 */
#include "zip_builder.h"

#include <stdexcept>

#include <zlib.h>

namespace orva::test {
namespace {

// Appends the low byte first, as ZIP stores numbers: 0x1234 becomes 34 12.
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

bool isFolderName(const std::string& name)
{
    return !name.empty() && name.back() == '/';
}

// What both headers of an entry record, with overrides already applied.
struct Encoded {
    std::string bytes;
    uint16_t method;
    uint32_t crc;
    uint32_t size;
    uint32_t externalAttributes;
};

Encoded encode(const ZipEntryPlan& entry)
{
    Encoded encoded;
    const bool folder = isFolderName(entry.name);
    encoded.method = entry.method.value_or(folder ? 0 : 8);
    // Raw bytes replace only what is stored. The method, CRC and size still come from the
    // overrides or from data, so a test can make the content disagree with its headers.
    if (entry.rawData)
        encoded.bytes = *entry.rawData;
    else if (encoded.method == 8)
        encoded.bytes = deflateRaw(entry.data);
    else
        encoded.bytes = entry.data;
    encoded.crc = entry.crc.value_or(crc32Of(entry.data));
    encoded.size = entry.size.value_or(static_cast<uint32_t>(entry.data.size()));
    if (entry.externalAttributes) {
        encoded.externalAttributes = *entry.externalAttributes;
    } else {
        // The Unix mode sits in the upper half and the DOS folder bit, 0x10, in the lower: a
        // default folder, 040755, gives 0x41ED0010.
        const uint32_t mode =
            entry.unixMode.value_or(folder ? 040755 : 0100644);
        encoded.externalAttributes = (mode << 16) | (folder ? 0x10 : 0);
    }
    return encoded;
}

}  // namespace

std::string deflateRaw(const std::string& data)
{
    z_stream stream{};
    // Negative window bits make zlib emit a bare deflate stream without its own header and
    // checksum, which is the form ZIP method 8 holds.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The buffer is sized for the worst case, so a single deflate call with Z_FINISH can take all
    // input and end the stream; any other result throws.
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

// Overwrites bytes in place without growing the string, so at + 1 must lie inside it; put32 needs
// at + 3.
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

std::string buildZip(const ZipPlan& plan, size_t imageSize, ZipLayout* layout)
{
    // Added to each recorded offset, never to the positions in the layout. With an image of 4096
    // bytes, the first local header is recorded at 4096 but reported at 0.
    const uint32_t base = plan.absoluteOffsets ? static_cast<uint32_t>(imageSize) : 0;
    std::string out;
    std::string central;
    ZipLayout where;
    for (const ZipEntryPlan& entry : plan.entries) {
        const Encoded encoded = encode(entry);
        const uint16_t flags =
            static_cast<uint16_t>(entry.flags | (entry.dataDescriptor ? 0x0008 : 0));
        const uint16_t needed = isFolderName(entry.name) ? 10 : 20;
        const uint32_t localOffset = static_cast<uint32_t>(out.size());
        // value_or returns a temporary here, and binding it to a const reference keeps it alive
        // for the rest of the loop body.
        const std::string& localName = entry.localName.value_or(entry.name);
        where.localHeaders.push_back(out.size());

        add32(out, 0x04034b50);
        add16(out, needed);
        add16(out, flags);
        add16(out, encoded.method);
        add16(out, 0x6000);  // 12:00:00
        add16(out, 0x5821);  // 2024-01-01
        // With a data descriptor, the CRC and sizes are zero here and follow the content instead;
        // the central record carries the real values either way.
        add32(out, entry.dataDescriptor ? 0 : encoded.crc);
        add32(out, entry.dataDescriptor ? 0 : static_cast<uint32_t>(encoded.bytes.size()));
        add32(out, entry.dataDescriptor ? 0 : encoded.size);
        add16(out, static_cast<uint16_t>(localName.size()));
        add16(out, 0);
        out += localName;
        out += encoded.bytes;
        if (entry.dataDescriptor) {
            if (entry.descriptorSignature)
                add32(out, 0x08074b50);
            add32(out, encoded.crc);
            add32(out, static_cast<uint32_t>(encoded.bytes.size()));
            add32(out, encoded.size);
        }

        where.centralRecords.push_back(central.size());
        add32(central, 0x02014b50);
        // The host goes in the upper byte: the defaults 3 and 30 give 0x031E.
        add16(central, static_cast<uint16_t>((entry.host << 8) | entry.madeByVersion));
        add16(central, needed);
        add16(central, flags);
        add16(central, encoded.method);
        add16(central, 0x6000);
        add16(central, 0x5821);
        add32(central, encoded.crc);
        add32(central, static_cast<uint32_t>(encoded.bytes.size()));
        add32(central, encoded.size);
        add16(central, static_cast<uint16_t>(entry.name.size()));
        add16(central, 0);  // extra
        add16(central, 0);  // comment
        add16(central, 0);  // disk
        add16(central, 0);  // internal attributes
        add32(central, encoded.externalAttributes);
        add32(central, base + localOffset);
        central += entry.name;
    }
    where.centralDirectory = out.size();
    // Positions were taken within the separate central buffer, so they are shifted once the
    // directory's start is known.
    for (size_t& record : where.centralRecords)
        record += where.centralDirectory;
    const uint32_t centralOffset = base + static_cast<uint32_t>(out.size());
    out += central;
    where.endRecord = out.size();
    // An override changes both counts in the end record but not the number of records written.
    const uint16_t count =
        plan.totalEntries.value_or(static_cast<uint16_t>(plan.entries.size()));
    add32(out, 0x06054b50);
    add16(out, 0);
    add16(out, 0);
    add16(out, count);
    add16(out, count);
    add32(out, static_cast<uint32_t>(central.size()));
    add32(out, centralOffset);
    // The length covers the comment alone, so trailing bytes lie beyond the archive's declared
    // end.
    add16(out, static_cast<uint16_t>(plan.comment.size()));
    out += plan.comment;
    out += plan.trailing;
    if (layout)
        *layout = where;
    return out;
}

ZipEntryPlan folderEntry(const std::string& name, uint32_t mode)
{
    ZipEntryPlan entry;
    entry.name = name;
    // Adds the folder type bits, so callers pass permissions only: 0755 becomes 040755.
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
    // The product folder comes first, so the given entries start at index 1 in the plan and in the
    // layout's lists.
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

}  // namespace orva::test
