// The tree target's input format; see tree_input.h.
//
// Layout: a flags byte (kFlag*), the node count, the nodes, the entry
// count, the entries; bytes after the last entry are ignored.
//   node:  kind | owner << 3 | mode << 5, word count, words,
//          then for files a content byte, for links form, ups, word count,
//          words
//   entry: folder | badCrc << 1 | stored << 2 | size << 3 | mode << 5,
//          word count, words
#include "tree_input.h"

namespace orva::fuzz {

namespace {

// Turns bytes into a description of a tree and a package, and back. One ByteReader holds the
// position that the node and entry readers share, so records are read strictly in stored order and
// the first short read ends the whole parse. Choices are packed into bit fields and reduced to
// their range on reading. The writer emits the same layout, so stored fields that are in range
// read back unchanged. The word, mode and size tables give the stored indexes their meaning.
constexpr uint8_t kFlagVerbose = 0x01;
constexpr uint8_t kFlagRunAsOther = 0x02;
constexpr uint8_t kFlagSmallFileLimit = 0x04;
constexpr uint8_t kFlagReadOnlyDestination = 0x08;

// Reads bytes front to back; every read fails once they are used up.
class ByteReader {
public:
    // Borrows the bytes without copying them, so the buffer must outlive the reader.
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    [[nodiscard]] bool next(uint8_t& value)
    {
        if (at_ >= size_)
            return false;
        value = data_[at_++];
        return true;
    }

    // A count of words, then that many words, each modulo wordCount.
    [[nodiscard]] bool words(size_t least, size_t wordCount, std::vector<uint8_t>& out)
    {
        uint8_t count = 0;
        if (!next(count))
            return false;
        // Maps the count byte onto least to kMostWords: a byte of 6 gives 1 + 6 % 4 = 3 words with
        // least 1, and 6 % 5 = 1 word with least 0.
        const size_t length = least + count % (kMostWords + 1 - least);
        out.clear();
        for (size_t i = 0; i < length; ++i) {
            uint8_t word = 0;
            if (!next(word))
                return false;
            out.push_back(static_cast<uint8_t>(word % wordCount));
        }
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Reader and writer both ask this whether a content byte follows the path, which keeps the two in
// step.
bool isFile(NodeKind kind)
{
    return kind == NodeKind::kFile || kind == NodeKind::kLockedFile;
}

bool readNode(ByteReader& bytes, TreeNode& node)
{
    uint8_t head = 0;
    if (!bytes.next(head))
        return false;
    // Three bits can hold 7 and two bits can hold 3, each one past the last value, so the modulo
    // wraps them to 0. A head of 0x4E gives kind 6 (a locked file), owner 1 (root) and mode 2.
    node.kind = static_cast<NodeKind>((head & 7) % static_cast<uint8_t>(NodeKind::kCount));
    node.owner = static_cast<Owner>(((head >> 3) & 3) % static_cast<uint8_t>(Owner::kCount));
    node.mode = static_cast<uint8_t>(head >> 5);
    // At least one word, because linkTarget uses path.back() and path.size() - 1.
    if (!bytes.words(1, nodeWords().size(), node.path))
        return false;
    if (isFile(node.kind))
        return bytes.next(node.content);
    if (node.kind != NodeKind::kLink)
        return true;
    uint8_t form = 0;
    // ups keeps its whole byte: its range depends on the link's depth, and linkTarget reduces it
    // there.
    if (!bytes.next(form) || !bytes.next(node.ups))
        return false;
    node.linkForm = static_cast<LinkForm>(form % static_cast<uint8_t>(LinkForm::kCount));
    return bytes.words(0, nodeWords().size(), node.target);
}

bool readEntry(ByteReader& bytes, PackageEntry& entry)
{
    uint8_t head = 0;
    if (!bytes.next(head))
        return false;
    entry.folder = (head & 1) != 0;
    entry.badCrc = (head & 2) != 0;
    entry.stored = (head & 4) != 0;
    entry.size = static_cast<uint8_t>((head >> 3) & 3);
    entry.mode = static_cast<uint8_t>(head >> 5);
    return bytes.words(0, entryWords().size(), entry.path);
}

void writeWords(std::string& out, const std::vector<uint8_t>& words, size_t least)
{
    // Undoes the mapping in ByteReader::words: three words with least 1 are stored as 2 and read
    // back as 1 + 2 % 4. The list must hold least to kMostWords words, or another count comes
    // back.
    out.push_back(static_cast<char>(words.size() - least));
    for (const uint8_t word : words)
        out.push_back(static_cast<char>(word));
}

}  // namespace

// ==== Words and modes ====

const std::vector<std::string>& nodeWords()
{
    // A word's position is its byte value, so reordering or adding words changes what saved inputs
    // mean. The last name lacks the 12 hex digits, so isTemporaryForm rejects it.
    static const std::vector<std::string> words{
        "ORVA", "a", "b", "scripts", "autorun.sh", "d",
        ".orva-0123456789ab", ".orva-abcdef012345", ".orva-x"};
    return words;
}

const std::vector<std::string>& entryWords()
{
    static const std::vector<std::string> words = [] {
        // The node words come first so that an index below their count names the same word in both
        // lists.
        std::vector<std::string> all = nodeWords();
        all.insert(all.end(), {"", ".", ".."});
        return all;
    }();
    return words;
}

mode_t folderMode(uint8_t index)
{
    static constexpr mode_t kModes[] = {0755, 0555, 0700, 0777, 01777, 02775, 0000, 0711};
    return kModes[index % 8];
}

mode_t fileMode(uint8_t index)
{
    static constexpr mode_t kModes[] = {0644, 0444, 0755, 0600, 0000, 0666, 04755, 0400};
    return kModes[index % 8];
}

// Index 0 must stay small: buildPackage falls back to it when an entry would take the package past
// its byte limit.
size_t entrySize(uint8_t index)
{
    // Small, empty, past the small file limit, past the copy buffer.
    static constexpr size_t kSizes[] = {16, 0, 5000, 300000};
    return kSizes[index % 4];
}

// ==== The byte format ====

bool readTreeInput(const uint8_t* data, size_t size, TreeInput& input)
{
    ByteReader bytes(data, size);
    uint8_t flags = 0;
    uint8_t nodeCount = 0;
    // Counts are refused rather than wrapped: 24 nodes pass, 25 do not.
    if (!bytes.next(flags) || !bytes.next(nodeCount) || nodeCount > kMostNodes)
        return false;
    input.verbose = (flags & kFlagVerbose) != 0;
    input.runAsOther = (flags & kFlagRunAsOther) != 0;
    input.smallFileLimit = (flags & kFlagSmallFileLimit) != 0;
    input.readOnlyDestination = (flags & kFlagReadOnlyDestination) != 0;
    // Expects a fresh input, since fields that a record does not store keep the value they had.
    input.nodes.resize(nodeCount);
    for (TreeNode& node : input.nodes)
        if (!readNode(bytes, node))
            return false;
    uint8_t entryCount = 0;
    if (!bytes.next(entryCount) || entryCount > kMostEntries)
        return false;
    input.entries.resize(entryCount);
    for (PackageEntry& entry : input.entries)
        if (!readEntry(bytes, entry))
            return false;
    return true;
}

std::string writeTreeInput(const TreeInput& input)
{
    std::string out;
    out.push_back(static_cast<char>((input.verbose ? kFlagVerbose : 0) |
                                    (input.runAsOther ? kFlagRunAsOther : 0) |
                                    (input.smallFileLimit ? kFlagSmallFileLimit : 0) |
                                    (input.readOnlyDestination ? kFlagReadOnlyDestination : 0)));
    out.push_back(static_cast<char>(input.nodes.size()));
    for (const TreeNode& node : input.nodes) {
        // Kind and owner must be below kCount, or they spill into other bits or wrap on reading.
        // Mode bits above the third fall off in the cast, which matches the modulo 8 of the mode
        // tables.
        out.push_back(static_cast<char>(static_cast<uint8_t>(node.kind) |
                                        static_cast<uint8_t>(node.owner) << 3 |
                                        node.mode << 5));
        writeWords(out, node.path, 1);
        if (isFile(node.kind))
            out.push_back(static_cast<char>(node.content));
        if (node.kind == NodeKind::kLink) {
            out.push_back(static_cast<char>(node.linkForm));
            out.push_back(static_cast<char>(node.ups));
            writeWords(out, node.target, 0);
        }
    }
    out.push_back(static_cast<char>(input.entries.size()));
    for (const PackageEntry& entry : input.entries) {
        // The mask keeps size out of the mode bits: a size of 5 is stored as 1, the index
        // entrySize would use for it anyway.
        out.push_back(static_cast<char>((entry.folder ? 1 : 0) | (entry.badCrc ? 2 : 0) |
                                        (entry.stored ? 4 : 0) | (entry.size & 3) << 3 |
                                        entry.mode << 5));
        writeWords(out, entry.path, 0);
    }
    return out;
}

}  // namespace orva::fuzz
