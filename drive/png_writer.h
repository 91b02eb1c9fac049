#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::drive {

struct PngError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Encodes raw RGB pixels (3 bytes per pixel, rows from the top, no padding between rows) as
// PNG. Bytes beyond width * height * 3 are ignored; too few bytes, or an empty image, throw.
std::string encode_rgb_png(std::string_view rgb, std::int64_t width, std::int64_t height);

}  // namespace velmora::drive
