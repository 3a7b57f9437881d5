// The image-to-PDF writer: places each bitmap on a page of its own in a PDF whose images are
// compressed (FlateDecode over rows with the PNG "Up" predictor), written as they come.
//
// Owns: one image2pdf_doc per conversion and the output stream it writes to. Each image
// object goes to the output as soon as its image is encoded; the document keeps only a
// small record per page, so memory does not grow with the pages' pixels. The page,
// content, length and resources objects of every page follow the last image (with an
// automatic page size, the page box depends on every image), then the metadata,
// information dictionary, catalog, page tree, cross-reference table and trailer.
//
// Threads: a document belongs to the thread that builds it. image2pdf_encode* are pure
// functions of their arguments, callable on any thread. jpeg2pdf_* encode up to
// IMAGE2PDF_MAX_ENCODERS images at once on threads of their own and append them to the
// document in list order under the pipeline's lock, so the output's bytes do not depend on
// the timing. The output is written to a unique temporary file beside the target and
// renamed onto it when complete; a failure leaves neither.
//
// Progress texts go to standard output and errors to standard error; neither reaches the
// log.
//
// Results: the image2pdf_* steps return 1 when done and 0 when not; a step that can also be
// skipped (a page for a full document, a bitmap past the end of a source) returns 1 done,
// 0 skipped, -1 failed. image2pdf_end returns the document's length, -1 when it failed. The
// entry points that run the writer like a command-line tool (jpeg2pdf_main, jpeg2pdf_stream,
// Jpeg2PDFURF) return an exit status instead: 0 on success, 1 on failure.
#ifndef VELMORA_CONVERSION_PDF_WRITER_H
#define VELMORA_CONVERSION_PDF_WRITER_H

#include "conversion/bmp_reader.h"
#include "conversion/pdf_objects.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Most pages one document holds; later images are skipped.
constexpr int IMAGE2PDF_MAX_PAGES = 15256;

// Page sides in points are kept within what PDF readers accept.
constexpr unsigned IMAGE2PDF_MIN_POINTS = 1;
constexpr unsigned IMAGE2PDF_MAX_POINTS = 14400;

// libdeflate's level for page images: chosen by measurement on 300 dpi letter pages (text
// and photographs) against zlib and other levels; it compresses faster than zlib's fastest
// level and smaller than zlib's default.
constexpr int IMAGE2PDF_DEFLATE_LEVEL = 3;

// Images encoded at the same time: each holds one page image and its compressed stream.
constexpr int IMAGE2PDF_MAX_ENCODERS = 2;

// Texts of the information dictionary and the metadata packet.
constexpr char IMAGE2PDF_SUBJECT[] = "Generated from images";
constexpr char IMAGE2PDF_CREATOR[] = "Image2PDF by Quorvane";
constexpr char IMAGE2PDF_PRODUCER[] = "Image2PDF by Quorvane, https://velmora.org";

// One image ready for the file: the bytes of its stream and what its page needs.
struct image2pdf_image
{
  int width;
  int height;
  int components; // 3 colour, 1 grey
  int xdpi;       // resolution (0 or less counts as 72)
  int ydpi;
  bool compressed;   // FlateDecode with the PNG Up predictor, else the raw pixels
  pixel_buffer data; // the stream's bytes (may hold more than size)
  std::size_t size;  // the stream's length
  pixel_buffer rows; // the predicted rows before compression, kept for the next image
  std::shared_ptr<void> compressor; // the compressor's state, kept for the next image
};

// What the document keeps of a page until its objects are written.
struct image2pdf_page
{
  int image_object; // N: the page is N + 1, content N + 2, length N + 3, resources N + 4
  int image_index;  // k of /Im<k>
  int width;        // pixels
  int height;
  int xdpi;
  int ydpi;
  bool colour;
};

// The document under construction.
struct image2pdf_doc
{
  FILE *out;           // where the document goes; null: only laid out
  bool auto_size;      // page size from the images (the largest shorter and longer sides)
  unsigned page_width; // points (set by image2pdf_end when automatic)
  unsigned page_height;
  double margin; // inches
  double printable_width;
  double printable_height;
  double widest;                     // automatic size so far, inches: largest shorter side
  double tallest;                    //   and largest longer side
  int next_object;                   // object 1 is the page tree, pages start at 2
  int image_counter;                 // k of /Im<k>
  std::vector<image2pdf_page> pages; // in page order of the document
  int page_count;
  bool reverse;              // the page tree lists the pages last first
  pdf_object_writer objects; // the bytes so far and where each object starts
};

// The two date forms: ISO (2026-12-13T01:02:03+01:00) and PDF (20261213010203+01'00').
struct image2pdf_dates
{
  std::string iso;
  std::string pdf;
};

struct image2pdf_texts
{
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

// Starts a document whose page is width by height inches with the given margin (a width or
// height of 0 or less: the page size is taken from the images at the end), writing the
// header to out (may be null). Returns 1, or 0 on a write error.
int image2pdf_begin(image2pdf_doc &doc, double width_inches, double height_inches, double margin,
                    FILE *out = nullptr);

// Encodes an image (rows top to bottom, 1 or 3 bytes a pixel) into the bytes of its
// stream. Returns 1, or 0 when memory runs out.
int image2pdf_encode(const bmp_image &image, int xdpi, int ydpi, bool compress,
                     image2pdf_image &out);

// The same from a bitmap file, read row by row. Returns 1, or 0 with the reader's reason in
// error ("open", "dimension", "depth", "size"; "memory" when memory runs out). out's
// buffer is reused when large enough.
int image2pdf_encode_file(const char *path, bool compress, image2pdf_image &out,
                          const char **error);

// Appends one encoded image as a page of its own: the image object goes to the output now,
// the page's other objects at the end. Returns 1, 0 when the document is full and the image
// was skipped, or -1 on a write error.
int image2pdf_add_image(image2pdf_doc &doc, const image2pdf_image &image);

// Encodes the image (compressed) and appends it, drawn at its resolution in dots per inch
// (0 or less counts as 72). Returns as image2pdf_add_image.
int image2pdf_add_bitmap(image2pdf_doc &doc, bmp_image &&image, int xdpi, int ydpi);

// Writes every page's page, content, length and resources objects (centred and fitted
// into the page box, landscape when the image is wider than tall), the metadata,
// information dictionary, catalog, page tree, cross-reference table and trailer. Returns
// the document's total length in bytes, or -1 on a write error or when its offsets do not
// fit the cross-reference table.
long long image2pdf_end(image2pdf_doc &doc, const image2pdf_texts &texts,
                        const image2pdf_dates &dates);

// Where the writer's bitmaps come from: a fixed list, or the pages of a decoder that runs
// while the writer does. Both functions may be called from several threads at once.
struct image2pdf_source
{
  void *user;
  // Waits until bitmap i (0 is the first) exists. Returns 1 with its path, 0 when the list
  // ended whole before i, or -1 when the list failed (the document must not be written).
  int (*next)(void *user, int i, std::string &path);
  // The writer has read bitmap i: it may be removed. May be null.
  void (*consumed)(void *user, int i);
};

// The writer, driven by options like a command-line tool: argv[0] "Jpeg2PDF", "-o" output
// path, "-p" "auto" or "-w" width and "-l" length (hundredths of an inch), "-t" title,
// "-a" author, "-k" keywords, "-c" "none" (images stored uncompressed) or "flate" (the
// default), "-r" "1" (the page tree lists the pages last first). The bitmaps are used in
// the given order. Stops when *cancel (may be null) becomes non-zero before the PDF is put
// at the output path. Returns 0 on success, 1 on failure (nothing is then written at the
// output path).
int jpeg2pdf_main(int argc, const char *const argv[], const char *const bitmaps[], int count,
                  const std::atomic_int *cancel);

// The same with the bitmaps taken from source as they come.
int jpeg2pdf_stream(int argc, const char *const argv[], const image2pdf_source &source,
                    const std::atomic_int *cancel);

// Builds the option list for jpeg2pdf_main and runs it. Page width and length are in
// hundredths of an inch, 0 for a page size taken from the bitmaps. Title, keywords and
// author may be null. Returns 0 on success, 1 on failure.
int Jpeg2PDFURF(const char *pdf_path, const char *const bitmaps[], int count, double page_width,
                double page_length, const std::atomic_int *cancel, const char *title,
                const char *keywords, const char *author);

// The option list of Jpeg2PDFURF (argv[0] included), plus "-r 1" when reverse is set.
std::vector<std::string> jpeg2pdf_options(const char *pdf_path, double page_width,
                                          double page_length, const char *title,
                                          const char *keywords, const char *author, int reverse);

#endif
