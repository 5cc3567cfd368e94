/*
 * Checks the image steps on packed RGBA buffers: cropping, shrinking to bounds, PNG and JPEG
 * encoding, and the frame hash. Small images are built in memory, passed through one function, and
 * compared by pixel or by byte with values worked out by hand or decoded again by a separate
 * decoder. Size checks come before pixel reads, since the pixel helper does no bounds checking of
 * its own.
 */
#include "desktop/desktop_image.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

#include "support/images.h"

namespace velkor::desktop {
namespace {

RgbaImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  // The cast comes before the multiplications so that the byte count is computed in std::size_t,
  // not in 32 bits.
  RgbaImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = rgba[i % 4];
  return image;
}

using testing::pattern;

std::array<std::uint8_t, 4> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other without padding, so in an image 5 wide the pixel (1, 2) starts at byte
  // (2 * 5 + 1) * 4 = 44. The caller must pass coordinates inside the image.
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

TEST(DesktopImage, CropCutsTheRegionClippedToTheImage) {
  const RgbaImage image = pattern(5, 4);
  struct Case {
    std::uint32_t x, y, width, height;
    std::uint32_t want_width, want_height;
  };
  // The start may lie on or past the edge. From (3, 2) in a 5x4 image a 10x10 request leaves 5 - 3
  // = 2 by 4 - 2 = 2. From (9, 9) the answer must be 0x0, although the unsigned 5 - 9 would wrap
  // to a huge width.
  for (const Case& c : {Case{1, 1, 2, 2, 2, 2}, Case{0, 0, 5, 4, 5, 4}, Case{3, 2, 10, 10, 2, 2},
                        Case{5, 4, 3, 3, 0, 0}, Case{9, 9, 1, 1, 0, 0}, Case{4, 0, 1, 4, 1, 4}}) {
    const RgbaImage cut = crop_image(image, c.x, c.y, c.width, c.height);
    ASSERT_EQ(cut.width, c.want_width) << c.x << "," << c.y;
    ASSERT_EQ(cut.height, c.want_height) << c.x << "," << c.y;
    // This has to hold before the loop below reads pixels. For an empty cut the loop body never
    // runs.
    ASSERT_EQ(cut.pixels.size(), static_cast<std::size_t>(cut.width) * cut.height * 4);
    for (std::uint32_t y = 0; y < cut.height; ++y) {
      for (std::uint32_t x = 0; x < cut.width; ++x) EXPECT_EQ(pixel(cut, x, y), pixel(image, c.x + x, c.y + y));
    }
  }
}

TEST(DesktopImage, ResizeFitsTheBoundsKeepingTheAspectAndNeverEnlarges) {
  struct Case {
    std::uint32_t width, height;
    std::optional<std::uint32_t> max_width, max_height;
    std::uint32_t want_width, want_height;
  };
  // The tighter bound sets one scale for both sides. For 2880x1800 in 640x640 the ratios are 640 /
  // 2880 = 0.222 and 640 / 1800 = 0.356; the smaller wins, and 1800 * 0.222 gives 400. A missing
  // bound leaves its side to follow the other, so 1280x1080 with width 640 halves to 540.
  for (const Case& c : {
           Case{2880, 1800, 640, 640, 640, 400},
           Case{1280, 1080, 640, std::nullopt, 640, 540},
           Case{2880, 1800, 0, std::nullopt, 1, 1},         // a 0 bound counts as 1
           Case{100, 10, 0, std::nullopt, 1, 1},            // the short side keeps at least one pixel
           Case{1440, 900, 5000, std::nullopt, 1440, 900},  // never enlarged
           Case{1440, 900, std::nullopt, std::nullopt, 1440, 900},
           Case{3, 3, 2, 2, 2, 2},
       }) {
    const RgbaImage out = resize_to_bounds(filled(c.width, c.height, {10, 20, 30, 40}), c.max_width, c.max_height);
    EXPECT_EQ(out.width, c.want_width) << c.width << "x" << c.height;
    EXPECT_EQ(out.height, c.want_height) << c.width << "x" << c.height;
    // A short buffer must stop the test here, because the next check reads the last pixel.
    ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(out.width) * out.height * 4);
    // A flat image stays flat whatever the filter.
    EXPECT_EQ(pixel(out, out.width - 1, out.height - 1), (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
  }
}

TEST(DesktopImage, UnchangedSizeKeepsThePixels) {
  const RgbaImage image = pattern(7, 5);
  // A bound equal to the size and one above it both leave the bytes as they are.
  EXPECT_EQ(resize_to_bounds(image, 7, 5).pixels, image.pixels);
  EXPECT_EQ(resize_to_bounds(image, 100, std::nullopt).pixels, image.pixels);
}

TEST(DesktopImage, ShrinkingWeighsEveryInputUnderTheStretchedTriangle) {
  // Halving stretches the triangle to a radius of two input pixels: the first output pixel (centre
  // 1.0) weighs inputs 0, 1, 2 as 3/4, 3/4, 1/4, the second (centre 3.0) inputs 1, 2, 3 as 1/4,
  // 3/4, 3/4. Plain bilinear sampling would give 127.5 for both.
  const std::uint8_t a = 0, b = 255;
  // Red runs 0, 255, 0, 255 and green the reverse, blue stays at 7, and alpha follows green. Red
  // reaches its full value just where alpha is 0, so weighting colour by alpha would change the
  // expected results.
  RgbaImage row{4, 1, {a, b, 7, 255, b, a, 7, 0, a, b, 7, 255, b, a, 7, 0}};
  const RgbaImage out = resize_to_bounds(row, 2, std::nullopt);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 1u);
  // 255 * 0.75 / 1.75 = 109.29; 255 / 1.75 = 145.71; channels are filtered independently.
  EXPECT_EQ(pixel(out, 0, 0), (std::array<std::uint8_t, 4>{109, 146, 7, 146}));
  // Red takes inputs 1 and 3: 255 * (1/4 + 3/4) / 1.75 = 145.71, rounded to 146. Green and alpha
  // have only input 2: 255 * 3/4 / 1.75 = 109.29, rounded to 109.
  EXPECT_EQ(pixel(out, 1, 0), (std::array<std::uint8_t, 4>{146, 109, 7, 109}));

  // The same pattern standing up gives the same values: the passes are the same filter.
  RgbaImage column{1, 4, row.pixels};
  // The row's bytes serve as a column unchanged because pixels are packed: four in sequence are
  // one row of four or four rows of one. The two results can be compared byte for byte for the
  // same reason.
  const RgbaImage down = resize_to_bounds(column, std::nullopt, 2);
  ASSERT_EQ(down.width, 1u);
  ASSERT_EQ(down.height, 2u);
  EXPECT_EQ(down.pixels, out.pixels);
}

RgbaImage decode_png(const std::vector<std::uint8_t>& bytes) {
  // The view borrows the bytes without copying them, so the vector must outlive the call.
  return testing::decode_png(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(DesktopImage, PngDecodesToTheSamePixels) {
  // The last image has colour under an alpha of 0. Those bytes must survive the round trip, which
  // they would not if colour were multiplied by alpha on the way.
  for (const auto& image : {pattern(7, 5), pattern(1, 1), filled(64, 3, {1, 2, 3, 0})}) {
    auto encoded = encode_png(image);
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    const RgbaImage back = decode_png(*encoded);
    EXPECT_EQ(back.width, image.width);
    EXPECT_EQ(back.height, image.height);
    EXPECT_EQ(back.pixels, image.pixels);
  }
}

TEST(DesktopImage, PngOfAnEmptyImageFailsWithTheEncodersText) {
  // A default image is 0 by 0. The failure must arrive as an error result with a text, not as a
  // success holding no bytes.
  auto encoded = encode_png(RgbaImage{});
  ASSERT_FALSE(encoded.ok());
  EXPECT_FALSE(encoded.error().empty());
}

TEST(DesktopImage, JpegKeepsSizeAndColoursAndDropsAlphaWithoutBlending) {
  // Fully transparent pixels still encode their colour: alpha is dropped, not blended onto black.
  const RgbaImage image = filled(33, 17, {200, 40, 90, 0});
  auto encoded = encode_jpeg(image, 75);
  ASSERT_TRUE(encoded.ok()) << encoded.error();
  // A JPEG stream opens with the two marker bytes FF D8; the size is checked first so that both
  // can be indexed.
  ASSERT_GE(encoded->size(), 2u);
  EXPECT_EQ((*encoded)[0], 0xFF);
  EXPECT_EQ((*encoded)[1], 0xD8);

  // Ties tjDestroy to the pointer, so the decompressor is released even when a failed ASSERT
  // leaves the test early.
  struct Closer {
    void operator()(void* handle) const { tjDestroy(handle); }
  };
  std::unique_ptr<void, Closer> handle(tjInitDecompress());
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  ASSERT_EQ(
      tjDecompressHeader3(handle.get(), encoded->data(), encoded->size(), &width, &height, &subsampling, &colourspace),
      0);
  EXPECT_EQ(width, 33);
  EXPECT_EQ(height, 17);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  // The 0 after width is the pitch and means rows without padding, width * 3 bytes each, which is
  // how rgb was sized.
  ASSERT_EQ(tjDecompress2(handle.get(), encoded->data(), encoded->size(), rgb.data(), width, 0, height, TJPF_RGB, 0),
            0);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    // JPEG is lossy, so each channel may be off by up to 4. Blending onto black at alpha 0 would
    // give values near 0 instead.
    EXPECT_NEAR(rgb[i], 200, 4);
    EXPECT_NEAR(rgb[i + 1], 40, 4);
    EXPECT_NEAR(rgb[i + 2], 90, 4);
  }
}

TEST(DesktopImage, FrameHashIsSipHash13WithZeroKeysOverTheLengthAndTheBytes) {
  // Reference values from CPython's own SipHash-1-3 (hash() of bytes with PYTHONHASHSEED=0, which
  // zeroes the keys) over the 8-byte little-endian length followed by the bytes, agreeing with a
  // separate plain-Python SipHash-1-3.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t want;
  };
  std::vector<std::uint8_t> long_pattern(7 * 5 * 4);
  // The cast keeps the low eight bits, so the pattern wraps: i = 36 gives 255 and i = 37 gives
  // 262, stored as 6.
  for (std::size_t i = 0; i < long_pattern.size(); ++i) long_pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (const Case& c : {
           Case{{}, 0xbd60acb658c79e45ULL},
           Case{{1, 2, 3, 4}, 0x7229c8d86d1c632fULL},
           Case{{0, 0, 0, 255, 255, 255, 255, 255}, 0x92b91d1d1dbc59d2ULL},
           Case{{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}, 0x9b7cc83982cb6f75ULL},
           Case{long_pattern, 0x1012930facee8502ULL},
       }) {
    // The image is one row of size / 4 pixels, so each byte count must be a multiple of four. The
    // long pattern becomes 35x1 and the empty one 0x1; the width and height themselves are not
    // part of the hashed data.
    RgbaImage image{static_cast<std::uint32_t>(c.bytes.size() / 4), 1, c.bytes};
    EXPECT_EQ(frame_hash(image), c.want) << c.bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace velkor::desktop
