// Bitmap reading for the PDF writer: headers, row padding, bottom-up order, BGR to RGB.
#include "conversion/bmp_reader.h"

#include "conversion/colour_swap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::uint32_t le32(const unsigned char *p)
{
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::int32_t le32s(const unsigned char *p)
{
  return static_cast<std::int32_t>(le32(p));
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;

} // namespace

void *large_buffer_allocate(std::size_t bytes)
{
  if (bytes < 2 * kHugePage)
  {
    void *p = std::malloc(bytes == 0 ? 1 : bytes);
    if (!p)
      throw std::bad_alloc();
    return p;
  }
  // Mapped directly (aligned to a huge page) so that freeing returns the memory at once.
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void *raw = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start)
    munmap(raw, aligned - start);
  if (aligned + rounded < start + rounded + kHugePage)
    munmap(reinterpret_cast<void *>(aligned + rounded), start + kHugePage - aligned);
  madvise(reinterpret_cast<void *>(aligned), rounded, MADV_HUGEPAGE);
  return reinterpret_cast<void *>(aligned);
}

void large_buffer_free(void *p, std::size_t bytes) noexcept
{
  if (!p)
    return;
  if (bytes < 2 * kHugePage)
  {
    std::free(p);
    return;
  }
  munmap(p, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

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

namespace {

// Where the rows of a checked bitmap lie.
struct bmp_layout
{
  std::uint64_t bytes; // per pixel: 1 or 3
  std::uint64_t height;
  std::uint64_t line;   // bytes of one row without padding
  std::uint64_t stride; // bytes of one stored row
  std::uint64_t need;   // bytes from the pixel offset to the end of the last row
};

// Checks the headers against a file of size bytes.
int check_headers(const unsigned char *data, std::size_t size, std::uint64_t file_size,
                  bmp_info &info, bmp_layout &l, const char **error)
{
  if (!bmp_read_info(data, size, info))
  {
    *error = "dimension";
    return 0;
  }
  if (info.bits_per_pixel != 8 && info.bits_per_pixel != 24)
  {
    *error = "depth";
    return 0;
  }
  l.bytes = info.bits_per_pixel / 8;
  l.height = static_cast<std::uint64_t>(info.height);
  l.line = static_cast<std::uint64_t>(info.width) * l.bytes;
  l.stride = (l.line + 3) & ~std::uint64_t{3};
  l.need = l.stride * (l.height - 1) + l.line; // the last row needs no padding
  if (l.line * l.height > BMP_MAX_IMAGE_BYTES || info.pixel_offset > file_size ||
      l.need > file_size - info.pixel_offset)
  {
    *error = "size";
    return 0;
  }
  return 1;
}

// The same, and sizes the image for its pixels.
int check_layout(const unsigned char *data, std::size_t size, std::uint64_t file_size,
                 bmp_image &image, bmp_layout &l, const char **error)
{
  image.pixels.clear();
  if (!check_headers(data, size, file_size, image.info, l, error))
    return 0;
  image.components = static_cast<int>(l.bytes);
  image.pixels.resize(l.line * l.height);
  return 1;
}

// Stores stored row `row` (0 is the bottom row) at its top-down place, blue-green-red
// turned into red-green-blue.
void convert_row(const unsigned char *src, std::uint64_t row, const bmp_layout &l, bmp_image &image)
{
  unsigned char *out = image.pixels.data() + (l.height - 1 - row) * l.line;
  if (l.bytes == 1)
    std::memcpy(out, src, l.line);
  else
    swap_red_blue(out, src, l.line / 3);
}

// Reads exactly n bytes at offset; fewer only at the end of the file or on an error.
std::size_t read_at(int fd, unsigned char *buf, std::size_t n, std::uint64_t offset)
{
  std::size_t got = 0;
  while (got < n)
  {
    ssize_t k = pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      break;
    got += static_cast<std::size_t>(k);
  }
  return got;
}

// Reads want bytes of rows at offset; a file that ends before them is reported (the reader's
// warning) as error "size".
bool read_rows_at(int fd, unsigned char *chunk, std::uint64_t want, std::uint64_t offset,
                  const char *path, off_t file_size, const char **error)
{
  const std::size_t n = read_at(fd, chunk, static_cast<std::size_t>(want), offset);
  if (n >= want)
    return true;
  std::printf("Warning: File %s should be %llu Bytes. But only read in %llu Bytes.\n", path,
              static_cast<unsigned long long>(file_size),
              static_cast<unsigned long long>(offset + n));
  *error = "size";
  return false;
}

} // namespace

int bmp_decode(const unsigned char *data, std::size_t size, bmp_image &image, const char **error)
{
  const char *dummy;
  if (!error)
    error = &dummy;
  bmp_layout l{};
  if (!check_layout(data, size, size, image, l, error))
    return 0;
  const unsigned char *rows = data + image.info.pixel_offset;
  for (std::uint64_t row = 0; row < l.height; ++row)
    convert_row(rows + row * l.stride, row, l, image);
  return 1;
}

int bmp_read_file(const char *path, bmp_image &image, const char **error)
{
  const char *dummy;
  if (!error)
    error = &dummy;
  *error = "open";
  image.pixels.clear();
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0)
    return 0;
  struct stat st
  {};
  unsigned char head[54];
  std::size_t got = 0;
  bmp_layout l{};
  int ok = 0;
  if (fstat(fd, &st) == 0 && st.st_size >= 0)
  {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    got = read_at(fd, head, sizeof head, 0);
    ok = check_layout(head, got, size, image, l, error);
  }
  if (ok)
  {
    // Rows come in chunks of about 256 kB (they stay in the cache until converted), so
    // that no copy of the whole file is needed.
    const std::uint64_t chunk_rows =
        std::max<std::uint64_t>(1, (std::uint64_t{1} << 18) / l.stride);
    std::vector<unsigned char> chunk(static_cast<std::size_t>(chunk_rows * l.stride));
    for (std::uint64_t row = 0; row < l.height && ok; row += chunk_rows)
    {
      const std::uint64_t rows = std::min(chunk_rows, l.height - row);
      const std::uint64_t offset = image.info.pixel_offset + row * l.stride;
      const std::uint64_t want = std::min<std::uint64_t>(rows * l.stride, l.need - row * l.stride);
      if (!read_rows_at(fd, chunk.data(), want, offset, path, st.st_size, error))
      {
        ok = 0;
        break;
      }
      for (std::uint64_t i = 0; i < rows; ++i)
        convert_row(chunk.data() + i * l.stride, row + i, l, image);
    }
  }
  close(fd);
  if (!ok)
    image.pixels.clear();
  return ok;
}

int bmp_read_file_rows(const char *path, const bmp_row_sink &sink, const char **error)
{
  const char *dummy;
  if (!error)
    error = &dummy;
  *error = "open";
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0)
    return 0;
  struct stat st
  {};
  unsigned char head[54];
  bmp_info info{};
  bmp_layout l{};
  int ok = 0;
  if (fstat(fd, &st) == 0 && st.st_size >= 0)
  {
    const std::size_t got = read_at(fd, head, sizeof head, 0);
    ok = check_headers(head, got, static_cast<std::uint64_t>(st.st_size), info, l, error);
  }
  if (ok && !sink.begin(sink.user, info, static_cast<int>(l.bytes)))
  {
    *error = "sink";
    ok = 0;
  }
  if (ok)
  {
    // The top row is stored last: chunks of stored rows are read from the end backwards
    // and handed over last row first.
    const std::uint64_t chunk_rows =
        std::max<std::uint64_t>(1, (std::uint64_t{1} << 18) / l.stride);
    std::vector<unsigned char> chunk(static_cast<std::size_t>(chunk_rows * l.stride));
    std::vector<unsigned char> line(l.bytes == 3 ? static_cast<std::size_t>(l.line) : 0);
    std::uint64_t end = l.height; // stored rows [first, end) are the next chunk
    std::uint32_t y = 0;
    while (end > 0 && ok)
    {
      const std::uint64_t first = end > chunk_rows ? end - chunk_rows : 0;
      const std::uint64_t offset = info.pixel_offset + first * l.stride;
      const std::uint64_t want =
          std::min<std::uint64_t>((end - first) * l.stride, l.need - first * l.stride);
      if (!read_rows_at(fd, chunk.data(), want, offset, path, st.st_size, error))
      {
        ok = 0;
        break;
      }
      for (std::uint64_t row = end; row-- > first && ok; ++y)
      {
        const unsigned char *src = chunk.data() + (row - first) * l.stride;
        if (l.bytes == 3)
        {
          swap_red_blue(line.data(), src, l.line / 3);
          src = line.data();
        }
        if (!sink.row(sink.user, y, src))
        {
          *error = "sink";
          ok = 0;
        }
      }
      end = first;
    }
  }
  close(fd);
  return ok;
}
