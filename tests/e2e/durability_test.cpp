// Everything the run wrote is flushed before it reports anything: success
// only after every flush succeeded, a failed flush named with its own errno,
// and a failed entry reported only after what came before it was flushed.
// The stub under test here is the test build with an injectable flush
// failure: ORVA_FAIL_FLUSH names an object whose flush is made through a
// socket's descriptor instead of its own, so the real flush runs and the
// kernel refuses it (EINVAL), while a request that is no flush would pass;
// the stub says so on standard output when it collects that flush. While
// it is set, the one flush of the whole file system fails too (EBADF, made
// through a descriptor for lookups alone), as it would for that object's
// data. ORVA_MEMINFO names the figures it reads in place of /proc/meminfo,
// so that a row says whether other writers left data unwritten, whatever
// else runs on this machine.
#include "harness.h"
#include "mounts.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {

const std::string& faultStubImage()
{
    static const std::string image = readFile(faultStubPath());
    return image;
}

// The errno the kernel gives the fault stub's flush through a socket.
constexpr int kInjectedFlushError = EINVAL;

std::string injected(const std::string& path)
{
    return "injected flush failure: " + path + "\n";
}

std::vector<ZipEntryPlan> manyFiles(int count)
{
    std::vector<ZipEntryPlan> entries{folderEntry("ORVA/")};
    for (int i = 0; i < count; ++i)
        entries.push_back(fileEntry("ORVA/f" + std::to_string(i), std::to_string(i)));
    return entries;
}

ZipEntryPlan damagedFile(const std::string& name)
{
    ZipEntryPlan entry = fileEntry(name, "data");
    entry.crc = crc32Of("data") ^ 1;
    return entry;
}

// The figures the fault stub reads in place of /proc/meminfo: a machine
// with nothing else unwritten, and one where another writer left 2000 MiB.
const char kQuietFigures[] =
    "MemTotal:       24000000 kB\nDirty:                 0 kB\nWriteback:             0 kB\n"
    "WritebackTmp:          0 kB\n";
const char kBusyFigures[] =
    "MemTotal:       24000000 kB\nDirty:           2048000 kB\nWriteback:             0 kB\n"
    "WritebackTmp:          0 kB\n";

// The errno of the one flush of the file system in the fault stub while a
// flush is to fail.
constexpr int kInjectedSyncError = EBADF;

struct FlushCase {
    const char* name;
    std::vector<ZipEntryPlan> entries;
    const char* failingFlush;  // nullptr: no flush fails
    // What follows the banner: the failure line, or nullptr for success.
    const char* failedName;
    int error;
    // Lays out the destination before the run; nullptr: it is empty.
    std::function<void(const std::string& destination)> prepare = nullptr;
    // Where the failing flush names no object of the run: what the one
    // flush of the file system fails with, named by the destination.
    bool namesNoObject = false;
    const char* fileSystemFailedName = nullptr;
    int fileSystemError = 0;
};

const FlushCase kCases[] = {
    {"no_flush_fails", {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, nullptr,
     nullptr, 0},
    {"file_flush_fails", {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, "./ORVA/a.txt",
     "./ORVA/a.txt", kInjectedFlushError},
    {"created_folder_flush_fails", {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")},
     "./ORVA", "./ORVA", kInjectedFlushError},
    {"destination_flush_fails", {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, ".", ".",
     kInjectedFlushError},
    // A folder the run did not create is flushed when it got a new name.
    {"existing_folder_that_got_a_new_name",
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a")}, "./ORVA", "./ORVA",
     kInjectedFlushError,
     [](const std::string& destination) { makeFolders(destination + "/ORVA"); }},
    // The file a link leads to is replaced in its own folder, which is then
    // flushed, named as the folder that holds the link (ORVA itself got no
    // new name).
    {"folder_a_links_target_was_renamed_into",
     {folderEntry("ORVA/"), fileEntry("ORVA/conf", "new")}, "./ORVA", "./ORVA",
     kInjectedFlushError,
     [](const std::string& destination) {
         makeFolders(destination + "/ORVA");
         makeFolders(destination + "/elsewhere");
         writeFile(destination + "/elsewhere/conf", "old");
         makeLink("../elsewhere/conf", destination + "/ORVA/conf");
     }},
    // More files than flushes run at once: the failure still names its own
    // file, not the one being written when it came in.
    {"one_of_many_file_flushes_fails", manyFiles(300), "./ORVA/f7", "./ORVA/f7",
     kInjectedFlushError},
    {"last_of_many_file_flushes_fails", manyFiles(300), "./ORVA/f299", "./ORVA/f299",
     kInjectedFlushError},
    // A failed entry: what was written before it is flushed before the
    // failure is reported. Folders are flushed only at the end, so the
    // injected line shows the end waited for them.
    {"folder_flush_before_a_damaged_entry",
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a"), damagedFile("ORVA/b.txt")}, "./ORVA",
     "ORVA/b.txt", EIO},
    {"file_flush_before_a_damaged_entry",
     {folderEntry("ORVA/"), fileEntry("ORVA/a.txt", "a"), damagedFile("ORVA/b.txt")},
     "./ORVA/a.txt", "ORVA/b.txt", EIO},
    // The file system's flush fails and no object's flush fails alone: the
    // failure is the file system's, named by the destination folder. Flushed
    // object by object, nothing fails.
    {"only_the_file_systems_flush_fails", manyFiles(300), "./ORVA/nothing-written-here",
     nullptr, 0, nullptr, true, ".", kInjectedSyncError},
};

// The two ways a run flushes, by the figures of the other writers' data.
struct FlushWay {
    const char* name;
    const char* figures;
    bool oneFlush;
};

const FlushWay kWays[] = {
    {"one_flush_of_the_file_system", kQuietFigures, true},
    {"flush_per_object", kBusyFigures, false},
};

// Where Linux AIO is refused (a kernel without it, a sandbox's seccomp
// profile, fs.aio-max-nr used up, a kernel that has no flush request), or
// stops answering, every flush is made on the spot. Where the one flush of
// the file system cannot be trusted or is refused, or other writers left
// data unwritten, every object is flushed on its own.
struct Sandbox {
    const char* name;
    const char* refusedCall;  // io_setup, io_submit, io_getevents or syncfs; nullptr: none
    int error;
    const char* way;  // how the flushes go, as the fault stub notes it
    // The figures the run reads at its start, and where they differ, every
    // time after; nullptr: the machine's own /proc/meminfo.
    const char* figures = kBusyFigures;
    const char* figuresLater = nullptr;
    // Lays out the test folder (the destination in it) before the run.
    std::function<void(const std::string& folder)> prepare = nullptr;
    bool oldKernel = false;  // the kernel says it is Linux 2.6
    bool needsAnotherFileSystem = false;  // skipped where /dev/shm is on this one
    // Others' data goes to a file system of its own, mounted at "others".
    bool othersDataOnItsOwnFileSystem = false;
};

// A build whose stubs flush on the spot only.
#if defined(ORVA_TEST_PLAIN_FLUSH)
constexpr bool kPlainFlushBuild = true;
#else
constexpr bool kPlainFlushBuild = false;
#endif

std::string flushWayLine(const std::string& way)
{
    return "flushes: " + way + "\n";
}

// Hands the run its figures through a named pipe, once at its start and
// once at its end, so that a row can change them while the run goes on. A
// run that does not read them a second time is left waiting for no one.
class FiguresFeeder {
public:
    FiguresFeeder(const std::string& pipe, std::vector<std::string> readings)
        : pipe_(pipe), feeder_([this, readings] { feed(readings); })
    {
    }
    ~FiguresFeeder() { feeder_.join(); }
    // How many readings the run took.
    int taken() const { return taken_.load(); }

private:
    void feed(const std::vector<std::string>& readings)
    {
        for (const std::string& figures : readings) {
            int fd = -1;
            // A reader opens the pipe within the run; it ends in seconds.
            for (int tries = 0; tries < 300 && fd < 0; ++tries) {
                fd = open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (fd < 0)
                return;
            // Counted once a reader has the pipe open, before it can have
            // read, so that a count taken after the run is the run's own.
            ++taken_;
            (void)!write(fd, figures.data(), figures.size());
            close(fd);
            // The reader sees the end before the next writer opens.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string pipe_;
    std::atomic<int> taken_{0};
    std::thread feeder_;
};

class FlushTest : public MountingTest {
protected:
    // figures: what the run reads in place of /proc/meminfo (nullptr: the
    // machine's own), and with figuresLater, what it reads after its start.
    RunResult runFaultStub(const std::vector<ZipEntryPlan>& entries, const char* failingFlush,
                           const Sandbox* sandbox = nullptr,
                           const std::function<void(const std::string&)>& prepare = nullptr,
                           bool noteWay = false, const char* figures = kBusyFigures)
    {
        ZipPlan plan;
        plan.comment = "B";
        plan.entries = entries;
        const std::string package = path("pkg");
        writeFile(package, faultStubImage() + buildZip(plan, faultStubImage().size()), 0755);
        makeFolders(path("dest"));
        if (prepare)
            prepare(path("dest"));
        RunOptions options;
        options.cwd = path("dest");
        if (failingFlush != nullptr)
            options.env["ORVA_FAIL_FLUSH"] = failingFlush;
        if (noteWay)
            options.env["ORVA_NOTE_FLUSH_WAY"] = "1";
        if (sandbox != nullptr)
            figures = sandbox->figures;
        if (figures != nullptr) {
            options.env["ORVA_MEMINFO"] = path("meminfo");
            writeFile(path("meminfo"), figures);
        }
        if (sandbox == nullptr)
            return runPackage(package, options);
        if (sandbox->figuresLater != nullptr)
            return runFedFigures(package, options, *sandbox);
        return runUnder(package, options, *sandbox);
    }

private:
    RunResult runUnder(const std::string& package, const RunOptions& options,
                       const Sandbox& sandbox)
    {
        if (sandbox.oldKernel)
            return runPackageUnder({"/usr/bin/setarch", "--uname-2.6"}, package, options);
        if (sandbox.refusedCall == nullptr)
            return runPackage(package, options);
        const std::string rule =
            std::string(sandbox.refusedCall) + "=" + std::to_string(sandbox.error);
        return runPackageUnder({ORVA_REFUSE_CALLS_PATH, rule}, package, options);
    }

    RunResult runFedFigures(const std::string& package, RunOptions options,
                            const Sandbox& sandbox)
    {
        const std::string pipe = path("meminfo-pipe");
        (void)unlink(pipe.c_str());
        EXPECT_EQ(mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
        options.env["ORVA_MEMINFO"] = pipe;
        RunResult result;
        {
            // A run that holds back from its start reads twice, one that
            // looks again as it goes once more (here 300 objects: once).
            FiguresFeeder feeder(pipe, {sandbox.figures, sandbox.figuresLater, sandbox.figuresLater});
            result = runUnder(package, options, sandbox);
            const int takenByTheRun = feeder.taken();
            // Unblocks the feeder, which waits with a reading the run left.
            const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (reader >= 0)
                close(reader);
            EXPECT_GE(takenByTheRun, 2) << "the run must read the figures again";
        }
        return result;
    }
};

class Durability : public FlushTest,
                   public ::testing::WithParamInterface<std::tuple<FlushCase, FlushWay>> {};

// Both ways: flushed by one flush of the file system (which fails while a
// flush is to fail, so the run looks for the object that failed), and
// flushed object by object.
TEST_P(Durability, SuccessOnlyAfterEveryFlushAndFailuresAfterTheirFlushes)
{
    const FlushCase& c = std::get<0>(GetParam());
    const FlushWay& way = std::get<1>(GetParam());
    const RunResult result =
        runFaultStub(c.entries, c.failingFlush, nullptr, c.prepare, false, way.figures);

    std::string expected = "B\n";
    if (c.failingFlush != nullptr && !c.namesNoObject)
        expected += injected(c.failingFlush);
    const char* failedName = c.failedName;
    int error = c.error;
    if (way.oneFlush && c.fileSystemFailedName != nullptr) {
        failedName = c.fileSystemFailedName;
        error = c.fileSystemError;
    }
    if (failedName == nullptr) {
        EXPECT_EQ(result.exitCode, 0) << result;
        expected += completionLines(physicalPath(path("dest")) + "/ORVA");
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        expected += entryFailure(failedName, error);
    }
    EXPECT_EQ(result.out, expected)
        << "the run must wait for every flush before it reports, and a failed flush must "
           "fail the run with its own errno and the path of what it flushed";
    EXPECT_EQ(result.err, "") << result;
}

INSTANTIATE_TEST_SUITE_P(, Durability,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kWays)),
                         [](const ::testing::TestParamInfo<Durability::ParamType>& row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::get<1>(row.param).name;
                         });

// Another writer's 500 MiB, written just before the run and left
// unwritten (the kernel starts writing such data back after 30 seconds, or
// above a tenth of the memory). On a file system of its own, since every
// quiet run of the suite's other tests flushes the one the tests share.
void writeOtherWritersData(const std::string& folder)
{
    const int fd = open((folder + "/../others/data").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(1 << 20, 'x');
    for (int mib = 0; mib < 500; ++mib)
        ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    close(fd);
}

// ORVA/f0 a link to a file on another file system (/dev/shm, a tmpfs):
// the file it leads to is replaced there.
void linkToAnotherFileSystem(const std::string& folder)
{
    const std::string elsewhere = "/dev/shm/orva-flush-test-" + std::to_string(getpid());
    removeTree(elsewhere);
    makeFolders(elsewhere);
    writeFile(elsewhere + "/f0", "old");
    makeFolders(folder + "/ORVA");
    makeLink(elsewhere + "/f0", folder + "/ORVA/f0");
}

const Sandbox kSandboxes[] = {
    {"no_aio_enosys", "io_setup", ENOSYS, "on the spot"},
    {"no_aio_eperm", "io_setup", EPERM, "on the spot"},
    {"aio_max_nr_used_up", "io_setup", EAGAIN, "on the spot"},
    {"flush_request_refused", "io_submit", EINVAL, "on the spot"},
    // The context takes the flushes and then stops answering: what it had
    // not reported finished is flushed again.
    {"events_refused", "io_getevents", EINVAL, "given up"},
    // Nothing else unwritten: one flush of the file system, and a failed
    // flush is still found object by object.
    {"nothing_else_unwritten", nullptr, 0, "file system", kQuietFigures},
    {"other_writers_500_mib_unwritten", nullptr, 0, "batched", nullptr, nullptr,
     writeOtherWritersData, false, false, true},
    {"machine_busy_by_the_end", nullptr, 0, "batched", kQuietFigures, kBusyFigures},
    // Others' data gone after the start (a writer that flushes its own
    // files): the run looks again after 256 objects and holds back the rest.
    {"machine_quiet_after_the_start", nullptr, 0, "file system", kBusyFigures, kQuietFigures},
    // Others' data the run waits for: 32 KiB for each object it flushes at
    // once (here 300 files and a folder), up to 32 MiB, beside its own.
    {"others_4_mib_for_300_objects", nullptr, 0, "file system",
     "Dirty:              4096 kB\nWriteback:             0 kB\n"},
    {"others_16_mib_for_300_objects", nullptr, 0, "batched",
     "Dirty:             12288 kB\nWriteback:          4096 kB\n"},
    // The whole allowance of the run's 301 or 302 objects beside their one
    // page each, and less than their inodes and names (512 bytes an
    // object) over it: those are the run's own, not others' data.
    {"others_at_the_bound_beside_the_runs_own_inodes", nullptr, 0, "file system",
     "Dirty:             10928 kB\nWriteback:             0 kB\n"},
    {"a_link_leads_to_another_file_system", nullptr, 0, "batched", kQuietFigures, nullptr,
     linkToAnotherFileSystem, false, true},
    // Before Linux 5.8 syncfs does not report a failed write.
    {"kernel_before_5_8", nullptr, 0, "batched", kQuietFigures, nullptr, nullptr, true},
    {"syncfs_refused_enosys", "syncfs", ENOSYS, "batched", kQuietFigures},
    {"syncfs_refused_eperm", "syncfs", EPERM, "batched", kQuietFigures},
    // As without /proc: no figures, no holding back.
    {"no_figures", nullptr, 0, "batched", "MemTotal: 24000000 kB\n"},
};

class FlushFallback : public FlushTest, public ::testing::WithParamInterface<Sandbox> {};

// Same output, same guarantees, nothing said about the fallback. More
// files than the window holds: a batch is tried only for those.
TEST_P(FlushFallback, FlushesEveryObjectOnTheSpot)
{
    const std::vector<ZipEntryPlan> entries = manyFiles(300);
    const std::string otherFileSystem = "/dev/shm/orva-flush-test-" + std::to_string(getpid());
    if (GetParam().needsAnotherFileSystem) {
        struct stat here;
        struct stat there;
        if (stat("/dev/shm", &there) != 0 || stat(path("").c_str(), &here) != 0 ||
            here.st_dev == there.st_dev)
            GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    std::string why;
    if (GetParam().othersDataOnItsOwnFileSystem &&
        !mountExt2InTmpfs(path("others"), "600m", why, "560M"))
        GTEST_SKIP() << "no file system of its own for the others' data: " << why;

    // Noted by the fault stub alone, so that the test sees the refusal bite.
    // An emulator refuses Linux AIO itself (ENOSYS).
    const std::string noted = GetParam().way;
    const std::string way = noted == "file system" || (!kPlainFlushBuild && launcher().empty())
                                ? noted
                                : "on the spot";
    const RunResult sound = runFaultStub(entries, nullptr, &GetParam(), GetParam().prepare, true);
    EXPECT_EQ(sound.exitCode, 0) << sound;
    EXPECT_EQ(sound.out,
              "B\n" + flushWayLine(way) + completionLines(physicalPath(path("dest")) + "/ORVA"))
        << "the fallback must be silent, and taken";
    EXPECT_EQ(sound.err, "") << sound;

    removeTree(path("dest"));
    const RunResult failing =
        runFaultStub(entries, "./ORVA/f42", &GetParam(), GetParam().prepare);
    EXPECT_EQ(failing.exitCode, 1) << failing;
    EXPECT_EQ(failing.out, "B\n" + injected("./ORVA/f42") +
                                 entryFailure("./ORVA/f42", kInjectedFlushError))
        << "the fallback must flush every file and report a failed flush";
    removeTree(otherFileSystem);
    (void)unlink(path("others/data").c_str());
}

INSTANTIATE_TEST_SUITE_P(, FlushFallback, ::testing::ValuesIn(kSandboxes), CaseName());

// A device that takes each flush request and then fails it: an ext2 image
// on a loop device whose backing file lies in a tmpfs too small for what
// the run writes, so the writeback of the file data fails in the kernel
// after the stub handed the flushes over. The run must fail with that
// error, naming a file whose flush was handed over, whether the batch collects
// the failures or is given up with them in flight (its events refused) and
// they are flushed again on the spot.
struct DeviceCase {
    const char* name;
    const char* backingSize;  // of the tmpfs that holds the image
    const Sandbox* sandbox;   // nullptr: nothing refused
    bool fails;
    // Quiet: one flush of the file system, whose failure the run then
    // looks for object by object.
    const char* figures = kBusyFigures;
};

const Sandbox kEventsRefused = {"events_refused", "io_getevents", EINVAL, "given up"};

const DeviceCase kDeviceCases[] = {
    {"device_with_room", "24m", nullptr, false},
    {"batched_flushes_fail_in_the_device", "3m", nullptr, true},
    {"batch_given_up_with_failing_flushes_in_flight", "3m", &kEventsRefused, true},
    {"device_with_room_one_flush", "24m", nullptr, false, kQuietFigures},
    {"one_flush_fails_in_the_device", "3m", nullptr, true, kQuietFigures},
};

// 300 files of 16 KiB: 4.7 MiB, which a 3 MiB backing file cannot hold.
std::vector<ZipEntryPlan> sixteenKiBFiles()
{
    std::vector<ZipEntryPlan> entries{folderEntry("ORVA/")};
    for (int i = 0; i < 300; ++i)
        entries.push_back(fileEntry("ORVA/f" + std::to_string(i),
                                    std::string(16 * 1024 - 8, 'd') + std::to_string(10000000 + i)));
    return entries;
}

class FailingDevice : public FlushTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(FailingDevice, FailsTheRunNamingAFileWhoseFlushFailed)
{
    const DeviceCase& c = GetParam();
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs and an ext2 image through a loop device";
    std::string why;
    if (!mountExt2InTmpfs(path("dest"), c.backingSize, why))
        GTEST_SKIP() << "a device that fails its flushes cannot be made here: " << why;

    const RunResult result =
        runFaultStub(sixteenKiBFiles(), nullptr, c.sandbox, nullptr, true, c.figures);

    // An emulator refuses Linux AIO itself (ENOSYS).
    const bool oneFlush = c.figures == kQuietFigures;
    const std::string way = oneFlush                                 ? "file system"
                            : kPlainFlushBuild || !launcher().empty() ? "on the spot"
                            : c.sandbox != nullptr                  ? c.sandbox->way
                                                                    : "batched";
    const std::string head = "B\n" + flushWayLine(way);
    ASSERT_EQ(result.out.substr(0, head.size()), head) << result;
    if (!c.fails) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, head + completionLines(physicalPath(path("dest")) + "/ORVA"))
            << "positive control: the same run on a device with room";
        return;
    }
    EXPECT_EQ(result.exitCode, 1) << result;
    // The queue holds 256 flushes at once: the first 256 files are handed
    // over before any is collected, and those are the ones the tmpfs
    // cannot hold first.
    // The kernel reports the lost writeback as EIO or, where the loop
    // device passes its backing file's error on, as ENOSPC.
    // After one flush of the file system every file's writeback has been
    // tried, so any of them may be the one that failed.
    bool named = false;
    for (int i = 0; i < (oneFlush ? 300 : 256) && !named; ++i)
        for (const int error : {EIO, ENOSPC})
            named = named ||
                    result.out == head + entryFailure("./ORVA/f" + std::to_string(i), error);
    EXPECT_TRUE(named) << "a flush that the device accepted and then failed must fail the run "
                          "with its error, naming a file whose flush was handed over\n"
                       << result;
    EXPECT_EQ(result.err, "") << result;
}

INSTANTIATE_TEST_SUITE_P(, FailingDevice, ::testing::ValuesIn(kDeviceCases), CaseName());

// Where nothing refuses them, the flushes of a run of more objects than the
// window holds go to the kernel together and stay there; a few are made on
// the spot, since a context costs more than they do.
TEST_F(FlushTest, ManyObjectsAreFlushedTogether)
{
    if (kPlainFlushBuild)
        GTEST_SKIP() << "this build flushes on the spot only";
    if (!launcher().empty())
        GTEST_SKIP() << underLauncher("it refuses Linux AIO (ENOSYS), so every flush is made on "
                                      "the spot");
    const struct {
        int files;
        const char* way;
    } kRuns[] = {{3, "on the spot"}, {300, "batched"}};
    for (const auto& run : kRuns) {
        removeTree(path("dest"));
        const RunResult result = runFaultStub(manyFiles(run.files), nullptr, nullptr, nullptr, true);
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(result.out, "B\n" + flushWayLine(run.way) +
                                  completionLines(physicalPath(path("dest")) + "/ORVA"))
            << run.files << " files";
    }
}

// Nothing of the flushes outlives the run: a package can be rewritten in
// place as soon as its run has ended, as a build that packs, tries and
// repacks does. 300 files: the last ones go to the kernel together, as
// many at once as the queue allows.
TEST_F(FlushTest, PackageCanBeRewrittenAsSoonAsItsRunEnds)
{
    ZipPlan plan;
    plan.comment = "B";
    plan.entries = manyFiles(300);
    const std::string package = makePackage(plan);
    for (int round = 0; round < 5; ++round) {
        removeTree(path("dest"));
        makeFolders(path("dest"));
        const RunResult result = run(package, {"-p", path("dest")});
        ASSERT_EQ(result.exitCode, 0) << result;
        const int fd = open(package.c_str(), O_WRONLY | O_CLOEXEC);
        const int openError = errno;
        if (fd >= 0)
            close(fd);
        EXPECT_GE(fd, 0) << "round " << round << ": the package is still busy after its run ("
                         << std::strerror(openError) << ")";
    }
}

}  // namespace
}  // namespace orva::test
