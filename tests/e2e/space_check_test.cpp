// A package that does not fit on the file systems it lands on is refused
// before anything is written, naming the folder and what the package needs
// there; one that just fits, or fits by what it replaces, installs.
#include "harness.h"
#include "mounts.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include <unistd.h>

namespace orva::test {
namespace {

std::string repeated(const std::string& text, size_t size)
{
    std::string out;
    while (out.size() < size)
        out += text;
    out.resize(size);
    return out;
}

const std::string kBigData = repeated("a line of a file too big for its disk\n", 1 << 20);

// A file whose central record claims 2^63 - 1 bytes in a ZIP64 block.
ZipEntryPlan hugeEntry(const std::string& name)
{
    ZipEntryPlan entry = fileEntry(name, "x");
    entry.zip64Central = true;
    entry.zip64Size = 0x7FFFFFFFFFFFFFFF;
    return entry;
}

struct SpaceCase {
    const char* name;
    // Runs after a mount on the destination itself, before one inside it.
    std::function<void(const std::string& destination)> prepare;
    std::vector<ZipEntryPlan> entries;
    std::vector<std::string> tree;  // the destination afterwards
    bool unprivileged;              // the case depends on permission bits
    Mount mount;
    const char* needed;                // what the refusal says is needed; nullptr: it fits
    const char* refusedFolder = ".";  // and where
};

const SpaceCase kCases[] = {
    {"small_filesystem_with_room",
     nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/first", "first\n")},
     {folderLine("ORVA/", 0755), fileLine("ORVA/first", 0644, "first\n")},
     false,
     {"", "size=256k,mode=0755", 0},
     nullptr},
    // A folder and a file of fifteen pages fill the sixteen blocks as the
    // space check counts them.
    {"filesystem_that_just_fits",
     nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/fits", std::string(15 * 4096, 'f'))},
     {folderLine("ORVA/", 0755), fileLine("ORVA/fits", 0644, std::string(15 * 4096, 'f'))},
     false,
     {"", "size=64k,mode=0755", 0},
     nullptr},
    // No size limit: nothing to check against.
    {"filesystem_without_limit",
     nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/big", kBigData)},
     {folderLine("ORVA/", 0755), fileLine("ORVA/big", 0644, kBigData)},
     false,
     {"", "size=0,nr_inodes=0,mode=0755", 0},
     nullptr},
    // Refused before anything is written.
    {"filesystem_too_small",
     nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/first", "first\n"), fileEntry("ORVA/big", kBigData),
      fileEntry("ORVA/after", "after\n")},
     {},
     false,
     {"", "size=64k,mode=0755", 0},
     "1060864 bytes and 4 inodes"},
    // Recorded sizes that add up past 64 bits need more than any disk holds.
    {"sizes_that_add_up_past_64_bits",
     nullptr,
     {folderEntry("ORVA/"), hugeEntry("ORVA/a"), hugeEntry("ORVA/b"), hugeEntry("ORVA/c")},
     {},
     false,
     {"", "size=256k,mode=0755", 0},
     "18446744073709551615 bytes and 4 inodes"},
    // The root folder takes one of the four inodes; the package needs four.
    {"filesystem_with_too_few_inodes",
     nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), fileEntry("ORVA/b", "b"),
      fileEntry("ORVA/c", "c")},
     {},
     false,
     {"", "size=256k,nr_inodes=4,mode=0755", 0},
     "16384 bytes and 4 inodes"},
    // Its positive control: three inodes left, three needed.
    {"filesystem_with_just_enough_inodes",
     nullptr,
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), fileEntry("ORVA/b", "b")},
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, "a"), fileLine("ORVA/b", 0644, "b")},
     false,
     {"", "size=256k,nr_inodes=4,mode=0755", 0},
     nullptr},
    // Four pages free: the new files take six, but the first old one gives
    // its six back before the second new one is written.
    {"upgrade_that_fits_by_what_it_replaces",
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         writeFile(destination + "/ORVA/a", std::string(6 * 4096, 'o'));
         writeFile(destination + "/ORVA/b", std::string(6 * 4096, 'o'));
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a", std::string(3 * 4096, 'n')),
      fileEntry("ORVA/b", std::string(3 * 4096, 'n'))},
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, std::string(3 * 4096, 'n')),
      fileLine("ORVA/b", 0644, std::string(3 * 4096, 'n'))},
     false,
     {"", "size=64k,mode=0755", 0},
     nullptr},
    // The old file has another link, which keeps its blocks: the second
    // new file no longer fits.
    {"upgrade_whose_replaced_file_has_another_link",
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         writeFile(destination + "/ORVA/a", std::string(6 * 4096, 'o'));
         ASSERT_EQ(link((destination + "/ORVA/a").c_str(), (destination + "/ORVA/a.bak").c_str()),
                   0);
         writeFile(destination + "/ORVA/b", std::string(6 * 4096, 'o'));
     },
     {folderEntry("ORVA/"), fileEntry("ORVA/a", std::string(3 * 4096, 'n')),
      fileEntry("ORVA/b", std::string(3 * 4096, 'n'))},
     {folderLine("ORVA/", 0755), fileLine("ORVA/a", 0644, std::string(6 * 4096, 'o')),
      fileLine("ORVA/a.bak", 0644, std::string(6 * 4096, 'o')),
      fileLine("ORVA/b", 0644, std::string(6 * 4096, 'o'))},
     false,
     {"", "size=64k,mode=0755", 0},
     "24576 bytes and 1 inodes",
     "./ORVA"},
    // 970 blocks are free, 458 of them for an ordinary user: the package
    // needs 601, which only root may take.
    {"user_cannot_count_the_blocks_kept_for_root",
     [](const std::string& destination) { giveToUnprivileged(destination); },
     {folderEntry("ORVA/"), fileEntry("ORVA/big", std::string(600 * 1024, 'b'))},
     {folderLine("lost+found/", 0700)},
     true,
     {"", nullptr, 0, true},
     "615424 bytes and 2 inodes"},
    // Each file system is checked for what lands on it.
    {"folder_on_a_smaller_filesystem",
     [](const std::string& destination) { makeFolders(destination + "/ORVA/lib"); },
     {folderEntry("ORVA/"), fileEntry("ORVA/a", "a"), folderEntry("ORVA/lib/"),
      fileEntry("ORVA/lib/big", kBigData)},
     {folderLine("ORVA/", 0755), folderLine("ORVA/lib/", 0755)},
     false,
     {"ORVA/lib", "size=64k,mode=0755", 0},
     "1048576 bytes and 1 inodes",
     "./ORVA/lib"},
};

class SpaceCheck : public MountingTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(SpaceCheck, RefusesUpFrontWhatDoesNotFit)
{
    const SpaceCase& c = GetParam();
    if (c.unprivileged)
        SKIP_WITHOUT_UNPRIVILEGED_USER();
    if (!makeDestination(c.mount, c.prepare))
        return;
    const RunResult result = runInDestination(c.entries, c.unprivileged);

    if (c.needed == nullptr) {
        expectInstalled(result);
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        const std::string refusal = "Can not install into '" + std::string(c.refusedFolder) +
                                    "' (error 28: No space left on device): the package "
                                    "needs " + c.needed + " there, ";
        EXPECT_EQ(result.out.substr(0, 2 + refusal.size()), "B\n" + refusal)
            << "a destination too small for the package must be refused up front, naming "
               "what it needs";
        EXPECT_NE(result.out.find(" inodes are available.\n"), std::string::npos) << result;
        const RunResult test = runInDestination(c.entries, c.unprivileged, {"-t"});
        EXPECT_EQ(test.exitCode, 1) << "test mode refuses as well\n" << test;
        EXPECT_EQ(test.out.substr(0, refusal.size()), refusal) << test;
    }
    EXPECT_EQ(result.err, "");
    expectDestinationTree(c.tree);
}

INSTANTIATE_TEST_SUITE_P(, SpaceCheck, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
