// A run stopped at any moment leaves nothing half-written behind: a file
// is written unnamed and named once it is whole (under a named temporary
// where the system refuses that), SIGINT, SIGTERM, SIGHUP and SIGQUIT end
// the run cleanly and by the same signal, and a temporary that a killed run
// left goes with the next run.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orva::test {
namespace {

// What the system refuses of the way a file is written.
enum class Refusal {
    kNone,
    kTmpfileUnsupported,  // a file system without unnamed files
    kTmpfileUnknown,      // a kernel before 3.11: O_TMPFILE opens the folder
    kFdLinkRefused,       // linkat(AT_EMPTY_PATH) refused: /proc/self/fd/N linked
    kNoLinkForm,          // neither form links: named temporaries
};

std::string refusalRules(Refusal refusal)
{
    switch (refusal) {
    case Refusal::kNone:
        return "";
    case Refusal::kTmpfileUnsupported:
        return "tmpfile=" + std::to_string(EOPNOTSUPP);
    case Refusal::kTmpfileUnknown:
        return "tmpfile=" + std::to_string(EISDIR);
    case Refusal::kFdLinkRefused:
        return "link-fd=" + std::to_string(ENOENT);
    case Refusal::kNoLinkForm:
        return "link-fd=" + std::to_string(ENOENT) + ",link-follow=" + std::to_string(ENOENT);
    }
    return "";
}

// Where the files are written without a name while they are incomplete.
bool writesUnnamed(Refusal refusal)
{
    return refusal == Refusal::kNone || refusal == Refusal::kFdLinkRefused;
}

RunResult runRefusing(const std::string& package, RunOptions options, Refusal refusal)
{
    if (refusal == Refusal::kNone)
        return runPackage(package, options);
    return runPackageUnder({ORVA_REFUSE_CALLS_PATH, refusalRules(refusal)}, package, options);
}

long long nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void waitMicroseconds(long long microseconds)
{
    const timespec step{static_cast<time_t>(microseconds / 1000000),
                        static_cast<long>(microseconds % 1000000 * 1000)};
    nanosleep(&step, nullptr);
}

bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Stops the run and waits until it is stopped; its end stays for the
// harness to collect.
bool stopRun(pid_t pid)
{
    if (kill(pid, SIGSTOP) != 0)
        return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
           info.si_code == CLD_STOPPED;
}

// How far the run has written the file it is writing in folder: the largest
// position of its descriptors of unnamed files there ("folder/#inode
// (deleted)") and of named temporaries; -1 when it is writing none. Only
// regular files count: a folder being made also has a temporary name, and
// its descriptor's position after a listing is no file's size.
long long writePosition(pid_t pid, const std::string& folder)
{
    const std::string process = "/proc/" + std::to_string(pid);
    long long largest = -1;
    DIR* descriptors = opendir((process + "/fd").c_str());
    if (descriptors == nullptr)
        return largest;
    while (const dirent* item = readdir(descriptors)) {
        if (item->d_name[0] == '.')
            continue;
        char target[4096];
        const std::string link = process + "/fd/" + item->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        const std::string path(target, static_cast<size_t>(length));
        if (path.compare(0, folder.size() + 1, folder + "/") != 0)
            continue;
        const std::string name = path.substr(folder.size() + 1);
        struct stat status;
        if (name.find('/') != std::string::npos ||
            !(name[0] == '#' || isTemporaryName(name)) || stat(link.c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode))
            continue;
        std::string info;
        try {
            info = readFile(process + "/fdinfo/" + item->d_name);
        } catch (const std::exception&) {
            continue;  // closed in the meantime
        }
        const size_t at = info.find("pos:");
        if (at != std::string::npos)
            largest = std::max(largest, std::atoll(info.c_str() + at + 4));
    }
    closedir(descriptors);
    return largest;
}

ino_t inodeOf(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Polls until ready() holds; false when the run ended first, or took longer
// than any run of these packages.
template <class Ready>
bool waitFor(pid_t pid, Ready ready)
{
    const long long deadline = nowUs() + 30 * 1000000LL;
    while (!ready()) {
        if (hasEnded(pid) || nowUs() > deadline)
            return false;
        waitMicroseconds(100);
    }
    return true;
}

// The large file: a long text that deflate shrinks about a thousand times
// and that inflates at memory speed, so that the file is written at the
// speed of the page cache and a run is easily caught in its middle.
constexpr size_t kLargeSize = 128u << 20;
constexpr long long kLargeProgressMark = 1 << 20;
const char kOldLarge[] = "old large file\n";

struct LargeData {
    std::string encoded;
    uint32_t crc;
};

const LargeData& largeData()
{
    static const LargeData large = [] {
        const std::string line = std::string(63, 'n') + "\n";
        std::string data;
        data.reserve(kLargeSize);
        while (data.size() < kLargeSize)
            data += line;
        return LargeData{deflateRaw(data), crc32Of(data)};
    }();
    return large;
}

ZipEntryPlan largeEntry(const std::string& name)
{
    ZipEntryPlan entry = fileEntry(name, "", 0644);
    entry.rawData = largeData().encoded;
    entry.crc = largeData().crc;
    entry.size = static_cast<uint32_t>(kLargeSize);
    return entry;
}

bool isNewLarge(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<size_t>(info.st_size) == kLargeSize && crc32Of(readFile(path)) == largeData().crc;
}

bool isOldLarge(const std::string& path)
{
    return isRegularFile(path) && readFile(path) == kOldLarge;
}

std::string smallName(int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "ORVA/s/f%04d", index);
    return name;
}

std::string oldSmall(int index)
{
    return "old " + std::to_string(index) + "\n";
}

std::string newSmall(int index)
{
    return "new " + std::to_string(index) + " " + std::string(100 + index % 200, 'x') + "\n";
}

// Enough small files that the run is among them for a good while after
// the test sees the first one replaced.
constexpr int kSmallCount = 3000;

enum class Moment { kLargeFile, kSmallFiles };

struct InterruptionCase {
    const char* name;
    int signal;  // 0: none, the positive control
    Moment moment;
    Refusal refusal;
    bool ignoredAtStart;  // the signal is ignored when the run starts (nohup)
};

const InterruptionCase kCases[] = {
    {"control_large", 0, Moment::kLargeFile, Refusal::kNone, false},
    {"control_small", 0, Moment::kSmallFiles, Refusal::kNone, false},
    {"sigint_large", SIGINT, Moment::kLargeFile, Refusal::kNone, false},
    {"sigterm_large", SIGTERM, Moment::kLargeFile, Refusal::kNone, false},
    {"sighup_large", SIGHUP, Moment::kLargeFile, Refusal::kNone, false},
    {"sigquit_large", SIGQUIT, Moment::kLargeFile, Refusal::kNone, false},
    {"sigkill_large", SIGKILL, Moment::kLargeFile, Refusal::kNone, false},
    {"sigint_small", SIGINT, Moment::kSmallFiles, Refusal::kNone, false},
    {"sigterm_small", SIGTERM, Moment::kSmallFiles, Refusal::kNone, false},
    {"sighup_small", SIGHUP, Moment::kSmallFiles, Refusal::kNone, false},
    {"sigkill_small", SIGKILL, Moment::kSmallFiles, Refusal::kNone, false},
    {"sighup_ignored_at_start_changes_nothing", SIGHUP, Moment::kLargeFile, Refusal::kNone,
     true},
    {"fd_link_refused_sigterm", SIGTERM, Moment::kLargeFile, Refusal::kFdLinkRefused, false},
    {"fd_link_refused_sigkill", SIGKILL, Moment::kLargeFile, Refusal::kFdLinkRefused, false},
    {"no_link_form_sigterm", SIGTERM, Moment::kLargeFile, Refusal::kNoLinkForm, false},
    {"no_link_form_sigkill", SIGKILL, Moment::kLargeFile, Refusal::kNoLinkForm, false},
    {"tmpfile_unsupported_sigint", SIGINT, Moment::kLargeFile, Refusal::kTmpfileUnsupported,
     false},
    {"tmpfile_unsupported_sigkill", SIGKILL, Moment::kLargeFile,
     Refusal::kTmpfileUnsupported, false},
    {"tmpfile_unknown_sigterm", SIGTERM, Moment::kLargeFile, Refusal::kTmpfileUnknown, false},
    {"tmpfile_unknown_sigkill", SIGKILL, Moment::kLargeFile, Refusal::kTmpfileUnknown, false},
};

class Interruption : public StubTest, public ::testing::WithParamInterface<InterruptionCase> {
protected:
    // The earlier installation: the large file and the small ones in their
    // old versions.
    void prepare(const std::string& work, Moment moment)
    {
        makeFolders(work + "/ORVA/s");
        writeFile(work + "/ORVA/big.bin", kOldLarge, 0640);
        if (moment == Moment::kSmallFiles)
            for (int index = 0; index < kSmallCount; ++index)
                writeFile(work + "/" + smallName(index), oldSmall(index));
    }

    // A folder the run creates read-only, then the file the moment is
    // about, then one more file the run must not reach.
    std::string makeProduct(Moment moment)
    {
        ZipPlan plan = productWith({folderEntry("ORVA/locked/", 0555)});
        if (moment == Moment::kSmallFiles) {
            plan.entries.push_back(folderEntry("ORVA/s/"));
            for (int index = 0; index < kSmallCount; ++index)
                plan.entries.push_back(fileEntry(smallName(index), newSmall(index)));
        }
        plan.entries.push_back(largeEntry("ORVA/big.bin"));
        plan.entries.push_back(fileEntry("ORVA/after.txt", "after\n"));
        return makePackage(plan);
    }
};

TEST_P(Interruption, LeavesEveryFileWholeAndNoTemporary)
{
    const InterruptionCase& c = GetParam();
    const std::string package = makeProduct(c.moment);
    const std::string work = path("work");
    prepare(work, c.moment);
    const std::string product = physicalPath(work + "/ORVA");
    const ino_t firstSmall = inodeOf(work + "/" + smallName(0));

    RunOptions options;
    options.cwd = work;
    if (c.ignoredAtStart)
        options.ignoredSignals = {c.signal};
    bool caught = true;
    std::string moment;
    options.whileRunning = [&](pid_t pid) {
        if (c.signal == 0)
            return;
        const bool reached =
            c.moment == Moment::kLargeFile
                ? waitFor(pid, [&] { return writePosition(pid, product) >= kLargeProgressMark; })
                : waitFor(pid, [&] { return inodeOf(work + "/" + smallName(0)) != firstSmall; });
        // Frozen, to see where the signal comes.
        caught = reached && stopRun(pid);
        const long long position = writePosition(pid, product);
        moment = "the large file written up to " + std::to_string(position);
        if (c.moment == Moment::kLargeFile)
            caught = caught && position >= 0 && position < static_cast<long long>(kLargeSize / 2);
        else
            caught = caught && position < 0;
        kill(pid, c.signal);
        kill(pid, SIGCONT);
    };
    const RunResult result = runRefusing(package, options, c.refusal);
    ASSERT_TRUE(caught) << "the run must be signalled while it writes the "
                        << (c.moment == Moment::kLargeFile ? "large file" : "small files")
                        << ", not " << moment << "\n" << result;

    const bool stopped = c.signal != 0 && !c.ignoredAtStart;
    const std::string installed = physicalPath(work) + "/ORVA";
    if (!stopped) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, "B\n" + completionLines(installed));
    } else {
        EXPECT_EQ(result.signal, c.signal) << "the run must end by the signal it got\n" << result;
        EXPECT_EQ(result.out, "B\n" + (c.signal == SIGKILL ? "" : interruptedLine(c.signal)))
            << "the one line that says why the run ended";
        // An emulator says on its own that its program died of a signal
        // that dumps core; the stub itself says nothing there.
        const std::string emulatorLine =
            "qemu: uncaught target signal " + std::to_string(c.signal) + " (Quit) - core dumped\n";
        EXPECT_EQ(result.err, launcher().empty() || c.signal != SIGQUIT ? "" : emulatorLine);

        // What the stopped run left: old files whole, small files whole in
        // one version or the other, and temporaries only where they cannot
        // be avoided.
        EXPECT_TRUE(isOldLarge(work + "/ORVA/big.bin"))
            << "the file being written must keep its old content";
        EXPECT_FALSE(exists(work + "/ORVA/after.txt")) << "the run must stop at the signal";
        if (c.signal != SIGKILL) {
            EXPECT_EQ(permissionBits(work + "/ORVA/locked"), 0555u)
                << "a folder the run created gets its bits, as after a failed entry";
        }
        std::vector<std::string> temporaries;
        for (const std::string& relative : listTree(work)) {
            const std::string name = relative.substr(relative.find_last_of('/') + 1);
            if (isTemporaryName(name))
                temporaries.push_back(relative);
        }
        if (c.moment == Moment::kSmallFiles) {
            int replaced = 0;
            for (int index = 0; index < kSmallCount; ++index) {
                const std::string content = readFile(work + "/" + smallName(index));
                replaced += content == newSmall(index);
                EXPECT_TRUE(content == oldSmall(index) || content == newSmall(index))
                    << smallName(index) << " must hold one version whole: " << content;
            }
            EXPECT_GT(replaced, 0);
            EXPECT_LT(replaced, kSmallCount) << "the run must stop among the small files";
        }
        const bool partialLeftover =
            c.signal == SIGKILL && c.moment == Moment::kLargeFile && !writesUnnamed(c.refusal);
        if (partialLeftover) {
            EXPECT_EQ(temporaries.size(), 1u)
                << "killed while it writes a named temporary, the run leaves it";
        } else if (c.signal == SIGKILL && c.moment == Moment::kSmallFiles) {
            // Between its link under a temporary name and the rename over
            // the old file, a replacement has a name of its own for an
            // instant; killed there, it stays whole.
            EXPECT_LE(temporaries.size(), 1u);
            for (const std::string& temporary : temporaries) {
                const std::string content = readFile(work + "/" + temporary);
                bool whole = false;
                for (int index = 0; index < kSmallCount && !whole; ++index)
                    whole = content == newSmall(index);
                EXPECT_TRUE(whole) << temporary << " is cut short: " << content;
            }
        } else {
            EXPECT_TRUE(temporaries.empty()) << "no temporary may be left: " << temporaries[0];
        }

        // The next run completes, and what the stopped one left goes.
        options.whileRunning = nullptr;
        options.ignoredSignals.clear();
        const RunResult next = runRefusing(package, options, c.refusal);
        EXPECT_EQ(next.exitCode, 0) << next;
        EXPECT_EQ(next.out, "B\n" + completionLines(installed));
    }

    std::vector<std::string> expected = {"ORVA/",         "ORVA/after.txt", "ORVA/big.bin",
                                         "ORVA/locked/",  "ORVA/s/"};
    if (c.moment == Moment::kSmallFiles)
        for (int index = 0; index < kSmallCount; ++index)
            expected.push_back(smallName(index));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listTree(work), expected) << "the product and nothing else";
    EXPECT_TRUE(isNewLarge(work + "/ORVA/big.bin"));
    EXPECT_EQ(permissionBits(work + "/ORVA/big.bin"), 0640u)
        << "a replacement keeps the old file's bits";
    if (c.moment == Moment::kSmallFiles) {
        for (int index = 0; index < kSmallCount; ++index)
            EXPECT_EQ(readFile(work + "/" + smallName(index)), newSmall(index));
    }
}

INSTANTIATE_TEST_SUITE_P(, Interruption, ::testing::ValuesIn(kCases), CaseName());

// Where files are written under a temporary name, the run holds a lock on
// that file while it writes it, so that another run into the same folder
// does not take it for a leftover.
class NamedTemporary : public StubTest {};

TEST_F(NamedTemporary, IsLockedWhileItIsWritten)
{
    const std::string package = makePackage(productWith({largeEntry("ORVA/big.bin")}));
    for (const Refusal refusal : {Refusal::kTmpfileUnsupported, Refusal::kNoLinkForm}) {
        SCOPED_TRACE(refusalRules(refusal));
        const std::string work = path("work-" + std::to_string(static_cast<int>(refusal)));
        makeFolders(work + "/ORVA");
        const std::string product = physicalPath(work + "/ORVA");
        std::string temporary;
        bool locked = false;
        RunOptions options;
        options.cwd = work;
        options.whileRunning = [&](pid_t pid) {
            if (waitFor(pid, [&] { return writePosition(pid, product) >= kLargeProgressMark; }) &&
                stopRun(pid)) {
                for (const std::string& name : listTree(work + "/ORVA")) {
                    if (!isTemporaryName(name))
                        continue;
                    temporary = name;
                    const int fd = open((work + "/ORVA/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                    locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
                    if (fd >= 0)
                        close(fd);
                }
            }
            kill(pid, SIGCONT);
        };
        const RunResult result = runRefusing(package, options, refusal);

        ASSERT_FALSE(temporary.empty()) << "the run must write under a temporary name\n" << result;
        EXPECT_TRUE(locked) << "the temporary " << temporary << " of a live run must be locked";
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_TRUE(isNewLarge(work + "/ORVA/big.bin"));
    }
}

// A run that waits (here to open a fifo that an administrator put where a
// file goes, for which no reader comes) is not held by the wait.
class StopSignals : public StubTest {};

TEST_F(StopSignals, EndARunThatWaits)
{
    const std::string package =
        makePackage(productWith({fileEntry("ORVA/a.txt", "alpha\n"), fileEntry("ORVA/pipe", "data")}));
    const std::string work = path("work");
    makeFolders(work + "/ORVA");
    ASSERT_EQ(mkfifo((work + "/ORVA/pipe").c_str(), 0644), 0);
    RunOptions options;
    options.cwd = work;
    options.timeoutSeconds = 20;
    bool waiting = false;
    options.whileRunning = [&](pid_t pid) {
        const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
        waiting = waitFor(pid, [&] { return readFile(wchan) == "wait_for_partner"; });
        kill(pid, SIGTERM);
    };
    const RunResult result = runPackage(package, options);

    ASSERT_TRUE(waiting) << "the run must wait to open the fifo\n" << result;
    EXPECT_EQ(result.signal, SIGTERM) << result;
    EXPECT_EQ(result.out, "B\n" + interruptedLine(SIGTERM));
    EXPECT_EQ(readFile(work + "/ORVA/a.txt"), "alpha\n") << "what was whole before stays";
    struct stat info;
    EXPECT_TRUE(lstat((work + "/ORVA/pipe").c_str(), &info) == 0 && S_ISFIFO(info.st_mode));
}

// The wait of a write into a pipe that its reader does not empty: the
// kernel's name for it, before and since Linux 6.x.
bool isWaitingToWriteAPipe(pid_t pid)
{
    const std::string wchan = readFile("/proc/" + std::to_string(pid) + "/wchan");
    return wchan == "pipe_write" || wchan == "anon_pipe_write";
}

// A write cut short by the signal is not taken up again: here a fifo whose
// reader (this test) opened it and reads nothing.
TEST_F(StopSignals, EndARunThatWaitsToWriteAFifo)
{
    const std::string package = makePackage(
        productWith({fileEntry("ORVA/a.txt", "alpha\n"),
                     fileEntry("ORVA/pipe", std::string(1u << 20, 'x'))}));
    const std::string work = path("work");
    makeFolders(work + "/ORVA");
    const std::string fifo = work + "/ORVA/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunOptions options;
    options.cwd = work;
    options.timeoutSeconds = 20;
    bool waiting = false;
    options.whileRunning = [&](pid_t pid) {
        waiting = waitFor(pid, [&] { return isWaitingToWriteAPipe(pid); });
        kill(pid, SIGTERM);
    };
    const RunResult result = runPackage(package, options);
    close(reader);

    ASSERT_TRUE(waiting) << "the run must wait to write the fifo\n" << result;
    EXPECT_EQ(result.signal, SIGTERM) << "one signal must end the run\n" << result;
    EXPECT_EQ(result.out, "B\n" + interruptedLine(SIGTERM));
    EXPECT_EQ(readFile(work + "/ORVA/a.txt"), "alpha\n") << "what was whole before stays";
}

// A stop that comes while the run makes folders, where no file is being
// copied, ends the entry list there.
TEST_F(StopSignals, EndTheEntryListAmongFolders)
{
    constexpr int kFolders = 3000;
    std::vector<ZipEntryPlan> entries{folderEntry("ORVA/f/")};
    for (int index = 0; index < kFolders; ++index)
        entries.push_back(folderEntry("ORVA/f/d" + std::to_string(10000 + index) + "/"));
    const std::string package = makePackage(productWith(entries));
    const std::string work = path("work");
    makeFolders(work);
    const std::string first = work + "/ORVA/f/d10000";
    const std::string last = work + "/ORVA/f/d" + std::to_string(10000 + kFolders - 1);
    RunOptions options;
    options.cwd = work;
    bool caught = false;
    options.whileRunning = [&](pid_t pid) {
        // Frozen, to see where the signal comes.
        caught = waitFor(pid, [&] { return exists(first); }) && stopRun(pid) && !exists(last);
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    };
    const RunResult result = runPackage(package, options);

    ASSERT_TRUE(caught) << "the run must be signalled among the folders\n" << result;
    EXPECT_EQ(result.signal, SIGTERM) << result;
    EXPECT_EQ(result.out, "B\n" + interruptedLine(SIGTERM));
    EXPECT_FALSE(exists(last)) << "the run must stop among the folders";
}

// A small generator of its own, so that the moments are the same wherever
// the test runs.
class Moments {
public:
    explicit Moments(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }

private:
    uint64_t state_;
};

constexpr int kVersionFolders = 10;
constexpr int kFilesPerFolder = 20;

std::string versionedName(int index)
{
    return "ORVA/d" + std::to_string(index / kFilesPerFolder) + "/f" +
           std::to_string(index % kFilesPerFolder);
}

// The two versions differ in every file, in content and in length.
std::string versionedContent(int index, char version)
{
    return std::string(1, version) + std::to_string(index) +
           std::string(64 + (index * 37 + (version == 'b' ? 501 : 0)) % 2000, version) + "\n";
}

ZipPlan versionedProduct(char version)
{
    ZipPlan plan = productWith({});
    for (int folder = 0; folder < kVersionFolders; ++folder) {
        plan.entries.push_back(folderEntry("ORVA/d" + std::to_string(folder) + "/"));
        for (int file = 0; file < kFilesPerFolder; ++file) {
            const int index = folder * kFilesPerFolder + file;
            plan.entries.push_back(fileEntry(versionedName(index), versionedContent(index, version)));
        }
    }
    return plan;
}

class RandomKills : public StubTest {};

TEST_F(RandomKills, EveryFileHoldsOneVersionWholeAfterEachKill)
{
    constexpr int kFiles = kVersionFolders * kFilesPerFolder;
    constexpr int kKills = 50;
    const std::string packages[2] = {makePackage(versionedProduct('a'), "a"),
                                     makePackage(versionedProduct('b'), "b")};
    const std::string work = path("work");
    makeFolders(work);
    RunOptions options;
    options.cwd = work;
    // The kills fall within the time of the quickest whole run: an
    // installation and two upgrades, which end with the first version.
    long long span = 0;
    for (const int version : {0, 1, 0}) {
        const long long start = nowUs();
        const RunResult whole = runPackage(packages[version], options);
        ASSERT_EQ(whole.exitCode, 0) << whole;
        const long long took = nowUs() - start;
        span = span == 0 ? took : std::min(span, took);
    }
    Moments moments(0x5eed2025);
    int killedMidway = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        // Each run upgrades to the other version, from whatever mix of the
        // two the last kill left.
        const long long delay = static_cast<long long>(moments.next() % static_cast<uint64_t>(span));
        options.whileRunning = [&](pid_t pid) {
            waitMicroseconds(delay);
            ::kill(pid, SIGKILL);
        };
        const RunResult result = runPackage(packages[(kill + 1) % 2], options);
        killedMidway += result.signal == SIGKILL;

        for (const std::string& relative : listTree(work)) {
            const size_t slash = relative.find_last_of('/', relative.size() - 2);
            const std::string name = relative.substr(slash + 1);
            if (relative.back() == '/') {
                EXPECT_TRUE(relative == "ORVA/" || relative.rfind("ORVA/d", 0) == 0) << relative;
                continue;
            }
            const std::string content = readFile(work + "/" + relative);
            if (isTemporaryName(name)) {
                // Only a replacement killed between its two names.
                bool whole = false;
                for (int index = 0; index < kFiles && !whole; ++index)
                    whole = content == versionedContent(index, 'a') ||
                            content == versionedContent(index, 'b');
                EXPECT_TRUE(whole) << "kill " << kill << " left a temporary cut short: "
                                   << relative;
                continue;
            }
            int index = -1;
            for (int candidate = 0; candidate < kFiles && index < 0; ++candidate)
                if (versionedName(candidate) == relative)
                    index = candidate;
            ASSERT_GE(index, 0) << "kill " << kill << " left " << relative;
            EXPECT_TRUE(content == versionedContent(index, 'a') ||
                        content == versionedContent(index, 'b'))
                << "kill " << kill << ": " << relative << " holds neither version whole";
        }
        if (HasFailure())
            break;
    }
    EXPECT_GE(killedMidway, kKills / 4) << "the kills must fall inside the runs";

    options.whileRunning = nullptr;
    const RunResult last = runPackage(packages[1], options);
    EXPECT_EQ(last.exitCode, 0) << last;
    std::vector<std::string> expected;
    for (int folder = 0; folder < kVersionFolders; ++folder)
        expected.push_back("ORVA/d" + std::to_string(folder) + "/");
    for (int index = 0; index < kFiles; ++index)
        expected.push_back(versionedName(index));
    expected.push_back("ORVA/");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listTree(work), expected)
        << "the last run completes and leaves the product and nothing else";
    for (int index = 0; index < kFiles; ++index)
        EXPECT_EQ(readFile(work + "/" + versionedName(index)), versionedContent(index, 'b'));
}

// While the post-install script runs, the stub ignores SIGINT and SIGQUIT
// as system() does: a Ctrl-C in the terminal goes to the script, which
// decides; the stub passes its status on.
struct ScriptSignalCase {
    const char* name;
    const char* script;
    std::vector<int> ignoredAtStart;
    int exitCode;  // with endSignal 0
    int endSignal;  // the signal that ends the run, or 0
    // The script's output; for "SigIgn:" the mask of the signals it
    // started with ignored, of which SIGINT and SIGQUIT are compared.
    const char* scriptOutput;
};

const char kShowIgnored[] = "#!/bin/sh\ngrep SigIgn /proc/$$/status\n";

const ScriptSignalCase kScriptCases[] = {
    {"control", "#!/bin/sh\necho done\n", {}, 0, 0, "done\n"},
    {"interrupt_and_quit_to_the_stub_are_ignored",
     "#!/bin/sh\nkill -INT $PPID\nkill -QUIT $PPID\necho done\n", {}, 0, 0, "done\n"},
    // SIGTERM is not the terminal's: at its default, it ends the stub.
    {"terminate_to_the_stub_ends_it",
     "#!/bin/sh\nkill -TERM $PPID\n", {}, -1, SIGTERM, ""},
    {"script_ended_by_interrupt_fails_the_run",
     "#!/bin/sh\necho before\nkill -INT $$\necho after\n", {}, 1, 0, "before\n"},
    {"script_gets_the_default_dispositions", kShowIgnored, {}, 0, 0, "SigIgn:\t0\n"},
    // As system() gives the child what its caller had.
    {"script_inherits_an_interrupt_ignored_at_start", kShowIgnored, {SIGINT}, 0, 0,
     "SigIgn:\t2\n"},
};

// The script's "SigIgn:" line with only SIGINT and SIGQUIT kept of its
// mask, in hex.
std::string keepInterruptBits(const std::string& output)
{
    const std::string label = "SigIgn:\t";
    if (output.rfind(label, 0) != 0)
        return output;
    const unsigned long long mask = std::strtoull(output.c_str() + label.size(), nullptr, 16);
    const unsigned long long kept = mask & (1ULL << (SIGINT - 1) | 1ULL << (SIGQUIT - 1));
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", kept);
    return label + hex + "\n";
}

class PostInstallScriptSignals : public StubTest,
                                 public ::testing::WithParamInterface<ScriptSignalCase> {};

TEST_P(PostInstallScriptSignals, StubWaitsForTheScriptAndPassesItsStatusOn)
{
    const ScriptSignalCase& c = GetParam();
    const std::string package = makePackage(
        productWith({folderEntry("ORVA/scripts/"), fileEntry("ORVA/scripts/autorun.sh", c.script, 0755)}));
    const std::string work = path("work");
    makeFolders(work);
    RunOptions options;
    options.cwd = work;
    options.ignoredSignals = c.ignoredAtStart;
    const RunResult result = runPackage(package, options);

    const std::string installed = physicalPath(work) + "/ORVA";
    EXPECT_EQ(result.signal, c.endSignal) << result;
    EXPECT_EQ(result.exitCode, c.exitCode) << result;
    const std::string head =
        "B\n" + completionLines(installed) + "Execute [" + installed + "/scripts/autorun.sh]\n";
    ASSERT_EQ(result.out.substr(0, head.size()), head) << result;
    EXPECT_EQ(keepInterruptBits(result.out.substr(head.size())), c.scriptOutput)
        << "SIGINT and SIGQUIT as the stub found them, in the script";
}

INSTANTIATE_TEST_SUITE_P(, PostInstallScriptSignals, ::testing::ValuesIn(kScriptCases),
                         CaseName());

}  // namespace
}  // namespace orva::test
