// A small real package cut at every byte of its archive and with single
// bytes flipped across its records and data: every run either installs
// every entry whole, or ends with exactly one of the defined messages and
// status 1; never a signal, a hang or a success that lost data.
#include "defined_messages.h"
#include "harness.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orva::test {
namespace {

// Builds one five-entry package in memory, derives damaged copies of it, and runs the stub on each
// copy with and without -t. A SweepCase turns the built archive and its byte ranges into Variants;
// sweep shares these out over forked workers, where runVariants writes each package, runs it and
// has findFault judge exit status, output and created files. Faults travel back as text through
// one report file per worker, so a test passes when the joined text is empty. The order of
// installedFiles must match the order of the file entries in sweptPackage, since findFault pairs
// them by position.
struct FileContent {
    std::string name;
    std::string data;
};

const std::vector<FileContent>& installedFiles()
{
    static const std::vector<FileContent> files{
        {"ORVA/stored.txt", "stored, not deflated\n"},
        {"ORVA/deflated.txt", [] {
             std::string text;
             for (int line = 0; line < 12; ++line)
                 text += "line " + std::to_string(line) + " of the deflated file\n";
             return text;
         }()},
        {"ORVA/sub/described", "deflated, sizes in a data descriptor\n"},
    };
    return files;
}

// Two folders and the three files above: stored, deflated, and deflated
// with a data descriptor.
ZipPlan sweptPackage()
{
    const std::vector<FileContent>& files = installedFiles();
    ZipPlan plan;
    plan.comment = "Banner";
    ZipEntryPlan stored = fileEntry(files[0].name, files[0].data);
    stored.method = 0;
    ZipEntryPlan described = fileEntry(files[2].name, files[2].data);
    described.dataDescriptor = true;
    plan.entries = {folderEntry("ORVA/"), stored, fileEntry(files[1].name, files[1].data),
                    folderEntry("ORVA/sub/"), described};
    return plan;
}

// Folders count too. findFault uses this as the upper limit on listed lines, not as an exact
// count.
constexpr size_t kEntryCount = 5;
// The fixed part of a ZIP local header; the entry name follows it.
constexpr size_t kLocalHeaderSize = 30;
// Four fields of 4 bytes: the optional signature, the CRC-32 and the two sizes.
constexpr size_t kDescriptorSize = 16;
// The fixed part of the end record, without the archive comment behind it, so the comment bytes
// are cut but not flipped.
constexpr size_t kEndRecordSize = 22;

// kEither adds no demand to what findFault allows; the other two also fix whether the exit status
// must be 0.
enum class Outcome { kEither, kFailure, kSuccess };

struct Variant {
    std::string label;
    std::string archive;
    Outcome required;  // in both modes, beyond being an allowed outcome
};

struct Ranges {
    std::vector<std::pair<size_t, size_t>> records;  // headers, descriptors, end record
    std::vector<std::pair<size_t, size_t>> data;     // stored and deflated bytes
};

// Takes each entry to run up to the next local header, or up to the central directory for the last
// one, and to have no extra field. With the first header at 0, "ORVA/" gives the record range 0 to
// 35 and no data; "ORVA/stored.txt" then gives the record range 35 to 80 and, for its 21 bytes,
// the data range 80 to 101. Ends are exclusive, and offsets count from the start of the archive,
// not of the package file.
Ranges findRanges(const ZipPlan& plan, const ZipLayout& layout)
{
    Ranges ranges;
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        const ZipEntryPlan& entry = plan.entries[i];
        const size_t dataStart = layout.localHeaders[i] + kLocalHeaderSize + entry.name.size();
        size_t dataEnd = i + 1 < plan.entries.size() ? layout.localHeaders[i + 1]
                                                     : layout.centralDirectory;
        ranges.records.push_back({layout.localHeaders[i], dataStart});
        if (entry.dataDescriptor) {
            // The descriptor sits at the tail of the entry's span, so it is taken off before the
            // rest counts as data.
            ranges.records.push_back({dataEnd - kDescriptorSize, dataEnd});
            dataEnd -= kDescriptorSize;
        }
        if (dataEnd > dataStart)
            ranges.data.push_back({dataStart, dataEnd});
    }
    ranges.records.push_back({layout.centralDirectory, layout.endRecord + kEndRecordSize});
    return ranges;
}

std::string hex(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

// XOR with a mask other than zero is sure to change the byte. Whether the run must notice depends
// on which byte was hit, hence kEither.
Variant flipByte(const std::string& archive, size_t at, unsigned char mask)
{
    std::string bytes = archive;
    bytes[at] = static_cast<char>(bytes[at] ^ mask);
    return {"byte " + std::to_string(at) + " ^ 0x" + hex(mask), bytes, Outcome::kEither};
}

bool startsWith(const std::string& text, const std::string& head)
{
    // compare stops at the end of a shorter text, which then counts as unequal, so text may be
    // shorter than head or empty.
    return text.compare(0, head.size(), head) == 0;
}

// Tells messages from listing lines by their first words. An entry name such as "ORVA/stored.txt"
// does not match "ORVA-SE ", as the fifth character differs.
bool looksLikeAMessage(const std::string& line)
{
    for (const char* head : {"Can not ", "Package file '", "Installation folder is [", "ORVA-SE "})
        if (startsWith(line, head))
            return true;
    return false;
}

struct Sandbox {
    std::string folder;      // holds pkg and dest, nothing else
    std::string shownPath;   // the package as the stub names it
    std::string installationFolder;
};

// What is wrong with one run, or "" when it is one of the allowed outcomes.
std::string findFault(const RunResult& result, bool testMode, const Sandbox& box)
{
    // A run that hung or was killed has no meaningful exit status, so these two checks come before
    // those that read it.
    if (result.timedOut)
        return "timed out";
    if (result.signal != 0)
        return "killed by signal " + std::to_string(result.signal);
    if (!result.err.empty())
        return "wrote to standard error: " + result.err;
    if (!result.out.empty() && result.out.back() != '\n')
        return "output does not end with a line end";
    // Folders are listed with a trailing slash, so a plain file named "dest" is a fault as well.
    for (const std::string& name : listTree(box.folder))
        if (name != "pkg" && name != "dest/" && !startsWith(name, "dest/"))
            return "created '" + name + "' outside the destination";
    const std::string destination = box.folder + "/dest";
    if (testMode && exists(destination))
        return "test mode created the destination";

    std::vector<std::string> lines = splitLines(result.out);
    // Dropped only when it is exactly the banner; any other first line stays and counts as a
    // listing line below.
    if (!testMode && !lines.empty() && lines.front() == "Banner")
        lines.erase(lines.begin());
    const std::vector<FileContent>& files = installedFiles();

    if (result.exitCode == 0) {
        if (testMode) {
            for (const std::string& line : lines)
                if (looksLikeAMessage(line))
                    return "status 0 with the line '" + line + "'";
            // Fewer lines than entries are accepted here, because without installed files there is
            // no data to compare.
            return lines.size() <= kEntryCount ? "" : "more listing lines than entries";
        }
        // A real run must print the banner, one line per installed file and the summary, with
        // folders not listed.
        const std::string summary = completionLines(box.installationFolder);
        if (!startsWith(result.out, "Banner\n") || !endsWith(result.out, summary))
            return "status 0 without the banner and the installation summary";
        // 7 is the length of "Banner\n"; what lies between it and the summary is the listing.
        const std::vector<std::string> listing = splitLines(
            result.out.substr(7, result.out.size() - 7 - summary.size()));
        if (listing.size() != files.size())
            return "status 0 after listing " + std::to_string(listing.size()) + " files, not " +
                   std::to_string(files.size());
        // The path comes from the listing and only the data from files[i], because a flipped name
        // byte may install a file under another name: "ORVA/stored.txt" with 0x01 applied to the
        // "s" becomes "ORVA/rtored.txt". The contents must still match in full.
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string file = destination + "/" + listing[i];
            if (!isRegularFile(file) || readFile(file) != files[i].data)
                return "status 0, but '" + listing[i] + "' does not hold the data of " +
                       files[i].name;
        }
        // Catches leftovers, such as a partial file under a temporary name, that the listing does
        // not mention.
        for (const std::string& name : listTree(destination))
            if (name.back() != '/' &&
                std::find(listing.begin(), listing.end(), name) == listing.end())
                return "status 0, and '" + name + "' is there without being listed";
        return "";
    }
    if (result.exitCode != 1)
        return "exit status " + std::to_string(result.exitCode);
    if (lines.empty())
        return "status 1 without a message";
    if (!endsWithFailureMessage(result.out, box.shownPath))
        return "status 1, and the last line is no defined message: '" + lines.back() + "'";
    // With the final message taken off, the remaining lines may only be listing lines, which is
    // how a second message is found.
    lines.pop_back();
    if (lines.size() > kEntryCount)
        return "more listing lines than entries";
    for (const std::string& line : lines)
        if (looksLikeAMessage(line))
            return "a second message line: '" + line + "'";
    return "";
}

// Writes the package through a handle that is closed before the stub is
// started: a file open for writing cannot be executed.
void writePackage(const std::string& path, const std::string& archive)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    const std::string& image = stubImage();
    struct stat info;
    bool ok = fstat(fd, &info) == 0;
    // The file is opened without truncation, so the image is written only on first use and later
    // variants replace just the archive behind it.
    if (ok && static_cast<size_t>(info.st_size) < image.size())
        ok = pwrite(fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size());
    // Truncating comes before writing: otherwise a variant shorter than the previous one would
    // keep the tail of the old archive. An empty archive is valid and leaves the bare stub.
    ok = ok && ftruncate(fd, static_cast<off_t>(image.size())) == 0 &&
         pwrite(fd, archive.data(), archive.size(), static_cast<off_t>(image.size())) ==
             static_cast<ssize_t>(archive.size());
    close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + path);
}

// Counted per worker. Faults beyond this number still get their one line, but without the output
// of the run.
constexpr size_t kFaultsShown = 20;

// Takes every step-th variant from first on, so workers with different first values never share
// one: with 16 workers, worker 3 runs variants 3, 19, 35 and so on. Each worker needs its own
// folder, since pkg and dest are reused for each run.
std::string runVariants(const std::vector<Variant>& variants, size_t first, size_t step,
                        const std::string& folder)
{
    std::string faults;
    size_t faultCount = 0;
    makeFolders(folder);
    Sandbox box{folder, "", ""};
    const std::string package = folder + "/pkg";
    for (size_t i = first; i < variants.size(); i += step) {
        const Variant& variant = variants[i];
        writePackage(package, variant.archive);
        // Resolved once, after the first write, when the package exists; the path is the same for
        // all later variants.
        if (box.shownPath.empty()) {
            box.shownPath = physicalPath(package);
            box.installationFolder = physicalPath(folder) + "/dest/ORVA";
        }
        for (const bool testMode : {false, true}) {
            // Each run must start without dest: the real run comes first, and what it installed
            // would otherwise be blamed on test mode or on the next variant.
            removeTree(folder + "/dest");
            RunOptions options;
            options.cwd = folder;
            options.timeoutSeconds = 30;
            options.args = testMode ? std::vector<std::string>{"-t", "-v", "-p", "dest"}
                                    : std::vector<std::string>{"-v", "-p", "dest"};
            const RunResult result = runPackage(package, options);
            std::string fault = findFault(result, testMode, box);
            // Checked only when findFault is satisfied, so a more exact fault is not overwritten.
            if (fault.empty() && variant.required == Outcome::kFailure && result.exitCode == 0)
                fault = "a package that cannot be whole reported success";
            if (fault.empty() && variant.required == Outcome::kSuccess && result.exitCode != 0)
                fault = "the sound package failed";
            // The count rises only for a real fault, because the empty case ends the condition
            // early; the 21st fault is the first in short form.
            if (!fault.empty() && ++faultCount > kFaultsShown) {
                faults += variant.label + (testMode ? " (test mode)" : "") + ": " + fault + "\n";
            } else if (!fault.empty()) {
                std::ostringstream report;
                report << variant.label << (testMode ? " (test mode)" : "") << ": " << fault
                       << "\n" << result << "\n";
                faults += report.str();
            }
        }
    }
    removeTree(folder + "/dest");
    return faults;
}

// Runs the variants in worker processes rather than threads: a thread that
// writes one package while another forks would leave the file open for
// writing in that child, and the package could then not be executed.
std::string sweep(const std::vector<Variant>& variants, const std::string& root)
{
    // hardware_concurrency may return 0 when the number is unknown; the clamp then still gives one
    // worker.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
    std::vector<pid_t> children;
    for (size_t k = 0; k < workers; ++k) {
        const std::string folder = root + "/w" + std::to_string(k);
        const pid_t child = fork();
        if (child == 0) {
            std::string faults;
            try {
                faults = runVariants(variants, k, workers, folder);
            } catch (const std::exception& error) {
                // An exception must not leave the child's branch, or the child would go on running
                // the parent's test code.
                faults = std::string("worker failed: ") + error.what() + "\n";
            }
            writeFile(root + "/faults" + std::to_string(k), faults);
            // _exit skips exit handlers and the flushing of buffers copied from the parent, which
            // could print the parent's output twice.
            _exit(0);
        }
        children.push_back(child);
    }
    std::string faults;
    for (size_t k = 0; k < workers; ++k) {
        int status = 0;
        waitpid(children[k], &status, 0);
        const std::string report = root + "/faults" + std::to_string(k);
        // An empty report means no faults, while a missing one means the worker ended before
        // writing it, so a crashed worker cannot pass unnoticed.
        faults += exists(report) ? readFile(report) : "worker " + std::to_string(k) + " died\n";
    }
    return faults;
}

struct SweepCase {
    const char* name;
    std::function<std::vector<Variant>(const std::string& archive, const Ranges& ranges)> make;
};

const SweepCase kCases[] = {
    {"sound_package",
     [](const std::string& archive, const Ranges&) {
         // The positive control: without it, a stub that refused every package could pass the
         // other cases.
         return std::vector<Variant>{{"the package as built", archive, Outcome::kSuccess}};
     }},
    {"cut_at_every_offset",
     [](const std::string& archive, const Ranges&) {
         std::vector<Variant> variants;
         // Starts at 0, the stub with no archive at all, and ends one byte short of the whole
         // archive.
         for (size_t size = 0; size < archive.size(); ++size)
             variants.push_back({"cut to " + std::to_string(size) + " bytes",
                                 archive.substr(0, size), Outcome::kFailure});
         return variants;
     }},
    {"flip_every_record_byte",
     [](const std::string& archive, const Ranges& ranges) {
         std::vector<Variant> variants;
         for (const auto& [start, end] : ranges.records)
             for (size_t at = start; at < end; ++at)
                 for (const unsigned char mask : {0xff, 0x01})
                     variants.push_back(flipByte(archive, at, mask));
         return variants;
     }},
    {"flip_sampled_data_bytes",
     [](const std::string& archive, const Ranges& ranges) {
         std::vector<Variant> variants;
         for (const auto& [start, end] : ranges.data)
             for (size_t at = start; at < end; at += 3)
                 variants.push_back(flipByte(archive, at, 0xff));
         return variants;
     }},
};

class CorruptionSweep : public StubTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(CorruptionSweep, InstallsWholeOrReportsOneDefinedMessage)
{
    const ZipPlan plan = sweptPackage();
    ZipLayout layout;
    // The size passed is the offset at which writePackage later places the archive behind the
    // stub.
    const std::string archive = buildZip(plan, stubImage().size(), &layout);
    const std::vector<Variant> variants = GetParam().make(archive, findRanges(plan, layout));
    // With no variants sweep would return no faults, and the test would pass without running
    // anything.
    ASSERT_FALSE(variants.empty());

    const std::string faults = sweep(variants, root());
    EXPECT_EQ(faults, "") << "every damaged package must install whole or end with exactly "
                             "one defined message and status 1 (" << variants.size()
                          << " packages, each run with and without -t)";
}

INSTANTIATE_TEST_SUITE_P(, CorruptionSweep, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
