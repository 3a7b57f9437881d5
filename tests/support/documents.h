// Helpers for the printing tests: URF files built by hand, BMP and PDF inspection, MuPDF
// rendering, temporary folders and running the system's raster filters.
#ifndef VELMORA_TESTS_SUPPORT_DOCUMENTS_H
#define VELMORA_TESTS_SUPPORT_DOCUMENTS_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

using Bytes = std::vector<unsigned char>;

// One URF page: header fields and its encoded data.
struct UrfPage
{
  unsigned bits = 24;
  unsigned colourSpace = 1;
  unsigned duplex = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 72;
  Bytes data;
};

// The file header with the given page count, then each page's header and data.
Bytes urfFile(std::uint32_t pageCount, const std::vector<UrfPage> &pages);

// One PWG raster page: the header fields the decoder reads and its encoded data (coded as
// Apple raster's). bytesPerLine 0 means width x bitsPerPixel / 8.
struct PwgPage
{
  std::string name = "PwgRaster"; // the header's first field
  unsigned colourSpace = 19;      // 18 sGray, 19 sRGB, 3 black, 6 CMYK, ...
  unsigned bitsPerColor = 8;
  unsigned bitsPerPixel = 24;
  unsigned colorOrder = 0; // 0 chunky
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t xdpi = 72;
  std::uint32_t ydpi = 72;
  std::uint32_t bytesPerLine = 0;
  Bytes data;
};

// "RaS2", then each page's 1796-byte header and data.
Bytes pwgFile(const std::vector<PwgPage> &pages);

// Encodes raw pixels (rows top-down, pixelBytes each) the plain way: every line once
// (repeat byte 0) as literal runs of at most 128 pixels (a lone pixel as a repeat code).
Bytes encodeLiteral(const Bytes &pixels, std::uint32_t width, std::uint32_t height,
                    unsigned pixelBytes);

// A white page of the given size: 256-row line repeats of a 0x80 code.
Bytes encodeWhite(std::uint32_t height);

// A white page as libcups' raster writer codes it (the densest coding of CUPS, cups-filters
// and Ghostscript): 256-row line repeats of runs of 128 white pixels of pixelBytes each.
Bytes encodeWhiteRuns(std::uint32_t width, std::uint32_t height, unsigned pixelBytes);

// A decoded bitmap as the tests see it: rows top-down, 1 (grey) or 3 (red, green, blue)
// bytes per pixel.
struct Image
{
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<unsigned char> pixels;
  const unsigned char *at(int x, int y) const
  {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * components;
  }
};

// Reads a BMP file written by the decoder, checking its header fields; fails the current
// test (and returns an empty image) on any inconsistency.
Image readBmp(const fs::path &path, std::uint32_t *dpi = nullptr);

Bytes readFile(const fs::path &path);
void writeFile(const fs::path &path, const Bytes &data);
void writeText(const fs::path &path, const std::string &text);

// A fresh folder for one test, removed afterwards.
fs::path makeTempDir(const std::string &tag);

// Renders page `page` (0-based) of a PDF with MuPDF at `dpi` into RGB. Also returns the
// page box (points) and the page count.
struct RenderedPage
{
  bool ok = false;
  int pageCount = 0;
  double boxWidth = 0;
  double boxHeight = 0;
  Image image;
};
RenderedPage renderPdfPage(const fs::path &pdf, int page, double dpi);

// Runs a program (argv[0] is its path) with extra environment variables, standard input
// from stdinPath (empty: /dev/null) and standard output into stdoutPath (empty:
// /dev/null), standard error into stderrPath (empty: /dev/null). Kills it after
// timeoutSeconds. Returns its exit status, or -1.
int runProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
               const std::string &stdinPath, const std::string &stdoutPath,
               const std::string &stderrPath = "", int timeoutSeconds = 120);

// Raster that Ghostscript's Apple raster ("appleraster") or PWG raster ("pwgraster") device
// makes of a PostScript program, in a scratch file in dir: Letter pages at dpi, 8-bit grey
// (colour space 18) or sRGB (19), coded by libcups' raster writer. Empty when it fails.
Bytes ghostscriptRaster(const fs::path &dir, const std::string &postscript, const char *device,
                        int dpi, int colourSpace);

// Names of the files in a folder.
std::vector<std::string> listDir(const fs::path &dir);

} // namespace testsupport

#endif
