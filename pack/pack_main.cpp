// The packer's command line and run: orva-pack [options] PRODUCT_DIR -o PACKAGE
#include "orva_pack.h"
#include "orva_sfx.h"

#include <wx/log.h>
#include <wx/strconv.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <getopt.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The architecture the packer runs on: the default for --arch, whose stub
// is plain orva-sfx.
#if defined(__x86_64__)
#define ORVA_PACK_OWN_ARCH "x86_64"
#elif defined(__aarch64__)
#define ORVA_PACK_OWN_ARCH "aarch64"
#else
#error "orva-pack makes packages on x86_64 and aarch64 only"
#endif

namespace {

// A single string built from adjacent literals. ORVA_PACK_OWN_ARCH has to stay a macro that
// expands to a literal, since a constant could not be joined into the text here.
const char kHelpText[] =
    "usage: orva-pack [options] PRODUCT_DIR -o PACKAGE\n"
    "       orva-pack --new-key NAME [--no-passphrase | passphrase option]\n"
    "       orva-pack --verify PACKAGE [--key KEY.pub]\n"
    "\n"
    "Makes a self-extracting package: the extractor stub followed by a ZIP\n"
    "archive that holds PRODUCT_DIR as the product folder ORVA/.\n"
    "\n"
    "Options:\n"
    "  -o, --output PACKAGE  the package file to write (required)\n"
    "  -c, --comment FILE    the archive comment: the banner, then the closing\n"
    "                        hint that begins with \"Please start\"\n"
    "      --arch ARCH       make the package for ARCH: x86_64 or aarch64\n"
    "                        (default: " ORVA_PACK_OWN_ARCH ", the packer's own)\n"
    "      --stub FILE       the extractor stub (default: the one for ARCH\n"
    "                        installed with orva-pack, or built beside it);\n"
    "                        not with --arch\n"
    "      --follow-outside-links\n"
    "                        pack what links leading out of PRODUCT_DIR lead to\n"
    "                        (refused by default)\n"
    "  -q, --quiet           print errors only: no warnings, no progress\n"
    "  -j, --threads N       compress on N threads (default: one per core); the\n"
    "                        package is the same whatever N is\n"
    "      --sign KEY        sign the package with the minisign secret key KEY\n"
    "      --detached        with --sign, also write PACKAGE.minisig, which\n"
    "                        minisign -Vm PACKAGE -p KEY.pub checks\n"
    "\n"
    "Keys and checks:\n"
    "      --new-key NAME    make a key pair in minisign's formats: NAME.pub and\n"
    "                        NAME.key, encrypted with a passphrase\n"
    "      --no-passphrase   with --new-key, leave the secret key unencrypted\n"
    "      --passphrase-file FILE\n"
    "                        the passphrase is FILE's first line (default: asked\n"
    "                        on the terminal)\n"
    "      --passphrase-fd N the passphrase is the first line read from\n"
    "                        descriptor N\n"
    "      --verify PACKAGE  check PACKAGE's signature and every entry's data and\n"
    "                        CRC-32, writing nothing; exit status 0 when all holds\n"
    "      --key KEY.pub     with --verify, the signer's minisign public key; without\n"
    "                        it only the key the package carries is checked\n"
    "\n"
    "  -h, --help            show this help\n"
    "      --version         show the version\n"
    "\n"
    "Entry times come from SOURCE_DATE_EPOCH when it is set, else from the files.\n";

// The values getopt_long returns for options without a short form. They start at 1000, beyond what
// a char option letter can be, so they cannot collide with the letters in the same switch.
constexpr int kStubOption = 1000;
constexpr int kFollowOutsideLinksOption = 1001;
constexpr int kVersionOption = 1002;
constexpr int kArchOption = 1003;
constexpr int kSignOption = 1004;
constexpr int kDetachedOption = 1005;
constexpr int kNewKeyOption = 1006;
constexpr int kNoPassphraseOption = 1007;
constexpr int kPassphraseFileOption = 1008;
constexpr int kPassphraseFdOption = 1009;
constexpr int kVerifyOption = 1010;
constexpr int kKeyOption = 1011;

// Where the last column is a letter, the long and the short form return the same value and share
// one case in parseCommandLine. The null third column makes getopt_long return that value instead
// of storing it. The row of zeros ends the table and must stay last.
const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"comment", required_argument, nullptr, 'c'},
    {"stub", required_argument, nullptr, kStubOption},
    {"arch", required_argument, nullptr, kArchOption},
    {"follow-outside-links", no_argument, nullptr, kFollowOutsideLinksOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"threads", required_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {"sign", required_argument, nullptr, kSignOption},
    {"detached", no_argument, nullptr, kDetachedOption},
    {"new-key", required_argument, nullptr, kNewKeyOption},
    {"no-passphrase", no_argument, nullptr, kNoPassphraseOption},
    {"passphrase-file", required_argument, nullptr, kPassphraseFileOption},
    {"passphrase-fd", required_argument, nullptr, kPassphraseFdOption},
    {"verify", required_argument, nullptr, kVerifyOption},
    {"key", required_argument, nullptr, kKeyOption},
    {nullptr, 0, nullptr, 0},
};

// What the command line said, before any file is touched. An empty string stands for an option
// that was not given, and the mode follows from that: newKeyName set makes a key pair, verifyPath
// set checks a package, neither packs.
struct Options {
    bool help = false;
    bool version = false;
    bool quiet = false;
    PlanOptions plan;
    std::string productFolder;
    std::string packagePath;
    std::string commentPath;
    std::string stubPath;
    std::string arch;  // empty: the packer's own
    // 0 cannot be typed, because parseThreads starts at 1, so it reliably means that -j was
    // absent; PackRequest takes the same 0 as one thread per usable core.
    unsigned threads = 0;
    // Signing, keys and checks.
    std::string secretKeyPath;  // --sign
    bool detached = false;
    std::string newKeyName;
    bool noPassphrase = false;
    PassphraseSource passphrase;
    std::string verifyPath;
    std::string publicKeyPath;  // --key
};

// Goes to standard error, which leaves standard output to results: the help, the version, the new
// key's line and the verify summary.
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
    // Cuts off an attached value: "--threadz=4" becomes "--threadz". Without "=", find gives npos
    // and the whole argument is kept.
    return typed.substr(0, typed.find('='));
}

std::string unknownOption(const char* lastArgument, int letter)
{
    // For "-qx", getopt reports the letter x, and the message names "-x" rather than the whole
    // cluster.
    return letter == 0 ? longOptionName(lastArgument) : std::string("-") + static_cast<char>(letter);
}

std::string optionMissingValue(const char* lastArgument, int letter)
{
    // The letter alone is not enough here, since "--output" and "-o" both report 'o'. The argument
    // itself tells which was typed: "--output" is named in full, while "-o" and "-qo" both give
    // "-o".
    return std::string(lastArgument).compare(0, 2, "--") == 0
               ? longOptionName(lastArgument)
               : std::string("-") + static_cast<char>(letter);
}

// Accepts plain decimal digits from 1 to kMaxThreads; on false, threads keeps its old value.
bool parseThreads(const char* text, unsigned& threads)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(text, &end, 10);
    // The first character must be a digit because strtoul would also take leading spaces and a
    // sign, and turn "-1" into a huge number. That test refuses an empty text too. "8x" fails
    // because end stops at the x, and a number too big for unsigned long fails through errno,
    // which is why errno is cleared beforehand.
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || number < 1 ||
        number > kMaxThreads)
        return false;
    threads = static_cast<unsigned>(number);
    return true;
}

// Follows the same pattern as parseThreads, but 0 is allowed, as standard input is a valid source
// for a passphrase.
bool parseDescriptor(const char* text, int& descriptor)
{
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    // With a digit required first, the result is never negative, so -1 stays free to mean that no
    // descriptor was given. The upper bound keeps the cast to int exact.
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || number > INT_MAX)
        return false;
    descriptor = static_cast<int>(number);
    return true;
}

// The options that belong to one mode only, refused in the others.
bool checkModeOptions(const Options& options, std::string& problem)
{
    // The tests below form one chain, so only the first conflict found is reported. Their order
    // matters: by the time --detached is looked at, --sign has already been ruled out for the
    // other two modes.
    const bool newKey = !options.newKeyName.empty();
    const bool verify = !options.verifyPath.empty();
    const bool passphraseGiven = !options.passphrase.file.empty() || options.passphrase.descriptor >= 0;
    if (newKey && verify)
        problem = "--new-key and --verify cannot be given together";
    else if (!options.passphrase.file.empty() && options.passphrase.descriptor >= 0)
        problem = "--passphrase-file and --passphrase-fd cannot be given together";
    else if ((newKey || verify) && !options.secretKeyPath.empty())
        problem = "--sign signs a package being made; not with --new-key or --verify";
    else if (options.detached && options.secretKeyPath.empty())
        problem = "--detached needs --sign KEY";
    else if (options.noPassphrase && !newKey)
        problem = "--no-passphrase is for --new-key";
    else if (options.noPassphrase && passphraseGiven)
        problem = "--no-passphrase and a passphrase option cannot be given together";
    else if (passphraseGiven && !newKey && options.secretKeyPath.empty())
        problem = "a passphrase option is for --new-key or --sign";
    else if (!options.publicKeyPath.empty() && !verify)
        problem = "--key is for --verify";
    // The answer is read from the text itself, so problem must be empty on entry. parseCommandLine
    // meets this by returning as soon as it sets one.
    return problem.empty();
}

// The names accepted here also become part of a stub's file name in stubName, so a new
// architecture needs a stub named to match.
bool isKnownArch(const std::string& arch)
{
    return arch == "x86_64" || arch == "aarch64";
}

// Reads all options first and judges their combination afterwards, so the order in which they are
// typed does not matter. When an option is repeated with a new value, the last one wins. On false,
// problem holds one message and options may be partly filled.
bool parseCommandLine(int argc, char** argv, Options& options, std::string& problem)
{
    // Turns off getopt's own messages; the cases ':' and default below word them instead, and main
    // prints them in the packer's format.
    opterr = 0;
    for (;;) {
        // The leading ':' makes getopt return ':' for a missing value instead of the '?' it gives
        // for an unknown option, which keeps the two messages apart. GNU getopt also moves plain
        // arguments behind the options, so "DIR -o PKG" normally works like "-o PKG DIR".
        const int letter = getopt_long(argc, argv, ":o:c:j:qh", kLongOptions, nullptr);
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
        case kArchOption:
            // Checked while parsing, so the error names the argument as typed, and later code only
            // meets a known name or an empty string.
            if (!isKnownArch(optarg)) {
                problem = "unknown architecture '" + std::string(optarg) +
                          "' for --arch: x86_64 or aarch64";
                return false;
            }
            options.arch = optarg;
            break;
        case kFollowOutsideLinksOption:
            options.plan.followOutsideLinks = true;
            break;
        case 'q':
            options.quiet = true;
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
        case kVersionOption:
            options.version = true;
            break;
        case kSignOption:
            options.secretKeyPath = optarg;
            break;
        case kDetachedOption:
            options.detached = true;
            break;
        case kNewKeyOption:
            options.newKeyName = optarg;
            break;
        case kNoPassphraseOption:
            options.noPassphrase = true;
            break;
        case kPassphraseFileOption:
            options.passphrase.file = optarg;
            break;
        case kPassphraseFdOption:
            if (!parseDescriptor(optarg, options.passphrase.descriptor)) {
                problem = "the option --passphrase-fd needs a descriptor number, not '" +
                          std::string(optarg) + "'";
                return false;
            }
            break;
        case kVerifyOption:
            options.verifyPath = optarg;
            break;
        case kKeyOption:
            options.publicKeyPath = optarg;
            break;
        case ':':
            // optind already points past the option that lacks its value, so the argument before
            // it is the one to name.
            problem = "the option " + optionMissingValue(argv[optind - 1], optopt) + " needs a value";
            return false;
        default:
            problem = "unknown option " + unknownOption(argv[optind - 1], optopt);
            return false;
        }
    }
    // Help and version skip the checks on combinations and on the product folder, so "orva-pack
    // --help" needs nothing else. An unknown option anywhere on the line still fails, since the
    // loop has read them all by now.
    if (options.help || options.version)
        return true;
    if (!checkModeOptions(options, problem))
        return false;
    // These two modes end here, before the product folder and -o are demanded, because neither
    // makes a package.
    if (!options.newKeyName.empty() || !options.verifyPath.empty()) {
        // After the loop, optind is the index of the first argument that is not an option; when it
        // equals argc there is none.
        if (optind != argc) {
            problem = "no product folder with --new-key or --verify, not '" +
                      std::string(argv[optind]) + "'";
            return false;
        }
        return true;
    }
    // A stub named by path is of whatever architecture it is.
    if (!options.arch.empty() && !options.stubPath.empty()) {
        problem = "--arch and --stub cannot be given together: --stub names the stub itself";
        return false;
    }
    if (optind == argc) {
        problem = "no product folder given";
        return false;
    }
    // Two or more arguments are left over. The message names the second, at optind + 1, as the
    // surplus one.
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

// The folder of the running packer's own file, not of argv[0], which may
// name anything; empty when it cannot be told.
std::string ownFolder()
{
    // readlink writes no terminating NUL and returns the length, so the buffer is made at full
    // size first and cut to that length below.
    std::string self(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
    if (length > 0) {
        self.resize(static_cast<size_t>(length));
    } else {
        // The fallback when /proc cannot be read: the path the kernel was given to start the
        // program. It may be relative, and then holds only while the working folder is unchanged.
        const auto* execPath = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        if (execPath == nullptr)
            return {};
        self = execPath;
    }
    const size_t slash = self.rfind('/');
    // The trailing "/" is kept because findDefaultStub appends names directly:
    // "/usr/bin/orva-pack" gives "/usr/bin/", and a bare "orva-pack" gives "./".
    return slash == std::string::npos ? "./" : self.substr(0, slash + 1);
}

// The packer's own architecture's stub is orva-sfx, another's orva-sfx-ARCH.
std::string stubName(const std::string& arch)
{
    const std::string name = kDefaultStubName;
    // On an x86_64 packer, "x86_64" gives "orva-sfx" and "aarch64" gives "orva-sfx-aarch64".
    return arch == ORVA_PACK_OWN_ARCH ? name : name + "-" + arch;
}

// The stub for arch that was installed with the packer, found from the
// packer's own folder, so that an installed tree works wherever it was put;
// in a build folder, the stub built beside the packer.
bool findDefaultStub(const std::string& arch, std::string& stubPath, std::string& problem)
{
    const std::string name = stubName(arch);
    const std::string folder = ownFolder();
    const std::string installed = folder + ORVA_PACK_STUB_DIR_FROM_BIN + name;
    const std::string beside = folder + name;
    // The order sets the preference: when both exist, the installed stub is taken over the one
    // beside the packer.
    for (const std::string& candidate : {installed, beside}) {
        // Asks only whether the file exists. A stub that exists but cannot be read is still chosen
        // here, rather than passed over for the other candidate.
        if (access(candidate.c_str(), F_OK) == 0) {
            stubPath = candidate;
            return true;
        }
    }
    // Both paths are named, so the user sees exactly where a stub was expected.
    problem = "no stub for " + arch + " found: neither " + installed + " nor " + beside +
              " exists (name one with --stub)";
    return false;
}

// Stops reading once the comment is past the limit, so it reads at most one
// buffer (4096 bytes) more than the limit: enough for the comment check to
// refuse a longer file.
bool readComment(const std::string& path, std::string& comment, std::string& problem)
{
    // No comment file is a normal case: the comment stays empty and the call succeeds.
    if (path.empty())
        return true;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = systemProblem("cannot read the comment file", path, errno);
        return false;
    }
    char buffer[4096];
    ssize_t got = 0;
    // The test is "<=" so that the loop can go past the limit. With full reads, a 100,000-byte
    // file stops after 16 of them at 65,536 bytes, more than the 65,531 allowed, and checkComment
    // then sees that it is too long. Stopping at the limit exactly would silently cut the file to
    // a valid length.
    while (comment.size() <= kMaxCommentBytes) {
        got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        comment.append(buffer, static_cast<size_t>(got));
    }
    // Saved before close, which may change errno. It is used only if the last read failed; after a
    // normal end its value means nothing.
    const int readError = errno;
    close(fd);
    // got still holds the result of the last read: negative for an error, 0 at the end of the
    // file, positive when the size limit ended the loop.
    if (got < 0) {
        problem = systemProblem("cannot read the comment file", path, readError);
        return false;
    }
    return true;
}

// Leaves entryTime unset when the variable is missing or empty, so that entries keep their own
// times. A value that is set but malformed is an error rather than ignored, as the package would
// otherwise carry times nobody asked for.
bool readEntryTime(std::optional<time_t>& entryTime, std::string& problem)
{
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr || *text == '\0')
        return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    // The same digit test as in parseThreads, since strtoull too would accept "-1" and wrap it.
    // The upper bound keeps the number within a signed 64-bit time.
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 ||
        seconds > static_cast<unsigned long long>(INT64_MAX)) {
        problem = "SOURCE_DATE_EPOCH must be a number of seconds since 1970, not '" +
                  std::string(text) + "'";
        return false;
    }
    entryTime = static_cast<time_t>(seconds);
    return true;
}

// Catches a mistyped --stub before any compression starts. It asks only for the file's status,
// following links, and looks at nothing inside it.
bool checkStubExists(const std::string& stubPath, std::string& problem)
{
    struct stat info;
    if (stat(stubPath.c_str(), &info) != 0) {
        problem = systemProblem("cannot read the stub", stubPath, errno);
        return false;
    }
    return true;
}

// A package written inside the product folder would be packed into the
// next package made from it.
bool checkPackageOutsideProduct(const std::string& packagePath,
                                const std::string& productFolder, std::string& problem)
{
    // The parent folder is resolved, not the package path, because the package usually does not
    // exist yet.
    const std::string packageFolder = resolvedPath(parentFolder(packagePath));
    const std::string product = resolvedPath(productFolder);
    // Without both resolved paths there is nothing to compare, so this check passes and adds no
    // message of its own.
    if (packageFolder.empty() || product.empty())
        return true;
    // Comparing resolved paths means that a link or ".." cannot hide the overlap. With the product
    // at /src/app, a package in /src/app/out is refused, and so is one directly in /src/app.
    if (isInside(packageFolder, product)) {
        problem = "the package " + packagePath + " must not be written inside the product folder";
        return false;
    }
    return true;
}

void prepareProcess()
{
    silenceDependency();
    // DOS times are broken-down local times; in UTC the same tree gives the
    // same bytes on every machine.
    setenv("TZ", "UTC0", 1);
    // Makes the C library take up the new TZ now, as localtime_r is not bound to read it again by
    // itself.
    tzset();
}

// "files and bytes done" on standard error, rewritten in place on a
// terminal, at most ten times a second; nothing when not shown.
class Progress {
public:
    // The totals come from the planned sizes and leave folders out, just as entryWritten does; the
    // two must count alike or the last file would not be recognised.
    Progress(const std::vector<PlannedEntry>& entries, bool shown) : shown_(shown)
    {
        for (const PlannedEntry& entry : entries) {
            if (!entry.folder) {
                ++totalFiles_;
                totalBytes_ += entry.size;
            }
        }
    }

    void entryWritten(const PlannedEntry& entry)
    {
        // Folders hold no content, so they neither count nor cause a redraw.
        if (entry.folder)
            return;
        ++files_;
        bytes_ += entry.size;
        // Worked out before the throttle below, so that the final state is drawn even if the last
        // file follows within 100 ms of the previous redraw. Without this, the line could stop at
        // 41/42 files.
        const bool last = files_ == totalFiles_;
        const uint64_t now = monotonicMilliseconds();
        if (!shown_ || (!last && now - lastShown_ < 100))
            return;
        lastShown_ = now;
        // The "\r" goes back to the start of the line, and no newline follows. The counts only
        // grow, so new text is never shorter than the old and leaves no remains behind it.
        std::fprintf(stderr, "\r%s: %zu/%zu files, %.1f/%.1f MiB", kPackerName, files_,
                     totalFiles_, mebibytes(bytes_), mebibytes(totalBytes_));
        lineOpen_ = true;
    }

    // Ends the progress line, so that what follows starts a line of its own.
    void finish()
    {
        // Does nothing when no line was drawn, so it can be called after any run, shown or not,
        // and more than once.
        if (lineOpen_)
            std::fputc('\n', stderr);
        lineOpen_ = false;
    }

private:
    static uint64_t monotonicMilliseconds()
    {
        // The monotonic clock is not moved when the system time is set, so the difference taken in
        // entryWritten cannot go negative and wrap around.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // 2 s and 345,678,901 ns give 2000 + 345 = 2345.
        return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    }
    static double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

    bool shown_;
    // True while the cursor stands at the end of a progress line that has no newline yet.
    bool lineOpen_ = false;
    size_t files_ = 0;
    size_t totalFiles_ = 0;
    uint64_t bytes_ = 0;
    uint64_t totalBytes_ = 0;
    uint64_t lastShown_ = 0;
};

// Every refusal is collected, so that one run names them all.
std::vector<std::string> checkRequest(const Options& options, PackRequest& request,
                                      std::vector<PlannedEntry>& entries)
{
    std::vector<std::string> problems;
    std::string problem;
    // Takes the result of a check that has already run and filled problem, since the argument is
    // evaluated before the call. Clearing the text afterwards keeps one check's message out of the
    // next.
    const auto note = [&](bool passed) {
        if (!passed)
            problems.push_back(problem);
        problem.clear();
    };
    // Within each "&&" chain the second check runs only if the first passed, so an unreadable
    // comment file gives one message, not two.
    note(readComment(options.commentPath, request.comment, problem) &&
         checkComment(request.comment, problem));
    note(readEntryTime(request.entryTime, problem));
    request.stubPath = options.stubPath;
    // An empty --arch becomes the packer's own here, so findDefaultStub gets a real name. It goes
    // unused when --stub was given.
    const std::string arch = options.arch.empty() ? ORVA_PACK_OWN_ARCH : options.arch;
    note((!request.stubPath.empty() || findDefaultStub(arch, request.stubPath, problem)) &&
         checkStubExists(request.stubPath, problem));
    note(checkPackageOutsideProduct(options.packagePath, options.productFolder, problem));
    // Appends its own problems, one for each path.
    (void)planProduct(options.productFolder, options.plan, entries, problems);
    // Counted over the entries that passed: a limit they break, all do.
    note(checkPackageLimits(entries, problem));
    return problems;
}

// The secret key opened before anything is packed: a wrong passphrase is
// refused at once, not after the compression.
bool openSigningKey(const Options& options, std::optional<SigningKey>& key,
                    std::string& problem)
{
    // Without --sign, key stays empty, and that is how pack knows the package is not to be signed.
    if (options.secretKeyPath.empty())
        return true;
    // Filled before the read, so key is set even when reading fails; the caller must go by the
    // returned value, not by whether key is set.
    key.emplace();
    return readSecretKey(options.secretKeyPath, options.passphrase, *key, problem);
}

// Runs in three stages: check the request and plan the entries, open the key, then write. Nothing
// is written unless the first two leave no problem.
int pack(const Options& options)
{
    PackRequest request;
    request.packagePath = options.packagePath;
    request.threads = options.threads;
    std::vector<PlannedEntry> entries;
    std::vector<std::string> problems = checkRequest(options, request, entries);
    std::optional<SigningKey> signingKey;
    std::string keyProblem;
    // The key is opened only when all else has passed, so nobody is asked for a passphrase in a
    // run that is going to be refused anyway.
    if (problems.empty() && !openSigningKey(options, signingKey, keyProblem))
        problems.push_back(keyProblem);
    if (signingKey) {
        // The request only points at the key, so signingKey must stay alive and in place until
        // writePackage has returned.
        request.signingKey = &*signingKey;
        request.detached = options.detached;
        // With SOURCE_DATE_EPOCH set, the signature carries that time too, so that it does not
        // vary with the moment of the run.
        request.signatureTime = request.entryTime.value_or(time(nullptr));
    }
    if (!problems.empty()) {
        for (const std::string& problem : problems)
            report(problem);
        return kPackExitFailure;
    }
    if (!options.quiet) {
        for (const std::string& warning : packageWarnings(entries))
            report("warning: " + warning);
    }
    // Progress is drawn only on a terminal; in a log file, the "\r" rewrites would pile up as one
    // long line.
    Progress progress(entries, !options.quiet && isatty(STDERR_FILENO) == 1);
    // Captures progress by reference, so progress has to outlive the writePackage call below.
    request.entryWritten = [&progress](const PlannedEntry& entry) { progress.entryWritten(entry); };
    std::string problem;
    const bool written = writePackage(request, entries, problem);
    // Comes before any report, or an error message would be glued to the end of the progress line.
    progress.finish();
    // Done before the result is looked at, so the secret key is wiped from memory after a failed
    // write as well. sodium_memzero is used because the compiler may drop a plain memset on data
    // that is not read again.
    if (signingKey)
        sodium_memzero(signingKey->secretKey, sizeof signingKey->secretKey);
    if (!written) {
        report(problem);
        return kPackExitFailure;
    }
    return kPackExitSuccess;
}

// The option says "no passphrase" while makeKeyPair asks whether to encrypt, hence the negation in
// the call.
int makeNewKey(const Options& options)
{
    std::string keyId;
    std::string problem;
    if (!makeKeyPair(options.newKeyName, !options.noPassphrase, options.passphrase, keyId,
                     problem)) {
        report(problem);
        return kPackExitFailure;
    }
    std::printf("%s.pub and %s.key: key %s%s\n", options.newKeyName.c_str(),
                options.newKeyName.c_str(), keyId.c_str(),
                options.noPassphrase ? ", the secret key unencrypted" : "");
    return kPackExitSuccess;
}

// With --key, the signature must be by that key. Without it, a null pointer is passed and the
// package is checked against the key it carries, which shows that it is intact but not who signed
// it.
int verify(const Options& options)
{
    std::optional<PublicKey> expected;
    std::string problem;
    if (!options.publicKeyPath.empty()) {
        expected.emplace();
        // An unreadable key file ends the run here. Going on without it would quietly turn the
        // check into the weaker one against the package's own key.
        if (!readPublicKey(options.publicKeyPath, *expected, problem)) {
            report(problem);
            return kPackExitFailure;
        }
    }
    std::vector<std::string> problems;
    std::string summary;
    if (!verifyPackage(options.verifyPath, expected ? &*expected : nullptr, problems, summary)) {
        // One line for each fault, on standard error; the summary is printed only when the whole
        // package holds.
        for (const std::string& found : problems)
            report(found);
        return kPackExitFailure;
    }
    std::printf("%s\n", summary.c_str());
    return kPackExitSuccess;
}

} // namespace

int main(int argc, char** argv)
{
    // Comes first because the time zone has to be set before any file time is converted.
    prepareProcess();
    Options options;
    std::string problem;
    if (!parseCommandLine(argc, argv, options, problem)) {
        report(problem + " (see " + kPackerName + " --help)");
        // Status 2 marks a command line that could not be accepted, and status 1 a run that
        // failed, so a script can tell them apart.
        return kPackExitUsage;
    }
    if (options.help) {
        std::fputs(kHelpText, stdout);
        return kPackExitSuccess;
    }
    if (options.version) {
        std::printf("%s %s\n", kPackerName, ORVA_PACK_VERSION);
        return kPackExitSuccess;
    }
    // Must precede all key and signature work. A negative result is the only failure: 0 means
    // started and 1 means it already was. Placed after help and version, which therefore do not
    // depend on it.
    if (sodium_init() < 0) {
        report("cannot start libsodium");
        return kPackExitFailure;
    }
    // checkModeOptions has refused --new-key together with --verify, so the order of these two
    // tests decides nothing.
    if (!options.newKeyName.empty())
        return makeNewKey(options);
    if (!options.verifyPath.empty())
        return verify(options);
    return pack(options);
}
