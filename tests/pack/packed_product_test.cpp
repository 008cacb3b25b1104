// What the packer writes for a real tree: the records field by field, what
// the dependency's reader and the Info-ZIP tools make of them, what the stub
// extracts, and that the same input gives the same bytes.
#include "pack_support.h"

#include <wx/strconv.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include <sys/stat.h>

namespace orva::test {
namespace {

// The second is even on purpose: DOS times count in steps of two seconds, so this moment is
// recorded exactly, while kFileTime + 1 must round down to it.
constexpr time_t kFileTime = 1683800430;  // 2023-05-11 10:20:30 UTC

// The stub's expected output begins with this text up to the second blank line, the last CR LF
// replaced by a plain LF; a change here needs the same change in
// StubExtractsTheProductAndRunsTheScript.
const char kComment[] =
    "ORVA Test Product\r\n\r\n - creates the folder ORVA\r\n\r\nPlease start ORVA/bin/run";

// Leaves two traces: the printed working directory, and an empty file one level above the script's
// own folder. Packed as ORVA/scripts/autorun.sh, it therefore creates ORVA/script-ran.
const char kScript[] =
    "#!/bin/sh\n"
    "echo \"script ran in $(pwd)\"\n"
    ": > \"$(dirname \"$0\")/../script-ran\"\n";

// One entry as it must appear in the package. A folder's name ends in '/' and its data is empty;
// size and CRC-32 are worked out from data, so they need no fields here.
struct Expected {
    std::string name;  // in the archive
    mode_t mode;       // type and permission bits
    std::string data;
};

// Not valid UTF-8, so a packer or reader that converts names would change them. A hex escape takes
// in every hex digit after it, so the character that follows one here must not be a hex digit.
const std::string kHighBytesFolder = "caf\xe9 \xff";
const std::string kHighBytesFile = "na\xefve \x80.txt";

// The tree on disk, in the order in which it is created (not sorted).
std::vector<TreeItem> productTree()
{
    // The order differs from the package's, so the packer has to sort. Modes and contents are
    // repeated in expectedEntries(), and the two lists must change together.
    return {
        folderItem("scripts", 0775),
        fileItem("scripts/autorun.sh", kScript, 0775),
        folderItem("bin", 0775),
        fileItem("bin/run", "#!/bin/sh\necho run\n", 0775),
        fileItem("bin.d", "not in bin\n", 0664),
        fileItem("a b.txt", "spaces in the name\n", 0664),
        fileItem("empty", "", 0664),
        fileItem("big", incompressibleData(200 * 1024)),
        folderItem("deep"),
        folderItem("deep/1"),
        folderItem("deep/1/2", 0700),
        folderItem("deep/1/2/3"),
        fileItem("deep/1/2/3/4/leaf", "deep\n", 0444),
        folderItem("deep/1/2/3/4", 0555),  // after its file, so it can still be filled
        folderItem(kHighBytesFolder),
        fileItem(kHighBytesFolder + "/" + kHighBytesFile, "high bytes\n"),
        fileItem("Zeta", "upper case sorts first\n", 0600),
        linkItem("link", "a b.txt"),
        linkItem("bin-link", "bin"),
    };
}

// Every folder directly followed by its contents, names compared as bytes.
std::vector<Expected> expectedEntries()
{
    // Sorting whole paths would not give this order: '-' (0x2D) and '.' (0x2E) come before '/'
    // (0x2F), so bin-link and bin.d would land between "bin/" and "bin/run" or ahead of both.
    // Names are compared within one folder, and "bin" with its contents comes first.
    return {
        {"ORVA/", 040775, ""},
        {"ORVA/Zeta", 0100600, "upper case sorts first\n"},
        {"ORVA/a b.txt", 0100664, "spaces in the name\n"},
        {"ORVA/big", 0100644, incompressibleData(200 * 1024)},
        {"ORVA/bin/", 040775, ""},
        {"ORVA/bin/run", 0100775, "#!/bin/sh\necho run\n"},
        {"ORVA/bin-link/", 040775, ""},  // the folder it leads to, contents and all
        {"ORVA/bin-link/run", 0100775, "#!/bin/sh\necho run\n"},
        {"ORVA/bin.d", 0100664, "not in bin\n"},
        {"ORVA/" + kHighBytesFolder + "/", 040755, ""},
        {"ORVA/" + kHighBytesFolder + "/" + kHighBytesFile, 0100644, "high bytes\n"},
        {"ORVA/deep/", 040755, ""},
        {"ORVA/deep/1/", 040755, ""},
        {"ORVA/deep/1/2/", 040700, ""},
        {"ORVA/deep/1/2/3/", 040755, ""},
        {"ORVA/deep/1/2/3/4/", 040555, ""},
        {"ORVA/deep/1/2/3/4/leaf", 0100444, "deep\n"},
        {"ORVA/empty", 0100664, ""},
        {"ORVA/link", 0100664, "spaces in the name\n"},  // the file it leads to
        {"ORVA/scripts/", 040775, ""},
        {"ORVA/scripts/autorun.sh", 0100775, kScript},
    };
}

// Builds the mode column as zipinfo prints it. The mask 0400 moves right one bit per letter, from
// the owner's read to the others' execute: 0100775 gives "-rwxrwxr-x" and 040555 gives
// "dr-xr-xr-x".
std::string permissionText(mode_t mode)
{
    std::string text = S_ISDIR(mode) ? "d" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

// ISO 8859-1 maps each byte to the character of the same number, so converting back with the
// converter the archive was opened with returns the bytes stored in it, high ones included.
std::string fromWx(const wxString& text)
{
    const wxCharBuffer bytes = text.mb_str(wxConvISO8859_1);
    return std::string(bytes.data(), bytes.length());
}

// Call this after the whole tree exists, since creating an item in a folder updates that folder's
// time. The product folder is not an item of the tree and is set on its own.
void setTreeTimes(const std::string& product, const std::vector<TreeItem>& tree, time_t time)
{
    for (const TreeItem& item : tree)
        setModificationTime(product + "/" + item.path, time);
    setModificationTime(product, time);
}

class PackedProduct : public PackTest {
protected:
    // Packs the product tree with the comment into "pkg" and returns its path.
    std::string packProduct()
    {
        // The mode 0775 is the product folder's own and comes back as the 040775 of the entry
        // "ORVA/".
        makeTree(path("product"), productTree(), 0775);
        setTreeTimes(path("product"), productTree(), kFileTime);
        writeFile(path("comment.txt"), kComment);
        const RunResult result = pack({"-c", "comment.txt", "product", "-o", "pkg"});
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        // After a failed pack the caller still gets the path and runs on.
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out + result.err, "") << "a clean pack prints nothing";
        return path("pkg");
    }
};

TEST_F(PackedProduct, RecordsCarryThePackageValues)
{
    const std::string package = readFile(packProduct());
    const std::vector<Expected> expected = expectedEntries();
    const PackageRecords records = readPackageRecords(package);

    EXPECT_EQ(package.substr(0, stubImage().size()), stubImage())
        << "the package must begin with the stub, byte for byte";
    EXPECT_EQ(records.comment, kComment);
    EXPECT_EQ(records.diskNumber, 0);
    EXPECT_EQ(records.directoryDisk, 0);
    EXPECT_EQ(size_t{records.entriesOnDisk}, expected.size());
    EXPECT_EQ(size_t{records.totalEntries}, expected.size());
    // The sum is taken in 64 bits so that two 32-bit values cannot wrap round to a matching
    // result.
    EXPECT_EQ(uint64_t{records.directoryOffset} + records.directorySize, records.endRecord)
        << "nothing (such as ZIP64 records) between the central directory and the end record";
    // Must stop the test on a mismatch: the loop below indexes the records by the expected count.
    ASSERT_EQ(records.entries.size(), expected.size());

    // Where the next local header has to start: first the end of the stub, then the end of each
    // entry's data. Any gap or overlap shows at the first entry after it.
    uint64_t nextLocalHeader = stubImage().size();
    for (size_t i = 0; i < expected.size(); ++i) {
        const CentralRecord& record = records.entries[i];
        const Expected& want = expected[i];
        const bool folder = isFolderName(want.name);
        SCOPED_TRACE(want.name);
        EXPECT_EQ(record.name, want.name) << "entries in the fixed order, names as bytes";
        EXPECT_EQ(record.versionMadeBy, 0x031E) << "host 3 (Unix), version 3.0";
        EXPECT_EQ(record.versionNeeded, folder ? 10 : 20);
        EXPECT_EQ(record.flags, 0) << "no data descriptor, no UTF-8 flag, no level bits";
        EXPECT_EQ(record.method, folder ? 0 : 8) << "folders stored, files deflated";
        EXPECT_EQ(record.crc, crc32Of(want.data));
        EXPECT_EQ(record.size, want.data.size());
        // The Unix mode fills the upper 16 bits and 0x10 is the DOS folder attribute. "ORVA/" with
        // 040775 (0x41FD) gives 0x41FD0010; a file with 0100664 (0x81B4) gives 0x81B40000.
        EXPECT_EQ(record.externalAttributes, uint32_t{want.mode} << 16 | (folder ? 0x10 : 0));
        EXPECT_EQ(record.extraLength, 0) << "no owner or host specifics";
        EXPECT_EQ(record.commentLength, 0);
        EXPECT_EQ(record.diskStart, 0);
        // Checked for folders only. An empty file is deflated like the others, and a deflate
        // stream of no data still takes some bytes, so its compressed size is not 0.
        if (folder) {
            EXPECT_EQ(record.compressedSize, 0u);
        }
        EXPECT_EQ(record.localHeaderOffset, nextLocalHeader)
            << "offsets count from byte 0 of the package; headers follow without gaps";

        const LocalHeader& local = record.local;
        EXPECT_EQ(local.name, record.name);
        EXPECT_EQ(local.versionNeeded, record.versionNeeded);
        EXPECT_EQ(local.flags, 0);
        EXPECT_EQ(local.method, record.method);
        EXPECT_EQ(local.dosTime, record.dosTime);
        EXPECT_EQ(local.crc, record.crc) << "the local header carries the true CRC-32";
        EXPECT_EQ(local.compressedSize, record.compressedSize);
        EXPECT_EQ(local.size, record.size);
        EXPECT_EQ(local.extraLength, 0);
        // Nothing may stand between an entry's data and the next header, which also rules out a
        // data descriptor there.
        nextLocalHeader = local.dataStart + record.compressedSize;
    }
    EXPECT_EQ(records.directoryOffset, nextLocalHeader)
        << "the central directory follows the last entry's data";
}

TEST_F(PackedProduct, DependencyReaderSeesEveryEntryAsPacked)
{
    const std::string package = packProduct();
    // The archive reads through this stream without owning it, so the stream is declared first and
    // destroyed last.
    wxFFileInputStream file(package, "rb");
    wxZipInputStream archive(file, wxConvISO8859_1);
    EXPECT_EQ(fromWx(archive.GetComment()), kComment);
    const uint64_t stubSize = stubImage().size();
    bool first = true;
    for (const Expected& want : expectedEntries()) {
        SCOPED_TRACE(want.name);
        // The caller owns the entry GetNextEntry() returns; the unique_ptr frees it on each pass,
        // also when an ASSERT leaves the test.
        std::unique_ptr<wxZipEntry> entry(archive.GetNextEntry());
        ASSERT_TRUE(entry) << "the reader must hand out every entry";
        EXPECT_EQ(fromWx(entry->GetName(wxPATH_UNIX)), want.name);
        EXPECT_EQ(entry->IsDir(), isFolderName(want.name));
        EXPECT_EQ(entry->GetSystemMadeBy(), wxZIP_SYSTEM_UNIX);
        EXPECT_EQ(entry->GetMode(), static_cast<int>(want.mode & 0777));
        EXPECT_EQ(entry->GetMethod(), isFolderName(want.name) ? wxZIP_METHOD_STORE
                                                               : wxZIP_METHOD_DEFLATE);
        EXPECT_EQ(entry->GetFlags(), 0);
        if (first) {
            EXPECT_EQ(entry->GetOffset(), static_cast<wxFileOffset>(stubSize))
                << "the first local header starts right after the stub";
        }
        first = false;
        if (entry->IsDir())
            continue;
        ASSERT_TRUE(archive.OpenEntry(*entry));
        std::string data;
        char buffer[4096];
        // Read() may deliver less than a full buffer, so LastRead() gives the count to append, and
        // 0 ends the loop at the end of the data or on an error. The check after the loop tells
        // the two apart.
        while (archive.Read(buffer, sizeof buffer).LastRead() > 0)
            data.append(buffer, archive.LastRead());
        EXPECT_EQ(archive.GetLastError(), wxSTREAM_EOF) << "length and CRC-32 must match";
        EXPECT_EQ(data, want.data);
    }
    EXPECT_EQ(std::unique_ptr<wxZipEntry>(archive.GetNextEntry()), nullptr);
}

TEST_F(PackedProduct, ZipToolsListTheModesAndFindNoStrayBytes)
{
    const std::string package = packProduct();
    const RunResult listing = runTool("/usr/bin/zipinfo", {package});
    ASSERT_EQ(listing.exitCode, 0) << listing;
    EXPECT_EQ(listing.err, "");
    EXPECT_EQ(listing.out.find("extra bytes"), std::string::npos)
        << "offsets that do not count from byte 0 show as extra bytes\n" << listing.out;
    EXPECT_EQ(listing.out.find("missing"), std::string::npos) << listing.out;

    std::vector<std::string> lines;
    std::istringstream out(listing.out);
    // Keeps the entry lines, which start with their mode, and drops zipinfo's header and totals.
    // Links are packed as what they lead to, so 'l' is not expected as a first letter.
    for (std::string line; std::getline(out, line);)
        if (!line.empty() && (line[0] == '-' || line[0] == 'd'))
            lines.push_back(line);
    const std::vector<Expected> expected = expectedEntries();
    ASSERT_EQ(lines.size(), expected.size()) << listing.out;
    for (size_t i = 0; i < expected.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string mode, version, host, size, kind, method, date, time;
        fields >> mode >> version >> host >> size >> kind >> method >> date >> time;
        std::string name;
        // The name is read as the rest of the line because names may contain spaces, as "a b.txt"
        // does. The blank before it stays in the text, hence the " " in the comparison below.
        std::getline(fields, name);
        const Expected& want = expected[i];
        EXPECT_EQ(mode, permissionText(want.mode)) << lines[i];
        EXPECT_EQ(version + " " + host, "3.0 unx") << lines[i];
        EXPECT_EQ(size, std::to_string(want.data.size())) << lines[i];
        EXPECT_EQ(kind, "b-") << "no extra fields, no data descriptor: " << lines[i];
        EXPECT_EQ(method, isFolderName(want.name) ? "stor" : "defN") << lines[i];
        EXPECT_EQ(date + " " + time, "23-May-11 10:20") << lines[i];
        EXPECT_EQ(name, " " + want.name) << lines[i];
    }

    const RunResult test = runTool("/usr/bin/unzip", {"-tq", package});
    EXPECT_EQ(test.exitCode, 0) << test;
    EXPECT_EQ(test.out, "No errors detected in compressed data of " + package + ".\n");
}

TEST_F(PackedProduct, StubExtractsTheProductAndRunsTheScript)
{
    const std::string package = packProduct();
    makeFolders(path("dest"));
    RunOptions options;
    options.cwd = path("dest");
    // With no umask the extracted modes can be compared with the recorded ones directly; under
    // 022, a mode of 0775 could come out as 0755.
    options.umask = 0;
    const RunResult result = run(package, options);
    ASSERT_EQ(result.exitCode, 0) << result;
    const std::string installed = root() + "/dest/ORVA";
    EXPECT_EQ(result.out, "ORVA Test Product\r\n\r\n - creates the folder ORVA\n" +
                              completionLines(installed) + "Execute [" + installed +
                              "/scripts/autorun.sh]\nscript ran in " + root() + "/dest\n");

    std::vector<std::string> wantTree;
    for (const Expected& want : expectedEntries())
        wantTree.push_back(want.name);
    wantTree.push_back("ORVA/script-ran");
    // Whole paths are sorted here, which is not the package's order: "ORVA/bin-link/" now comes
    // before "ORVA/bin/".
    std::sort(wantTree.begin(), wantTree.end());
    EXPECT_EQ(listTree(path("dest")), wantTree);
    for (const Expected& want : expectedEntries()) {
        const std::string extracted = path("dest/" + want.name);
        EXPECT_EQ(permissionBits(extracted), want.mode & 0777) << want.name;
        if (!isFolderName(want.name)) {
            EXPECT_TRUE(isRegularFile(extracted)) << want.name;
            EXPECT_EQ(readFile(extracted), want.data) << want.name;
        }
    }
}

// ==== The same input gives the same bytes ====

struct ReproducibleCase {
    const char* name;
    const char* epoch;       // SOURCE_DATE_EPOCH for both runs, or none
    const char* secondZone;  // TZ of the second run, or none
    mode_t secondUmask;
    bool touchBetween;       // every file gets another time between the runs
    bool sameBytes;
};

// The last row is the control: without an epoch, new file times must change the package, which
// shows that the comparison can fail. "XYZ-14" is 14 hours ahead of UTC, as POSIX reverses the
// sign, so local time would turn 10:20:30 into 00:20:30 of the next day.
const ReproducibleCase kReproducibleCases[] = {
    {"same_tree_twice", nullptr, nullptr, 022, false, true},
    {"other_time_zone", nullptr, "XYZ-14", 022, false, true},
    {"other_umask", nullptr, nullptr, 077, false, true},
    {"touched_with_epoch", "1683800430", nullptr, 022, true, true},
    {"touched_without_epoch", nullptr, nullptr, 022, true, false},
};

class Reproducible : public PackTest,
                     public ::testing::WithParamInterface<ReproducibleCase> {};

TEST_P(Reproducible, SameInputGivesSameBytes)
{
    const ReproducibleCase& c = GetParam();
    const std::vector<TreeItem> tree = productTree();
    makeTree(path("product"), tree);
    writeFile(path("comment.txt"), kComment);
    setTreeTimes(path("product"), tree, kFileTime);

    RunOptions first;
    if (c.epoch)
        first.env["SOURCE_DATE_EPOCH"] = c.epoch;
    ASSERT_EQ(pack({"-c", "comment.txt", "product", "-o", "one.pkg"}, first).exitCode, 0);
    // An hour is far more than the two-second step of DOS times, so the recorded time is sure to
    // differ unless the epoch replaces it.
    if (c.touchBetween)
        setTreeTimes(path("product"), tree, kFileTime + 3600);
    RunOptions second = first;
    if (c.secondZone)
        second.env["TZ"] = c.secondZone;
    second.umask = c.secondUmask;
    makeFolders(path("elsewhere"));
    // The options are spelled and ordered differently and the package goes to another folder and
    // name; none of this may show in its bytes.
    const RunResult result =
        pack({"--comment=comment.txt", "-o", "elsewhere/two.pkg", "product"}, second);
    ASSERT_EQ(result.exitCode, 0) << result;
    // Compares to a bool first, so that a failure does not print two whole binary packages.
    EXPECT_EQ(readFile(path("one.pkg")) == readFile(path("elsewhere/two.pkg")), c.sameBytes)
        << (c.sameBytes ? "the packages must be identical" : "the control must differ");
}

INSTANTIATE_TEST_SUITE_P(, Reproducible, ::testing::ValuesIn(kReproducibleCases), CaseName());

// ==== Entry times ====

struct EntryTimeCase {
    const char* name;
    const char* epoch;  // SOURCE_DATE_EPOCH, or none
    time_t fileTime;
    time_t recorded;    // the moment every record must carry
};

// 315532800 is 1980-01-01 00:00:00 UTC, the earliest date a DOS time can hold. The upper limit is
// 2147483646 because the largest signed 32-bit time, 2147483647, is odd and rounds down to the
// even second.
const EntryTimeCase kEntryTimeCases[] = {
    {"file_time", nullptr, kFileTime, kFileTime},
    {"odd_second_rounds_down", nullptr, kFileTime + 1, kFileTime},
    {"epoch_overrides_file_time", "1700000000", kFileTime, 1700000000},
    {"epoch_before_1980_becomes_1980", "0", kFileTime, 315532800},
    {"file_time_after_2038_becomes_2038", nullptr, 5000000000, 2147483646},
    {"epoch_after_2038_becomes_2038", "4102444800", kFileTime, 2147483646},
};

class EntryTimes : public PackTest, public ::testing::WithParamInterface<EntryTimeCase> {};

TEST_P(EntryTimes, RecordsCarryTheChosenTimeInUtc)
{
    const EntryTimeCase& c = GetParam();
    makeTree(path("product"), {folderItem("sub"), fileItem("sub/file", "x")});
    for (const char* item : {"product/sub/file", "product/sub", "product"})
        setModificationTime(path(item), c.fileTime);
    RunOptions options;
    if (c.epoch)
        options.env["SOURCE_DATE_EPOCH"] = c.epoch;
    // Set for every row, so a packer that recorded local time would be 14 hours off in each of
    // them.
    options.env["TZ"] = "XYZ-14";
    const RunResult result = pack({"product", "-o", "pkg"}, options);
    ASSERT_EQ(result.exitCode, 0) << result;
    const PackageRecords records = readPackageRecords(readFile(path("pkg")));
    // The entries are "ORVA/", "ORVA/sub/" and "ORVA/sub/file"; folders follow the same time rules
    // as files.
    ASSERT_EQ(records.entries.size(), 3u);
    for (const CentralRecord& record : records.entries) {
        EXPECT_EQ(record.dosTime, dosTimeOf(c.recorded)) << record.name;
        EXPECT_EQ(record.local.dosTime, dosTimeOf(c.recorded)) << record.name;
    }
}

INSTANTIATE_TEST_SUITE_P(, EntryTimes, ::testing::ValuesIn(kEntryTimeCases), CaseName());

// ==== The package file ====

struct PackageModeCase {
    const char* name;
    mode_t umask;
    mode_t mode;
};

// The mode is 0755 less the umask's bits: 0755 & ~077 is 0700. The row with umask 0 shows that the
// start is 0755 and not 0777, so group and others never get write permission.
const PackageModeCase kPackageModeCases[] = {
    {"umask_022", 022, 0755},
    {"umask_077", 077, 0700},
    {"umask_000", 0, 0755},
};

class PackageMode : public PackTest, public ::testing::WithParamInterface<PackageModeCase> {};

TEST_P(PackageMode, IsExecutableLessTheUmask)
{
    makeTree(path("product"), {fileItem("file", "x")});
    RunOptions options;
    options.umask = GetParam().umask;
    ASSERT_EQ(pack({"product", "-o", "pkg"}, options).exitCode, 0);
    EXPECT_EQ(permissionBits(path("pkg")), GetParam().mode);
    // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(listTree(root()), (std::vector<std::string>{"pkg", "product/", "product/file"}))
        << "no temporary file may be left beside the package";
}

INSTANTIATE_TEST_SUITE_P(, PackageMode, ::testing::ValuesIn(kPackageModeCases), CaseName());

TEST_F(PackTest, EmptyProductFolderGivesAPackageWithTheProductFolderOnly)
{
    makeTree(path("product"), {});
    ASSERT_EQ(pack({"product", "-o", "pkg"}).exitCode, 0);
    // The test does not create "dest" itself, so the stub has to, even with no file to extract.
    const RunResult result = run(path("pkg"), {"-p", "dest"});
    EXPECT_EQ(result.exitCode, 0) << result;
    EXPECT_EQ(listTree(path("dest")), std::vector<std::string>{"ORVA/"});
}

}  // namespace
}  // namespace orva::test
