// Apple raster ("UNIRAST", image/urf) decoder: turns a URF file into one uncompressed
// Windows bitmap (BMP) file per page.
//
// Owns: nothing beyond one call. Each call opens the URF file, builds one page bitmap at a
// time in one memory buffer (reused from page to page) and writes it to its own file, a
// band of rows at a time under a temporary name (the page's name with ".part<i>") that
// becomes the page's name once the page is complete; it frees and closes everything
// before it returns. There is no shared state, so any thread may call it, and
// calls on different files run side by side; two calls must not be given the same output
// name pattern (the caller makes names unique per conversion).
//
// Progress and error texts go to standard output; they are not part of any result.
#ifndef VELMORA_PRINTING_URF_DECODER_H
#define VELMORA_PRINTING_URF_DECODER_H

#include <atomic>
#include <cstdint>
#include <cstdio>

// Bounds that keep hostile input from exhausting memory and disk. A page whose bitmap is
// larger than page_bytes, or that would take the decoded pages of one file past
// document_bytes or past max_pages pages, ends the decoding like a failed allocation: the
// pages before it stay written and count.
struct urf_limits {
  std::uint64_t page_bytes;
  std::uint64_t document_bytes;
  std::uint32_t max_pages;
};

// 1 GiB per page, 4 GiB per document (the PDF writer keeps the whole document in memory),
// and no more pages than one PDF of the writer can hold.
constexpr urf_limits URF_DEFAULT_LIMITS = {std::uint64_t{1} << 30, std::uint64_t{4} << 30, 15256};

// Sizes of the file's fixed parts.
constexpr int URF_FILE_HEADER_SIZE = 12;
constexpr int URF_PAGE_HEADER_SIZE = 32;
constexpr int URF_BMP_HEADER_SIZE = 54;
constexpr int URF_BMP_PALETTE_SIZE = 1024;

// One page bitmap under construction: its headers whole, its pixel rows a band at a time.
// Each band is written to the page's file as soon as it is full, while it is still in the
// processor's cache; the file's bytes are those of the whole bitmap.
struct urf_bitmap {
  unsigned char *buffer;      // headers and palette, then the band of rows
  unsigned char *pixels;      // the band of rows, in file order (bottom row first)
  std::uint32_t width;        // pixels
  std::uint32_t height;       // rows
  std::uint32_t stride;       // bytes of one stored row, a multiple of 4
  std::uint32_t bytes_per_pixel;  // of the bitmap: 1 or 3
  std::uint32_t line_bytes;   // width x bytes_per_pixel: one decoded line
  std::uint32_t total_size;   // bytes of the whole file
  std::uint32_t image_size;   // stride x height
  std::uint32_t pixel_offset; // 54, or 1078 with the grey palette
  std::uint32_t bits_per_pixel;   // of the bitmap: 8 or 24
  std::uint32_t band_rows;    // rows the band holds
};

// Decodes the URF file argv[1] into bitmaps named by argv[2], a pattern with exactly one
// integer conversion ("%d", "%04d", ...) for the page number (1, 2, ...); "%%" stands for a
// percent sign. argc must be 3 and argv[0] is "urftobmp". Decoding stops before a page when
// *cancel is non-zero (cancel may be null). Returns the number of bitmaps written; 0 means
// failure (unreadable file, not URF, a bad pattern, or cancelled; nothing is left on disk).
int urftobmp_main(int argc, const char *const argv[], const std::atomic_int *cancel);

// The same on an open stream positioned at the file header, with explicit bounds.
int urftobmp_stream(FILE *urf, const char *pattern, const std::atomic_int *cancel,
                    const urf_limits &limits);

// Expands the page-name pattern for page n into out (size bytes). Returns 1, or 0 when the
// pattern does not hold exactly one integer conversion or the name does not fit.
int urftobmp_page_name(const char *pattern, int n, char *out, std::size_t size);

#endif
