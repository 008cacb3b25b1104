// Writes the fuzz targets' seed corpora. For the package target, the kinds
// of package the end-to-end tests build, each as the options byte followed
// by the archive, made for the fuzz target's image; for the tree target,
// trees with each kind of object a destination may already hold, under the
// packages that meet them. Usage: make_seeds FOLDER [TREE_FOLDER]
//
// Sections:
//   Package seeds  the package target's
//   Tree seeds     the tree target's
//   Writing        main
#include "package_image.h"
#include "tree_input.h"
#include "zip_builder.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace orva::test;
using orva::fuzz::kInputDestinationExists;
using orva::fuzz::kImageSize;
using orva::fuzz::kInputTestMode;
using orva::fuzz::kInputVerbose;

// ==== Package seeds ====

namespace {

// A package seed as main writes it: the name becomes the file name, the options become the first
// byte, and the plan is built into the bytes after it. The cut can't be part of the plan, since
// the record's place is known only once the archive is built.
struct Seed {
    const char* name;
    ZipPlan plan;
    unsigned char options = kInputVerbose;
    bool cutCentralRecord = false;  // garbage where the last central record begins
};

// Callers change single fields of the returned plan afterwards, such as the offsets or the entry
// count, so this sets just the entries and the comment. The default comment has two lines, split
// by CR LF.
ZipPlan product(std::vector<ZipEntryPlan> entries, std::string comment = "Banner\r\nPlease start it")
{
    ZipPlan plan;
    plan.entries = std::move(entries);
    plan.comment = std::move(comment);
    return plan;
}

// Names must be unique within the list: main opens one file per name, and a second seed of the
// same name would overwrite the first. Entries and plans are copied into the list, so a field has
// to be set before the push_back.
std::vector<Seed> seeds()
{
    std::vector<Seed> all;
    all.push_back({"small_product", smallProduct("Banner\r\nPlease start it")});
    // The options given here replace the default instead of adding to it: the byte is 0x01, so
    // this run has -t but not -v.
    all.push_back({"small_product_test_mode", smallProduct("Banner\r\nPlease start it"),
                   kInputTestMode});

    // Three ways to hold an entry's data: method 0 keeps the bytes uncompressed, a data descriptor
    // puts CRC and sizes after the data, and the last form leaves out the descriptor's signature,
    // which ZIP makes optional.
    ZipEntryPlan stored = fileEntry("ORVA/stored.txt", "stored bytes\n");
    stored.method = 0;
    ZipEntryPlan described = fileEntry("ORVA/sub/described", std::string(300, 'd'));
    described.dataDescriptor = true;
    ZipEntryPlan bare = fileEntry("ORVA/sub/bare", "no signature");
    bare.dataDescriptor = true;
    bare.descriptorSignature = false;
    all.push_back({"mixed_methods",
                   product({folderEntry("ORVA/", 0775), folderEntry("ORVA/sub/"), stored, described,
                            bare, fileEntry("ORVA/empty", "")}),
                   kInputVerbose | kInputDestinationExists});

    // Offsets count from the archive's first byte instead of the package's. With the 1024-byte
    // image in front, a record at the very start of the archive is noted as 0, not 1024.
    ZipPlan relative = product({folderEntry("ORVA/"), fileEntry("ORVA/r", "relative offsets")});
    relative.absoluteOffsets = false;
    all.push_back({"relative_offsets", relative});

    // The archive comment is a single line here, unlike the default with its second line after CR
    // LF.
    all.push_back({"post_install_script",
                   product({folderEntry("ORVA/"), folderEntry("ORVA/scripts/"),
                            fileEntry("ORVA/scripts/autorun.sh", "#!/bin/sh\necho run\n", 0755)},
                           "Banner only")});

    // One entry with DOS attributes instead of Unix mode bits, one with the symbolic link type
    // (0120000) whose data is the target path, and one regular file with the set-user-ID bit
    // (04000 on top of 0755).
    ZipEntryPlan dos = fileEntry("ORVA/dos.txt", "read only");
    dos.host = 0;
    dos.externalAttributes = 0x01;
    ZipEntryPlan link = fileEntry("ORVA/link", "../outside");
    link.unixMode = 0120777;
    ZipEntryPlan setuid = fileEntry("ORVA/setuid", "s");
    setuid.unixMode = 0104755;
    // The folder entry comes first and lacks write permission (0555), though four files are still
    // to be made inside it.
    all.push_back({"modes_and_hosts",
                   product({folderEntry("ORVA/", 0555), fileEntry("ORVA/ro", "r", 0444), dos, link,
                            setuid})});

    // The name with the NUL needs its explicit length: "ORVA/nul" is 8 bytes, the NUL 1 and "cut"
    // 3, so 12. Built from the literal alone, the string would end after 8.
    all.push_back({"odd_names",
                   product({folderEntry("/ORVA/"), fileEntry("./ORVA/dot", "x"),
                            fileEntry("ORVA/back\\slash", "b"), fileEntry("ORVA/\xe9\xff", "h"),
                            folderEntry("../"), fileEntry(std::string("ORVA/nul\0cut", 12), "n")})});
    all.push_back({"parent_component",
                   product({folderEntry("ORVA/"), fileEntry("ORVA/../escape", "e")})});

    // In ZIP, method 12 is bzip2 and bit 0 of the flags marks an encrypted entry. The raw data is
    // no more than the start of a bzip2 stream.
    ZipEntryPlan unsupported = fileEntry("ORVA/bz", "data");
    unsupported.method = 12;
    unsupported.rawData = "BZh9";
    ZipEntryPlan encrypted = fileEntry("ORVA/enc", "secret");
    encrypted.flags = 0x0001;
    all.push_back({"unsupported_and_encrypted",
                   product({folderEntry("ORVA/"), unsupported, encrypted})});

    // The wrong CRC is placed last in the package, so the entry whose local and central names
    // differ is met before the damage.
    ZipEntryPlan badCrc = fileEntry("ORVA/crc", "checked");
    badCrc.crc = 0x12345678;
    ZipEntryPlan localName = fileEntry("ORVA/central", "named");
    localName.localName = "ORVA/local";
    all.push_back({"bad_crc_and_local_name", product({folderEntry("ORVA/"), localName, badCrc})});

    // The initializer is positional, so the default options must be spelled out to reach the flag
    // that makes main spoil the last central record.
    all.push_back({"cut_central_record",
                   product({folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), fileEntry("ORVA/b", "b")}),
                   kInputVerbose, true});
    // The end record claims three entries, but the folder and the file give only two central
    // records.
    ZipPlan overcounted = product({folderEntry("ORVA/"), fileEntry("ORVA/a", "a")});
    overcounted.totalEntries = 3;
    all.push_back({"fewer_records_than_counted", overcounted});
    // A reader that searches backwards for the end record meets these four signature bytes in the
    // comment before the real record. The ten trailing bytes also keep the record from ending
    // where the file ends.
    ZipPlan trailing = product({folderEntry("ORVA/"), fileEntry("ORVA/a", "a")}, "PK\x05\x06 in comment");
    trailing.trailing = "0123456789";
    all.push_back({"signature_in_comment_and_trailing_bytes", trailing});
    all.push_back({"no_entries", product({}, "Empty")});
    // ZIP64: an end record and locator (with a comment), blocks in local and
    // central records, a descriptor with 8-byte sizes, offsets counted from
    // the archive's own start.
    ZipEntryPlan wide = fileEntry("ORVA/wide", std::string(200, 'w'));
    // The data is only 200 bytes and would fit the ordinary 32-bit fields. The ZIP64 forms come
    // from these flags, so the seed stays small.
    wide.zip64Local = true;
    wide.zip64Central = true;
    ZipEntryPlan wideDescribed = fileEntry("ORVA/wide_described", "sizes after the data");
    wideDescribed.zip64Local = true;
    wideDescribed.zip64Central = true;
    wideDescribed.dataDescriptor = true;
    ZipPlan zip64 = product({folderEntry("ORVA/"), wide, wideDescribed}, "ZIP64 banner");
    zip64.zip64End = true;
    zip64.absoluteOffsets = false;
    all.push_back({"zip64_records", zip64});
    // The file is met before the entry of the folder it belongs in.
    all.push_back({"file_before_folder", product({fileEntry("ORVA/a", "a"), folderEntry("ORVA/")})});
    return all;
}

}  // namespace

// ==== Tree seeds ====

namespace {

using orva::fuzz::LinkForm;
using orva::fuzz::NodeKind;
using orva::fuzz::Owner;
using orva::fuzz::PackageEntry;
using orva::fuzz::TreeInput;
using orva::fuzz::TreeNode;
using Words = std::vector<uint8_t>;

// The words, by their place in nodeWords() and entryWords().
constexpr uint8_t kOrva = 0, kA = 1, kB = 2, kScripts = 3, kAutorun = 4, kD = 5, kTemp = 6,
                  kOtherTemp = 7, kNotTemp = 8, kEmpty = 9, kDot = 10, kParent = 11;

// Mode indexes (tree_input.cpp): folders 0755, 0555, ... 02775 at 5;
// files 0644, 0444, 0755 at 2.
constexpr uint8_t kReadOnly = 1, kSticky = 4, kSetGroup = 5, kExecutable = 2;

// The path is a list of word indexes, so {kOrva, kD} is {0, 5}. The mode is an index too, not
// permission bits: the default 0 means 0755 for a folder and 0644 for a file.
TreeNode node(NodeKind kind, Words path, Owner owner = Owner::kRunner, uint8_t mode = 0)
{
    TreeNode made;
    made.kind = kind;
    made.path = std::move(path);
    made.owner = owner;
    made.mode = mode;
    return made;
}

TreeNode link(Words path, Owner owner, LinkForm form, Words target = {}, uint8_t ups = 0)
{
    TreeNode made = node(NodeKind::kLink, std::move(path), owner);
    made.linkForm = form;
    made.target = std::move(target);
    made.ups = ups;
    return made;
}

PackageEntry folder(Words path, uint8_t mode = 0)
{
    PackageEntry entry;
    entry.folder = true;
    entry.path = std::move(path);
    entry.mode = mode;
    return entry;
}

// Size comes before mode, so a caller that wants only a mode must still pass a size: file(path, 0,
// kExecutable). Without the 0, kExecutable would be taken as the size.
PackageEntry file(Words path, uint8_t size = 0, uint8_t mode = 0)
{
    PackageEntry entry;
    entry.path = std::move(path);
    entry.size = size;
    entry.mode = mode;
    return entry;
}

struct TreeSeed {
    const char* name;
    TreeInput input;
};

// Nodes are what the destination holds before the run, entries what the package brings. Verbose is
// on for each tree seed; rarer switches are set by the caller on the returned input.
TreeInput tree(std::vector<TreeNode> nodes, std::vector<PackageEntry> entries,
               bool runAsOther = false)
{
    TreeInput input;
    input.verbose = true;
    input.runAsOther = runAsOther;
    input.nodes = std::move(nodes);
    input.entries = std::move(entries);
    return input;
}

std::vector<TreeSeed> treeSeeds()
{
    // Within this function the name means the ORVA folder entry and hides the product() function
    // above.
    const PackageEntry product = folder({kOrva});
    std::vector<TreeSeed> all;
    all.push_back({"fresh_product",
                   tree({}, {product, file({kOrva, kA}), file({kOrva, kB}, 3), folder({kOrva, kD})})});
    all.push_back({"over_old_files",
                   tree({node(NodeKind::kFolder, {kOrva}), node(NodeKind::kFile, {kOrva, kA}, Owner::kRunner, kReadOnly),
                         node(NodeKind::kFile, {kOrva, kB}, Owner::kOther)},
                        {product, file({kOrva, kA}), file({kOrva, kB}, 2)})});
    // The links form chains: kA leads to kB, itself a link of the null device form, and kScripts
    // leads to kD, which is a link owned by root. The package also installs a file below kD.
    all.push_back({"own_links",
                   tree({node(NodeKind::kFolder, {kOrva}), link({kOrva, kA}, Owner::kRunner, LinkForm::kRelative, {kB}),
                         link({kOrva, kD}, Owner::kRoot, LinkForm::kShared),
                         link({kOrva, kB}, Owner::kRunner, LinkForm::kDevNull),
                         link({kOrva, kScripts}, Owner::kRunner, LinkForm::kRelative, {kOrva, kD}, 1)},
                        {product, file({kOrva, kA}), folder({kOrva, kD}), file({kOrva, kD, kA}),
                         file({kOrva, kB}, 3)})});
    all.push_back({"others_link_as_product",
                   tree({link({kOrva}, Owner::kOther, LinkForm::kSentinel, {kOrva})},
                        {product, file({kOrva, kA}), file({kOrva, kScripts, kAutorun})})});
    all.push_back({"others_links_inside",
                   tree({node(NodeKind::kFolder, {kOrva}), link({kOrva, kA}, Owner::kOther, LinkForm::kSentinel, {kA}),
                         link({kOrva, kD}, Owner::kOther, LinkForm::kSentinelRelative, {kB})},
                        {product, file({kOrva, kA}), folder({kOrva, kD}), file({kOrva, kD, kA})})});
    // The package brings nothing below kScripts, so a script found there can come only through the
    // other user's link.
    all.push_back({"others_script_folder",
                   tree({node(NodeKind::kFolder, {kOrva}),
                         link({kOrva, kScripts}, Owner::kOther, LinkForm::kSentinel, {kOrva, kScripts})},
                        {product, file({kOrva, kA})})});
    // The runner owns the first link, but its target passes through kD, a link of another user.
    // Looking at the owner of the first link alone would not show that.
    all.push_back({"own_link_through_others",
                   tree({node(NodeKind::kFolder, {kOrva}), link({kOrva, kA}, Owner::kRunner, LinkForm::kRelative, {kD, kA}),
                         link({kOrva, kD}, Owner::kOther, LinkForm::kSentinel)},
                        {product, file({kOrva, kA})})});
    // One link names itself, and kB and kD name each other, so resolving them has no end and the
    // kernel gives up with ELOOP.
    all.push_back({"loops",
                   tree({node(NodeKind::kFolder, {kOrva}), link({kOrva, kA}, Owner::kRunner, LinkForm::kItself),
                         link({kOrva, kB}, Owner::kRunner, LinkForm::kRelative, {kD}),
                         link({kOrva, kD}, Owner::kRoot, LinkForm::kRelative, {kB})},
                        {product, file({kOrva, kA}), folder({kOrva, kB}), file({kOrva, kD})})});
    // Opening a FIFO for writing blocks while nobody reads it, unless the open is non-blocking,
    // and a write to the full device fails with ENOSPC.
    all.push_back({"fifo_and_devices",
                   tree({node(NodeKind::kFolder, {kOrva}), node(NodeKind::kFifo, {kOrva, kA}),
                         node(NodeKind::kNullDevice, {kOrva, kB}), node(NodeKind::kFullDevice, {kOrva, kD}),
                         link({kOrva, kScripts}, Owner::kRunner, LinkForm::kDevFull)},
                        {product, file({kOrva, kA}, 3), file({kOrva, kB}), file({kOrva, kD})})});
    // The temporary names appear as a plain file, a locked file, another user's file and a folder,
    // so the name alone does not tell what the object is. kD has no node of its own, though two
    // nodes lie below it.
    all.push_back({"leftovers",
                   tree({node(NodeKind::kFolder, {kOrva}), node(NodeKind::kFile, {kOrva, kTemp}),
                         node(NodeKind::kLockedFile, {kOrva, kOtherTemp}),
                         node(NodeKind::kFile, {kOrva, kNotTemp}),
                         node(NodeKind::kFile, {kOrva, kD, kTemp}, Owner::kOther),
                         node(NodeKind::kFolder, {kOrva, kD, kOtherTemp})},
                        {product, file({kOrva, kA}), folder({kOrva, kD}), file({kOrva, kD, kB})})});
    all.push_back({"names_of_the_other_kind",
                   tree({node(NodeKind::kFolder, {kOrva}), node(NodeKind::kFile, {kOrva, kD}),
                         node(NodeKind::kFolder, {kOrva, kA})},
                        {product, file({kOrva, kA}), folder({kOrva, kD}), file({kOrva, kD, kB})})});
    // Root on Linux passes over permission bits, so the read-only folder and file can refuse a
    // write only to another user, hence the final true.
    all.push_back({"read_only_as_nobody",
                   tree({node(NodeKind::kFolder, {kOrva}, Owner::kRunner, kReadOnly),
                         node(NodeKind::kFolder, {kOrva, kD}, Owner::kRoot),
                         node(NodeKind::kFile, {kOrva, kA}, Owner::kRunner, kReadOnly)},
                        {product, file({kOrva, kA}), folder({kOrva, kD}), file({kOrva, kD, kB}),
                         file({kOrva, kB})},
                        true)});
    // No node exists for kD, so root's link kB dangles: creating a file through it would make kD.
    all.push_back({"links_as_nobody",
                   tree({node(NodeKind::kFolder, {kOrva}), link({kOrva, kA}, Owner::kOther, LinkForm::kSentinel, {kA}),
                         link({kOrva, kB}, Owner::kRoot, LinkForm::kRelative, {kD}),
                         node(NodeKind::kFolder, {kOrva, kScripts}, Owner::kOther, 3)},
                        {product, file({kOrva, kB}), file({kOrva, kA}), folder({kOrva, kScripts}),
                         file({kOrva, kScripts, kAutorun}, 0, kExecutable)},
                        true)});
    TreeInput damaged = tree({node(NodeKind::kFolder, {kOrva}), node(NodeKind::kFile, {kOrva, kB})},
                             {product, file({kOrva, kA}, 2), file({kOrva, kB})});
    damaged.smallFileLimit = true;
    // Index 2 is the file kB, after the product folder (0) and kA (1). Adding or moving entries
    // above changes which one is damaged. A file kB already exists, so the damaged data meets an
    // old file.
    damaged.entries[2].badCrc = true;
    all.push_back({"damaged_and_too_large", damaged});
    all.push_back({"script_installed",
                   tree({}, {product, folder({kOrva, kScripts}),
                             file({kOrva, kScripts, kAutorun}, 0, kExecutable)})});
    all.push_back({"odd_names",
                   tree({node(NodeKind::kFolder, {kOrva})},
                        {folder({kEmpty}), file({kOrva, kEmpty, kA}), file({kDot, kOrva, kB}),
                         file({kOrva, kParent, kA}), file({kDot}), file({})})});
    // The package has no entry for kD itself and relies on the existing set-group folder, where
    // Linux gives new objects the folder's group.
    TreeInput shared = tree({node(NodeKind::kFolder, {kOrva}, Owner::kOther, kSticky),
                             node(NodeKind::kFolder, {kOrva, kD}, Owner::kRunner, kSetGroup)},
                            {product, file({kOrva, kA}), folder({kOrva, kD, kB}), file({kOrva, kD, kB, kA})});
    shared.readOnlyDestination = true;
    all.push_back({"shared_folders", shared});
    return all;
}

}  // namespace

// ==== Writing ====

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER [TREE_FOLDER]\n", argv[0]);
        return 2;
    }
    // TREE_FOLDER must differ from FOLDER: both lists have a seed named odd_names, and the package
    // seeds are written second. Both folders must already exist, as opening a stream creates none.
    if (argc == 3) {
        for (const TreeSeed& seed : treeSeeds()) {
            std::ofstream out(std::string(argv[2]) + "/" + seed.name, std::ios::binary);
            out << orva::fuzz::writeTreeInput(seed.input);
            if (!out) {
                std::fprintf(stderr, "cannot write the seed %s\n", seed.name);
                return 1;
            }
        }
    }
    for (const Seed& seed : seeds()) {
        ZipLayout layout;
        // Only the archive is written. The fuzz target puts the image in front, so the size passed
        // here must be that of packageImage() for absolute offsets to hold.
        std::string archive = buildZip(seed.plan, kImageSize, &layout);
        // Changes the third byte of the record's four-byte signature, leaving "PK" in place. The
        // plan needs at least one entry, because back() on an empty list is undefined.
        if (seed.cutCentralRecord)
            archive[layout.centralRecords.back() + 2] = 'X';
        std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
        // put() writes the raw byte. The fuzz target reads it as data[0] and takes the archive
        // from data + 1, so nothing may come before or between them.
        out.put(static_cast<char>(seed.options));
        out << archive;
        if (!out) {
            std::fprintf(stderr, "cannot write the seed %s\n", seed.name);
            return 1;
        }
    }
    return 0;
}
