// Writing scanned pages in the format a client asked for, as a stream of bytes handed to a
// sink as they are made: JPEG (libjpeg) and PNG (MuPDF's PNG band writer) band by band as
// the rows arrive from the scanner, so a page is sent while it is being scanned; PDF (the
// image-to-PDF writer of conversion/) one whole page after the other into one document.
//
// Owns: the encoder state of one image (ScanImageStream) or an open PDF document
// (ScanPdfStream) between begin and end; nothing else. Each object belongs to the thread
// that uses it; the functions are callable on any thread.
#ifndef VELMORA_SCANNING_PAGE_ENCODER_H
#define VELMORA_SCANNING_PAGE_ENCODER_H

#include "scanning/scan_types.h"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>

// Quality of the JPEG pages (libjpeg's 0-100 scale): libjpeg's default, which SANE's
// scanimage writes too. A 300-dpi A4 colour page is then about 3.4 MB, and encoding it (the
// longest step of sending a page) takes three quarters of the time quality 85 takes.
constexpr int SCAN_JPEG_QUALITY = 75;

// Receives the bytes of an encoded page: false stops the encoding (the peer went away).
using ScanSink = std::function<bool(const void *data, std::size_t length)>;

// One page as a JPEG or PNG file, encoded as its rows are written: the encoded bytes go to
// the sink as they are made.
class ScanImageStream
{
public:
  virtual ~ScanImageStream() = default;
  // Encodes the next count rows (top to bottom, width * components bytes each); rows past
  // the page's height are ignored. False when the sink refused bytes or encoding failed.
  virtual bool writeRows(const unsigned char *rows, int count) = 0;
  // Ends the file. False on a failure, or when fewer rows than the page's height came.
  virtual bool finish() = 0;
};

// A stream writing a page of shape info in format (JPEG or PNG) to sink; its header is
// written at once. Null for PDF, or when the encoder could not start.
std::unique_ptr<ScanImageStream> scan_image_stream(ScanFormat format, const ScanPageInfo &info,
                                                   ScanSink sink);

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
