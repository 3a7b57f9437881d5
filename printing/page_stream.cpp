// PWG raster and image PDF streams.
#include "printing/page_stream.h"

#include "conversion/pdf_objects.h"

#include <cups/raster.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace {

// Opens the libcups raster writer only when the first valid page arrives. Each page then gets a
// PWG header built from its paper size and resolution, followed by its rows. The write callback
// sets failed_ when the sink refuses bytes, and every later call then returns false.
class PwgRasterStream : public PageStream
{
public:
  explicit PwgRasterStream(ByteSink sink) : sink_(std::move(sink)) {}
  ~PwgRasterStream() override
  {
    if (raster_)
      cupsRasterClose(raster_);
  }

  bool writePage(const PageImage &page) override
  {
    // Rejects the page without touching the stream if an earlier write failed or the page is
    // unusable. Only 1 and 3 channels are accepted, because only they map to the "sgray_8" and
    // "srgb_8" colour keywords used below.
    if (failed_ || !page.pixels || page.width <= 0 || page.height <= 0 ||
        (page.channels != 1 && page.channels != 3))
      return false;
    if (!raster_)
    {
      raster_ = cupsRasterOpenIO(&PwgRasterStream::write, this, CUPS_RASTER_WRITE_PWG);
      if (!raster_)
        return false;
    }
    cups_page_header2_t h;
    // The paper size is passed in hundredths of a millimetre. A size that libcups cannot match to
    // a PWG media fails the page before any of it is written.
    pwg_media_t *media = pwgMediaForSize(page.paperWidth, page.paperLength);
    if (!media ||
        !cupsRasterInitPWGHeader(&h, media, page.channels == 1 ? "sgray_8" : "srgb_8", page.dpiX,
                                 page.dpiY, sidesKeyword(page.duplex), nullptr))
      return false;
    // The composed page decides the pixel size (CUPS would truncate the same way; a paper
    // not given in whole hundredths could differ by a pixel).
    h.cupsWidth = static_cast<unsigned>(page.width);
    h.cupsHeight = static_cast<unsigned>(page.height);
    // One byte per sample, so a line is width times channels; for example, 2480 RGB pixels take
    // 7440 bytes.
    h.cupsBytesPerLine = static_cast<unsigned>(page.width * page.channels);
    if (!cupsRasterWriteHeader2(raster_, &h))
      return false;
    std::size_t row =
        static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.channels);
    // The callback records a sink failure in failed_, so the loop tests failed_ after each row as
    // well as the count returned.
    for (int y = 0; y < page.height; ++y)
      if (cupsRasterWritePixels(
              raster_, const_cast<unsigned char *>(page.pixels) + row * static_cast<std::size_t>(y),
              static_cast<unsigned>(row)) != row ||
          failed_)
        return false;
    return !failed_;
  }

  bool finish() override
  {
    if (raster_)
    {
      // Clearing raster_ keeps the destructor from closing the writer a second time.
      cupsRasterClose(raster_);
      raster_ = nullptr;
    }
    return !failed_;
  }

  const char *mimeType() const override { return "image/pwg-raster"; }

private:
  static ssize_t write(void *ctx, unsigned char *buffer, size_t length)
  {
    auto *self = static_cast<PwgRasterStream *>(ctx);
    // Returning -1 reports the failure to libcups. Once failed_ is set, the sink is never called
    // again.
    if (self->failed_ || !self->sink_(buffer, length))
    {
      self->failed_ = true;
      return -1;
    }
    return static_cast<ssize_t>(length);
  }

  ByteSink sink_;
  cups_raster_t *raster_ = nullptr;
  bool failed_ = false;
};

// A PDF written front to back: catalog first, then per page its page object, content
// stream, image and the image's length; the page tree, offsets and trailer at the end.
class PdfStream : public PageStream
{
public:
  explicit PdfStream(ByteSink sink) { pdf_.sink = std::move(sink); }

  bool writePage(const PageImage &page) override
  {
    // dpiX and dpiY divide below, so they must be positive. The page limit caps the object and
    // offset tables at four objects per page.
    if (pdf_.failed || !page.pixels || page.width <= 0 || page.height <= 0 || page.dpiX <= 0 ||
        page.dpiY <= 0 || (page.channels != 1 && page.channels != 3) ||
        static_cast<int>(pages_.size()) >= PAGE_STREAM_MAX_PAGES)
      return false;
    // The header and catalog (object 1) are written only when the first valid page arrives.
    if (!started_ && !start())
      return false;
    // Each page takes four consecutive object numbers; the first page gets 3, 4, 5 and 6.
    int pageObj = next_++;
    int contentObj = next_++;
    int imageObj = next_++;
    int lengthObj = next_++;
    pages_.push_back(pageObj);
    // Pixels become points at 72 per inch; for example, 2480 pixels at 300 dpi give 595.2 points.
    double w = page.width * 72.0 / page.dpiX;
    double h = page.height * 72.0 / page.dpiY;
    char text[512];
    std::snprintf(text, sizeof text,
                  "%d 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.4f %.4f] "
                  "/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>\nendobj\n",
                  pageObj, w, h, imageObj, contentObj);
    if (!object(pageObj, text))
      return false;
    char content[128];
    // The image maps onto the unit square, so scaling by the page size fills the MediaBox. n, the
    // number of bytes snprintf wrote, serves directly as the /Length.
    int n = std::snprintf(content, sizeof content, "q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q\n", w, h);
    std::snprintf(text, sizeof text, "%d 0 obj\n<< /Length %d >>\nstream\n%sendstream\nendobj\n",
                  contentObj, n, content);
    if (!object(contentObj, text))
      return false;
    // /Length refers to lengthObj because the compressed size is known only after deflateImage has
    // streamed the data. That object is therefore written after the image.
    std::snprintf(
        text, sizeof text,
        "%d 0 obj\n<< /Type /XObject /Subtype /Image /Width %d /Height %d "
        "/ColorSpace /%s /BitsPerComponent 8 /Filter /FlateDecode /Length %d 0 R >>\nstream\n",
        imageObj, page.width, page.height, page.channels == 1 ? "DeviceGray" : "DeviceRGB",
        lengthObj);
    if (!object(imageObj, text))
      return false;
    std::uint64_t length = 0;
    if (!deflateImage(page, length) || !put("\nendstream\nendobj\n"))
      return false;
    std::snprintf(text, sizeof text, "%d 0 obj\n%llu\nendobj\n", lengthObj,
                  static_cast<unsigned long long>(length));
    return object(lengthObj, text);
  }

  bool finish() override
  {
    // With no pages, finish still writes a header, a catalog and an empty page tree.
    if (pdf_.failed || (!started_ && !start()))
      return false;
    std::string kids;
    for (int p : pages_)
      kids += std::to_string(p) + " 0 R ";
    std::string tree = "2 0 obj\n<< /Type /Pages /Kids [" + kids + "] /Count " +
                       std::to_string(pages_.size()) + " >>\nendobj\n";
    if (!object(2, tree))
      return false;
    // The offset is taken before the xref table is written, because startxref must point to the
    // table's first byte.
    std::uint64_t xref = pdf_.offset;
    // next_ is one above the highest object number, which is the /Size the trailer needs.
    if (!pdf_put_xref(pdf_, next_))
      return false;
    return put("trailer\n<< /Size " + std::to_string(next_) + " /Root 1 0 R >>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n");
  }

  const char *mimeType() const override { return "application/pdf"; }

private:
  bool start()
  {
    // started_ is set before anything is written, so the header is never written twice.
    started_ = true;
    return put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n") &&
           object(1, "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  }

  bool put(const std::string &s) { return pdf_put(pdf_, s) != 0; }
  bool put(const unsigned char *data, std::size_t n) { return pdf_put(pdf_, data, n) != 0; }
  bool object(int number, const std::string &text)
  {
    // Records the object's starting byte offset before writing its text; the xref table is built
    // from these offsets.
    pdf_mark_object(pdf_, number, pdf_.offset);
    return put(text);
  }

  // Compresses the page row by row into 256 KiB blocks handed to the sink.
  bool deflateImage(const PageImage &page, std::uint64_t &length)
  {
    // A zero-initialised z_stream makes zlib use its default allocators.
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK)
      return false;
    std::vector<unsigned char> out(256 * 1024);
    std::size_t row =
        static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.channels);
    bool ok = true;
    // The loop runs height + 1 times. The extra pass gives no input and uses Z_FINISH to flush
    // what zlib still holds.
    for (int y = 0; ok && y <= page.height; ++y)
    {
      bool last = y == page.height;
      z.next_in =
          last ? nullptr
               : const_cast<unsigned char *>(page.pixels) + row * static_cast<std::size_t>(y);
      z.avail_in = last ? 0 : static_cast<uInt>(row);
      int rc;
      do
      {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        std::size_t made = out.size() - z.avail_out;
        // Only a stream error or a refused sink stops the loop. Every written byte is added to
        // length, which becomes the image's /Length.
        if (rc == Z_STREAM_ERROR || (made && !put(out.data(), made)))
        {
          ok = false;
          break;
        }
        length += made;
      } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    return ok;
  }

  pdf_object_writer pdf_; // the sink, the bytes so far and where each object starts
  bool started_ = false;
  int next_ = 3; // 1 catalog, 2 page tree
  std::vector<int> pages_;
};

} // namespace

std::unique_ptr<PageStream> makePwgRasterStream(ByteSink sink)
{
  return std::make_unique<PwgRasterStream>(std::move(sink));
}

std::unique_ptr<PageStream> makePdfStream(ByteSink sink)
{
  return std::make_unique<PdfStream>(std::move(sink));
}
