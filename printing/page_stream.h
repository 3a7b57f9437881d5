// Streams of composed pages as a print job's document: PWG raster (through libcups's raster
// writer) or a PDF whose pages are Flate-compressed images. Bytes go to a sink as they are
// made, so a document of any length needs the memory of one page and a table of offsets.
//
// Owns: the stream state of one document; belongs to the thread that writes it.
#ifndef VELMORA_PRINTING_PAGE_STREAM_H
#define VELMORA_PRINTING_PAGE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Receives the document's bytes; false stops the stream (the write failed).
using ByteSink = std::function<bool(const unsigned char *data, std::size_t length)>;

// Most pages of one document (the PDF's offset table grows by four objects per page).
constexpr int PAGE_STREAM_MAX_PAGES = 100000;

// One composed page: rows top-down, `channels` bytes per pixel (1 grey, 3 red-green-blue).
struct PageImage
{
  const unsigned char *pixels = nullptr;
  int width = 0;
  int height = 0;
  int channels = 3;
  int dpiX = 0;
  int dpiY = 0;
  // The paper in hundredths of a millimetre (for PWG raster's media name).
  int paperWidth = 0;
  int paperLength = 0;
  int duplex = 1; // 1 simplex, 2 long edge, 3 short edge
};

// The IPP "sides" keyword of a duplex value (1 simplex, 2 long edge, 3 short edge).
inline const char *sidesKeyword(int duplex)
{
  return duplex == 2 ? "two-sided-long-edge" : duplex == 3 ? "two-sided-short-edge" : "one-sided";
}

class PageStream
{
public:
  virtual ~PageStream() = default;
  // Writes one page; false when the sink failed or the page is not valid.
  virtual bool writePage(const PageImage &page) = 0;
  // Ends the document; false when the sink failed.
  virtual bool finish() = 0;
  // "image/pwg-raster" or "application/pdf".
  virtual const char *mimeType() const = 0;
};

std::unique_ptr<PageStream> makePwgRasterStream(ByteSink sink);
std::unique_ptr<PageStream> makePdfStream(ByteSink sink);

#endif
