// Scanned pages as JPEG, PNG and PDF streams (see page_encoder.h).
#include "scanning/page_encoder.h"

#include "conversion/pdf_writer.h"
#include "diagnostics/log.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <jpeglib.h>

extern "C" {
#include <mupdf/fitz.h>
}

namespace {

// ---- JPEG ----

constexpr std::size_t kJpegBuffer = 64 * 1024;

struct JpegSinkManager
{
  jpeg_destination_mgr manager;
  const ScanSink *sink;
  std::vector<JOCTET> buffer;
  bool failed;
};

struct JpegError
{
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpegInit(j_compress_ptr cinfo)
{
  auto *d = reinterpret_cast<JpegSinkManager *>(cinfo->dest);
  d->manager.next_output_byte = d->buffer.data();
  d->manager.free_in_buffer = d->buffer.size();
}

boolean jpegEmpty(j_compress_ptr cinfo)
{
  auto *d = reinterpret_cast<JpegSinkManager *>(cinfo->dest);
  if (!d->failed && !(*d->sink)(d->buffer.data(), d->buffer.size()))
    d->failed = true;
  d->manager.next_output_byte = d->buffer.data();
  d->manager.free_in_buffer = d->buffer.size();
  return TRUE;
}

void jpegTerm(j_compress_ptr cinfo)
{
  auto *d = reinterpret_cast<JpegSinkManager *>(cinfo->dest);
  std::size_t n = d->buffer.size() - d->manager.free_in_buffer;
  if (!d->failed && n && !(*d->sink)(d->buffer.data(), n))
    d->failed = true;
}

void jpegFail(j_common_ptr cinfo)
{
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  log_write(M_ERROR_LEVEL, "Scanner: JPEG: %s\n", message);
  std::longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

// ---- PNG ----

struct MupdfSink
{
  const ScanSink *sink;
  bool failed;
};

void mupdfWrite(fz_context *, void *state, const void *data, size_t n)
{
  auto *s = static_cast<MupdfSink *>(state);
  if (!s->failed && n && !(*s->sink)(data, n))
    s->failed = true;
}

// ---- PDF ----

ssize_t cookieWrite(void *cookie, const char *data, size_t size)
{
  auto *sink = static_cast<ScanSink *>(cookie);
  return (*sink)(data, size) ? ssize_t(size) : -1;
}

} // namespace

bool scan_write_jpeg(const ScanPage &page, const ScanSink &sink)
{
  jpeg_compress_struct cinfo;
  JpegError error;
  JpegSinkManager dest{};
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  if (setjmp(error.jump))
  {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest.sink = &sink;
  dest.buffer.resize(kJpegBuffer);
  dest.manager.init_destination = jpegInit;
  dest.manager.empty_output_buffer = jpegEmpty;
  dest.manager.term_destination = jpegTerm;
  cinfo.dest = &dest.manager;
  cinfo.image_width = JDIMENSION(page.width);
  cinfo.image_height = JDIMENSION(page.height);
  cinfo.input_components = page.components;
  cinfo.in_color_space = page.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, SCAN_JPEG_QUALITY, TRUE);
  cinfo.density_unit = 1; // dots per inch
  cinfo.X_density = UINT16(page.dpi);
  cinfo.Y_density = UINT16(page.dpi);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t(page.width) * std::size_t(page.components);
  while (cinfo.next_scanline < cinfo.image_height && !dest.failed)
  {
    JSAMPROW row = const_cast<JSAMPROW>(page.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  if (dest.failed)
  {
    jpeg_abort_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return !dest.failed;
}

bool scan_write_png(const ScanPage &page, const ScanSink &sink)
{
  fz_context *ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx)
    return false;
  MupdfSink state{&sink, false};
  fz_pixmap *pixmap = nullptr;
  fz_output *out = nullptr;
  bool ok = true;
  fz_var(pixmap);
  fz_var(out);
  fz_try(ctx)
  {
    fz_colorspace *cs = page.components == 3 ? fz_device_rgb(ctx) : fz_device_gray(ctx);
    pixmap = fz_new_pixmap_with_data(ctx, cs, page.width, page.height, nullptr, 0,
                                     page.width * page.components,
                                     const_cast<unsigned char *>(page.pixels.data()));
    pixmap->xres = pixmap->yres = page.dpi;
    out = fz_new_output(ctx, 64 * 1024, &state, mupdfWrite, nullptr, nullptr);
    fz_write_pixmap_as_png(ctx, out, pixmap);
    fz_close_output(ctx, out);
  }
  fz_always(ctx)
  {
    fz_drop_output(ctx, out);
    fz_drop_pixmap(ctx, pixmap);
  }
  fz_catch(ctx)
  {
    log_write(M_ERROR_LEVEL, "Scanner: PNG: %s\n", fz_caught_message(ctx));
    ok = false;
  }
  fz_drop_context(ctx);
  return ok && !state.failed;
}

struct ScanPdfStream::Document
{
  image2pdf_doc doc{};
};

ScanPdfStream::ScanPdfStream(ScanSink sink) : m_sink(std::move(sink))
{
  cookie_io_functions_t io{};
  io.write = cookieWrite;
  m_out = fopencookie(&m_sink, "w", io);
  m_doc = new Document;
  if (!m_out || !image2pdf_begin(m_doc->doc, 0, 0, 0, m_out))
    m_failed = true;
}

ScanPdfStream::~ScanPdfStream()
{
  if (m_out)
    fclose(m_out);
  delete m_doc;
}

bool ScanPdfStream::addPage(ScanPage &&page)
{
  if (m_failed)
    return false;
  bmp_image image{};
  image.info.width = page.width;
  image.info.height = page.height;
  image.info.xdpi = image.info.ydpi = page.dpi;
  image.info.bits_per_pixel = std::uint16_t(page.components * 8);
  image.components = page.components;
  image.pixels = std::move(page.pixels);
  if (image2pdf_add_bitmap(m_doc->doc, std::move(image), page.dpi, page.dpi) != 1)
    m_failed = true;
  return !m_failed;
}

bool ScanPdfStream::end()
{
  if (m_failed || m_doc->doc.page_count == 0)
    return false;
  image2pdf_dates dates;
  image2pdf_make_dates(dates);
  image2pdf_texts texts;
  texts.title = "Scan";
  texts.subject = "Scanned pages";
  texts.creator = IMAGE2PDF_CREATOR;
  texts.producer = IMAGE2PDF_PRODUCER;
  if (image2pdf_end(m_doc->doc, texts, dates) < 0)
    m_failed = true;
  if (!m_failed && fflush(m_out) != 0)
    m_failed = true;
  return !m_failed;
}
