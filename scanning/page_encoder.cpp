// Scanned pages as JPEG, PNG and PDF streams (see page_encoder.h).
#include "scanning/page_encoder.h"

#include "conversion/pdf_writer.h"
#include "diagnostics/log.h"

#include <algorithm>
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
  // libjpeg hands callbacks only cinfo->dest, which points at manager, so manager must stay the
  // first member for this cast back to the whole struct to hold; the same holds for the other
  // callbacks.
  auto *d = reinterpret_cast<JpegSinkManager *>(cinfo->dest);
  d->manager.next_output_byte = d->buffer.data();
  d->manager.free_in_buffer = d->buffer.size();
}

boolean jpegEmpty(j_compress_ptr cinfo)
{
  auto *d = reinterpret_cast<JpegSinkManager *>(cinfo->dest);
  // Called when the buffer is full: the whole buffer goes to the sink. Once the sink has refused,
  // later bytes are dropped but encoding goes on, and the methods check failed after each libjpeg
  // call. Returning TRUE tells libjpeg the buffer is free again.
  if (!d->failed && !(*d->sink)(d->buffer.data(), d->buffer.size()))
    d->failed = true;
  d->manager.next_output_byte = d->buffer.data();
  d->manager.free_in_buffer = d->buffer.size();
  return TRUE;
}

void jpegTerm(j_compress_ptr cinfo)
{
  auto *d = reinterpret_cast<JpegSinkManager *>(cinfo->dest);
  // Only the used part is written: with a 64 KiB buffer and 1000 bytes still free, 64536 bytes go
  // to the sink.
  std::size_t n = d->buffer.size() - d->manager.free_in_buffer;
  if (!d->failed && n && !(*d->sink)(d->buffer.data(), n))
    d->failed = true;
}

void jpegFail(j_common_ptr cinfo)
{
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  log_write(M_ERROR_LEVEL, "Scanner: JPEG: %s\n", message);
  // Takes the place of libjpeg's default error exit: after logging, control jumps back to the
  // setjmp armed by the JpegStream method in progress, which returns fail().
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
  // Write callback of the fz_output; like the JPEG sink, it drops bytes after the first refusal so
  // MuPDF can finish its call.
  if (!s->failed && n && !(*s->sink)(data, n))
    s->failed = true;
}

// ---- PDF ----

ssize_t cookieWrite(void *cookie, const char *data, size_t size)
{
  auto *sink = static_cast<ScanSink *>(cookie);
  // Returning -1 makes stdio see a failed write, so the fflush in end reports a refusing sink.
  return (*sink)(data, size) ? ssize_t(size) : -1;
}

// A JPEG file encoded row by row (libjpeg's errors come back through a jump into the method
// that called it; no object with a destructor lives across such a call).
class JpegStream final : public ScanImageStream
{
public:
  JpegStream(const ScanPageInfo &info, ScanSink sink) : m_info(info), m_sink(std::move(sink)) {}
  ~JpegStream() override
  {
    if (m_created)
      jpeg_destroy_compress(&m_cinfo);
  }
  JpegStream(const JpegStream &) = delete;
  JpegStream &operator=(const JpegStream &) = delete;

  // Writes the file's header. False on a failure.
  bool start()
  {
    m_cinfo.err = jpeg_std_error(&m_error.manager);
    m_error.manager.error_exit = jpegFail;
    m_dest.sink = &m_sink;
    m_dest.buffer.resize(kJpegBuffer);
    m_dest.manager.init_destination = jpegInit;
    m_dest.manager.empty_output_buffer = jpegEmpty;
    m_dest.manager.term_destination = jpegTerm;
    // Armed before the first libjpeg call so that an error in creation or setup returns false
    // here. m_created is set only after creation succeeds, so the destructor never destroys a
    // struct that was never created.
    if (setjmp(m_error.jump))
      return fail();
    jpeg_create_compress(&m_cinfo);
    m_created = true;
    // Set after jpeg_create_compress, which clears the struct apart from err.
    m_cinfo.dest = &m_dest.manager;
    m_cinfo.image_width = JDIMENSION(m_info.width);
    m_cinfo.image_height = JDIMENSION(m_info.height);
    m_cinfo.input_components = m_info.components;
    // Any component count other than 3 is encoded as grayscale.
    m_cinfo.in_color_space = m_info.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&m_cinfo);
    jpeg_set_quality(&m_cinfo, SCAN_JPEG_QUALITY, TRUE);
    m_cinfo.density_unit = 1; // dots per inch
    m_cinfo.X_density = UINT16(m_info.dpi);
    m_cinfo.Y_density = UINT16(m_info.dpi);
    jpeg_start_compress(&m_cinfo, TRUE);
    // True only when the sink took the header; otherwise the stream is marked failed and false is
    // returned. writeRows and finish end the same way.
    return !m_dest.failed || fail();
  }

  bool writeRows(const unsigned char *rows, int count) override
  {
    if (m_failed)
      return false;
    // Rows beyond the height are cut off: with height 100, 95 rows written and count 10, only 5
    // are encoded.
    count = std::min(count, m_info.height - m_written);
    if (count <= 0)
      return true;
    const std::size_t stride = std::size_t(m_info.width) * std::size_t(m_info.components);
    m_rows.resize(std::size_t(count));
    for (int i = 0; i < count; i++)
      m_rows[std::size_t(i)] = const_cast<JSAMPROW>(rows + std::size_t(i) * stride);
    // Armed again on each call, since the jump buffer set in start is stale once start has
    // returned.
    if (setjmp(m_error.jump))
      return fail();
    JDIMENSION done = 0;
    // jpeg_write_scanlines may take fewer rows than offered, so it is called until all are taken.
    // A return of 0 counts as a failure, which also keeps the loop from spinning.
    while (done < JDIMENSION(count) && !m_dest.failed)
    {
      JDIMENSION n = jpeg_write_scanlines(&m_cinfo, m_rows.data() + done, JDIMENSION(count) - done);
      if (n == 0)
        return fail();
      done += n;
    }
    m_written += count;
    return !m_dest.failed || fail();
  }

  bool finish() override
  {
    if (m_failed)
      return false;
    // A page cut short is not finished, so no file ends without all its rows.
    if (m_written < m_info.height)
    {
      log_write(M_ERROR_LEVEL, "Scanner: JPEG: %d of %d rows came\n", m_written, m_info.height);
      return fail();
    }
    if (setjmp(m_error.jump))
      return fail();
    // Writes the trailer, and jpegTerm hands the last partial buffer to the sink.
    jpeg_finish_compress(&m_cinfo);
    return !m_dest.failed || fail();
  }

private:
  // Marks the stream failed; false.
  bool fail()
  {
    m_failed = true;
    return false;
  }

  const ScanPageInfo m_info;
  const ScanSink m_sink;
  jpeg_compress_struct m_cinfo{};
  JpegError m_error{};
  JpegSinkManager m_dest{};
  std::vector<JSAMPROW> m_rows;
  int m_written = 0;
  bool m_created = false;
  bool m_failed = false;
};

// A PNG file encoded band by band with MuPDF's PNG band writer, in a context of its own.
class PngStream final : public ScanImageStream
{
public:
  PngStream(const ScanPageInfo &info, ScanSink sink)
      : m_info(info), m_sink(std::move(sink)), m_state{&m_sink, false}
  {}
  ~PngStream() override
  {
    if (!m_ctx)
      return;
    // An output dropped unclosed makes MuPDF complain; what it still writes is ignored.
    m_state.failed = true;
    // Closing an output that finish left open avoids MuPDF's complaint. failed is set first so the
    // bytes this close writes never reach the sink. Any error here is swallowed.
    if (m_out && !m_closed)
      fz_try(m_ctx)
      {
        fz_close_output(m_ctx, m_out);
      }
    fz_catch(m_ctx)
    {}
    // Dropped in order: writer, then output, then context, since both the writer and the output
    // belong to the context.
    fz_drop_band_writer(m_ctx, m_writer);
    fz_drop_output(m_ctx, m_out);
    fz_drop_context(m_ctx);
  }
  PngStream(const PngStream &) = delete;
  PngStream &operator=(const PngStream &) = delete;

  // Writes the file's header. False on a failure.
  bool start()
  {
    // Each stream has a context of its own, so no MuPDF state is shared between streams.
    m_ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!m_ctx)
      return fail();
    bool ok = true;
    fz_try(m_ctx)
    {
      fz_colorspace *cs = m_info.components == 3 ? fz_device_rgb(m_ctx) : fz_device_gray(m_ctx);
      // Bytes collect in a 64 KiB buffer and reach the sink through mupdfWrite when it fills or on
      // close.
      m_out = fz_new_output(m_ctx, 64 * 1024, &m_state, mupdfWrite, nullptr, nullptr);
      m_writer = fz_new_png_band_writer(m_ctx, m_out);
      fz_write_header(m_ctx, m_writer, m_info.width, m_info.height, m_info.components, 0,
                      m_info.dpi, m_info.dpi, 0, cs, nullptr);
    }
    fz_catch(m_ctx)
    {
      ok = report();
    }
    // Fails on a MuPDF exception or when the sink refused the header bytes.
    return (ok && !m_state.failed) || fail();
  }

  bool writeRows(const unsigned char *rows, int count) override
  {
    if (m_failed)
      return false;
    count = std::min(count, m_info.height - m_written);
    if (count <= 0)
      return true;
    bool ok = true;
    fz_try(m_ctx)
    {
      // Each row is width * components bytes, the same stride the JPEG stream uses.
      fz_write_band(m_ctx, m_writer, m_info.width * m_info.components, count, rows);
    }
    fz_catch(m_ctx)
    {
      ok = report();
    }
    m_written += count;
    return (ok && !m_state.failed) || fail();
  }

  bool finish() override
  {
    if (m_failed)
      return false;
    if (m_written < m_info.height)
    {
      log_write(M_ERROR_LEVEL, "Scanner: PNG: %d of %d rows came\n", m_written, m_info.height);
      return fail();
    }
    bool ok = true;
    fz_try(m_ctx)
    {
      // The band writer is closed before the output so that its last bytes pass through the output
      // before it flushes. m_closed keeps the destructor from closing the output again.
      fz_close_band_writer(m_ctx, m_writer);
      fz_close_output(m_ctx, m_out);
      m_closed = true;
    }
    fz_catch(m_ctx)
    {
      ok = report();
    }
    return (ok && !m_state.failed) || fail();
  }

private:
  // Logs MuPDF's error; false.
  bool report()
  {
    log_write(M_ERROR_LEVEL, "Scanner: PNG: %s\n", fz_caught_message(m_ctx));
    return false;
  }
  // Marks the stream failed; false.
  bool fail()
  {
    m_failed = true;
    return false;
  }

  const ScanPageInfo m_info;
  const ScanSink m_sink;
  MupdfSink m_state;
  fz_context *m_ctx = nullptr;
  fz_output *m_out = nullptr;
  fz_band_writer *m_writer = nullptr;
  int m_written = 0;
  bool m_closed = false; // the output was closed (the file ended)
  bool m_failed = false;
};

} // namespace

std::unique_ptr<ScanImageStream> scan_image_stream(ScanFormat format, const ScanPageInfo &info,
                                                   ScanSink sink)
{
  if (format == ScanFormat::Jpeg)
  {
    auto stream = std::make_unique<JpegStream>(info, std::move(sink));
    // start writes the header at once; when it fails, the stream is destroyed here and the caller
    // gets null.
    return stream->start() ? std::move(stream) : nullptr;
  }
  if (format == ScanFormat::Png)
  {
    auto stream = std::make_unique<PngStream>(info, std::move(sink));
    return stream->start() ? std::move(stream) : nullptr;
  }
  return nullptr;
}

struct ScanPdfStream::Document
{
  image2pdf_doc doc{};
};

// stdio writes on m_out go to m_sink through cookieWrite; the cookie is the member's address, so
// the object must stay where it is (copying is deleted).
ScanPdfStream::ScanPdfStream(ScanSink sink) : m_sink(std::move(sink))
{
  cookie_io_functions_t io{};
  io.write = cookieWrite;
  m_out = fopencookie(&m_sink, "w", io);
  m_doc = new Document;
  // A failure here is only recorded; addPage and end then return false.
  if (!m_out || !image2pdf_begin(m_doc->doc, 0, 0, 0, m_out))
    m_failed = true;
}

ScanPdfStream::~ScanPdfStream()
{
  // fclose flushes any bytes stdio still holds to the sink.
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
  // Eight bits per component: 24 for RGB, 8 for grey.
  image.info.bits_per_pixel = std::uint16_t(page.components * 8);
  image.components = page.components;
  image.pixels = std::move(page.pixels);
  if (image2pdf_add_bitmap(m_doc->doc, std::move(image), page.dpi, page.dpi) != 1)
    m_failed = true;
  return !m_failed;
}

bool ScanPdfStream::end()
{
  // A document without pages is never ended, so no empty PDF is written.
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
