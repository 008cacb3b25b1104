// The packer's command line and run: orva-pack [options] PRODUCT_DIR -o PACKAGE
#include "orva_pack.h"

#include <wx/log.h>
#include <wx/strconv.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kHelpText[] =
    "usage: orva-pack [options] PRODUCT_DIR -o PACKAGE\n"
    "\n"
    "Makes a self-extracting package: the extractor stub followed by a ZIP\n"
    "archive that holds PRODUCT_DIR as the product folder ORVA/.\n"
    "\n"
    "Options:\n"
    "  -o, --output PACKAGE  the package file to write (required)\n"
    "  -c, --comment FILE    the archive comment: the banner, then the closing\n"
    "                        hint that begins with \"Please start\"\n"
    "      --stub FILE       the extractor stub (default: orva-sfx beside orva-pack)\n"
    "  -j, --threads N       compress on N threads (default: one per core); the\n"
    "                        package is the same whatever N is\n"
    "  -h, --help            show this help\n"
    "\n"
    "Entry times come from SOURCE_DATE_EPOCH when it is set, else from the files.\n";

constexpr int kStubOption = 1000;

const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"comment", required_argument, nullptr, 'c'},
    {"stub", required_argument, nullptr, kStubOption},
    {"threads", required_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

struct Options {
    bool help = false;
    std::string productFolder;
    std::string packagePath;
    std::string commentPath;
    std::string stubPath;
    unsigned threads = 0;
};

void report(const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", kPackerName, text.c_str());
}

// The option as the user typed it, for messages. getopt names an unknown
// short option by its letter and an unknown long one by nothing (0); an
// option that misses its value was the last argument read.
std::string longOptionName(const char* argument)
{
    const std::string typed = argument;
    return typed.substr(0, typed.find('='));
}

std::string unknownOption(const char* lastArgument, int letter)
{
    return letter == 0 ? longOptionName(lastArgument) : std::string("-") + static_cast<char>(letter);
}

std::string optionMissingValue(const char* lastArgument, int letter)
{
    return std::string(lastArgument).compare(0, 2, "--") == 0
               ? longOptionName(lastArgument)
               : std::string("-") + static_cast<char>(letter);
}

bool parseThreads(const char* text, unsigned& threads)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || number < 1 ||
        number > kMaxThreads)
        return false;
    threads = static_cast<unsigned>(number);
    return true;
}

bool parseCommandLine(int argc, char** argv, Options& options, std::string& problem)
{
    opterr = 0;
    for (;;) {
        const int letter = getopt_long(argc, argv, ":o:c:j:h", kLongOptions, nullptr);
        if (letter == -1)
            break;
        switch (letter) {
        case 'o':
            options.packagePath = optarg;
            break;
        case 'c':
            options.commentPath = optarg;
            break;
        case kStubOption:
            options.stubPath = optarg;
            break;
        case 'j':
            if (!parseThreads(optarg, options.threads)) {
                problem = "the option -j (--threads) needs a number from 1 to " +
                          std::to_string(kMaxThreads) + ", not '" + optarg + "'";
                return false;
            }
            break;
        case 'h':
            options.help = true;
            break;
        case ':':
            problem = "the option " + optionMissingValue(argv[optind - 1], optopt) + " needs a value";
            return false;
        default:
            problem = "unknown option " + unknownOption(argv[optind - 1], optopt);
            return false;
        }
    }
    if (options.help)
        return true;
    if (optind == argc) {
        problem = "no product folder given";
        return false;
    }
    if (argc - optind > 1) {
        problem = "one product folder only, not also '" + std::string(argv[optind + 1]) + "'";
        return false;
    }
    options.productFolder = argv[optind];
    if (options.packagePath.empty()) {
        problem = "no package file given: name it with -o PACKAGE";
        return false;
    }
    return true;
}

// The running packer's own file, not argv[0], which may name anything.
std::string defaultStubPath()
{
    std::string self(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
    if (length <= 0)
        return kDefaultStubName;
    self.resize(static_cast<size_t>(length));
    return self.substr(0, self.rfind('/') + 1) + kDefaultStubName;
}

// Reads one byte past the limit at most, enough for the comment check to
// refuse a longer file.
bool readComment(const std::string& path, std::string& comment, std::string& problem)
{
    if (path.empty())
        return true;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = "cannot read the comment file " + path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[4096];
    ssize_t got = 0;
    while (comment.size() <= kMaxCommentBytes) {
        got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        comment.append(buffer, static_cast<size_t>(got));
    }
    const int readError = errno;
    close(fd);
    if (got < 0) {
        problem = "cannot read the comment file " + path + ": " + std::strerror(readError);
        return false;
    }
    return true;
}

bool readEntryTime(std::optional<time_t>& entryTime, std::string& problem)
{
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr || *text == '\0')
        return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 ||
        seconds > static_cast<unsigned long long>(INT64_MAX)) {
        problem = "SOURCE_DATE_EPOCH must be a number of seconds since 1970, not '" +
                  std::string(text) + "'";
        return false;
    }
    entryTime = static_cast<time_t>(seconds);
    return true;
}

bool readStubSize(const std::string& stubPath, uint64_t& size, std::string& problem)
{
    struct stat info;
    if (stat(stubPath.c_str(), &info) != 0) {
        problem = "cannot read the stub " + stubPath + ": " + std::strerror(errno);
        return false;
    }
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

std::string resolvedPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string text(resolved);
    std::free(resolved);
    return text;
}

// A package written inside the product folder would be packed into the
// next package made from it.
bool checkPackageOutsideProduct(const std::string& packagePath,
                                const std::string& productFolder, std::string& problem)
{
    const size_t slash = packagePath.rfind('/');
    const std::string packageFolder =
        resolvedPath(slash == std::string::npos ? "." : packagePath.substr(0, slash + 1));
    const std::string product = resolvedPath(productFolder);
    if (packageFolder.empty() || product.empty())
        return true;
    const std::string productPrefix = product == "/" ? product : product + "/";
    if (packageFolder == product || packageFolder.compare(0, productPrefix.size(), productPrefix) == 0) {
        problem = "the package " + packagePath + " must not be written inside the product folder";
        return false;
    }
    return true;
}

void prepareProcess()
{
    // Asserts are not logging: they would still reach standard error.
    wxSetAssertHandler(nullptr);
    wxLog::EnableLogging(false);
    wxConvFileName = &wxConvISO8859_1;
    // DOS times are broken-down local times; in UTC the same tree gives the
    // same bytes on every machine.
    setenv("TZ", "UTC0", 1);
    tzset();
}

int pack(const Options& options)
{
    std::string problem;
    PackRequest request;
    request.packagePath = options.packagePath;
    request.stubPath = options.stubPath.empty() ? defaultStubPath() : options.stubPath;
    request.threads = options.threads;
    std::vector<PlannedEntry> entries;
    uint64_t stubSize = 0;
    const bool ready = readComment(options.commentPath, request.comment, problem) &&
                       checkComment(request.comment, problem) &&
                       readEntryTime(request.entryTime, problem) &&
                       readStubSize(request.stubPath, stubSize, problem) &&
                       checkPackageOutsideProduct(options.packagePath, options.productFolder,
                                                  problem) &&
                       planProduct(options.productFolder, entries, problem) &&
                       checkPackageLimits(entries, stubSize, request.comment.size(), problem);
    if (!ready) {
        report(problem);
        return kPackExitFailure;
    }
    for (const std::string& warning : packageWarnings(entries))
        report("warning: " + warning);
    if (!writePackage(request, entries, problem)) {
        report(problem);
        return kPackExitFailure;
    }
    return kPackExitSuccess;
}

} // namespace

int main(int argc, char** argv)
{
    prepareProcess();
    Options options;
    std::string problem;
    if (!parseCommandLine(argc, argv, options, problem)) {
        report(problem + " (see " + kPackerName + " --help)");
        return kPackExitUsage;
    }
    if (options.help) {
        std::fputs(kHelpText, stdout);
        return kPackExitSuccess;
    }
    return pack(options);
}
