// A stop signal between the last entry and the post-install script, at a
// moment made exact: the run is held at one of its system calls (a seccomp
// user notification) and signalled there. A stop during the final flushes
// ends the run as a stop among the entries does (the interruption line, no
// summary); one after them leaves a complete installation, so the summary
// is printed whole, the script is not started, a line says so, and the run
// ends by the signal.
#include "harness.h"
#include "intercepted_runs.h"

#include <csignal>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

namespace orva::test {
namespace {

// Where the run is held and signalled.
enum class Moment {
    kNone,             // the positive control
    kFirstFlush,       // its first fsync, fdatasync or syncfs: the final flushes
    kSummaryFolder,    // the write of the summary's "Installation folder is [" line
    kCompletionLine,   // the write of the completion line
};

struct StopCase {
    const char* name;
    Moment moment;
    int signal;
    bool script;  // the package carries a post-install script
};

const StopCase kCases[] = {
    {"control_with_script", Moment::kNone, 0, true},
    {"control_without_script", Moment::kNone, 0, false},
    {"sigterm_in_the_final_flushes", Moment::kFirstFlush, SIGTERM, true},
    {"sigint_in_the_final_flushes", Moment::kFirstFlush, SIGINT, false},
    {"sigterm_in_the_summary", Moment::kSummaryFolder, SIGTERM, true},
    {"sighup_at_the_end_of_the_summary", Moment::kCompletionLine, SIGHUP, true},
    {"sigint_in_the_summary", Moment::kSummaryFolder, SIGINT, true},
    {"sigquit_in_the_summary_without_script", Moment::kSummaryFolder, SIGQUIT, false},
    {"sigterm_in_the_summary_without_script", Moment::kCompletionLine, SIGTERM, false},
};

// Whether the held call is the moment; flushed notes that a flush came.
bool isMoment(Moment moment, const HeldCall& call, bool& flushed)
{
    if (call.number == __NR_fsync || call.number == __NR_fdatasync ||
        call.number == __NR_syncfs) {
        const bool first = !flushed;
        flushed = true;
        return moment == Moment::kFirstFlush && first;
    }
    if (call.number != __NR_write || call.args[0] != STDOUT_FILENO)
        return false;
    const std::string line = moment == Moment::kSummaryFolder ? "Installation folder is ["
                             : moment == Moment::kCompletionLine
                                 ? "ORVA-SE 9.6.1.20230511 installation successfully completed."
                                 : "";
    return !line.empty() && readHeldMemory(call.pid, call.args[1], line.size()) == line;
}

std::string signalText(int signal)
{
    return signal == SIGINT    ? "Interrupt"
           : signal == SIGTERM ? "Terminated"
           : signal == SIGHUP  ? "Hangup"
                               : "Quit";
}

class StopBeforeTheScript : public StubTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopBeforeTheScript, EndsTheRunWithOneLineThatSaysWhatHappened)
{
    const StopCase& c = GetParam();
    std::vector<ZipEntryPlan> entries = {fileEntry("ORVA/a.txt", "alpha\n")};
    if (c.script) {
        entries.push_back(folderEntry("ORVA/scripts/"));
        entries.push_back(
            fileEntry("ORVA/scripts/autorun.sh", "#!/bin/sh\necho script ran\n", 0755));
    }
    const std::string package = makePackage(productWith(entries));
    const std::string work = path("work");
    makeFolders(work);
    bool flushed = false;
    const SignalledRun result = runSignalledAt(
        package, work, [&](const HeldCall& call) { return isMoment(c.moment, call, flushed); },
        c.signal);
    if (!result.intercepted)
        GTEST_SKIP() << "needs seccomp's user notifications that a signal does not cut short "
                        "(Linux 5.19 or newer) and pidfd_getfd (Linux 5.6): "
                     << std::strerror(result.refusedWith);
    ASSERT_EQ(result.signalled, c.signal != 0) << "the run must reach the moment\n" << result.out;

    // An emulator says on its own that its program died of a signal that
    // dumps core; the stub itself says nothing there.
    const std::string emulatorLine = !launcher().empty() && c.signal == SIGQUIT
                                         ? "qemu: uncaught target signal 3 (Quit) - core dumped\n"
                                         : "";
    const std::string installed = physicalPath(work) + "/ORVA";
    const std::string script = installed + "/scripts/autorun.sh";
    const std::string summary = "B\n" + completionLines(installed);
    if (c.signal == 0) {
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, summary + (c.script ? "Execute [" + script + "]\nscript ran\n" : ""));
    } else if (c.moment == Moment::kFirstFlush) {
        EXPECT_EQ(result.signal, c.signal) << "the run must end by the signal it got";
        EXPECT_EQ(result.out, "B\n" + interruptedLine(c.signal) + emulatorLine)
            << "a stop before all of it is known to be on disk ends the run as among the "
               "entries: the interruption line, no summary, no script";
    } else {
        EXPECT_EQ(result.signal, c.signal) << "the run must end by the signal it got";
        const std::string notStarted =
            c.script ? "Not executing [" + script + "]: installation interrupted by signal " +
                           std::to_string(c.signal) + " (" + signalText(c.signal) + ").\n"
                     : "";
        EXPECT_EQ(result.out, summary + notStarted + emulatorLine)
            << "a stop after the final flushes: the summary whole, then the script not "
               "started, and a line that says so";
    }
    EXPECT_EQ(readFile(work + "/ORVA/a.txt"), "alpha\n") << "the entries stay installed";
}

INSTANTIATE_TEST_SUITE_P(, StopBeforeTheScript, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
