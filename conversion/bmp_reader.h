// Reads the uncompressed Windows bitmaps (8-bit grey, 24-bit colour) that the URF decoder
// writes, for the PDF writer.
//
// Owns: nothing; pure functions on the caller's buffers, callable from any thread.
#ifndef VELMORA_CONVERSION_BMP_READER_H
#define VELMORA_CONVERSION_BMP_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Memory for page-sized buffers: large ones are backed by huge pages where the system
// allows it, which spares tens of thousands of page faults per document. Throws
// std::bad_alloc like operator new.
void *large_buffer_allocate(std::size_t bytes);
void large_buffer_free(void *p, std::size_t bytes) noexcept;

// Allocates without value-initialising: image buffers are filled completely right after
// they are sized, so zero-filling them first would only cost a pass over every page.
template <typename T> struct uninitialised_allocator : std::allocator<T>
{
  template <typename U> struct rebind
  {
    using other = uninitialised_allocator<U>;
  };
  using std::allocator<T>::allocator;
  T *allocate(std::size_t n) { return static_cast<T *>(large_buffer_allocate(n * sizeof(T))); }
  void deallocate(T *p, std::size_t n) noexcept { large_buffer_free(p, n * sizeof(T)); }
  template <typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
  template <typename U, typename... Args> void construct(U *p, Args &&...args)
  {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes of a bitmap file or of an image's pixels.
using pixel_buffer = std::vector<unsigned char, uninitialised_allocator<unsigned char>>;

// Largest image the reader accepts: above the decoder's page bound (URF_MAX_PAGE_BYTES).
constexpr std::uint64_t BMP_MAX_IMAGE_BYTES = std::uint64_t{1} << 30;

// What the bitmap's headers say.
struct bmp_info
{
  std::int32_t width;
  std::int32_t height;
  std::int32_t xdpi; // the resolution fields, read as dots per inch
  std::int32_t ydpi;
  std::uint16_t bits_per_pixel;
  std::uint32_t pixel_offset;
};

// A decoded image: rows top to bottom, red-green-blue (3 bytes a pixel) or grey (1 byte).
struct bmp_image
{
  bmp_info info;
  int components; // 3 colour, 1 grey
  pixel_buffer pixels;
};

// Parses the headers of a bitmap file (at least the first 54 bytes). Returns 1 when it
// starts with "BM", has the 40-byte information header and a positive width and height;
// else 0.
int bmp_read_info(const unsigned char *data, std::size_t size, bmp_info &info);

// Decodes a whole bitmap file held in memory. Returns 1, or 0 with a reason in error
// ("dimension" for bad headers, "depth" for other depths than 8 and 24, "size" for pixel
// rows that lie beyond the data or an image above BMP_MAX_IMAGE_BYTES).
int bmp_decode(const unsigned char *data, std::size_t size, bmp_image &image, const char **error);

// The same for a bitmap file, read in chunks of rows straight into the image (no copy of
// the whole file). A file shorter than its rows prints a warning and fails with "size";
// a file that cannot be opened fails with "open".
int bmp_read_file(const char *path, bmp_image &image, const char **error);

// Receives the rows of a bitmap file in top-down order: row y (0 is the top row) of
// info.width pixels, red-green-blue or grey. Returns false to stop the reading.
struct bmp_row_sink
{
  void *user;
  // Called once with the headers and the components (1 or 3) before the first row;
  // returns false to refuse the image.
  bool (*begin)(void *user, const bmp_info &info, int components);
  bool (*row)(void *user, std::uint32_t y, const unsigned char *pixels);
};

// Reads a bitmap file row by row, top row first, in chunks of about 256 kB from the end of
// the file backwards, so that no copy of the whole image is needed. Same checks and
// errors as bmp_read_file; a sink that refuses or stops fails with "sink".
int bmp_read_file_rows(const char *path, const bmp_row_sink &sink, const char **error);

#endif
