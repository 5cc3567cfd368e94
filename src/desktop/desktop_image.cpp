#include "desktop/desktop_image.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace velkor::desktop {
namespace {

// The taps of one output sample of a separable resampling pass: the first input index and the
// normalised weights of the consecutive inputs from there.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// Triangle filter taps from `in` samples to `out` samples (out < in or equal). When shrinking, the
// filter is stretched by the scale so every input sample contributes (plain bilinear would skip
// most of them and alias).
std::vector<Taps> triangle_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> taps(out);
  const double ratio = static_cast<double>(in) / static_cast<double>(out);
  const double scale = std::max(ratio, 1.0);
  const double support = scale;  // the triangle's radius is 1 before stretching
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t left = std::clamp<std::int64_t>(lo, 0, static_cast<std::int64_t>(in) - 1);
    const std::int64_t right = std::clamp<std::int64_t>(hi, left + 1, static_cast<std::int64_t>(in));
    Taps& t = taps[i];
    t.first = static_cast<std::size_t>(left);
    double sum = 0;
    std::vector<double> raw;
    raw.reserve(static_cast<std::size_t>(right - left));
    for (std::int64_t j = left; j < right; ++j) {
      const double distance = std::abs((static_cast<double>(j) + 0.5 - centre) / scale);
      const double w = std::max(0.0, 1.0 - distance);
      raw.push_back(w);
      sum += w;
    }
    if (sum <= 0) {  // cannot happen for a centre inside the image; nearest sample then
      raw.assign(raw.size(), 0.0);
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), left, right - 1);
      raw[static_cast<std::size_t>(nearest - left)] = 1.0;
      sum = 1.0;
    }
    t.weights.reserve(raw.size());
    for (double w : raw) t.weights.push_back(static_cast<float>(w / sum));
  }
  return taps;
}

std::uint8_t to_byte(float v) {
  // Weights are non-negative and sum to one, so v lies in 0..255 up to float error.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

RgbaImage resample(const RgbaImage& image, std::uint32_t new_width, std::uint32_t new_height) {
  const std::size_t in_w = image.width;
  const std::size_t out_w = new_width;
  const auto down = triangle_taps(image.height, new_height);
  const auto across = triangle_taps(image.width, new_width);
  RgbaImage out{new_width, new_height, std::vector<std::uint8_t>(out_w * new_height * 4)};
  // Each output row: the vertical pass into one row of floats, then the horizontal pass from it.
  // No image-sized intermediate: large fresh buffers cost more in page faults than the filter.
  std::vector<float> row(in_w * 4);
  for (std::size_t y = 0; y < new_height; ++y) {
    const Taps& t = down[y];
    std::fill(row.begin(), row.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const std::uint8_t* src = image.pixels.data() + (t.first + k) * in_w * 4;
      for (std::size_t i = 0; i < in_w * 4; ++i) row[i] += w * static_cast<float>(src[i]);
    }
    std::uint8_t* dst = out.pixels.data() + y * out_w * 4;
    for (std::size_t x = 0; x < out_w; ++x) {
      const Taps& h = across[x];
      float acc[4] = {0, 0, 0, 0};
      const float* from = row.data() + h.first * 4;
      for (float w : h.weights) {
        acc[0] += w * from[0];
        acc[1] += w * from[1];
        acc[2] += w * from[2];
        acc[3] += w * from[3];
        from += 4;
      }
      for (int c = 0; c < 4; ++c) dst[x * 4 + static_cast<std::size_t>(c)] = to_byte(acc[c]);
    }
  }
  return out;
}

// Rounds halves away from zero into 32 bits unsigned, saturating.
std::uint32_t round_side(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// ---- SipHash-1-3 ----------------------------------------------------------------------------

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;  // keys zero: the constants alone
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void word(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
  std::uint64_t finish(std::uint64_t last) {
    word(last);
    v2 ^= 0xff;
    round();  // three finalisation rounds
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t m;
  std::memcpy(&m, p, 8);
  if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
  return m;
}

std::uint64_t load_tail(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

RgbaImage crop_image(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                     std::uint32_t height) {
  const std::uint32_t x0 = std::min(x, image.width);
  const std::uint32_t y0 = std::min(y, image.height);
  const std::uint32_t w = std::min(width, image.width - x0);
  const std::uint32_t h = std::min(height, image.height - y0);
  RgbaImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* src = image.pixels.data() + (y0 + row) * stride + static_cast<std::size_t>(x0) * 4;
    std::memcpy(out.pixels.data() + row * row_bytes, src, row_bytes);
  }
  return out;
}

RgbaImage resize_to_bounds(RgbaImage image, std::optional<std::uint32_t> max_width,
                           std::optional<std::uint32_t> max_height) {
  const double w = image.width;
  const double h = image.height;
  const double bound_w = std::max<std::uint32_t>(max_width.value_or(image.width), 1);
  const double bound_h = std::max<std::uint32_t>(max_height.value_or(image.height), 1);
  const double ratio_w = image.width == 0 ? INFINITY : bound_w / w;
  const double ratio_h = image.height == 0 ? INFINITY : bound_h / h;
  const double scale = std::min({ratio_w, ratio_h, 1.0});
  if (scale == 1.0) return image;
  const std::uint32_t new_w = std::max<std::uint32_t>(round_side(w * scale), 1);
  const std::uint32_t new_h = std::max<std::uint32_t>(round_side(h * scale), 1);
  if (new_w == image.width && new_h == image.height) return image;
  // A side of size 0 has nothing to sample: the image stays empty.
  if (image.width == 0 || image.height == 0) return image;
  return resample(image, new_w, new_h);
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of the largest size the encoding can take, instead of a pass that only
  // measures and a second that writes.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return err(message);
  }
  out.resize(size);
  return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  struct Closer {
    void operator()(void* handle) const { tjDestroy(handle); }
  };
  std::unique_ptr<void, Closer> handle(tjInitCompress());
  if (!handle) return err(tjGetErrorStr2(nullptr));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;  // NOLINT(runtime/int): the library's type
  // RGBX reads each pixel's red, green and blue and ignores the fourth byte: alpha is dropped.
  const int rc = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGBX, &buffer, &size, TJSAMP_420, quality, 0);
  if (rc != 0) {
    std::string message = tjGetErrorStr2(handle.get());
    tjFree(buffer);
    return err(message);
  }
  std::vector<std::uint8_t> out(buffer, buffer + size);
  tjFree(buffer);
  return out;
}

std::uint64_t frame_hash(const RgbaImage& image) {
  const std::uint8_t* data = image.pixels.data();
  const std::size_t n = image.pixels.size();
  SipState s;
  s.word(static_cast<std::uint64_t>(n));  // the length prefix is exactly one word
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.word(load_word(data + i));
  const std::uint64_t total = static_cast<std::uint64_t>(n) + 8;
  return s.finish(load_tail(data + i, n - i) | (total << 56));
}

}  // namespace velkor::desktop
