// Images for desktop tests: a pattern in which every byte differs from its neighbours (so a wrong
// offset or stride shows), and PNG decoding through libpng to compare what the host encoded.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "desktop/desktop_platform.h"

namespace velkor::testing {

inline desktop::RgbaImage pattern(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 3) {
  desktop::RgbaImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return image;
}

inline desktop::RgbaImage decode_png(std::string_view bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) << png.message;
  png.format = PNG_FORMAT_RGBA;
  desktop::RgbaImage image{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  EXPECT_TRUE(png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) << png.message;
  return image;
}

}  // namespace velkor::testing
