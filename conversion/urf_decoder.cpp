// Raster decoder: the file and page headers of Apple raster and of PWG raster, their shared
// line-repeat and pixel codes, colour conversion, 180-degree turn of even duplex Apple raster
// pages, BMP output.
#include "conversion/urf_decoder.h"

#include "conversion/bmp_reader.h"
#include "conversion/colour_swap.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

namespace {

constexpr char kMagic[] = "UNIRAST";
// PWG raster's synchronisation word; its pages carry headers of PWG_PAGE_HEADER_SIZE bytes.
constexpr char kPwgMagic[] = "RaS2";
constexpr std::size_t kNameMax = 4096;

// Buffered reads: the page data is read one code at a time, so a stdio call per byte would
// dominate the decoding time. Each code's bytes (at most 1 + 128 pixels of 8 bytes) are made
// available in one piece, so that the pixel loops work straight from the buffer.
struct urf_reader
{
  FILE *file;
  std::size_t pos;
  std::size_t len;
  unsigned char buf[1 << 16];
};

// Moves the unread bytes to the front and reads on until n are there; false when the file
// ends first.
bool reader_refill(urf_reader &r, std::size_t n)
{
  const std::size_t left = r.len - r.pos;
  std::memmove(r.buf, r.buf + r.pos, left);
  r.pos = 0;
  r.len = left;
  while (r.len < n)
  {
    const std::size_t k = std::fread(r.buf + r.len, 1, sizeof r.buf - r.len, r.file);
    if (k == 0)
      return false;
    r.len += k;
  }
  return true;
}

// Makes the next n bytes (n <= the buffer's size) readable at r.buf + r.pos; false when the
// file ends first.
inline bool reader_need(urf_reader &r, std::size_t n)
{
  return r.len - r.pos >= n || reader_refill(r, n);
}

// Exactly n bytes into out; false at the end of the file.
bool reader_bytes(urf_reader &r, unsigned char *out, std::size_t n)
{
  if (!reader_need(r, n))
    return false;
  std::memcpy(out, r.buf + r.pos, n);
  r.pos += n;
  return true;
}

std::uint32_t be32(const unsigned char *p)
{
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void put_le32(unsigned char *p, std::uint32_t v)
{
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void put_le16(unsigned char *p, std::uint16_t v)
{
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// How a URF pixel becomes a bitmap pixel.
enum class pixel_kind
{
  grey_first,  // grey from the pixel's first byte (8-bit grey, 16-bit grey's high byte,
               // and unknown colour spaces, whose pixels are only consumed)
  black_first, // PWG raster's black: the first byte is the amount of ink, 0 is white
  rgb24,
  rgb48, // high byte of each 16-bit sample
  cmyk32,
  cmyk64,
  lab24,
  lab48,
};

struct page_format
{
  pixel_kind kind;
  std::uint32_t urf_bytes;    // bytes of one URF pixel
  std::uint32_t bitmap_bytes; // 1 or 3
};

// The bitmap format for a colour space and depth; false for a refused pairing.
bool choose_format(unsigned colour_space, unsigned bits, page_format &f)
{
  if (bits == 0 || bits % 8 != 0 || bits > 64 || bits == 40 || bits == 56)
    return false;
  f.urf_bytes = bits / 8;
  f.bitmap_bytes = 3;
  switch (colour_space)
  {
  case 0:
  case 4:
    if (bits != 8 && bits != 16)
      return false;
    f.kind = pixel_kind::grey_first;
    f.bitmap_bytes = 1;
    return true;
  case 1:
    if (bits != 24)
      return false;
    f.kind = pixel_kind::rgb24;
    return true;
  case 3:
  case 5:
    if (bits != 24 && bits != 48)
      return false;
    f.kind = bits == 24 ? pixel_kind::rgb24 : pixel_kind::rgb48;
    return true;
  case 6:
    if (bits != 32 && bits != 64)
      return false;
    f.kind = bits == 32 ? pixel_kind::cmyk32 : pixel_kind::cmyk64;
    return true;
  case 2:
    if (bits == 24 || bits == 48)
    {
      f.kind = bits == 24 ? pixel_kind::lab24 : pixel_kind::lab48;
      return true;
    }
    break;
  default: break;
  }
  // Any other colour space: consumed pixel by pixel to stay in step, shown as grey.
  f.kind = pixel_kind::grey_first;
  f.bitmap_bytes = 1;
  return true;
}

// PWG raster colour spaces the decoder takes (PWG 5102.4 numbering).
enum : unsigned
{
  PWG_RGB = 1,
  PWG_BLACK = 3,
  PWG_CMYK = 6,
  PWG_SGRAY = 18,
  PWG_SRGB = 19,
  PWG_ADOBE_RGB = 20,
};

// The bitmap format for a PWG raster colour space and sample depth: 8 or 16 bits per colour,
// pixels whole bytes. Bi-level and 2- or 4-bit pixels, planar orders and device colour
// spaces are refused (false).
bool choose_pwg_format(unsigned colour_space, unsigned bits_per_color, unsigned bits_per_pixel,
                       page_format &f)
{
  if (bits_per_color != 8 && bits_per_color != 16)
    return false;
  const unsigned wide = bits_per_color == 16;
  f.bitmap_bytes = 3;
  unsigned colours = 3;
  switch (colour_space)
  {
  case PWG_SGRAY:
    colours = 1;
    f.kind = pixel_kind::grey_first;
    f.bitmap_bytes = 1;
    break;
  case PWG_BLACK:
    colours = 1;
    f.kind = pixel_kind::black_first;
    f.bitmap_bytes = 1;
    break;
  case PWG_RGB:
  case PWG_SRGB:
  case PWG_ADOBE_RGB: f.kind = wide ? pixel_kind::rgb48 : pixel_kind::rgb24; break;
  case PWG_CMYK:
    colours = 4;
    f.kind = wide ? pixel_kind::cmyk64 : pixel_kind::cmyk32;
    break;
  default: return false;
  }
  if (bits_per_pixel != colours * bits_per_color)
    return false;
  f.urf_bytes = bits_per_pixel / 8;
  return true;
}

unsigned char cmyk_channel(unsigned c, unsigned k)
{
  return static_cast<unsigned char>(255 - std::min(255u, c + k));
}

double lab_finv(double t)
{
  constexpr double d = 6.0 / 29.0;
  return t > d ? t * t * t : 3.0 * d * d * (t - 4.0 / 29.0);
}

unsigned char srgb_encode(double c)
{
  c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  c = std::clamp(c, 0.0, 1.0);
  return static_cast<unsigned char>(std::lround(c * 255.0));
}

// CIELab (D65) to sRGB, written blue, green, red.
void lab_to_bgr(double l, double a, double b, unsigned char *out)
{
  double fy = (l + 16.0) / 116.0;
  double x = 0.95047 * lab_finv(fy + a / 500.0);
  double y = lab_finv(fy);
  double z = 1.08883 * lab_finv(fy - b / 200.0);
  double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  double bl = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  out[0] = srgb_encode(bl);
  out[1] = srgb_encode(g);
  out[2] = srgb_encode(r);
}

// One URF pixel to one bitmap pixel (grey, or blue, green, red).
inline void convert_pixel(pixel_kind kind, const unsigned char *p, unsigned char *out)
{
  switch (kind)
  {
  case pixel_kind::grey_first: out[0] = p[0]; break;
  case pixel_kind::black_first: out[0] = static_cast<unsigned char>(255 - p[0]); break;
  case pixel_kind::rgb24:
    out[0] = p[2];
    out[1] = p[1];
    out[2] = p[0];
    break;
  case pixel_kind::rgb48:
    out[0] = p[4];
    out[1] = p[2];
    out[2] = p[0];
    break;
  case pixel_kind::cmyk32:
    out[0] = cmyk_channel(p[2], p[3]);
    out[1] = cmyk_channel(p[1], p[3]);
    out[2] = cmyk_channel(p[0], p[3]);
    break;
  case pixel_kind::cmyk64:
    out[0] = cmyk_channel(p[4], p[6]);
    out[1] = cmyk_channel(p[2], p[6]);
    out[2] = cmyk_channel(p[0], p[6]);
    break;
  case pixel_kind::lab24: lab_to_bgr(p[0] * 100.0 / 255.0, p[1] - 128.0, p[2] - 128.0, out); break;
  case pixel_kind::lab48:
    lab_to_bgr(((p[0] << 8) | p[1]) * 100.0 / 65535.0, ((p[2] << 8) | p[3]) / 256.0 - 128.0,
               ((p[4] << 8) | p[5]) / 256.0 - 128.0, out);
    break;
  }
}

// Rows a band holds at most: about this many bytes, so that a band is still in the
// processor's cache when it is written to the file.
constexpr std::uint64_t kBandBytes = std::uint64_t{1} << 19;

// A buffer kept from one page to the next, so that pages of one size do not each map and
// fault in fresh memory.
struct page_buffer
{
  unsigned char *data = nullptr;
  std::size_t size = 0;
  ~page_buffer() { large_buffer_free(data, size); }
};

// Makes the bitmap's headers and an empty band with white row padding. Returns complete, or
// why not: unsupported (a side of 0), too_large (beyond the limits) or no_memory.
urf_status create_bitmap(urf_bitmap &bm, page_buffer &store, std::uint32_t width,
                         std::uint32_t height, const page_format &f, std::uint32_t xdpi,
                         std::uint32_t ydpi, std::uint64_t max_bytes, const urf_limits &limits)
{
  bm = urf_bitmap{};
  if (width == 0 || height == 0)
    return urf_status::unsupported;
  if (limits.max_long_side != 0 && (std::max(width, height) > limits.max_long_side ||
                                    std::min(width, height) > limits.max_short_side))
    return urf_status::too_large;
  std::uint64_t line = std::uint64_t{width} * f.bitmap_bytes;
  std::uint64_t stride = (line + 3) & ~std::uint64_t{3};
  std::uint64_t image = stride * height; // below 2^34 * 2^32: no overflow in 64 bits
  std::uint32_t offset = URF_BMP_HEADER_SIZE + (f.bitmap_bytes == 1 ? URF_BMP_PALETTE_SIZE : 0);
  std::uint64_t total = image + offset;
  if (stride > UINT32_MAX || image > UINT32_MAX || total > UINT32_MAX || total > max_bytes)
    return urf_status::too_large;
  const std::uint64_t band_rows = std::clamp<std::uint64_t>(kBandBytes / stride, 1, height);
  const std::uint64_t size = offset + band_rows * stride;
  if (store.size < size)
  {
    large_buffer_free(store.data, store.size);
    store.data = nullptr;
    store.size = 0;
    try
    {
      store.data = static_cast<unsigned char *>(large_buffer_allocate(size));
    }
    catch (const std::bad_alloc &)
    {
      return urf_status::no_memory;
    }
    store.size = size;
  }
  unsigned char *buffer = store.data;
  bm.buffer = buffer;
  bm.pixels = buffer + offset;
  bm.width = width;
  bm.height = height;
  bm.stride = static_cast<std::uint32_t>(stride);
  bm.bytes_per_pixel = f.bitmap_bytes;
  bm.line_bytes = static_cast<std::uint32_t>(line);
  bm.total_size = static_cast<std::uint32_t>(total);
  bm.image_size = static_cast<std::uint32_t>(image);
  bm.pixel_offset = offset;
  bm.bits_per_pixel = f.bitmap_bytes * 8;
  bm.band_rows = static_cast<std::uint32_t>(band_rows);

  std::memset(buffer, 0, offset);
  buffer[0] = 'B';
  buffer[1] = 'M';
  put_le32(buffer + 2, bm.total_size);
  put_le32(buffer + 10, offset);
  put_le32(buffer + 14, 40);
  put_le32(buffer + 18, width);
  put_le32(buffer + 22, height);
  put_le16(buffer + 26, 1);
  put_le16(buffer + 28, static_cast<std::uint16_t>(bm.bits_per_pixel));
  put_le32(buffer + 34, bm.image_size);
  put_le32(buffer + 38, xdpi);
  put_le32(buffer + 42, ydpi);
  put_le32(buffer + 46, f.bitmap_bytes == 1 ? 256 : 0);
  if (f.bitmap_bytes == 1)
  {
    for (int i = 0; i < 256; ++i)
    {
      unsigned char *e = buffer + URF_BMP_HEADER_SIZE + 4 * i;
      e[0] = e[1] = e[2] = static_cast<unsigned char>(i);
    }
  }
  if (bm.stride != bm.line_bytes)
  {
    for (std::uint32_t y = 0; y < bm.band_rows; ++y)
      std::memset(bm.pixels + std::size_t{y} * bm.stride + bm.line_bytes, 0xFF,
                  bm.stride - bm.line_bytes);
  }
  return urf_status::complete;
}

// Writes all n bytes at offset; false on an error.
bool write_at(int fd, const unsigned char *p, std::size_t n, std::uint64_t offset)
{
  while (n > 0)
  {
    ssize_t k = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k;
    n -= static_cast<std::size_t>(k);
    offset += static_cast<std::uint64_t>(k);
  }
  return true;
}

// The band of rows on its way to the file: rows first to first + held - 1 of the page
// (0 is the top line), kept in file order. Rows of a page that is not turned are stored
// bottom-up, so its band fills from the end.
struct row_band
{
  const urf_bitmap &bm;
  int fd;
  bool turned;
  const std::atomic_int *cancel;
  std::uint32_t first = 0;
  std::uint32_t held = 0;
  bool cancelled = false;

  unsigned char *slot(std::uint32_t i) const
  {
    return bm.pixels + std::size_t{turned ? i : bm.band_rows - 1 - i} * bm.stride;
  }

  // Writes the rows held to their place in the file and empties the band.
  bool flush()
  {
    if (held == 0)
      return true;
    const std::uint32_t file_row = turned ? first : bm.height - first - held;
    const unsigned char *start = turned ? slot(0) : slot(held - 1);
    const bool ok = write_at(fd, start, std::size_t{held} * bm.stride,
                             bm.pixel_offset + std::uint64_t{file_row} * bm.stride);
    first += held;
    held = 0;
    return ok;
  }

  // The row to build the next line in, after writing out a full band. A cancel seen
  // between bands ends the page (a page can take long: cancelling must not wait for it).
  unsigned char *next_row(bool &ok)
  {
    if (held == bm.band_rows)
    {
      ok = flush() && ok;
      if (cancel && cancel->load() != 0)
      {
        cancelled = true;
        ok = false;
      }
    }
    return slot(held++);
  }
};

// Fills count 3-byte pixels at dst with px: short runs (most runs of text) pixel by pixel,
// long ones by doubling the filled part with each copy.
inline void fill_pixels3(unsigned char *dst, const unsigned char *px, std::size_t count)
{
  if (count <= 16)
  {
    for (std::size_t i = 0; i < count; ++i, dst += 3)
    {
      dst[0] = px[0];
      dst[1] = px[1];
      dst[2] = px[2];
    }
    return;
  }
  dst[0] = px[0];
  dst[1] = px[1];
  dst[2] = px[2];
  for (std::size_t done = 1; done < count;)
  {
    const std::size_t k = std::min(done, count - done);
    std::memcpy(dst + done * 3, dst, k * 3);
    done += k;
  }
}

// Stores the n literal pixels at src from column x on. A turned page is built mirrored in
// the line, so that its rows only need to be placed top-down; its pixels still end up blue,
// green, red.
void store_literal(unsigned char *line, const urf_bitmap &bm, const page_format &f, bool turned,
                   std::uint32_t x, std::uint32_t n, const unsigned char *src)
{
  const std::uint32_t b = bm.bytes_per_pixel;
  const bool plain =
      f.kind == pixel_kind::rgb24 || (f.kind == pixel_kind::grey_first && f.urf_bytes == 1);
  if (plain && !turned)
  {
    if (b == 1)
      std::memcpy(line + x, src, n);
    else
      swap_red_blue(line + std::size_t{x} * 3, src, n);
    return;
  }
  unsigned char *dst = line + std::size_t{turned ? bm.width - 1 - x : x} * b;
  const std::ptrdiff_t step =
      turned ? -static_cast<std::ptrdiff_t>(b) : static_cast<std::ptrdiff_t>(b);
  if (plain && b == 1)
  {
    for (std::uint32_t i = 0; i < n; ++i, dst += step)
      *dst = src[i];
    return;
  }
  for (std::uint32_t i = 0; i < n; ++i, dst += step, src += f.urf_bytes)
    convert_pixel(f.kind, src, dst);
}

enum class decode_result
{
  done,
  early_end,
  write_error,
  cancelled
};

// Decodes one page's data into bands of rows written to fd.
decode_result decode_page(urf_reader &r, const urf_bitmap &bm, const page_format &f, bool turned,
                          int fd, const std::atomic_int *cancel)
{
  const std::uint32_t b = bm.bytes_per_pixel;
  const std::uint32_t width = bm.width;
  row_band band{bm, fd, turned, cancel};
  bool written = true;
  std::uint32_t y = 0;
  while (y < bm.height)
  {
    if (!reader_need(r, 1))
      return decode_result::early_end;
    const std::uint32_t repeat = r.buf[r.pos++];
    unsigned char *line = band.next_row(written);
    std::uint32_t x = 0;
    while (x < width)
    {
      if (!reader_need(r, 1))
        return decode_result::early_end;
      const unsigned code = r.buf[r.pos++];
      if (code == 0x80)
      {
        std::memset(line + std::size_t{turned ? 0 : x} * b, 0xFF, std::size_t{width - x} * b);
        break;
      }
      if (code < 0x80)
      {
        if (!reader_need(r, f.urf_bytes))
          return decode_result::early_end;
        unsigned char px[3];
        convert_pixel(f.kind, r.buf + r.pos, px);
        r.pos += f.urf_bytes;
        const std::uint32_t count = std::min<std::uint32_t>(code + 1, width - x);
        unsigned char *dst = line + std::size_t{turned ? width - x - count : x} * b;
        if (b == 1)
          std::memset(dst, px[0], count);
        else
          fill_pixels3(dst, px, count);
        x += count;
      }
      else
      {
        // Pixels of the run beyond the line's end are not part of the file's data.
        const std::uint32_t n = std::min<std::uint32_t>(257 - code, width - x);
        const std::size_t bytes = std::size_t{n} * f.urf_bytes;
        if (!reader_need(r, bytes))
          return decode_result::early_end;
        store_literal(line, bm, f, turned, x, n, r.buf + r.pos);
        r.pos += bytes;
        x += n;
      }
    }
    // Repeats copy the line to the rows after it; a row that starts a new band is either
    // the line's own slot or apart from it.
    const std::uint32_t copies = std::min<std::uint32_t>(repeat + 1, bm.height - y);
    for (std::uint32_t i = 1; i < copies; ++i)
    {
      unsigned char *row = band.next_row(written);
      if (row != line)
        std::memcpy(row, line, bm.line_bytes);
      line = row;
    }
    y += copies;
    if (!written)
      return band.cancelled ? decode_result::cancelled : decode_result::write_error;
  }
  return band.flush() && written ? decode_result::done : decode_result::write_error;
}

// A page's bitmap is built under a name of its own beside its final name and takes that
// name (replacing any file there) only when complete, so that a page that fails leaves no
// file and does not disturb one already there. Returns the open file, or -1.
int open_partial(const char *name, std::string &partial)
{
  for (int i = 0; i < 100; ++i)
  {
    partial = std::string(name) + ".part" + std::to_string(i);
    // A received document: readable by this account only.
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  return -1;
}

// Writes the headers, closes the file and gives it its final name; false (and no file
// left) when any of that fails.
bool finish_bitmap(const urf_bitmap &bm, int fd, const std::string &partial, const char *name)
{
  bool ok = write_at(fd, bm.buffer, bm.pixel_offset, 0);
  ok = close(fd) == 0 && ok;
  ok = ok && rename(partial.c_str(), name) == 0;
  if (!ok)
    unlink(partial.c_str());
  return ok;
}

// Removes the bitmaps of pages 1 to last.
void remove_pages(const char *pattern, int last)
{
  char name[kNameMax];
  for (int n = 1; n <= last; ++n)
  {
    if (urftobmp_page_name(pattern, n, name, sizeof name))
      unlink(name);
  }
}

// One page's header as the decoder needs it, from either format.
struct raster_page
{
  page_format format;
  unsigned bits;         // bits per pixel
  unsigned colour_space; // as the file numbers it
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t xdpi;
  std::uint32_t ydpi;
  bool turned; // the page is to be turned by 180 degrees
};

// Apple raster page n's 32-byte header; false for a refused colour space and depth.
bool read_urf_page_header(const unsigned char *ph, int n, raster_page &page)
{
  page.bits = ph[0];
  page.colour_space = ph[1];
  page.turned = ph[2] >= 2 && n % 2 == 0;
  page.width = be32(ph + 12);
  page.height = be32(ph + 16);
  page.xdpi = page.ydpi = be32(ph + 20);
  return choose_format(page.colour_space, page.bits, page.format);
}

// Offsets of the PWG raster page header's fields (PWG 5102.4), all big-endian 32-bit.
constexpr int kPwgHwResolution = 276;
constexpr int kPwgWidth = 372;
constexpr int kPwgHeight = 376;
constexpr int kPwgBitsPerColor = 384;
constexpr int kPwgBitsPerPixel = 388;
constexpr int kPwgBytesPerLine = 392;
constexpr int kPwgColorOrder = 396;
constexpr int kPwgColorSpace = 400;

// A PWG raster page header; false unless it names "PwgRaster", chunky pixels of a colour
// space and depth the decoder takes, and a line length that agrees with width and depth.
// Back sides come as they are to be printed (pwg-raster-document-sheet-back "normal"), so
// no page is turned.
bool read_pwg_page_header(const unsigned char *ph, raster_page &page)
{
  page.width = be32(ph + kPwgWidth);
  page.height = be32(ph + kPwgHeight);
  page.xdpi = be32(ph + kPwgHwResolution);
  page.ydpi = be32(ph + kPwgHwResolution + 4);
  page.bits = be32(ph + kPwgBitsPerPixel);
  page.colour_space = be32(ph + kPwgColorSpace);
  page.turned = false;
  if (std::memcmp(ph, "PwgRaster", 10) != 0 || be32(ph + kPwgColorOrder) != 0)
    return false;
  if (!choose_pwg_format(page.colour_space, be32(ph + kPwgBitsPerColor), page.bits, page.format))
    return false;
  return std::uint64_t{page.width} * page.format.urf_bytes == be32(ph + kPwgBytesPerLine);
}

// Whether the decoding takes a page of these sides (create_bitmap's bounds on the sides).
bool sides_taken(std::uint32_t width, std::uint32_t height, const urf_limits &limits)
{
  if (width == 0 || height == 0)
    return false;
  return limits.max_long_side == 0 || (std::max(width, height) <= limits.max_long_side &&
                                       std::min(width, height) <= limits.max_short_side);
}

// Steps over one page's data without decoding it. Each step consumes at least one byte of
// the file, so the time this takes grows with the file's size, not with the page's pixels.
// Returns done, early_end, or cancelled when *cancel is raised.
decode_result skip_page(urf_reader &r, const raster_page &page, const std::atomic_int *cancel)
{
  const std::uint32_t b = page.format.urf_bytes;
  std::uint32_t y = 0;
  while (y < page.height)
  {
    if (cancel && cancel->load(std::memory_order_relaxed) != 0)
      return decode_result::cancelled;
    if (!reader_need(r, 1))
      return decode_result::early_end;
    const std::uint32_t repeat = r.buf[r.pos++];
    std::uint32_t x = 0;
    while (x < page.width)
    {
      if (!reader_need(r, 1))
        return decode_result::early_end;
      const unsigned code = r.buf[r.pos++];
      std::uint32_t n = 0;
      std::size_t bytes = 0;
      if (code == 0x80)
        n = page.width - x;
      else if (code < 0x80)
      {
        n = std::min<std::uint32_t>(code + 1, page.width - x);
        bytes = b;
      }
      else
      {
        n = std::min<std::uint32_t>(257 - code, page.width - x);
        bytes = std::size_t{n} * b;
      }
      if (!reader_need(r, bytes))
        return decode_result::early_end;
      r.pos += bytes;
      x += n;
    }
    y += std::min<std::uint32_t>(repeat + 1, page.height - y);
  }
  return decode_result::done;
}

// Reads the pages that follow the file header (positioned after it) without decoding them,
// and adds up the pixels they declare: up to the first page the decoding would stop at (a
// refused or cut-off page, one past the page limit or the declared count), which it never
// decodes. False when *cancel was raised.
bool count_declared_pixels(urf_reader &r, bool pwg, std::uint32_t page_count,
                           const urf_limits &limits, const std::atomic_int *cancel,
                           std::uint64_t &pixels)
{
  pixels = 0;
  for (std::uint32_t n = 1; n <= limits.max_pages && (page_count == 0 || n <= page_count); ++n)
  {
    if (!reader_need(r, pwg ? PWG_PAGE_HEADER_SIZE : URF_PAGE_HEADER_SIZE))
      return true;
    raster_page page{};
    const unsigned char *ph = r.buf + r.pos;
    const bool known =
        pwg ? read_pwg_page_header(ph, page) : read_urf_page_header(ph, static_cast<int>(n), page);
    r.pos += pwg ? PWG_PAGE_HEADER_SIZE : URF_PAGE_HEADER_SIZE;
    if (!known || !sides_taken(page.width, page.height, limits))
      return true;
    pixels += std::uint64_t{page.width} * page.height;
    const decode_result skipped = skip_page(r, page, cancel);
    if (skipped == decode_result::cancelled)
      return false;
    if (skipped != decode_result::done)
      return true;
  }
  return true;
}

} // namespace

int urftobmp_page_name(const char *pattern, int n, char *out, std::size_t size)
{
  if (!pattern || !out || size == 0)
    return 0;
  std::size_t o = 0;
  int conversions = 0;
  auto put = [&](char c) {
    if (o + 1 >= size)
      return false;
    out[o++] = c;
    return true;
  };
  for (const char *p = pattern; *p; ++p)
  {
    if (*p != '%')
    {
      if (!put(*p))
        return 0;
      continue;
    }
    ++p;
    if (*p == '%')
    {
      if (!put('%'))
        return 0;
      continue;
    }
    bool zero = false;
    while (*p == '0')
    {
      zero = true;
      ++p;
    }
    int width = 0;
    while (*p >= '0' && *p <= '9')
    {
      width = width * 10 + (*p - '0');
      if (width > 64)
        return 0;
      ++p;
    }
    if (*p != 'd' && *p != 'i')
      return 0;
    if (++conversions > 1)
      return 0;
    char number[96];
    std::snprintf(number, sizeof number, zero ? "%0*d" : "%*d", width, n);
    for (const char *q = number; *q; ++q)
    {
      if (!put(*q))
        return 0;
    }
  }
  out[o] = '\0';
  return conversions == 1 ? 1 : 0;
}

int urftobmp_stream(FILE *urf, const char *pattern, const std::atomic_int *cancel,
                    const urf_limits &limits, urf_status *status, const urf_page_hook *hook)
{
  urf_status ignored;
  urf_status &end = status ? *status : ignored;
  end = urf_status::not_urf;
  char name[kNameMax];
  if (!urf || !urftobmp_page_name(pattern, 1, name, sizeof name))
  {
    std::printf("urftobmp: bad output name pattern\n");
    return 0;
  }
  // The file's size, for the pixels its pages may declare.
  long file_size = -1;
  if (std::fseek(urf, 0, SEEK_END) == 0)
    file_size = std::ftell(urf);
  if (file_size < 0 || std::fseek(urf, 0, SEEK_SET) != 0)
  {
    std::printf("fseek unirast error\n");
    return 0;
  }
  std::unique_ptr<urf_reader> reader(new (std::nothrow) urf_reader);
  if (!reader)
  {
    end = urf_status::no_memory;
    return 0;
  }
  reader->file = urf;
  reader->pos = reader->len = 0;

  // Apple raster and PWG raster differ only in their headers; the pages' data is coded alike.
  unsigned char header[URF_FILE_HEADER_SIZE];
  bool pwg = false;
  std::uint32_t page_count = 0;
  if (reader_bytes(*reader, header, 4) && std::memcmp(header, kPwgMagic, 4) == 0)
  {
    pwg = true;
    std::printf("urftobmp: PWG raster\n");
  }
  else if (reader_bytes(*reader, header + 4, sizeof header - 4) &&
           std::memcmp(header, kMagic, 7) == 0)
  {
    page_count = be32(header + 8);
    std::printf("urftobmp: page count %u\n", page_count);
  }
  else
  {
    std::printf("urftobmp: not an Apple raster or PWG raster file\n");
    return 0;
  }

  // Pages that declare more pixels than the file's bytes may buy are refused before any
  // work is spent on their pixels.
  if (limits.max_pixels_per_byte != 0)
  {
    std::uint64_t pixels = 0;
    if (!count_declared_pixels(*reader, pwg, page_count, limits, cancel, pixels))
    {
      std::printf("urftobmp: cancelled\n");
      end = urf_status::cancelled;
      return 0;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(file_size);
    const std::uint64_t allowed =
        bytes > (UINT64_MAX - limits.free_pixels) / limits.max_pixels_per_byte
            ? UINT64_MAX
            : limits.free_pixels + bytes * limits.max_pixels_per_byte;
    if (pixels > allowed)
    {
      std::printf("urftobmp: the pages declare %llu pixels in %llu bytes, more than %llu pixels "
                  "per byte allow\n",
                  static_cast<unsigned long long>(pixels), static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(limits.max_pixels_per_byte));
      end = urf_status::too_dense;
      return 0;
    }
    const long first_page = pwg ? PWG_FILE_HEADER_SIZE : URF_FILE_HEADER_SIZE;
    if (std::fseek(urf, first_page, SEEK_SET) != 0)
    {
      std::printf("fseek unirast error\n");
      end = urf_status::not_urf;
      return 0;
    }
    reader->pos = reader->len = 0;
  }

  std::uint64_t decoded = 0;
  page_buffer store;
  for (int n = 1;; ++n)
  {
    if (cancel && cancel->load() != 0)
    {
      std::printf("urftobmp: cancelled at page %d\n", n);
      remove_pages(pattern, n - 1);
      end = urf_status::cancelled;
      return 0;
    }
    // A file without a declared count ends cleanly only between pages.
    if (!reader_need(*reader, 1))
    {
      end = page_count != 0 ? urf_status::truncated
            : n == 1        ? urf_status::empty
                            : urf_status::complete;
      if (end == urf_status::truncated)
        std::printf("urftobmp: the file ends after %d of %u pages\n", n - 1, page_count);
      return n - 1;
    }
    raster_page page{};
    if (!reader_need(*reader, pwg ? PWG_PAGE_HEADER_SIZE : URF_PAGE_HEADER_SIZE))
    {
      std::printf("urftobmp: unexpected end of file in the header of page %d\n", n);
      end = urf_status::truncated;
      return n - 1;
    }
    const unsigned char *ph = reader->buf + reader->pos;
    reader->pos += pwg ? PWG_PAGE_HEADER_SIZE : URF_PAGE_HEADER_SIZE;
    if (static_cast<std::uint32_t>(n) > limits.max_pages)
    {
      std::printf("urftobmp: page %d exceeds the page limit\n", n);
      end = urf_status::too_large;
      return n - 1;
    }
    const bool known = pwg ? read_pwg_page_header(ph, page) : read_urf_page_header(ph, n, page);
    std::printf("urftobmp: page %d: %ux%u, %u bits, colour space %u, %ux%u dpi%s\n", n, page.width,
                page.height, page.bits, page.colour_space, page.xdpi, page.ydpi,
                page.turned ? ", turned" : "");
    if (!known)
    {
      std::printf("urftobmp: unsupported page format (colour space %u with %u bits)\n",
                  page.colour_space, page.bits);
      end = urf_status::unsupported;
      return n - 1;
    }
    const page_format &format = page.format;
    const bool turned = page.turned;
    const std::uint32_t width = page.width;
    const std::uint32_t height = page.height;
    std::uint64_t room = decoded < limits.document_bytes ? limits.document_bytes - decoded : 0;
    urf_bitmap bm{};
    end = create_bitmap(bm, store, width, height, format, page.xdpi, page.ydpi,
                        std::min(limits.page_bytes, room), limits);
    if (end != urf_status::complete)
    {
      std::printf(end == urf_status::no_memory ? "urftobmp: no memory for a %ux%u page\n"
                                               : "urftobmp: a %ux%u page is beyond the limits\n",
                  width, height);
      return n - 1;
    }
    decoded += bm.total_size;
    std::string partial;
    const int fd =
        urftobmp_page_name(pattern, n, name, sizeof name) ? open_partial(name, partial) : -1;
    if (fd < 0)
    {
      std::printf("urftobmp: can't write the bitmap of page %d\n", n);
      end = urf_status::write_error;
      return n - 1;
    }
    const decode_result result = decode_page(*reader, bm, format, turned, fd, cancel);
    if (result != decode_result::done)
    {
      close(fd);
      unlink(partial.c_str());
      if (result == decode_result::cancelled)
      {
        std::printf("urftobmp: cancelled in page %d\n", n);
        remove_pages(pattern, n - 1);
        end = urf_status::cancelled;
        return 0;
      }
      if (result == decode_result::early_end)
      {
        std::printf("urftobmp: unexpected end of file in page %d\n", n);
        end = urf_status::truncated;
      }
      else
      {
        std::printf("urftobmp: can't write the bitmap of page %d\n", n);
        end = urf_status::write_error;
      }
      return n - 1;
    }
    if (!finish_bitmap(bm, fd, partial, name))
    {
      std::printf("urftobmp: can't write the bitmap of page %d\n", n);
      end = urf_status::write_error;
      return n - 1;
    }
    if (hook && hook->page_done && !hook->page_done(hook->user, n))
    {
      end = urf_status::stopped;
      return n;
    }
    if (page_count != 0 && static_cast<std::uint32_t>(n) >= page_count)
    {
      end = urf_status::complete;
      return n;
    }
  }
}

int urftobmp_main(int argc, const char *const argv[], const std::atomic_int *cancel)
{
  if (argc != 3 || !argv || !argv[1] || !argv[2])
  {
    std::printf("usage: urftobmp file.urf pattern\n");
    return 0;
  }
  FILE *urf = std::fopen(argv[1], "rb");
  if (!urf)
  {
    std::printf("urftobmp: can't open %s\n", argv[1]);
    return 0;
  }
  int pages = urftobmp_stream(urf, argv[2], cancel, URF_DEFAULT_LIMITS);
  std::fclose(urf);
  return pages;
}
