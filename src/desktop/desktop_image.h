// The image steps between a capture and its answer: cutting a region, shrinking into bounds with a
// triangle filter, PNG (libpng) and JPEG (libturbojpeg) encoding, and the frame hash the frame
// clock compares.
// Thread-safety: pure functions over values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/desktop_platform.h"

namespace velkor::desktop {

// The region at (x, y) of size width x height, clipped to the image.
RgbaImage crop_image(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                     std::uint32_t height);

// Shrinks the image to fit the bounds (an absent bound is the image's own side, a 0 bound counts as
// 1), keeping its aspect; never enlarges. Resampled with a triangle filter; an image that keeps its
// size is handed back as it came, without a copy.
RgbaImage resize_to_bounds(RgbaImage image, std::optional<std::uint32_t> max_width,
                           std::optional<std::uint32_t> max_height);

// PNG, 8-bit RGBA. The error text is the encoder's.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// JPEG of the red, green and blue channels (alpha dropped, nothing blended) at the quality given.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality);

// SipHash-1-3 with both keys zero over the pixel bytes' length (8 bytes, little-endian) followed by
// the bytes: the hash the frame clock compares.
std::uint64_t frame_hash(const RgbaImage& image);

}  // namespace velkor::desktop
