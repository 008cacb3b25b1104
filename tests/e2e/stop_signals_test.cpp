// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a run wherever it is: in a wait
// that no data ends, in a write cut short, among folder entries. What they
// leave of a file being written is Interruption's.
#include "harness.h"
#include "run_watch.h"

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {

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

}  // namespace
}  // namespace orva::test
