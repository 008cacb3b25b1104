// A passphrase read for a secret key leaves no copy in memory that is given
// back: every block freed while it is read, and the passphrase's own once
// the caller has cleared it (or at once when the read fails), holds none of
// it. The blocks are looked at as this binary frees them.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <sodium.h>

#include "orva_pack.h"
#include "pack_support.h"

namespace {

// The text looked for in each block freed while watching, and whether one
// held it.
const char* watchedText = nullptr;
size_t watchedLength = 0;
bool watchedTextFreed = false;

void noteFreed(void* block)
{
    if (block == nullptr || watchedText == nullptr)
        return;
    if (memmem(block, malloc_usable_size(block), watchedText, watchedLength) != nullptr)
        watchedTextFreed = true;
}

void* allocate(size_t size)
{
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

}  // namespace

// Replaced for the whole binary; they only look while a test watches.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept
{
    noteFreed(block);
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    noteFreed(block);
    std::free(block);
}
void operator delete(void* block, size_t) noexcept
{
    noteFreed(block);
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept
{
    noteFreed(block);
    std::free(block);
}

namespace orva::test {
namespace {

struct PassphraseCase {
    const char* name;
    bool fromFile;  // else from a descriptor
    size_t length;  // of the passphrase line
    bool read;      // whether it is taken (a line over 4096 bytes is not)
};

const PassphraseCase kCases[] = {
    {"from_file", true, 100, true},
    {"from_descriptor", false, 100, true},
    {"too_long", true, 5000, false},
};

class PassphraseMemory : public PackTest, public ::testing::WithParamInterface<PassphraseCase> {};

TEST_P(PassphraseMemory, LeavesNoCopyBehind)
{
    const PassphraseCase& row = GetParam();
    std::string line;
    for (size_t i = 0; i < row.length; ++i)
        line += static_cast<char>('a' + i * 7 % 26);
    // Long enough to name this passphrase, short enough to lie in a block
    // freed as a growing copy.
    const std::string marker = line.substr(0, 20);
    line += '\n';
    PassphraseSource source;
    int pipeEnds[2] = {-1, -1};
    if (row.fromFile) {
        writeFile(path("pass"), line);
        source.file = path("pass");
    } else {
        ASSERT_EQ(pipe(pipeEnds), 0);
        ASSERT_EQ(write(pipeEnds[1], line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
        close(pipeEnds[1]);
        source.descriptor = pipeEnds[0];
    }
    sodium_memzero(line.data(), line.size());

    watchedTextFreed = false;
    watchedText = marker.c_str();
    watchedLength = marker.size();
    bool read = false;
    std::string problem;
    {
        std::string passphrase;
        read = readPassphrase(source, "", false, passphrase, problem);
        // As the callers do once the key is open.
        if (read)
            sodium_memzero(passphrase.data(), passphrase.size());
    }
    watchedText = nullptr;
    if (pipeEnds[0] >= 0)
        close(pipeEnds[0]);

    EXPECT_EQ(read, row.read) << problem;
    EXPECT_EQ(problem.find(marker), std::string::npos) << "a problem never shows the passphrase";
    EXPECT_FALSE(watchedTextFreed)
        << "a block given back while the passphrase was read still held it";
}

INSTANTIATE_TEST_SUITE_P(, PassphraseMemory, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace orva::test
