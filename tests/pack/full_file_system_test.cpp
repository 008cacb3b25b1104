// A package that does not fit on its file system: the packer names the cause
// and leaves no part of it behind.
#include "pack_support.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

namespace orva::test {
namespace {

struct FullFileSystemCase {
    const char* name;
    long roomBeyondStub;  // bytes; less than none when even the stub does not fit
    size_t fileBytes;   // one incompressible file in the product
};

const FullFileSystemCase kFullFileSystemCases[] = {
    {"room_for_the_package", 4 << 20, 1 << 20},
    {"stub_does_not_fit", -(1 << 20), 0},
    {"archive_does_not_fit", 512 << 10, 2 << 20},
};

// The package goes to a file system of its own that is too small for it;
// the test is skipped where it may not mount one.
class FullFileSystem : public PackTest,
                       public ::testing::WithParamInterface<FullFileSystemCase> {
protected:
    void TearDown() override
    {
        if (mounted_)
            umount2(path("small").c_str(), MNT_DETACH);
        PackTest::TearDown();
    }

    bool mountSmallFileSystem(size_t bytes)
    {
        makeFolders(path("small"));
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = mount("tmpfs", path("small").c_str(), "tmpfs", 0, options.c_str()) == 0;
        return mounted_;
    }

private:
    bool mounted_ = false;
};

TEST_P(FullFileSystem, ReportsTheCauseAndLeavesNothingBehind)
{
    const FullFileSystemCase& c = GetParam();
    if (!mountSmallFileSystem(static_cast<size_t>(static_cast<long>(stubImage().size()) +
                                                  c.roomBeyondStub)))
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    makeTree(path("product"), {fileItem("data", incompressibleData(c.fileBytes))});
    const RunResult result = pack({"product", "-o", "small/pkg"});
    if (std::string(c.name) == "room_for_the_package") {
        EXPECT_EQ(result.exitCode, 0) << result;
        EXPECT_EQ(listTree(path("small")), std::vector<std::string>{"pkg"});
        return;
    }
    EXPECT_EQ(result.exitCode, 1) << result;
    EXPECT_EQ(result.err, "orva-pack: cannot write small/pkg: No space left on device\n");
    EXPECT_EQ(listTree(path("small")), std::vector<std::string>{})
        << "the temporary file must be removed";
}

INSTANTIATE_TEST_SUITE_P(, FullFileSystem, ::testing::ValuesIn(kFullFileSystemCases), CaseName());

}  // namespace
}  // namespace orva::test
