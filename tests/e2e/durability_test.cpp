// Everything the run wrote is flushed before it reports anything: success
// only after every flush succeeded, a failed flush named with its own errno,
// and a failed entry reported only after what came before it was flushed.
// The stub under test here is the test build with an injectable flush
// failure: ORVA_FAIL_FLUSH names an object whose flush is made through a
// socket's descriptor instead of its own, so the real flush runs and the
// kernel refuses it (EINVAL), while a request that is no flush would pass;
// the stub says so on standard output when it collects that flush.
#include "harness.h"
#include "mounts.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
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

struct FlushCase {
    const char* name;
    std::vector<ZipEntryPlan> entries;
    const char* failingFlush;  // nullptr: no flush fails
    // What follows the banner: the failure line, or nullptr for success.
    const char* failedName;
    int error;
    // Lays out the destination before the run; nullptr: it is empty.
    std::function<void(const std::string& destination)> prepare = nullptr;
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
};

// Where Linux AIO is refused (a kernel without it, a sandbox's seccomp
// profile, fs.aio-max-nr used up, a kernel that has no flush request), or
// stops answering, every flush is made on the spot.
struct Sandbox {
    const char* name;
    const char* refusedCall;  // io_setup, io_submit or io_getevents
    int error;
    const char* way;  // how the flushes go, as the fault stub notes it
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

class FlushTest : public MountingTest {
protected:
    RunResult runFaultStub(const std::vector<ZipEntryPlan>& entries, const char* failingFlush,
                           const Sandbox* sandbox = nullptr,
                           const std::function<void(const std::string&)>& prepare = nullptr,
                           bool noteWay = false)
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
        if (sandbox == nullptr)
            return runPackage(package, options);
        const std::string rule =
            std::string(sandbox->refusedCall) + "=" + std::to_string(sandbox->error);
        return runPackageUnder({ORVA_REFUSE_CALLS_PATH, rule}, package, options);
    }
};

class Durability : public FlushTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(Durability, SuccessOnlyAfterEveryFlushAndFailuresAfterTheirFlushes)
{
    const FlushCase& c = GetParam();
    const RunResult result = runFaultStub(c.entries, c.failingFlush, nullptr, c.prepare);

    std::string expected = "B\n";
    if (c.failingFlush != nullptr)
        expected += injected(c.failingFlush);
    if (c.failedName == nullptr) {
        EXPECT_EQ(result.exitCode, 0) << result;
        expected += completionLines(physicalPath(path("dest")) + "/ORVA");
    } else {
        EXPECT_EQ(result.exitCode, 1) << result;
        expected += entryFailure(c.failedName, c.error);
    }
    EXPECT_EQ(result.out, expected)
        << "the run must wait for every flush before it reports, and a failed flush must "
           "fail the run with its own errno and the path of what it flushed";
    EXPECT_EQ(result.err, "") << result;
}

INSTANTIATE_TEST_SUITE_P(, Durability, ::testing::ValuesIn(kCases), CaseName());

const Sandbox kSandboxes[] = {
    {"no_aio_enosys", "io_setup", ENOSYS, "on the spot"},
    {"no_aio_eperm", "io_setup", EPERM, "on the spot"},
    {"aio_max_nr_used_up", "io_setup", EAGAIN, "on the spot"},
    {"flush_request_refused", "io_submit", EINVAL, "on the spot"},
    // The context takes the flushes and then stops answering: what it had
    // not reported finished is flushed again.
    {"events_refused", "io_getevents", EINVAL, "given up"},
};

class FlushFallback : public FlushTest, public ::testing::WithParamInterface<Sandbox> {};

// Same output, same guarantees, nothing said about the fallback. More
// files than the window holds: a batch is tried only for those.
TEST_P(FlushFallback, FlushesEveryObjectOnTheSpot)
{
    const std::vector<ZipEntryPlan> entries = manyFiles(300);

    // Noted by the fault stub alone, so that the test sees the refusal bite.
    // An emulator refuses Linux AIO itself (ENOSYS).
    const std::string way =
        kPlainFlushBuild || !launcher().empty() ? "on the spot" : GetParam().way;
    const RunResult sound = runFaultStub(entries, nullptr, &GetParam(), nullptr, true);
    EXPECT_EQ(sound.exitCode, 0) << sound;
    EXPECT_EQ(sound.out,
              "B\n" + flushWayLine(way) + completionLines(physicalPath(path("dest")) + "/ORVA"))
        << "the fallback must be silent, and taken";
    EXPECT_EQ(sound.err, "") << sound;

    removeTree(path("dest"));
    const RunResult failing = runFaultStub(entries, "./ORVA/f42", &GetParam());
    EXPECT_EQ(failing.exitCode, 1) << failing;
    EXPECT_EQ(failing.out, "B\n" + injected("./ORVA/f42") +
                                 entryFailure("./ORVA/f42", kInjectedFlushError))
        << "the fallback must flush every file and report a failed flush";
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
};

const Sandbox kEventsRefused = {"events_refused", "io_getevents", EINVAL, "given up"};

const DeviceCase kDeviceCases[] = {
    {"device_with_room", "24m", nullptr, false},
    {"batched_flushes_fail_in_the_device", "3m", nullptr, true},
    {"batch_given_up_with_failing_flushes_in_flight", "3m", &kEventsRefused, true},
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

    const RunResult result = runFaultStub(sixteenKiBFiles(), nullptr, c.sandbox, nullptr, true);

    // An emulator refuses Linux AIO itself (ENOSYS).
    const std::string way = kPlainFlushBuild || !launcher().empty() ? "on the spot"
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
    bool named = false;
    for (int i = 0; i < 256 && !named; ++i)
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
