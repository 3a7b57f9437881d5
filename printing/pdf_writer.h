// The image-to-PDF writer: places each bitmap on a page of its own in an uncompressed PDF.
//
// Owns: one image2pdf_doc per conversion, built in memory (text plus a copy of every
// image's pixels) and written in one pass. A document belongs to the thread that builds it;
// there is no shared state, so conversions on different threads run side by side.
//
// Progress texts go to standard output and errors to standard error; neither reaches the
// log.
#ifndef VELMORA_PRINTING_PDF_WRITER_H
#define VELMORA_PRINTING_PDF_WRITER_H

#include "printing/bmp_reader.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Most pages one document holds; later images are skipped.
constexpr int IMAGE2PDF_MAX_PAGES = 15256;

// Page sides in points are kept within what PDF readers accept.
constexpr unsigned IMAGE2PDF_MIN_POINTS = 1;
constexpr unsigned IMAGE2PDF_MAX_POINTS = 14400;

// Texts of the information dictionary and the metadata packet.
constexpr char IMAGE2PDF_SUBJECT[] = "Generated from images";
constexpr char IMAGE2PDF_CREATOR[] = "Image2PDF by Quorvane";
constexpr char IMAGE2PDF_PRODUCER[] = "Image2PDF by Quorvane, https://velmora.org";

// One page: its image object and the four objects that follow the image data.
struct image2pdf_page {
  pixel_buffer data;  // the image's pixels, as stored in the stream
  int width;
  int height;
  int page_object;
  std::string image_head;  // "\nN 0 obj ... stream\n"
  std::string rest;        // end of the image object, page, content, length, resources
};

// The document under construction.
struct image2pdf_doc {
  unsigned page_width;   // points
  unsigned page_height;  // points
  double margin;         // inches
  double printable_width;
  double printable_height;
  int next_object;       // object 1 is the page tree, pages start at 2
  std::uint64_t offset;  // length of everything before the next object
  int image_counter;     // k of /Im<k>
  std::vector<image2pdf_page> pages;
  int page_count;
  std::string header;
  std::vector<std::uint64_t> xref;  // byte offset by object number
  std::string trailer;              // metadata, information, catalog, page tree, xref, trailer
};

// The two date forms: ISO (2026-12-13T01:02:03+01:00) and PDF (20261213010203+01'00').
struct image2pdf_dates {
  std::string iso;
  std::string pdf;
};

struct image2pdf_texts {
  std::string title;
  std::string author;
  std::string keywords;
  std::string subject;
  std::string creator;
  std::string producer;
};

// The local time now in both forms. Returns 1, or 0 ("strftime failed").
int image2pdf_make_dates(image2pdf_dates &dates);

// The author when none is given: SUDO_USER, USER, USERNAME or LOGNAME, else "anonymous".
std::string image2pdf_default_author();

// Starts a document whose page is width by height inches with the given margin: page size
// in points, the header and cross-reference entry 0.
void image2pdf_begin(image2pdf_doc &doc, double width_inches, double height_inches, double margin);

// Adds one image (taken over) as a page of its own, drawn at its resolution in dots per
// inch (0 or less counts as 72), centred and fitted into the page box (landscape when the
// image is wider than tall). Returns 1, or 0 when the document is full and the image was
// skipped.
int image2pdf_add_bitmap(image2pdf_doc &doc, bmp_image &&image, int xdpi, int ydpi);

// Lays out the metadata, information dictionary, catalog, page tree, cross-reference table
// and trailer. Returns the document's total length in bytes, or -1 when its offsets do not
// fit the cross-reference table.
long long image2pdf_end(image2pdf_doc &doc, const image2pdf_texts &texts, const image2pdf_dates &dates);

// Writes the whole document. Returns 1, or 0 on a write error.
int image2pdf_write(const image2pdf_doc &doc, FILE *out);

// The writer, driven by options like a command-line tool: argv[0] "Jpeg2PDF", "-o" output
// path, "-p" "auto" or "-w" width and "-l" length (hundredths of an inch), "-t" title,
// "-a" author, "-k" keywords. The bitmaps are used in the given order. Stops when *cancel
// (may be null) becomes non-zero. Returns 0 on success, 1 on failure (nothing is then
// written at the output path).
int jpeg2pdf_main(int argc, const char *const argv[], const char *const bitmaps[], int count,
                  const std::atomic_int *cancel);

// Builds the option list for jpeg2pdf_main and runs it. Page width and length are in
// hundredths of an inch, 0 for a page size taken from the bitmaps. Title, keywords and
// author may be null. Returns 0 on success, 1 on failure.
int Jpeg2PDFURF(const char *pdf_path, const char *const bitmaps[], int count, double page_width,
                double page_length, const std::atomic_int *cancel, const char *title,
                const char *keywords, const char *author);

#endif
