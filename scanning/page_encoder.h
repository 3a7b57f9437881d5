// Writing scanned pages in the format a client asked for, as a stream of bytes handed to a
// sink as they are made: JPEG (libjpeg, row by row), PNG (MuPDF's PNG writer) and PDF (the
// image-to-PDF writer of conversion/, one page after the other into one document).
//
// Owns: an open PDF document (ScanPdfStream) between begin and end; nothing else. Each
// object belongs to the thread that uses it; the functions are callable on any thread.
#ifndef VELMORA_SCANNING_PAGE_ENCODER_H
#define VELMORA_SCANNING_PAGE_ENCODER_H

#include "scanning/scan_types.h"

#include <cstddef>
#include <cstdio>
#include <functional>

// Quality of the JPEG pages (libjpeg's 0-100 scale).
constexpr int SCAN_JPEG_QUALITY = 85;

// Receives the bytes of an encoded page: false stops the encoding (the peer went away).
using ScanSink = std::function<bool(const void *data, std::size_t length)>;

// Writes one page as a JPEG or PNG file. False when the sink refused bytes or encoding
// failed.
bool scan_write_jpeg(const ScanPage &page, const ScanSink &sink);
bool scan_write_png(const ScanPage &page, const ScanSink &sink);

// A PDF document whose pages are added as they are scanned; each page's image goes to the
// sink when it is added, the document's closing objects at end.
class ScanPdfStream
{
public:
  explicit ScanPdfStream(ScanSink sink);
  ~ScanPdfStream();
  ScanPdfStream(const ScanPdfStream &) = delete;
  ScanPdfStream &operator=(const ScanPdfStream &) = delete;

  // Adds a page (its pixels are taken). False on a write failure.
  bool addPage(ScanPage &&page);
  // Ends the document. False on a write failure or without pages.
  bool end();

private:
  struct Document;
  ScanSink m_sink;
  FILE *m_out = nullptr;
  Document *m_doc = nullptr;
  bool m_failed = false;
};

#endif
