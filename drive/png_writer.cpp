/*
 * Turns raw RGB bytes into a PNG held in memory, using libpng's simplified write API. The sizes
 * are checked against the data first, since libpng is told only the dimensions and would read past
 * the end of a short buffer.
 */
#include "drive/png_writer.h"

#include <png.h>

#include <limits>

namespace velmora::drive {

std::string encode_rgb_png(std::string_view rgb, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0)
        throw PngError("cannot write an empty image (" + std::to_string(width) + "x" +
                       std::to_string(height) + ")");
    constexpr auto MAX_SIDE = static_cast<std::int64_t>(PNG_UINT_31_MAX);
    if (width > MAX_SIDE || height > MAX_SIDE) throw PngError("image too large");
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    // Dividing the maximum by 3 and by h finds an overflowing w * h * 3 before the product is
    // formed. A 3x2 image needs 18 bytes.
    if (w > std::numeric_limits<std::uint64_t>::max() / 3 / h || rgb.size() < w * h * 3)
        throw PngError("not enough image data");

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGB;

    // First pass sizes the buffer, second pass writes into it.
    png_alloc_size_t size = 0;
    // Row stride 0 tells libpng that the rows are packed without padding.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr))
        throw PngError(std::string("PNG encoding failed: ") + image.message);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        throw PngError("PNG encoding failed: " + message);
    }
    out.resize(size);
    return out;
}

}  // namespace velmora::drive
