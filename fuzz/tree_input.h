// The tree target's input: a tree that already exists in the destination
// and the package to install over it, as a small byte format that the seed
// maker writes and the target reads. Names are made of a few words, so that
// the tree's names and the package's meet.
//
// Sections:
//   The description   what a tree node and a package entry are
//   Words and modes   the vocabulary the bytes choose from
//   The byte format   reading and writing a description
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orva::fuzz {

// ==== The description ====

enum class NodeKind : uint8_t {
    kFolder,
    kFile,
    kLink,
    kFifo,
    kNullDevice,   // a character device made with mknod, as /dev/null
    kFullDevice,   // as /dev/full: every write fails with ENOSPC
    kLockedFile,   // a file that another run holds locked (flock)
    kCount
};

// The running user's, root's, or another user's (nobody, or daemon when
// nobody runs the stub).
enum class Owner : uint8_t { kRunner, kRoot, kOther, kCount };

// Where a link leads. A link of another user always leads into the
// sentinel folder outside the destination, which nothing may reach, so
// that following one is seen; trusted links lead anywhere else.
enum class LinkForm : uint8_t {
    kRelative,           // ups "../" then words, never above the destination
    kInsideDestination,  // the destination's absolute path, then words
    kShared,             // a folder outside the destination that may change
    kDevNull,
    kDevFull,
    kItself,             // a loop
    kSentinel,           // absolute, then words
    kSentinelRelative,   // enough "../" to leave the destination, then words
    kCount
};

struct TreeNode {
    NodeKind kind = NodeKind::kFolder;
    Owner owner = Owner::kRunner;
    uint8_t mode = 0;              // index into the folder or file modes
    std::vector<uint8_t> path;     // words, 1 to kMostWords
    uint8_t content = 0;           // files
    LinkForm linkForm = LinkForm::kRelative;
    uint8_t ups = 0;               // kRelative
    std::vector<uint8_t> target;   // words after the link's start, 0 to kMostWords
};

struct PackageEntry {
    bool folder = false;
    bool badCrc = false;   // the recorded CRC-32 does not match: EIO at the end of the data
    bool stored = false;   // else deflated
    uint8_t size = 0;      // index into the entry sizes
    uint8_t mode = 0;      // index into the folder or file modes
    std::vector<uint8_t> path;  // words, 0 to kMostWords
};

struct TreeInput {
    bool verbose = false;
    bool runAsOther = false;        // nobody runs the stub, not root
    bool smallFileLimit = false;    // RLIMIT_FSIZE of kSmallFileLimit bytes
    bool readOnlyDestination = false;
    std::vector<TreeNode> nodes;
    std::vector<PackageEntry> entries;
};

inline constexpr size_t kMostNodes = 24;
inline constexpr size_t kMostEntries = 16;
inline constexpr size_t kMostWords = 4;
inline constexpr size_t kSmallFileLimit = 4096;

// ==== Words and modes ====

// The words a tree node's path and a link's target choose from: real names
// only. Temporary names of the stub's own form are among them.
[[nodiscard]] const std::vector<std::string>& nodeWords();
// The words of an entry's name: the node words, then "", "." and "..".
[[nodiscard]] const std::vector<std::string>& entryWords();

[[nodiscard]] mode_t folderMode(uint8_t index);
[[nodiscard]] mode_t fileMode(uint8_t index);
// The size of an entry's data.
[[nodiscard]] size_t entrySize(uint8_t index);

// ==== The byte format ====

// False for bytes that describe no input: a count past its limit, or bytes
// that end within a record. Other values are taken modulo their range, so
// most mutations still describe an input.
[[nodiscard]] bool readTreeInput(const uint8_t* data, size_t size, TreeInput& input);
[[nodiscard]] std::string writeTreeInput(const TreeInput& input);

}  // namespace orva::fuzz
