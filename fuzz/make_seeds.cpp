// Writes the fuzz target's seed corpus: the kinds of package the end-to-end
// tests build, each as the options byte followed by the archive, made for
// the fuzz target's image. Usage: make_seeds FOLDER
#include "package_image.h"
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

namespace {

struct Seed {
    const char* name;
    ZipPlan plan;
    unsigned char options = kInputVerbose;
    bool cutCentralRecord = false;  // garbage where the last central record begins
};

ZipPlan product(std::vector<ZipEntryPlan> entries, std::string comment = "Banner\r\nPlease start it")
{
    ZipPlan plan;
    plan.entries = std::move(entries);
    plan.comment = std::move(comment);
    return plan;
}

std::vector<Seed> seeds()
{
    std::vector<Seed> all;
    all.push_back({"small_product", smallProduct("Banner\r\nPlease start it")});
    all.push_back({"small_product_test_mode", smallProduct("Banner\r\nPlease start it"),
                   kInputTestMode});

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

    ZipPlan relative = product({folderEntry("ORVA/"), fileEntry("ORVA/r", "relative offsets")});
    relative.absoluteOffsets = false;
    all.push_back({"relative_offsets", relative});

    all.push_back({"post_install_script",
                   product({folderEntry("ORVA/"), folderEntry("ORVA/scripts/"),
                            fileEntry("ORVA/scripts/autorun.sh", "#!/bin/sh\necho run\n", 0755)},
                           "Banner only")});

    ZipEntryPlan dos = fileEntry("ORVA/dos.txt", "read only");
    dos.host = 0;
    dos.externalAttributes = 0x01;
    ZipEntryPlan link = fileEntry("ORVA/link", "../outside");
    link.unixMode = 0120777;
    ZipEntryPlan setuid = fileEntry("ORVA/setuid", "s");
    setuid.unixMode = 0104755;
    all.push_back({"modes_and_hosts",
                   product({folderEntry("ORVA/", 0555), fileEntry("ORVA/ro", "r", 0444), dos, link,
                            setuid})});

    all.push_back({"odd_names",
                   product({folderEntry("/ORVA/"), fileEntry("./ORVA/dot", "x"),
                            fileEntry("ORVA/back\\slash", "b"), fileEntry("ORVA/\xe9\xff", "h"),
                            folderEntry("../"), fileEntry(std::string("ORVA/nul\0cut", 12), "n")})});
    all.push_back({"parent_component",
                   product({folderEntry("ORVA/"), fileEntry("ORVA/../escape", "e")})});

    ZipEntryPlan unsupported = fileEntry("ORVA/bz", "data");
    unsupported.method = 12;
    unsupported.rawData = "BZh9";
    ZipEntryPlan encrypted = fileEntry("ORVA/enc", "secret");
    encrypted.flags = 0x0001;
    all.push_back({"unsupported_and_encrypted",
                   product({folderEntry("ORVA/"), unsupported, encrypted})});

    ZipEntryPlan badCrc = fileEntry("ORVA/crc", "checked");
    badCrc.crc = 0x12345678;
    ZipEntryPlan localName = fileEntry("ORVA/central", "named");
    localName.localName = "ORVA/local";
    all.push_back({"bad_crc_and_local_name", product({folderEntry("ORVA/"), localName, badCrc})});

    all.push_back({"cut_central_record",
                   product({folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), fileEntry("ORVA/b", "b")}),
                   kInputVerbose, true});
    ZipPlan overcounted = product({folderEntry("ORVA/"), fileEntry("ORVA/a", "a")});
    overcounted.totalEntries = 3;
    all.push_back({"fewer_records_than_counted", overcounted});
    ZipPlan trailing = product({folderEntry("ORVA/"), fileEntry("ORVA/a", "a")}, "PK\x05\x06 in comment");
    trailing.trailing = "0123456789";
    all.push_back({"signature_in_comment_and_trailing_bytes", trailing});
    all.push_back({"no_entries", product({}, "Empty")});
    // ZIP64: an end record and locator (with a comment), blocks in local and
    // central records, a descriptor with 8-byte sizes, offsets counted from
    // the archive's own start.
    ZipEntryPlan wide = fileEntry("ORVA/wide", std::string(200, 'w'));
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
    all.push_back({"file_before_folder", product({fileEntry("ORVA/a", "a"), folderEntry("ORVA/")})});
    return all;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    for (const Seed& seed : seeds()) {
        ZipLayout layout;
        std::string archive = buildZip(seed.plan, kImageSize, &layout);
        if (seed.cutCentralRecord)
            archive[layout.centralRecords.back() + 2] = 'X';
        std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
        out.put(static_cast<char>(seed.options));
        out << archive;
        if (!out) {
            std::fprintf(stderr, "cannot write the seed %s\n", seed.name);
            return 1;
        }
    }
    return 0;
}
