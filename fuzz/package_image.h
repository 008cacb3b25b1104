// The executable image that every fuzz input is appended to. The seeds are
// built for this image's size, so their absolute offsets match.
#pragma once

#include <cstddef>
#include <string>

namespace orva::fuzz {

inline constexpr size_t kImageSize = 1024;

// Stands in for the stub's own executable: an ELF-looking start and a
// pattern the archive reader never mistakes for a ZIP record.
inline std::string packageImage()
{
    std::string image = "\x7f" "ELF";
    while (image.size() < kImageSize)
        image.push_back(static_cast<char>('a' + image.size() % 26));
    return image;
}

// The first byte of every input chooses the run's options.
inline constexpr unsigned char kInputTestMode = 0x01;         // -t
inline constexpr unsigned char kInputVerbose = 0x02;      // -v
inline constexpr unsigned char kInputDestinationExists = 0x04;  // made before the run

}  // namespace orva::fuzz
