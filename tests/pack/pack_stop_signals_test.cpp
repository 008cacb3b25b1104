// A packer stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT while it writes
// leaves nothing beside PACKAGE: its temporary goes, and it ends by the same
// signal, so a shell or a build tool sees what happened.
#include "pack_support.h"
#include "run_watch.h"

#include <csignal>

#include <dirent.h>
#include <sys/stat.h>

namespace orva::test {
namespace {

struct StopCase {
    const char* name;
    int signal;            // 0: none, the positive control
    bool ignoredAtStart;   // the signal is ignored when the packer starts (nohup)
};

const StopCase kCases[] = {
    {"control", 0, false},
    {"sigterm", SIGTERM, false},
    {"sigint", SIGINT, false},
    {"sighup", SIGHUP, false},
    {"sigquit", SIGQUIT, false},
    {"sighup_ignored_at_start_changes_nothing", SIGHUP, true},
};

// Large enough that the packer is caught writing it.
constexpr size_t kProductSize = 64u << 20;
constexpr long long kWrittenMark = 1 << 20;

// The names in folder that begin with "pkg.": the packer's temporaries.
std::vector<std::string> temporariesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return names;
    while (const dirent* item = readdir(listing))
        if (std::string(item->d_name).rfind("pkg.", 0) == 0)
            names.push_back(item->d_name);
    closedir(listing);
    return names;
}

long long sizeOf(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

class PackStopSignals : public PackTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PackStopSignals, LeaveNoPartialPackage)
{
    const StopCase& c = GetParam();
    makeTree(path("product"), {fileItem("big.bin", incompressibleData(kProductSize))});
    makeFolders(path("out"));
    RunOptions options;
    if (c.ignoredAtStart)
        options.ignoredSignals = {c.signal};
    bool caught = c.signal == 0;
    long long written = -1;
    options.whileRunning = [&](pid_t pid) {
        if (c.signal == 0)
            return;
        // Frozen with its temporary part written, to see where the signal
        // comes.
        const bool reached = waitFor(pid, [&] {
            const std::vector<std::string> temporaries = temporariesIn(path("out"));
            return temporaries.size() == 1 &&
                   sizeOf(path("out/" + temporaries[0])) >= kWrittenMark;
        });
        caught = reached && stopRun(pid);
        const std::vector<std::string> temporaries = temporariesIn(path("out"));
        written = temporaries.size() == 1 ? sizeOf(path("out/" + temporaries[0])) : -1;
        caught = caught && written >= kWrittenMark &&
                 written < static_cast<long long>(kProductSize);
        kill(pid, c.signal);
        kill(pid, SIGCONT);
    };
    const RunResult result = pack({"product", "-o", "out/pkg"}, options);
    ASSERT_TRUE(caught) << "the packer must be signalled while it writes, not with "
                        << written << " bytes of its temporary written\n" << result;

    EXPECT_EQ(result.err, "") << result;
    if (c.signal == 0 || c.ignoredAtStart) {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_TRUE(isRegularFile(path("out/pkg")));
        EXPECT_TRUE(temporariesIn(path("out")).empty());
        return;
    }
    EXPECT_EQ(result.signal, c.signal) << "the packer must end by the signal it got\n"
                                       << result;
    EXPECT_EQ(listTree(path("out")), std::vector<std::string>{})
        << "neither a package nor its temporary may stay";
}

INSTANTIATE_TEST_SUITE_P(, PackStopSignals, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
