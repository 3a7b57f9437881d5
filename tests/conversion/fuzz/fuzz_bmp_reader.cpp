// Fuzzes the PDF writer's bitmap reader and the page layout of what it reads.
#include "conversion/bmp_reader.h"
#include "conversion/pdf_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The file reader must agree with the in-memory reader on every input.
void checkFileReader(const std::uint8_t *data, std::size_t size, int expectOk,
                     const bmp_image &expected)
{
  int fd = memfd_create("bmp", MFD_CLOEXEC);
  if (fd < 0)
    return;
  std::size_t done = 0;
  while (done < size)
  {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  bmp_image image{};
  int ok = bmp_read_file(path.c_str(), image, nullptr);
  // The row reader (top row first, from the end of the file) hands over the same rows.
  struct rows
  {
    pixel_buffer pixels;
    std::size_t line = 0;
    std::uint32_t next = 0;
  } got;
  const bmp_row_sink sink{
      &got,
      [](void *user, const bmp_info &info, int components) {
        auto *r = static_cast<rows *>(user);
        r->line = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(components);
        r->pixels.resize(r->line * static_cast<std::size_t>(info.height));
        return true;
      },
      [](void *user, std::uint32_t y, const unsigned char *px) {
        auto *r = static_cast<rows *>(user);
        if (y != r->next++)
          std::abort();
        std::copy(px, px + r->line, r->pixels.begin() + static_cast<std::ptrdiff_t>(y * r->line));
        return true;
      }};
  int rowsOk = bmp_read_file_rows(path.c_str(), sink, nullptr);
  close(fd);
  if (done == size && (ok != expectOk || (ok && image.pixels != expected.pixels)))
    std::abort();
  if (done == size && (rowsOk != expectOk || (rowsOk && got.pixels != expected.pixels)))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  if (!std::freopen("/dev/null", "w", stdout))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  bmp_info info{};
  int headerOk = bmp_read_info(data, size, info);
  bmp_image image{};
  const char *error = nullptr;
  int decoded = bmp_decode(data, size, image, &error);
  checkFileReader(data, size, decoded, image);
  if (!decoded)
    return 0;
  if (!headerOk ||
      image.pixels.size() != static_cast<std::size_t>(info.width) * info.height * image.components)
    std::abort();
  // Lay the image out on a page sized like the automatic page size does.
  const double xdpi = info.xdpi <= 0 ? 72 : info.xdpi;
  const double ydpi = info.ydpi <= 0 ? 72 : info.ydpi;
  image2pdf_doc doc;
  image2pdf_begin(doc, info.width / xdpi, info.height / ydpi, 0.0);
  image2pdf_add_bitmap(doc, std::move(image), info.xdpi, info.ydpi);
  image2pdf_dates dates{"2026-01-01T00:00:00+00:00", "20260101000000+00'00'"};
  if (image2pdf_end(doc, {"", "", "", "", "", ""}, dates) <= 0)
    std::abort();
  return 0;
}
