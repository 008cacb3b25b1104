// SIGKILL at moments spread over a run, each run upgrading what the last
// kill left: every file always holds one version whole.
#include "harness.h"
#include "run_watch.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace orva::test {
namespace {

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

}  // namespace
}  // namespace orva::test
