// The PDF page rasteriser: page count, page box and one page rendered into an RGB bitmap,
// with MuPDF.
//
// Owns: PdfSource owns an open document inside a print job's MuPDF context (MupdfJob), and
// belongs to that job's thread. The free functions open the document for each call in a
// bounded context of their own and release everything but their result, so calls on any
// threads never share state. Failures print a line on standard error (PdfSource also gives
// a reason) and return the failure result; nothing reaches the log from here.
#ifndef VELMORA_PRINTING_PDF_RASTERISER_H
#define VELMORA_PRINTING_PDF_RASTERISER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

class MupdfJob;
typedef struct fz_document fz_document;

// Largest rendered page, bytes; a request above it fails instead of exhausting memory.
constexpr std::uint64_t PDF_RENDER_MAX_BYTES = 1ull << 31;

struct pdf_box
{
  float x0, y0, x1, y1;
};

struct pdf_free_deleter
{
  void operator()(unsigned char *p) const { std::free(p); }
};

// A rendered page: width x height pixels, origin (x0, y0) of the rounded page box, 3
// samples per pixel (red, green, blue; white where the page paints nothing), rows top to
// bottom, `stride` bytes apart. The buffer holds at least stride x height bytes and comes
// from malloc.
struct pdf_rendered_page
{
  int width = 0;
  int height = 0;
  int x0 = 0;
  int y0 = 0;
  std::size_t stride = 0;
  std::unique_ptr<unsigned char[], pdf_free_deleter> samples;
};

// A PDF opened for one print job. Pages count from 1.
class PdfSource
{
public:
  // Opens the document in the job's context; nullptr when it cannot be read, needs a
  // password that `password` (may be null) does not give, or has no page (*error says which).
  static std::unique_ptr<PdfSource> open(MupdfJob &job, const std::string &path,
                                         const char *password, std::string *error);
  ~PdfSource();
  PdfSource(const PdfSource &) = delete;
  PdfSource &operator=(const PdfSource &) = delete;

  int pageCount() const { return pages_; }
  MupdfJob &job() const { return job_; }
  fz_document *document() const { return doc_; }
  // As pdf_page_bounds and pdf_render_page below; rendering stops when the job's control
  // aborts it. The rendered page's buffer is not the job's: the caller accounts for it.
  std::optional<pdf_box> pageBounds(int page, double zoom, int rotation) const;
  std::optional<pdf_rendered_page> renderPage(int page, double zoom, int rotation,
                                              int rowAlignment) const;

private:
  PdfSource(MupdfJob &job) : job_(job) {}
  MupdfJob &job_;
  fz_document *doc_ = nullptr;
  int pages_ = 0;
};

// The number of pages, or 0 on any failure (including a password the document needs and
// that `password` (may be null) does not give). Backslashes in path become slashes.
int pdf_page_count(char *path, const char *password);

// The page box after scaling by zoom/100 and turning by rotation degrees (90: the page's top
// edge becomes the left edge). page counts from 1.
std::optional<pdf_box> pdf_page_bounds(char *path, int page, double zoom, int rotation,
                                       const char *password);

// The page rendered at zoom/100 pixels per point and turned by rotation degrees, contents
// first and then its annotations. Rows are `row_alignment` bytes aligned (1: packed),
// allocated for the caller's in-place conversion. nullopt on failure.
std::optional<pdf_rendered_page> pdf_render_page(char *path, int page, double zoom, int rotation,
                                                 const char *password, int row_alignment = 4);

#endif
