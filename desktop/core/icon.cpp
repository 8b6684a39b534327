/*
 * Draws the application icon pixel by pixel and packs it into a PNG held in memory, with zlib for
 * compression and checksums. AppIconPng ties the steps together: AppIconRgba computes the pixels,
 * EncodePngRgba adds the row filter bytes, compresses the result and frames it through Chunk. The
 * edges come out smooth because each shape is turned into a coverage between 0 and 1 from its
 * distance to the pixel centre.
 */
#include "core/icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <zlib.h>

namespace quelt::desktop {
namespace {

// Most significant byte first, the order PNG uses for its integers.
void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the data alone, while the checksum covers type and data together. The type
// must point to at least four characters.
void Chunk(std::string& out, const char* type, const std::string& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutU32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                           static_cast<uInt>(body.size()))));
}

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

std::string EncodePngRgba(const std::string& rgba, int width, int height) {
  std::string raw;
  // Each row takes one filter byte plus four bytes per pixel: 256 x 256 gives 256 * 1025 = 262400
  // bytes.
  raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 4 + 1));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    raw.append(rgba, static_cast<size_t>(y) * width * 4, static_cast<size_t>(width) * 4);
  }
  // cap goes in as the buffer size and comes back as the compressed length, hence the resize
  // afterwards.
  uLongf cap = compressBound(static_cast<uLong>(raw.size()));
  std::string z(cap, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &cap, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  z.resize(cap);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutU32(ihdr, static_cast<uint32_t>(width));
  PutU32(ihdr, static_cast<uint32_t>(height));
  ihdr += static_cast<char>(8);  // bit depth
  ihdr += static_cast<char>(6);  // colour type RGBA
  ihdr += '\0';                  // compression
  ihdr += '\0';                  // filter
  ihdr += '\0';                  // not interlaced
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  return png;
}

std::string AppIconRgba(int size) {
  std::string px(static_cast<size_t>(size) * size * 4, '\0');
  const double s = size, radius = s * 0.22, c = s / 2;
  const double ringR = s * 0.26, ringW = s * 0.075;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double fx = x + 0.5, fy = y + 0.5;
      // Rounded square coverage.
      double dx = std::max(std::abs(fx - c) - (c - radius), 0.0);
      double dy = std::max(std::abs(fy - c) - (c - radius), 0.0);
      // At size 256 the radius is 56.32. The corner pixel has dx = dy = 55.82, a distance of about
      // 78.9, so its coverage clamps to 0 and it is transparent.
      double tile = Clamp01(radius - std::hypot(dx, dy) + 0.5);
      // Diagonal gradient from #1b2230 to #0e1116.
      double t = (fx + fy) / (2 * s);
      double r = 0x1b + (0x0e - 0x1b) * t, g = 0x22 + (0x11 - 0x22) * t, b = 0x30 + (0x16 - 0x30) * t;
      // Ring and tail in #7aa2f7.
      double d = std::abs(std::hypot(fx - c, fy - c) - ringR);
      double ring = Clamp01(ringW / 2 - d + 0.5);
      // Tail: a segment from the ring's lower right outwards.
      double ax = c + ringR * 0.55, ay = c + ringR * 0.55, bx = c + ringR * 1.25, by = c + ringR * 1.25;
      double vx = bx - ax, vy = by - ay;
      // Position of the nearest point along the segment; clamping it to 0..1 gives the tail round
      // ends.
      double k = std::clamp(((fx - ax) * vx + (fy - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
      double td = std::hypot(fx - (ax + k * vx), fy - (ay + k * vy));
      double tail = Clamp01(ringW / 2 - td + 0.5);
      double accent = std::max(ring, tail);
      r = r + (0x7a - r) * accent;
      g = g + (0xa2 - g) * accent;
      b = b + (0xf7 - b) * accent;
      size_t i = (static_cast<size_t>(y) * size + x) * 4;
      px[i] = static_cast<char>(std::lround(r));
      px[i + 1] = static_cast<char>(std::lround(g));
      px[i + 2] = static_cast<char>(std::lround(b));
      px[i + 3] = static_cast<char>(std::lround(255 * tile));
    }
  }
  return px;
}

const std::string& AppIconPng() {
  // Drawn and compressed on the first call, then kept for the life of the process.
  static const std::string kPng = EncodePngRgba(AppIconRgba(256), 256, 256);
  return kPng;
}

}  // namespace quelt::desktop
