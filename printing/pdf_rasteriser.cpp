// The PDF page rasteriser on MuPDF 1.21.
#include "printing/pdf_rasteriser.h"

#include <mupdf/fitz.h>

#include <cstdio>
#include <cstring>

namespace {

// An open document in a context of its own; closes both when it goes.
struct open_pdf {
  fz_context *ctx = nullptr;
  fz_document *doc = nullptr;
  int pages = 0;

  ~open_pdf()
  {
    if (ctx) {
      fz_drop_document(ctx, doc);
      fz_drop_context(ctx);
    }
  }
};

void to_slashes(char *path)
{
  for (char *p = path; p && *p; ++p)
    if (*p == '\\')
      *p = '/';
}

// Steps shared by every call: context, handlers, document, password, page count.
bool open_document(open_pdf &pdf, char *path, const char *password)
{
  if (!path)
    return false;
  to_slashes(path);
  pdf.ctx = fz_new_context(nullptr, nullptr, PDF_RENDER_STORE_BYTES);
  if (!pdf.ctx) {
    std::fprintf(stderr, "cannot create mupdf context\n");
    return false;
  }
  fz_context *ctx = pdf.ctx;
  fz_try(ctx) fz_register_document_handlers(ctx);
  fz_catch(ctx)
  {
    std::fprintf(stderr, "cannot register document\n");
    return false;
  }
  fz_try(ctx) pdf.doc = fz_open_document(ctx, path);
  fz_catch(ctx)
  {
    std::fprintf(stderr, "cannot open document\n");
    return false;
  }
  volatile bool refused = false;
  fz_try(ctx)
  {
    if (pdf.doc && fz_needs_password(ctx, pdf.doc))
      refused = !fz_authenticate_password(ctx, pdf.doc, password ? password : "");
  }
  fz_catch(ctx)
  {
    std::fprintf(stderr, "cannot open password document\n");
    return false;
  }
  if (refused)
    return false;
  if (!pdf.doc) {
    std::fprintf(stderr, "Error, pdf doc is null, %s\n", path);
    return false;
  }
  volatile bool counted = false;
  fz_try(ctx)
  {
    pdf.pages = fz_count_pages(ctx, pdf.doc);
    counted = true;
  }
  fz_catch(ctx) {}
  if (!counted) {
    std::fprintf(stderr, "Error, pdf count wrong, %s\n", path);
    return false;
  }
  return true;
}

fz_page *load_page(open_pdf &pdf, int page)
{
  fz_page *volatile p = nullptr;
  if (page >= 1 && page <= pdf.pages) {
    fz_try(pdf.ctx) p = fz_load_page(pdf.ctx, pdf.doc, page - 1);
    fz_catch(pdf.ctx) p = nullptr;
  }
  if (!p)
    std::fprintf(stderr, "Error, pdf page (%d) is null\n", page);
  return p;
}

fz_matrix transform(double zoom, int rotation)
{
  float scale = static_cast<float>(zoom / 100);
  return fz_pre_rotate(fz_scale(scale, scale), static_cast<float>(-rotation));
}

} // namespace

int pdf_page_count(char *path, const char *password)
{
  open_pdf pdf;
  if (!open_document(pdf, path, password))
    return 0;
  return pdf.pages > 0 ? pdf.pages : 0;
}

std::optional<pdf_box> pdf_page_bounds(char *path, int page, double zoom, int rotation,
                                       const char *password)
{
  open_pdf pdf;
  if (!open_document(pdf, path, password))
    return std::nullopt;
  fz_page *p = load_page(pdf, page);
  if (!p)
    return std::nullopt;
  std::optional<pdf_box> box;
  fz_try(pdf.ctx)
  {
    fz_rect r = fz_transform_rect(fz_bound_page(pdf.ctx, p), transform(zoom, rotation));
    box = pdf_box{r.x0, r.y0, r.x1, r.y1};
  }
  fz_catch(pdf.ctx) box.reset();
  fz_drop_page(pdf.ctx, p);
  return box;
}

std::optional<pdf_rendered_page> pdf_render_page(char *path, int page, double zoom, int rotation,
                                                 const char *password, int row_alignment)
{
  open_pdf pdf;
  if (!open_document(pdf, path, password))
    return std::nullopt;
  fz_page *p = load_page(pdf, page);
  if (!p)
    return std::nullopt;
  fz_context *ctx = pdf.ctx;
  fz_matrix ctm = transform(zoom, rotation);
  fz_irect box{};
  volatile bool bounded = false;
  fz_try(ctx)
  {
    box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, p), ctm));
    bounded = true;
  }
  fz_catch(ctx) {}
  std::int64_t w = static_cast<std::int64_t>(box.x1) - box.x0;
  std::int64_t h = static_cast<std::int64_t>(box.y1) - box.y0;
  std::size_t align = row_alignment > 1 ? static_cast<std::size_t>(row_alignment) : 1;
  std::size_t stride = w > 0 ? (static_cast<std::size_t>(w) * 3 + align - 1) / align * align : 0;
  if (!bounded || w <= 0 || h <= 0 ||
      static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(h) > PDF_RENDER_MAX_BYTES) {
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
  out.samples.reset(static_cast<unsigned char *>(std::malloc(stride * static_cast<std::size_t>(h))));
  if (!out.samples) {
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
  fz_try(ctx)
  {
    pix = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_rgb(ctx), box, nullptr, 0, out.samples.get());
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_page_contents(ctx, p, dev, ctm, nullptr);
    fz_run_page_annots(ctx, p, dev, ctm, nullptr);
    fz_close_device(ctx, dev);
    drawn = true;
  }
  fz_always(ctx)
  {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
  }
  fz_catch(ctx) drawn = false;
  fz_drop_page(ctx, p);
  if (!drawn) {
    std::fprintf(stderr, "Error, pdf page (%d) cannot be rendered\n", page);
    return std::nullopt;
  }
  std::size_t packed = static_cast<std::size_t>(w) * 3;
  if (stride != packed)
    for (std::int64_t y = h - 1; y > 0; --y)
      std::memmove(out.samples.get() + static_cast<std::size_t>(y) * stride,
                   out.samples.get() + static_cast<std::size_t>(y) * packed, packed);
  return out;
}
