// A run stopped at any moment leaves nothing half-written behind: a file
// is written unnamed and named once it is whole (under a named temporary
// where the system refuses that), SIGINT, SIGTERM, SIGHUP and SIGQUIT end
// the run cleanly and by the same signal (Interruption), SIGKILL leaves at
// most a named temporary for the next run (KilledRun), and a signal ignored
// from the start changes nothing (UnstoppedRun, beside the controls).
#include "harness.h"
#include "refusing_runs.h"
#include "run_watch.h"

#include <algorithm>
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace orva::test {
namespace {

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

// A signal that comes at a moment of the run, while files are written the
// way the system leaves open.
struct StopCase {
    const char* name;
    int signal;  // 0: none, the positive control
    Moment moment;
    Refusal refusal;
};

// How a signalled run went: whether the signal came at the moment the row
// names, and where the run was when it came.
struct SignalledRun {
    RunResult result;
    bool caught = true;
    std::string moment;
};

// The earlier installation, the product that replaces it, the run
// signalled at its moment, and the checks of what it left.
class StoppedRunTest : public StubTest {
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

    // Runs the package in work and sends the row's signal at its moment:
    // once the large file is written past its mark, or once the first
    // small file is replaced.
    SignalledRun runSignalled(const std::string& package, const std::string& work,
                              const StopCase& c, RunOptions options)
    {
        const std::string product = physicalPath(work + "/ORVA");
        const ino_t firstSmall = inodeOf(work + "/" + smallName(0));
        SignalledRun run;
        options.whileRunning = [&](pid_t pid) {
            if (c.signal == 0)
                return;
            const bool reached =
                c.moment == Moment::kLargeFile
                    ? waitFor(pid, [&] { return writePosition(pid, product) >= kLargeProgressMark; })
                    : waitFor(pid, [&] { return inodeOf(work + "/" + smallName(0)) != firstSmall; });
            // Frozen, to see where the signal comes.
            run.caught = reached && stopRun(pid);
            const long long position = writePosition(pid, product);
            run.moment = "the large file written up to " + std::to_string(position);
            if (c.moment == Moment::kLargeFile)
                run.caught = run.caught && position >= 0 &&
                             position < static_cast<long long>(kLargeSize / 2);
            else
                run.caught = run.caught && position < 0;
            kill(pid, c.signal);
            kill(pid, SIGCONT);
        };
        run.result = runRefusing(package, options, c.refusal);
        return run;
    }

    // The row's whole run: the earlier installation in work/, the product
    // over it, the signal at its moment (ignored from the start where
    // ignoredAtStart).
    SignalledRun runRow(const StopCase& c, bool ignoredAtStart = false)
    {
        package_ = makeProduct(c.moment);
        prepare(work(), c.moment);
        options_.cwd = work();
        if (ignoredAtStart)
            options_.ignoredSignals = {c.signal};
        return runSignalled(package_, work(), c, options_);
    }

    std::string work() const { return path("work"); }

    static std::string missedMoment(const StopCase& c, const SignalledRun& run)
    {
        return std::string("the run must be signalled while it writes the ") +
               (c.moment == Moment::kLargeFile ? "large file" : "small files") + ", not " +
               run.moment;
    }

    // What a stopped run left: the file being written in its old version,
    // the file after it not reached, the small files whole in one version
    // or the other.
    void expectStoppedWhereItWas(const std::string& work, Moment moment)
    {
        EXPECT_TRUE(isOldLarge(work + "/ORVA/big.bin"))
            << "the file being written must keep its old content";
        EXPECT_FALSE(exists(work + "/ORVA/after.txt")) << "the run must stop at the signal";
        if (moment == Moment::kSmallFiles) {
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
    }

    static std::vector<std::string> temporariesIn(const std::string& work)
    {
        std::vector<std::string> temporaries;
        for (const std::string& relative : listTree(work)) {
            const std::string name = relative.substr(relative.find_last_of('/') + 1);
            if (isTemporaryName(name))
                temporaries.push_back(relative);
        }
        return temporaries;
    }

    // The next run completes, and what the stopped one left goes.
    void expectNextRunCompletes(const std::string& package, RunOptions options,
                                Refusal refusal, const std::string& installed)
    {
        options.whileRunning = nullptr;
        options.ignoredSignals.clear();
        const RunResult next = runRefusing(package, options, refusal);
        EXPECT_EQ(next.exitCode, 0) << next;
        EXPECT_EQ(next.out, "B\n" + completionLines(installed));
    }

    // The next run completes, and leaves the product whole.
    void expectNextRunCompletesTheProduct(const StopCase& c)
    {
        expectNextRunCompletes(package_, options_, c.refusal, physicalPath(work()) + "/ORVA");
        expectProductWhole(work(), c.moment);
    }

    // The product whole and nothing else.
    void expectProductWhole(const std::string& work, Moment moment)
    {
        std::vector<std::string> expected = {"ORVA/",         "ORVA/after.txt", "ORVA/big.bin",
                                             "ORVA/locked/",  "ORVA/s/"};
        if (moment == Moment::kSmallFiles)
            for (int index = 0; index < kSmallCount; ++index)
                expected.push_back(smallName(index));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listTree(work), expected) << "the product and nothing else";
        EXPECT_TRUE(isNewLarge(work + "/ORVA/big.bin"));
        EXPECT_EQ(permissionBits(work + "/ORVA/big.bin"), 0640u)
            << "a replacement keeps the old file's bits";
        if (moment == Moment::kSmallFiles) {
            for (int index = 0; index < kSmallCount; ++index)
                EXPECT_EQ(readFile(work + "/" + smallName(index)), newSmall(index));
        }
    }

private:
    std::string package_;
    RunOptions options_;
};

// ==== Runs that nothing stops ====

// The positive controls, and a signal that was ignored when the run
// started (as under nohup), which the run leaves ignored: it completes.
const StopCase kUnstoppedCases[] = {
    {"control_large", 0, Moment::kLargeFile, Refusal::kNone},
    {"control_small", 0, Moment::kSmallFiles, Refusal::kNone},
    {"sighup_ignored_at_start_changes_nothing", SIGHUP, Moment::kLargeFile, Refusal::kNone},
};

class UnstoppedRun : public StoppedRunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(UnstoppedRun, InstallsWholeAsIfNothingCame)
{
    const StopCase& c = GetParam();
    const SignalledRun run = runRow(c, c.signal != 0);
    ASSERT_TRUE(run.caught) << missedMoment(c, run) << "\n" << run.result;

    EXPECT_EQ(run.result.exitCode, 0) << run.result;
    EXPECT_EQ(run.result.out, "B\n" + completionLines(physicalPath(work()) + "/ORVA"));
    expectProductWhole(work(), c.moment);
}

INSTANTIATE_TEST_SUITE_P(, UnstoppedRun, ::testing::ValuesIn(kUnstoppedCases), CaseName());

// ==== Runs a stop signal ends ====

// SIGINT, SIGTERM, SIGHUP and SIGQUIT: the run ends by the signal, with
// its line, leaving no temporary.
const StopCase kCases[] = {
    {"sigint_large", SIGINT, Moment::kLargeFile, Refusal::kNone},
    {"sigterm_large", SIGTERM, Moment::kLargeFile, Refusal::kNone},
    {"sighup_large", SIGHUP, Moment::kLargeFile, Refusal::kNone},
    {"sigquit_large", SIGQUIT, Moment::kLargeFile, Refusal::kNone},
    {"sigint_small", SIGINT, Moment::kSmallFiles, Refusal::kNone},
    {"sigterm_small", SIGTERM, Moment::kSmallFiles, Refusal::kNone},
    {"sighup_small", SIGHUP, Moment::kSmallFiles, Refusal::kNone},
    {"fd_link_refused_sigterm", SIGTERM, Moment::kLargeFile, Refusal::kFdLinkRefused},
    {"no_link_form_sigterm", SIGTERM, Moment::kLargeFile, Refusal::kNoLinkForm},
    {"tmpfile_unsupported_sigint", SIGINT, Moment::kLargeFile, Refusal::kTmpfileUnsupported},
    {"tmpfile_unknown_sigterm", SIGTERM, Moment::kLargeFile, Refusal::kTmpfileUnknown},
};

class Interruption : public StoppedRunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Interruption, LeavesEveryFileWholeAndNoTemporary)
{
    const StopCase& c = GetParam();
    const SignalledRun run = runRow(c);
    const RunResult& result = run.result;
    ASSERT_TRUE(run.caught) << missedMoment(c, run) << "\n" << result;

    EXPECT_EQ(result.signal, c.signal) << "the run must end by the signal it got\n" << result;
    EXPECT_EQ(result.out, "B\n" + interruptedLine(c.signal))
        << "the one line that says why the run ended";
    // An emulator says on its own that its program died of a signal
    // that dumps core; the stub itself says nothing there.
    const std::string emulatorLine =
        "qemu: uncaught target signal " + std::to_string(c.signal) + " (Quit) - core dumped\n";
    EXPECT_EQ(result.err, launcher().empty() || c.signal != SIGQUIT ? "" : emulatorLine);

    // What the stopped run left: old files whole, small files whole in
    // one version or the other, and no temporary.
    expectStoppedWhereItWas(work(), c.moment);
    EXPECT_EQ(permissionBits(work() + "/ORVA/locked"), 0555u)
        << "a folder the run created gets its bits, as after a failed entry";
    const std::vector<std::string> temporaries = temporariesIn(work());
    EXPECT_TRUE(temporaries.empty()) << "no temporary may be left: " << temporaries[0];

    expectNextRunCompletesTheProduct(c);
}

INSTANTIATE_TEST_SUITE_P(, Interruption, ::testing::ValuesIn(kCases), CaseName());

// ==== Runs SIGKILL ends ====

// Nothing runs at SIGKILL: a file written unnamed goes with the run, a
// named temporary stays for the next run to remove.
const StopCase kKilledCases[] = {
    {"sigkill_large", SIGKILL, Moment::kLargeFile, Refusal::kNone},
    {"sigkill_small", SIGKILL, Moment::kSmallFiles, Refusal::kNone},
    {"fd_link_refused_sigkill", SIGKILL, Moment::kLargeFile, Refusal::kFdLinkRefused},
    {"no_link_form_sigkill", SIGKILL, Moment::kLargeFile, Refusal::kNoLinkForm},
    {"tmpfile_unsupported_sigkill", SIGKILL, Moment::kLargeFile, Refusal::kTmpfileUnsupported},
    {"tmpfile_unknown_sigkill", SIGKILL, Moment::kLargeFile, Refusal::kTmpfileUnknown},
};

class KilledRun : public StoppedRunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(KilledRun, LeavesEveryFileWholeAndOnlyWhatTheNextRunRemoves)
{
    const StopCase& c = GetParam();
    const SignalledRun run = runRow(c);
    const RunResult& result = run.result;
    ASSERT_TRUE(run.caught) << missedMoment(c, run) << "\n" << result;

    EXPECT_EQ(result.signal, SIGKILL) << "the run must end by the signal it got\n" << result;
    EXPECT_EQ(result.out, "B\n") << "a killed run says nothing more";
    EXPECT_EQ(result.err, "");

    expectStoppedWhereItWas(work(), c.moment);
    const std::vector<std::string> temporaries = temporariesIn(work());
    if (c.moment == Moment::kLargeFile && !writesUnnamed(c.refusal)) {
        EXPECT_EQ(temporaries.size(), 1u)
            << "killed while it writes a named temporary, the run leaves it";
    } else if (c.moment == Moment::kSmallFiles) {
        // Between its link under a temporary name and the rename over
        // the old file, a replacement has a name of its own for an
        // instant; killed there, it stays whole.
        EXPECT_LE(temporaries.size(), 1u);
        for (const std::string& temporary : temporaries) {
            const std::string content = readFile(work() + "/" + temporary);
            bool whole = false;
            for (int index = 0; index < kSmallCount && !whole; ++index)
                whole = content == newSmall(index);
            EXPECT_TRUE(whole) << temporary << " is cut short: " << content;
        }
    } else {
        EXPECT_TRUE(temporaries.empty()) << "no temporary may be left: " << temporaries[0];
    }

    expectNextRunCompletesTheProduct(c);
}

INSTANTIATE_TEST_SUITE_P(, KilledRun, ::testing::ValuesIn(kKilledCases), CaseName());

}  // namespace
}  // namespace orva::test
