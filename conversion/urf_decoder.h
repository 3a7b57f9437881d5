// Raster decoder: turns an Apple raster file ("UNIRAST", image/urf) or a PWG raster file
// ("RaS2", image/pwg-raster) into one uncompressed Windows bitmap (BMP) file per page. The
// two formats code their pages' pixels alike and differ in their headers, so one decoder
// reads both, telling them apart by the file's first bytes; every bound and failure below
// holds for both.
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
#ifndef VELMORA_CONVERSION_URF_DECODER_H
#define VELMORA_CONVERSION_URF_DECODER_H

#include <atomic>
#include <cstdint>
#include <cstdio>

// Bounds that keep hostile input from exhausting memory, disk and time. A page whose sides
// exceed max_short_side by max_long_side pixels (either way round; 0: no such bound), whose
// bitmap is larger than page_bytes, or that would take the decoded pages of one file past
// document_bytes or past max_pages pages, ends the decoding: the pages before it stay
// written and count, and the decoding reports urf_status::too_large.
//
// The file's pages are first read without decoding: when the pages it declares (up to the
// first one the decoding would stop at) hold more than free_pixels + max_pixels_per_byte x
// the file's size in bytes, nothing is decoded and the decoding reports
// urf_status::too_dense (max_pixels_per_byte 0: no such bound).
struct urf_limits
{
  std::uint64_t page_bytes;
  std::uint64_t document_bytes;
  std::uint32_t max_pages;
  std::uint32_t max_short_side;
  std::uint32_t max_long_side;
  std::uint64_t max_pixels_per_byte;
  std::uint64_t free_pixels;
};

// The largest page a client can mean: the largest media the printers advertise (A3's
// 297 mm width, ledger's 17 in length) at the highest Apple raster resolution they
// advertise (600 dpi), with a tenth more for margins and rounding: 7016 x 10200 pixels
// become 7720 x 11220.
constexpr std::uint32_t URF_MAX_RESOLUTION = 600;
constexpr std::uint32_t URF_MAX_SHORT_SIDE = 7720;
constexpr std::uint32_t URF_MAX_LONG_SIDE = 11220;
// The bitmap of such a page (24-bit rows padded to 4 bytes, plus headers): about 260 MB.
constexpr std::uint64_t URF_MAX_PAGE_BYTES =
    (std::uint64_t{URF_MAX_SHORT_SIDE} * 3 + 3) / 4 * 4 * URF_MAX_LONG_SIDE + 1078;
// Decoded bytes of one document: about 650 letter pages at 300 dpi or 160 at 600 dpi. A
// few hundred bytes of Apple raster can declare gigabytes of blank pages; this bounds the
// time a conversion can take (pages are written and dropped one at a time, so memory and
// disk stay bounded by a few pages whatever this is).
constexpr std::uint64_t URF_MAX_DOCUMENT_BYTES = std::uint64_t{16} << 30;

// Pixels a document may declare per byte of its file. Decoding and writing a page costs time
// for each of its pixels, while a blank page costs its sender a few bytes: without this bound
// a 185 KB file of 100 blank 7720 x 11220 pages (46,000 pixels per byte, coded with the
// rest-of-line-white code) keeps a conversion busy for half a minute. The bound is what
// libcups' raster writer (used by CUPS, cups-filters and Ghostscript to make Apple and PWG
// raster) can reach at best: a blank 8-bit grey page coded as 128-pixel runs repeated for
// 256 lines, 2 bytes per 32,768 pixels. Measured on Ghostscript-made files, blank Letter
// pages come to 2,950-8,620 pixels per byte in PWG raster and 7,700-15,750 in Apple raster
// (300 and 600 dpi, grey and colour); pages of text, drawings and photographs to 6-333, and
// whole documents of them to 6-110. So every document such writers make is taken, blank or
// not, and a sender cannot buy more than this many pixels of work with a byte.
constexpr std::uint64_t URF_MAX_PIXELS_PER_BYTE = 16384;
// Pixels every document may declare beyond that: one largest page, so that a document of a
// single blank page is taken however densely its sender codes white.
constexpr std::uint64_t URF_FREE_PIXELS = std::uint64_t{URF_MAX_SHORT_SIDE} * URF_MAX_LONG_SIDE;

// The conversion's bounds; no more pages than one PDF of the writer can hold.
constexpr urf_limits URF_DEFAULT_LIMITS = {
    URF_MAX_PAGE_BYTES, URF_MAX_DOCUMENT_BYTES,  15256,          URF_MAX_SHORT_SIDE,
    URF_MAX_LONG_SIDE,  URF_MAX_PIXELS_PER_BYTE, URF_FREE_PIXELS};

// How a decoding ended.
enum class urf_status
{
  complete,    // every page: the declared count, or up to a clean end of the file
  empty,       // the file holds no page
  not_urf,     // the file can't be read, or is neither Apple raster nor PWG raster
  truncated,   // the file ends inside a page header or page, or before the declared count
  unsupported, // a colour space and depth the decoder refuses, or a width or height of 0
               // (PWG raster also: no "PwgRaster" name, planar pixels, a line length that
               // disagrees with width and depth)
  too_large,   // a page or the document beyond the limits
  too_dense,   // the pages declare more pixels than the file's size allows (urf_limits)
  no_memory,   // a buffer could not be allocated
  write_error, // a bitmap could not be written
  cancelled,   // *cancel became non-zero
  stopped,     // the page hook asked to stop
  timed_out,   // the conversion took longer than its time limit (urf_to_pdf only)
};

// Told of each page's bitmap once it is complete under its final name (n = 1, 2, ...), on
// the decoding thread; returning false ends the decoding (urf_status::stopped).
struct urf_page_hook
{
  void *user;
  bool (*page_done)(void *user, int n);
};

// Sizes of the file's fixed parts.
constexpr int URF_FILE_HEADER_SIZE = 12;
constexpr int URF_PAGE_HEADER_SIZE = 32;
// PWG raster: a 4-byte synchronisation word, then before each page a header of this size.
constexpr int PWG_FILE_HEADER_SIZE = 4;
constexpr int PWG_PAGE_HEADER_SIZE = 1796;
constexpr int URF_BMP_HEADER_SIZE = 54;
constexpr int URF_BMP_PALETTE_SIZE = 1024;

// One page bitmap under construction: its headers whole, its pixel rows a band at a time.
// Each band is written to the page's file as soon as it is full, while it is still in the
// processor's cache; the file's bytes are those of the whole bitmap.
struct urf_bitmap
{
  unsigned char *buffer;         // headers and palette, then the band of rows
  unsigned char *pixels;         // the band of rows, in file order (bottom row first)
  std::uint32_t width;           // pixels
  std::uint32_t height;          // rows
  std::uint32_t stride;          // bytes of one stored row, a multiple of 4
  std::uint32_t bytes_per_pixel; // of the bitmap: 1 or 3
  std::uint32_t line_bytes;      // width x bytes_per_pixel: one decoded line
  std::uint32_t total_size;      // bytes of the whole file
  std::uint32_t image_size;      // stride x height
  std::uint32_t pixel_offset;    // 54, or 1078 with the grey palette
  std::uint32_t bits_per_pixel;  // of the bitmap: 8 or 24
  std::uint32_t band_rows;       // rows the band holds
};

// Decodes the URF file argv[1] into bitmaps named by argv[2], a pattern with exactly one
// integer conversion ("%d", "%04d", ...) for the page number (1, 2, ...); "%%" stands for a
// percent sign. argc must be 3 and argv[0] is "urftobmp". Decoding stops before a page when
// *cancel is non-zero (cancel may be null). Returns the number of bitmaps written; 0 means
// failure (unreadable file, not URF, a bad pattern, or cancelled; nothing is left on disk).
int urftobmp_main(int argc, const char *const argv[], const std::atomic_int *cancel);

// The same on an open, seekable stream (read from its start) with explicit bounds. status
// (may be null) tells how the decoding ended; hook (may be null) is told of each page.
// Decoding also stops inside a page, between bands of rows, when *cancel becomes non-zero;
// so does the first reading of the pages that counts their pixels.
int urftobmp_stream(FILE *urf, const char *pattern, const std::atomic_int *cancel,
                    const urf_limits &limits, urf_status *status = nullptr,
                    const urf_page_hook *hook = nullptr);

// Expands the page-name pattern for page n into out (size bytes). Returns 1, or 0 when the
// pattern does not hold exactly one integer conversion or the name does not fit.
int urftobmp_page_name(const char *pattern, int n, char *out, std::size_t size);

#endif
