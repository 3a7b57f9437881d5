// Bitmap reading for the PDF writer: headers, row padding, bottom-up order, BGR to RGB.
#include "printing/bmp_reader.h"

#include <cstring>

namespace {

// Reads a little-endian 32-bit field, the byte order of every BMP header field.
std::uint32_t le32(const unsigned char *p)
{
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::int32_t le32s(const unsigned char *p)
{
  return static_cast<std::int32_t>(le32(p));
}

} // namespace

// Takes the 14-byte file header plus a 40-byte info header (54 bytes together) and refuses any
// other info header size. It returns 1 only for a positive width and height, so a top-down file,
// whose height is negative, is refused too.
int bmp_read_info(const unsigned char *data, std::size_t size, bmp_info &info)
{
  info = bmp_info{};
  if (!data || size < 54 || data[0] != 'B' || data[1] != 'M' || le32(data + 14) != 40)
    return 0;
  info.width = le32s(data + 18);
  info.height = le32s(data + 22);
  info.bits_per_pixel = static_cast<std::uint16_t>(data[28] | (data[29] << 8));
  info.xdpi = le32s(data + 38);
  info.ydpi = le32s(data + 42);
  info.pixel_offset = le32(data + 10);
  return info.width > 0 && info.height > 0 ? 1 : 0;
}

int bmp_decode(const unsigned char *data, std::size_t size, bmp_image &image, const char **error)
{
  const char *dummy;
  if (!error)
    error = &dummy;
  image.pixels.clear();
  if (!bmp_read_info(data, size, image.info)) {
    *error = "dimension";
    return 0;
  }
  const bmp_info &info = image.info;
  if (info.bits_per_pixel != 8 && info.bits_per_pixel != 24) {
    *error = "depth";
    return 0;
  }
  const std::uint64_t b = info.bits_per_pixel / 8;
  const std::uint64_t w = static_cast<std::uint64_t>(info.width);
  const std::uint64_t h = static_cast<std::uint64_t>(info.height);
  const std::uint64_t line = w * b;
  const std::uint64_t stride = (line + 3) & ~std::uint64_t{3};
  const std::uint64_t need = stride * (h - 1) + line;  // the last row needs no padding
  if (line * h > BMP_MAX_IMAGE_BYTES || info.pixel_offset > size || need > size - info.pixel_offset) {
    *error = "size";
    return 0;
  }
  image.components = static_cast<int>(b);
  image.pixels.resize(line * h);
  const unsigned char *rows = data + info.pixel_offset;
  unsigned char *out = image.pixels.data();
  for (std::uint64_t y = 0; y < h; ++y, out += line) {
    // The file stores the bottom row first, so output row y reads file row h-1-y.
    const unsigned char *src = rows + (h - 1 - y) * stride;
    // 8-bit samples are copied as they stand; no colour table is applied here.
    if (b == 1) {
      std::memcpy(out, src, line);
      continue;
    }
    for (std::uint64_t i = 0; i < line; i += 3) {
      // 24-bit pixels are stored blue, green, red; this swaps them to red, green, blue.
      out[i] = src[i + 2];
      out[i + 1] = src[i + 1];
      out[i + 2] = src[i];
    }
  }
  return 1;
}
