// Recognises the messages that a failed run ends with, in output whose
// names may hold any bytes: the fuzz target and the corruption sweep judge
// every run by them. Header-only, so the fuzz target needs no test library.
//
// Plain loops rather than std::string's searches: libFuzzer hooks memcmp,
// and its hook made the checks cost more than the runs.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

namespace orva::test {

inline bool matchesAt(const std::string& text, size_t at, const std::string& pattern)
{
    if (at > text.size() || text.size() - at < pattern.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i)
        if (text[at + i] != pattern[i])
            return false;
    return true;
}

// The last place at or before `before` where pattern starts, or npos.
inline size_t findLast(const std::string& text, const std::string& pattern, size_t before)
{
    if (text.size() < pattern.size() || pattern.empty())
        return std::string::npos;
    for (size_t at = std::min(before, text.size() - pattern.size()) + 1; at-- > 0;)
        if (text[at] == pattern[0] && matchesAt(text, at, pattern))
            return at;
    return std::string::npos;
}

inline bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && matchesAt(text, text.size() - tail.size(), tail);
}

// "...' (error <n>: <strerror(n)>).\n" at the very end, n a real errno, after
// the opening words of a message at the start of a line; the name in
// between may hold any bytes.
inline bool endsWithErrorMessage(const std::string& out, const std::string& opening)
{
    const size_t at = findLast(out, "' (error ", std::string::npos);
    if (at == std::string::npos)
        return false;
    const size_t start = findLast(out, opening, at);
    if (start == std::string::npos || (start > 0 && out[start - 1] != '\n'))
        return false;
    size_t end = at + 9;
    unsigned long code = 0;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9' && code < 100000)
        code = code * 10 + static_cast<unsigned long>(out[end++] - '0');
    if (end == at + 9 || code == 0)
        return false;
    const std::string rest = std::string(": ") + std::strerror(static_cast<int>(code)) + ").\n";
    return out.size() - end == rest.size() && matchesAt(out, end, rest);
}

// "Can not install into '<folder>' (error 28: ...): the package needs ...
// inodes are available.\n" as the last line.
inline bool endsWithSpaceRefusal(const std::string& out)
{
    if (out.size() < 2)
        return false;
    const size_t start = findLast(out, "Can not install into '", std::string::npos);
    const size_t lastBreak = findLast(out, "\n", out.size() - 2);
    return start != std::string::npos && (start == 0 || out[start - 1] == '\n') &&
           (lastBreak == std::string::npos || lastBreak < start) &&
           endsWith(out, " inodes are available.\n");
}

// Whether out ends with one of the defined messages of a run that exits 1:
// an entry that cannot be created or written, a destination too small, or
// a package (named as the stub names it) that cannot be opened, holds no
// readable archive, or whose list of entries is damaged.
inline bool endsWithFailureMessage(const std::string& out, const std::string& package)
{
    return endsWithErrorMessage(out, "Can not create file/directory '") ||
           endsWithSpaceRefusal(out) ||
           endsWithErrorMessage(out, "Can not open package file '" + package) ||
           endsWith(out, "Package file '" + package + "' holds no readable archive.\n") ||
           endsWith(out, "Package file '" + package +
                             "' is damaged: its list of entries ends early.\n");
}

}  // namespace orva::test
