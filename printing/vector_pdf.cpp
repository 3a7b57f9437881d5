// The vector document on MuPDF's PDF writer.
#include "printing/vector_pdf.h"

#include "printing/image_loader.h"
#include "printing/mupdf_job.h"
#include "printing/pdf_rasteriser.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdint>
#include <cstring>

namespace {

// Device pixels to the output page's points (y down, as MuPDF's devices take them).
fz_matrix to_points(const DevicePlacement &d)
{
  // At 300 dpi one device pixel is 72 / 300 = 0.24 pt.
  return fz_scale(72.0f / static_cast<float>(d.dpiX), 72.0f / static_cast<float>(d.dpiY));
}

fz_rect media_box(const DevicePlacement &d)
{
  // A 2550 x 3300 pixel page at 300 dpi gives a 612 x 792 pt box, which is US Letter.
  return fz_make_rect(0, 0, d.pageWidth * 72.0f / static_cast<float>(d.dpiX),
                      d.pageHeight * 72.0f / static_cast<float>(d.dpiY));
}

// The printable area in points, where the raster path clips its bitmap.
fz_rect clip_box(const DevicePlacement &d)
{
  // Uses the same scale as the page, so the clip lines up with the media box.
  return fz_transform_rect(fz_make_rect(static_cast<float>(d.clipX), static_cast<float>(d.clipY),
                                        static_cast<float>(d.clipX + d.clipWidth),
                                        static_cast<float>(d.clipY + d.clipHeight)),
                           to_points(d));
}

// Draws through `draw` onto a new page of the paper, clipped to the printable area, and adds
// the page to the document.
template <typename Draw>
void add_page(fz_context *ctx, pdf_document *doc, const DevicePlacement &d, Draw draw)
{
  fz_rect media = media_box(d);
  pdf_obj *resources = nullptr;
  fz_buffer *contents = nullptr;
  fz_device *dev = nullptr;
  fz_path *clip = nullptr;
  pdf_obj *page = nullptr;
  // fz_var keeps these locals valid across MuPDF's longjmp-based error handling, so the fz_always
  // block drops whatever was made before a throw.
  fz_var(resources);
  fz_var(contents);
  fz_var(dev);
  fz_var(clip);
  fz_var(page);
  fz_try(ctx)
  {
    dev = pdf_page_write(ctx, doc, media, &resources, &contents);
    fz_rect c = clip_box(d);
    clip = fz_new_path(ctx);
    fz_rectto(ctx, clip, c.x0, c.y0, c.x1, c.y1);
    // The clip is pushed before draw and popped after it, so nothing the callback draws reaches
    // past the printable area.
    fz_clip_path(ctx, dev, clip, 0, fz_identity, c);
    draw(dev);
    fz_pop_clip(ctx, dev);
    fz_close_device(ctx, dev);
    page = pdf_add_page(ctx, doc, media, 0, resources, contents);
    // Appending at -1 puts the page last; the local reference is then released in fz_always, and
    // the document keeps the page.
    pdf_insert_page(ctx, doc, -1, page);
  }
  fz_always(ctx)
  {
    pdf_drop_obj(ctx, page);
    fz_drop_path(ctx, clip);
    fz_drop_device(ctx, dev);
    fz_drop_buffer(ctx, contents);
    pdf_drop_obj(ctx, resources);
  }
  fz_catch(ctx) fz_rethrow(ctx);
}

// The rasteriser's transform of a source page, then its bitmap's box stretched onto the
// destination, in the output page's points.
fz_matrix page_transform(const VectorPagePlacement &p)
{
  float scale = static_cast<float>(p.zoom);
  // pre_rotate turns the point before the zoom scales it, as the rasteriser does. The box origin
  // then moves to 0, and the box is stretched onto the destination: boxWidth 2500 onto destWidth
  // 2400 gives an x factor of 0.96.
  fz_matrix ctm = fz_pre_rotate(fz_scale(scale, scale), static_cast<float>(-p.rotation));
  ctm = fz_concat(ctm, fz_translate(static_cast<float>(-p.boxX0), static_cast<float>(-p.boxY0)));
  ctm = fz_concat(
      ctm, fz_scale(static_cast<float>(p.device.destWidth) / static_cast<float>(p.boxWidth),
                    static_cast<float>(p.device.destHeight) / static_cast<float>(p.boxHeight)));
  ctm = fz_concat(
      ctm, fz_translate(static_cast<float>(p.device.destX), static_cast<float>(p.device.destY)));
  return fz_concat(ctm, to_points(p.device));
}

// The content streams of a page, one after the other.
fz_buffer *page_content(fz_context *ctx, pdf_obj *contents)
{
  fz_buffer *all = fz_new_buffer(ctx, 4096);
  fz_buffer *part = nullptr;
  fz_var(part);
  fz_try(ctx)
  {
    // Contents may be one stream or an array of streams. Entries that are not streams are skipped.
    int n = pdf_is_array(ctx, contents) ? pdf_array_len(ctx, contents) : 1;
    for (int i = 0; i < n; ++i)
    {
      pdf_obj *stream = pdf_is_array(ctx, contents) ? pdf_array_get(ctx, contents, i) : contents;
      if (!pdf_is_stream(ctx, stream))
        continue;
      part = pdf_load_stream(ctx, stream);
      fz_append_buffer(ctx, all, part);
      // The newline keeps the last token of one stream from running into the first token of the
      // next.
      fz_append_byte(ctx, all, '\n');
      fz_drop_buffer(ctx, part);
      part = nullptr;
    }
  }
  fz_catch(ctx)
  {
    fz_drop_buffer(ctx, part);
    fz_drop_buffer(ctx, all);
    fz_rethrow(ctx);
  }
  return all;
}

// Interprets the page (contents and annotations) without drawing: what cannot be drawn
// within the job's memory and time fails here, not at the queue.
void check_page(fz_context *ctx, fz_page *page, fz_matrix ctm, fz_cookie *cookie)
{
  // The bbox device draws nothing, so only the cost of interpreting the page is paid. The bounds
  // it gathers are not used.
  fz_rect bounds = fz_empty_rect;
  fz_device *dev = fz_new_bbox_device(ctx, &bounds);
  fz_try(ctx)
  {
    fz_run_page_contents(ctx, page, dev, ctm, cookie);
    fz_run_page_annots(ctx, page, dev, ctm, cookie);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) fz_drop_device(ctx, dev);
  fz_catch(ctx) fz_rethrow(ctx);
  // An abort that the cookie recorded without a throw is turned into an error, so the caller
  // treats the page as failed.
  if (cookie->abort)
    fz_throw(ctx, FZ_ERROR_ABORT, "aborted");
}

struct sink_state
{
  // offset counts the bytes the sink has accepted so far, and sink_tell returns it as the output's
  // position.
  const ByteSink *sink;
  std::int64_t offset;
};

void sink_write(fz_context *ctx, void *opaque, const void *data, size_t n)
{
  auto *s = static_cast<sink_state *>(opaque);
  // A sink that refuses bytes throws, which unwinds pdf_write_document into write's fz_catch.
  if (!(*s->sink)(static_cast<const unsigned char *>(data), n))
    fz_throw(ctx, FZ_ERROR_GENERIC, "the queue stopped taking the document");
  s->offset += static_cast<std::int64_t>(n);
}

int64_t sink_tell(fz_context *, void *opaque)
{
  return static_cast<sink_state *>(opaque)->offset;
}

} // namespace

VectorPdf::VectorPdf(MupdfJob &job) : job_(job)
{
  fz_context *ctx = job_.ctx();
  if (!ctx)
    return;
  // When creation throws, doc_ stays null; ok() reports this, and every adding method refuses
  // then.
  fz_try(ctx) doc_ = pdf_create_document(ctx);
  fz_catch(ctx) doc_ = nullptr;
}

VectorPdf::~VectorPdf()
{
  if (fz_context *ctx = job_.ctx())
  {
    fz_drop_image(ctx, picture_);
    pdf_drop_graft_map(ctx, map_);
    pdf_drop_document(ctx, doc_);
  }
}

bool VectorPdf::redrawPdfPage(const PdfSource &source, int page, const VectorPagePlacement &p,
                              std::string *error)
{
  fz_context *ctx = job_.ctx();
  // Zero box sizes or dpi would divide by zero in page_transform or to_points, so they are
  // rejected before anything is loaded.
  if (!doc_ || &source.job() != &job_ || p.boxWidth <= 0 || p.boxHeight <= 0 ||
      p.device.dpiX <= 0 || p.device.dpiY <= 0)
  {
    if (error)
      *error = "the page cannot be placed";
    return false;
  }
  fz_matrix ctm = page_transform(p);
  // volatile because src is assigned inside fz_try and read in fz_always after a possible longjmp.
  fz_page *volatile src = nullptr;
  volatile bool ok = false;
  fz_cookie *cookie = job_.cookie();
  fz_try(ctx)
  {
    // Page numbers here are 1-based, and MuPDF's are 0-based.
    src = fz_load_page(ctx, source.document(), page - 1);
    fz_page *s = src;
    add_page(ctx, doc_, p.device, [&](fz_device *dev) {
      fz_run_page_contents(ctx, s, dev, ctm, cookie);
      fz_run_page_annots(ctx, s, dev, ctm, cookie);
    });
    // A page added during an abort is not counted, and the call returns false.
    ok = !cookie->abort;
  }
  fz_always(ctx) fz_drop_page(ctx, src);
  fz_catch(ctx)
  {
    if (error)
      *error = job_.reason(std::string("the page cannot be written as vector content: ") +
                           fz_caught_message(ctx));
    return false;
  }
  if (!ok && error)
    *error = job_.reason("the page cannot be written as vector content");
  if (ok)
    ++pages_;
  return ok;
}

bool VectorPdf::addPdfPage(const PdfSource &source, int page, const VectorPagePlacement &p,
                           std::string *error)
{
  fz_context *ctx = job_.ctx();
  // pdf_specifics is non-null only for a PDF source. Other sources, and invalid placements, go
  // straight to redrawing.
  pdf_document *src = doc_ ? pdf_specifics(ctx, source.document()) : nullptr;
  if (!src || &source.job() != &job_ || p.boxWidth <= 0 || p.boxHeight <= 0 || p.device.dpiX <= 0 ||
      p.device.dpiY <= 0)
    return redrawPdfPage(source, page, p, error);
  // The graft map copies objects from one source document only, so the first source is kept for
  // grafting and pages of any other document are redrawn.
  if (graftedFrom_ && graftedFrom_ != src)
    return redrawPdfPage(source, page, p, error);
  graftedFrom_ = src;
  if (grafted(page, p))
    return true;
  // A grafted page that failed because the job hit its memory limit or was aborted is not retried
  // through the PDF device.
  if (job_.refused() || job_.aborted())
  {
    if (error)
      *error = job_.reason("the page cannot be written");
    return false;
  }
  // A page whose own content cannot be carried over is drawn through the PDF device.
  return redrawPdfPage(source, page, p, error);
}

bool VectorPdf::grafted(int page, const VectorPagePlacement &p)
{
  fz_context *ctx = job_.ctx();
  fz_matrix ctm = page_transform(p);
  fz_rect media = media_box(p.device);
  fz_rect clip = clip_box(p.device);
  fz_page *page_ = nullptr;
  fz_buffer *content = nullptr;
  fz_buffer *contents = nullptr;
  pdf_obj *resources = nullptr;
  pdf_obj *form = nullptr;
  pdf_obj *pageObj = nullptr;
  pdf_obj *sourceResources = nullptr;
  fz_device *dev = nullptr;
  fz_var(page_);
  fz_var(content);
  fz_var(contents);
  fz_var(resources);
  fz_var(form);
  fz_var(pageObj);
  fz_var(sourceResources);
  fz_var(dev);
  volatile bool ok = false;
  fz_cookie *cookie = job_.cookie();
  fz_try(ctx)
  {
    page_ = fz_load_page(ctx, &graftedFrom_->super, page - 1);
    // The page is interpreted first, within the job's memory and time, so a page too costly to
    // draw fails before anything is copied into the new document.
    check_page(ctx, page_, ctm, cookie);
    pdf_page *pp = pdf_page_from_fz_page(ctx, page_);
    if (!pp)
      fz_throw(ctx, FZ_ERROR_GENERIC, "not a PDF page");
    // The page's own content and resources become a form of the new document; fonts and
    // pictures are copied as they are, once for the whole document.
    fz_rect mediabox;
    fz_matrix pageCtm;
    // mediabox is the source page's box, and pageCtm maps its PDF user space (y up) into MuPDF's
    // y-down page space, which ctm expects.
    pdf_page_transform(ctx, pp, &mediabox, &pageCtm);
    content = page_content(ctx, pdf_page_contents(ctx, pp));
    if (!map_)
      map_ = pdf_new_graft_map(ctx, doc_);
    pdf_obj *res = pdf_dict_get_inheritable(ctx, pp->obj, PDF_NAME(Resources));
    // Through the shared map, resources that earlier pages already copied are reused, so a font
    // used on every page is copied once.
    sourceResources = res ? pdf_graft_mapped_object(ctx, map_, res) : pdf_new_dict(ctx, doc_, 1);
    form = pdf_new_xobject(ctx, doc_, mediabox, fz_identity, sourceResources, content);
    resources = pdf_new_dict(ctx, doc_, 1);
    pdf_obj *xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
    pdf_dict_puts(ctx, xobjects, "VelmoraPage", form);
    // User space of the source page -> the new page's points (y down) -> its user space.
    fz_matrix flip = fz_make_matrix(1, 0, 0, -1, 0, media.y1);
    // Source user space to page space, then to output points (y down), then flipped into the
    // output's y-up user space. flip maps y to media.y1 - y.
    fz_matrix m = fz_concat(fz_concat(pageCtm, ctm), flip);
    char ops[512];
    // The clip rectangle is flipped too: on a 792 pt page with clip y from 18 to 774, the
    // rectangle starts at 792 - 774 = 18 and is 756 high. The outer q stays open, so the
    // annotations drawn next are clipped as well, and the "Q" appended later closes it.
    std::snprintf(
        ops, sizeof ops,
        "q %.4f %.4f %.4f %.4f re W n\nq %.6f %.6f %.6f %.6f %.4f %.4f cm /VelmoraPage Do Q\n",
        clip.x0, media.y1 - clip.y1, clip.x1 - clip.x0, clip.y1 - clip.y0, m.a, m.b, m.c, m.d, m.e,
        m.f);
    contents = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char *>(ops),
                                              std::strlen(ops));
    // Annotations are drawn as the raster path draws them, through the PDF device.
    if (pdf_first_annot(ctx, pp))
    {
      // The PDF device appends to the same contents and resources. flip lets the annotations,
      // drawn in y-down points through ctm, land in the page's y-up space.
      dev = pdf_new_pdf_device(ctx, doc_, flip, resources, contents);
      fz_run_page_annots(ctx, page_, dev, ctm, cookie);
      fz_close_device(ctx, dev);
    }
    fz_append_string(ctx, contents, "Q\n");
    pageObj = pdf_add_page(ctx, doc_, media, 0, resources, contents);
    pdf_insert_page(ctx, doc_, -1, pageObj);
    ok = !cookie->abort;
  }
  fz_always(ctx)
  {
    fz_drop_device(ctx, dev);
    pdf_drop_obj(ctx, pageObj);
    pdf_drop_obj(ctx, form);
    pdf_drop_obj(ctx, sourceResources);
    pdf_drop_obj(ctx, resources);
    fz_drop_buffer(ctx, contents);
    fz_drop_buffer(ctx, content);
    fz_drop_page(ctx, page_);
  }
  // Failure here leaves no error text; addPdfPage decides whether to redraw or fail.
  fz_catch(ctx) ok = false;
  if (ok)
    ++pages_;
  return ok;
}

bool VectorPdf::loadPicture(const std::string &path, int &width, int &height, std::string *error)
{
  fz_context *ctx = job_.ctx();
  std::string why;
  if (!doc_)
  {
    if (error)
      *error = "the document cannot be made";
    return false;
  }
  // The previous picture and its refusal flag are cleared first, so a failed load leaves no
  // picture to place.
  fz_drop_image(ctx, picture_);
  picture_ = nullptr;
  pictureRefused_ = false;
  if (isHeifFile(path))
  {
    // PDF has no HEIC filter: the picture is decoded (within the size limit) and kept
    // Flate-compressed.
    std::optional<ImageBitmap> bitmap = loadImageFile(path, &job_, &why);
    if (!bitmap)
    {
      // The reason text decides: a reason containing "declares" marks the picture as refused by
      // its declared size.
      pictureRefused_ = why.find("declares") != std::string::npos;
      if (error)
        *error = why;
      return false;
    }
    fz_pixmap *pix = nullptr;
    fz_var(pix);
    fz_try(ctx)
    {
      pix = fz_new_pixmap(ctx, fz_device_rgb(ctx), bitmap->width, bitmap->height, nullptr, 0);
      unsigned char *dst = fz_pixmap_samples(ctx, pix);
      std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
      // Rows are copied one by one because the pixmap's stride can differ from the bitmap's.
      for (int y = 0; y < bitmap->height; ++y)
        std::memcpy(dst + y * stride,
                    bitmap->pixels.data() + static_cast<std::size_t>(y) * bitmap->stride(),
                    bitmap->stride());
      // The image takes the pixmap's samples, so the local reference is dropped in fz_always.
      picture_ = fz_new_image_from_pixmap(ctx, pix, nullptr);
    }
    fz_always(ctx) fz_drop_pixmap(ctx, pix);
    fz_catch(ctx) why = job_.reason("the picture cannot be read");
  }
  else
  {
    fz_try(ctx) picture_ = fz_new_image_from_file(ctx, path.c_str());
    fz_catch(ctx) why = job_.reason("the picture cannot be read");
  }
  if (!picture_)
  {
    if (error)
      *error = why;
    return false;
  }
  // Checked before anything is decoded.
  why = imageSizeProblem(picture_->w > 0 ? static_cast<std::uint64_t>(picture_->w) : 0,
                         picture_->h > 0 ? static_cast<std::uint64_t>(picture_->h) : 0);
  if (!why.empty())
  {
    pictureRefused_ = true;
    fz_drop_image(ctx, picture_);
    picture_ = nullptr;
    if (error)
      *error = why;
    return false;
  }
  width = picture_->w;
  height = picture_->h;
  return true;
}

bool VectorPdf::addPicture(const VectorPicturePlacement &p, std::string *error)
{
  fz_context *ctx = job_.ctx();
  if (!doc_ || !picture_ || p.device.dpiX <= 0 || p.device.dpiY <= 0)
  {
    if (error)
      *error = "the picture cannot be placed";
    return false;
  }
  // The picture's unit square (top-left at the origin), turned, onto the destination.
  fz_matrix m = p.turnClockwise ? fz_make_matrix(0, 1, -1, 0, 1, 0) : fz_identity;
  m = fz_concat(
      m, fz_scale(static_cast<float>(p.device.destWidth), static_cast<float>(p.device.destHeight)));
  m = fz_concat(
      m, fz_translate(static_cast<float>(p.device.destX), static_cast<float>(p.device.destY)));
  m = fz_concat(m, to_points(p.device));
  fz_image *image = picture_;
  fz_try(ctx)
  {
    add_page(ctx, doc_, p.device, [&](fz_device *dev) {
      fz_fill_image(ctx, dev, image, m, 1, fz_default_color_params);
    });
  }
  fz_catch(ctx)
  {
    if (error)
      *error = job_.reason(std::string("the picture cannot be written: ") + fz_caught_message(ctx));
    return false;
  }
  ++pages_;
  return true;
}

bool VectorPdf::write(const ByteSink &sink, std::string *error)
{
  fz_context *ctx = job_.ctx();
  // A PDF without pages is not written.
  if (!doc_ || pages_ == 0)
  {
    if (error)
      *error = "the document has no page";
    return false;
  }
  sink_state state{&sink, 0};
  fz_output *out = nullptr;
  fz_var(out);
  volatile bool ok = false;
  fz_try(ctx)
  {
    // Writes go through a 64 KiB buffer to sink_write. tell is set because the PDF writer asks for
    // positions to build the cross-reference table.
    out = fz_new_output(ctx, 64 * 1024, &state, sink_write, nullptr, nullptr);
    out->tell = sink_tell;
    pdf_write_options opts = pdf_default_write_options;
    opts.do_compress = 1;
    opts.do_compress_images = 1;
    opts.do_compress_fonts = 1;
    // Garbage collection level 1 leaves out objects that nothing refers to.
    opts.do_garbage = 1;
    pdf_write_document(ctx, doc_, out, &opts);
    // Closing flushes the buffer into the sink, so ok is set only after the last bytes have been
    // accepted.
    fz_close_output(ctx, out);
    ok = true;
  }
  fz_always(ctx) fz_drop_output(ctx, out);
  fz_catch(ctx)
  {
    if (error)
      *error =
          job_.reason(std::string("the document cannot be written: ") + fz_caught_message(ctx));
  }
  return ok;
}
