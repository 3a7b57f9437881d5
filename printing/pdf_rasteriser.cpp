// The PDF page rasteriser on MuPDF 1.21.
#include "printing/pdf_rasteriser.h"

#include "printing/mupdf_job.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Pages count from 1. A page out of range is refused without calling MuPDF. The variable is
// volatile because it is assigned inside fz_try.
fz_page *load_page(fz_context *ctx, fz_document *doc, int pages, int page)
{
  fz_page *volatile p = nullptr;
  if (page >= 1 && page <= pages)
  {
    fz_try(ctx) p = fz_load_page(ctx, doc, page - 1);
    fz_catch(ctx) p = nullptr;
  }
  if (!p)
    std::fprintf(stderr, "Error, pdf page (%d) is null\n", page);
  return p;
}

fz_matrix transform(double zoom, int rotation)
{
  // zoom is a percentage: 100 maps one point to one pixel and 300 to three. The scale is the same
  // on both axes, so the order of scaling and turning does not change the matrix.
  float scale = static_cast<float>(zoom / 100);
  return fz_pre_rotate(fz_scale(scale, scale), static_cast<float>(-rotation));
}

// Opens the document for one call in a bounded context of its own.
struct single_call
{
  // source is declared after job, so it is destroyed first and drops its document while the
  // context still exists.
  MupdfJob job{PRINT_JOB_MAX_MEMORY, nullptr};
  std::unique_ptr<PdfSource> source;

  single_call(const char *path, const char *password)
  {
    // A null path leaves source empty, and each free function then returns its failure value.
    if (path)
    {
      std::string error;
      source = PdfSource::open(job, path, password, &error);
    }
  }
};

} // namespace

namespace {

// Each MuPDF step in a function of its own, so that nothing of the caller lives across the
// library's longjmp.
fz_document *try_open(fz_context *ctx, const char *path)
{
  fz_document *volatile doc = nullptr;
  fz_try(ctx) doc = fz_open_document(ctx, path);
  fz_catch(ctx) doc = nullptr;
  return doc;
}

// 1 when the password is refused, 0 when none is needed or it is right, -1 on failure.
int try_password(fz_context *ctx, fz_document *doc, const char *password)
{
  // volatile because it is assigned inside fz_try. A document that needs no password returns 0
  // whatever password is given.
  volatile int refused = -1;
  fz_try(ctx) refused =
      fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, password);
  fz_catch(ctx) refused = -1;
  return refused;
}

int try_count(fz_context *ctx, fz_document *doc)
{
  volatile int pages = -1;
  fz_try(ctx) pages = fz_count_pages(ctx, doc);
  fz_catch(ctx) pages = -1;
  return pages;
}

} // namespace

std::unique_ptr<PdfSource> PdfSource::open(MupdfJob &job, const std::string &path,
                                           const char *password, std::string *error)
{
  std::string ignored;
  std::string &why = error ? *error : ignored;
  fz_context *ctx = job.ctx();
  if (!ctx)
  {
    std::fprintf(stderr, "cannot create mupdf context\n");
    why = "the document reader could not start";
    return nullptr;
  }
  std::string file = path;
  for (char &c : file)
    if (c == '\\')
      c = '/';
  // From here src owns the document, so every early return below drops it through the destructor.
  std::unique_ptr<PdfSource> src(new PdfSource(job));
  src->doc_ = try_open(ctx, file.c_str());
  if (!src->doc_)
  {
    std::fprintf(stderr, "cannot open document\n");
    why = job.reason("the PDF cannot be read");
    return nullptr;
  }
  int refused = try_password(ctx, src->doc_, password ? password : "");
  if (refused < 0)
  {
    std::fprintf(stderr, "cannot open password document\n");
    why = job.reason("the PDF cannot be read");
    return nullptr;
  }
  if (refused)
  {
    why = "the PDF needs a password";
    return nullptr;
  }
  int pages = try_count(ctx, src->doc_);
  if (pages < 0)
  {
    std::fprintf(stderr, "Error, pdf count wrong, %s\n", file.c_str());
    why = job.reason("the PDF's pages cannot be read");
    return nullptr;
  }
  // A document with no page is refused like an unreadable one.
  if (pages == 0)
  {
    why = "the PDF has no page";
    return nullptr;
  }
  src->pages_ = pages;
  return src;
}

PdfSource::~PdfSource()
{
  if (doc_)
    fz_drop_document(job_.ctx(), doc_);
}

std::optional<pdf_box> PdfSource::pageBounds(int page, double zoom, int rotation) const
{
  fz_context *ctx = job_.ctx();
  fz_page *p = load_page(ctx, doc_, pages_, page);
  if (!p)
    return std::nullopt;
  std::optional<pdf_box> box;
  fz_try(ctx)
  {
    // The same matrix as renderPage is used, so this box is the rendered one before rounding.
    fz_rect r = fz_transform_rect(fz_bound_page(ctx, p), transform(zoom, rotation));
    box = pdf_box{r.x0, r.y0, r.x1, r.y1};
  }
  fz_catch(ctx) box.reset();
  fz_drop_page(ctx, p);
  return box;
}

std::optional<pdf_rendered_page> PdfSource::renderPage(int page, double zoom, int rotation,
                                                       int rowAlignment) const
{
  fz_context *ctx = job_.ctx();
  fz_page *p = load_page(ctx, doc_, pages_, page);
  if (!p)
    return std::nullopt;
  fz_matrix ctm = transform(zoom, rotation);
  fz_irect box{};
  volatile bool bounded = false;
  fz_try(ctx)
  {
    // fz_round_rect rounds outwards to whole pixels, which sets the bitmap size and its x0, y0
    // origin.
    box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, p), ctm));
    bounded = true;
  }
  fz_catch(ctx)
  {}
  std::int64_t w = static_cast<std::int64_t>(box.x1) - box.x0;
  std::int64_t h = static_cast<std::int64_t>(box.y1) - box.y0;
  std::size_t align = rowAlignment > 1 ? static_cast<std::size_t>(rowAlignment) : 1;
  // Rows round up to the alignment; for example, w = 1001 gives 3003 bytes, which 4-byte alignment
  // makes 3004.
  std::size_t stride = w > 0 ? (static_cast<std::size_t>(w) * 3 + align - 1) / align * align : 0;
  // The size is checked in 64 bits before malloc, so an oversized page fails instead of wrapping.
  if (!bounded || w <= 0 || h <= 0 ||
      static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(h) > PDF_RENDER_MAX_BYTES)
  {
    std::fprintf(stderr, "Error, pdf page (%d) cannot be rendered\n", page);
    fz_drop_page(ctx, p);
    return std::nullopt;
  }
  pdf_rendered_page out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.x0 = box.x0;
  out.y0 = box.y0;
  out.stride = stride;
  out.samples.reset(
      static_cast<unsigned char *>(std::malloc(stride * static_cast<std::size_t>(h))));
  if (!out.samples)
  {
    std::fprintf(stderr, "Error, pdf page (%d) cannot be rendered\n", page);
    fz_drop_page(ctx, p);
    return std::nullopt;
  }
  // MuPDF draws into our buffer (packed rows), so the result outlives its context; the rows
  // are spread to the caller's alignment afterwards.
  fz_pixmap *pix = nullptr;
  fz_device *dev = nullptr;
  volatile bool drawn = false;
  fz_var(pix);
  fz_var(dev);
  fz_cookie *cookie = job_.cookie();
  fz_try(ctx)
  {
    // Alpha 0 gives three packed bytes per pixel. The pixmap uses our buffer without taking
    // ownership, so dropping it leaves out.samples intact.
    pix = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_rgb(ctx), box, nullptr, 0,
                                           out.samples.get());
    // Fills the page with 255, so areas the page does not paint come out white.
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_page_contents(ctx, p, dev, ctm, cookie);
    fz_run_page_annots(ctx, p, dev, ctm, cookie);
    fz_close_device(ctx, dev);
    // A render stopped by the job's cookie counts as failed even if no exception was thrown.
    drawn = !cookie->abort;
  }
  fz_always(ctx)
  {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
  }
  fz_catch(ctx) drawn = false;
  fz_drop_page(ctx, p);
  if (!drawn)
  {
    std::fprintf(stderr, "Error, pdf page (%d) cannot be rendered\n", page);
    return std::nullopt;
  }
  std::size_t packed = static_cast<std::size_t>(w) * 3;
  // Spreads rows from the last to the first. Each row's destination lies at or beyond its source,
  // so no row is overwritten before it has been moved, and row 0 already sits in place.
  if (stride != packed)
    for (std::int64_t y = h - 1; y > 0; --y)
      std::memmove(out.samples.get() + static_cast<std::size_t>(y) * stride,
                   out.samples.get() + static_cast<std::size_t>(y) * packed, packed);
  return out;
}

int pdf_page_count(char *path, const char *password)
{
  // Each call opens and closes the document in its own context; 0 also covers a missing path or a
  // refused password.
  single_call call(path, password);
  return call.source ? call.source->pageCount() : 0;
}

std::optional<pdf_box> pdf_page_bounds(char *path, int page, double zoom, int rotation,
                                       const char *password)
{
  single_call call(path, password);
  return call.source ? call.source->pageBounds(page, zoom, rotation) : std::nullopt;
}

std::optional<pdf_rendered_page> pdf_render_page(char *path, int page, double zoom, int rotation,
                                                 const char *password, int row_alignment)
{
  single_call call(path, password);
  return call.source ? call.source->renderPage(page, zoom, rotation, row_alignment) : std::nullopt;
}
