// The image-to-PDF writer: exact file layout, cross-reference offsets, page fitting, page
// limit, texts and dates, bitmap reading and failures.
#include "conversion/pdf_writer.h"

#include "tests/support/documents.h"

#include <gtest/gtest.h>

#include <mupdf/fitz.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <zlib.h>

using namespace testsupport;

namespace {

// Builds a decoded bitmap of w by h pixels with the given number of channels, every byte set to
// fill; the pixel count is taken in size_t, so 30 x 40 x 3 gives 3600 bytes, the /Length the
// consistency test expects for an unfiltered colour image.
bmp_image makeImage(int w, int h, int components, unsigned char fill = 0x40)
{
  bmp_image img{};
  img.info.width = w;
  img.info.height = h;
  img.components = components;
  img.pixels.assign(static_cast<std::size_t>(w) * h * components, fill);
  return img;
}

// A bitmap file as the decoder writes it (bottom-up rows, BGR, padded rows).
Bytes makeBmp(int w, int h, int bits, int dpi, const Bytes &topDownPixels)
{
  // 8 bits gives 1 byte per pixel (grey through a palette), 24 bits gives 3 (BGR).
  const int comps = bits / 8;
  // Rows are rounded up to a multiple of 4 bytes: 6 colour pixels take 18 bytes and a stride of
  // 20, 2 grey pixels take 2 bytes and a stride of 4.
  const int stride = (w * comps + 3) & ~3;
  // 54 is the 14-byte file header plus the 40-byte info header; an 8-bit bitmap adds a 1024-byte
  // palette of 256 four-byte entries, giving 1078.
  const int offset = comps == 1 ? 1078 : 54;
  // Filling with 0xFF makes the row padding nonzero, so a reader that took padding for pixels
  // would show it.
  Bytes b(static_cast<std::size_t>(offset) + static_cast<std::size_t>(stride) * h, 0xFF);
  auto le32 = [&b](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  // Only the header and palette are zeroed, so unwritten header fields read as 0.
  std::fill(b.begin(), b.begin() + offset, 0);
  b[0] = 'B';
  b[1] = 'M';
  le32(2, static_cast<std::uint32_t>(b.size()));
  le32(10, static_cast<std::uint32_t>(offset));
  // The info header size; a test changes this byte to 12 to make a core header.
  le32(14, 40);
  le32(18, static_cast<std::uint32_t>(w));
  // A positive height marks bottom-up rows; a test sets the high byte to make it negative.
  le32(22, static_cast<std::uint32_t>(h));
  b[26] = 1;
  // The bit count; a test sets it to 32 to make a depth the reader refuses.
  b[28] = static_cast<unsigned char>(bits);
  le32(34, static_cast<std::uint32_t>(stride * h));
  // Both resolution fields carry the dpi value itself, which the decoder reports back as xdpi (300
  // in the reader test).
  le32(38, static_cast<std::uint32_t>(dpi));
  le32(42, static_cast<std::uint32_t>(dpi));
  for (int y = 0; y < h; ++y)
  {
    // Top-down row y is stored as file row h-1-y, since the file's rows run bottom-up.
    unsigned char *row = b.data() + offset + static_cast<std::size_t>(h - 1 - y) * stride;
    for (int x = 0; x < w; ++x)
    {
      const unsigned char *p = topDownPixels.data() + (static_cast<std::size_t>(y) * w + x) * comps;
      if (comps == 1)
      {
        row[x] = p[0];
      }
      else
      {
        // Colour pixels are stored in reverse channel order, so red lands last.
        row[3 * x] = p[2];
        row[3 * x + 1] = p[1];
        row[3 * x + 2] = p[0];
      }
    }
  }
  return b;
}

// A document written into memory.
class MemoryDoc
{
public:
  // Page width and height are in inches; open_memstream makes a growing memory stream whose buffer
  // and size are only final after the stream is closed.
  explicit MemoryDoc(double w, double h)
  {
    file_ = open_memstream(&buf_, &size_);
    EXPECT_EQ(image2pdf_begin(doc, w, h, 0.0, file_), 1);
  }
  // Closes the stream only if finish did not, then frees the buffer open_memstream allocated.
  ~MemoryDoc()
  {
    if (file_)
      std::fclose(file_);
    std::free(buf_);
  }
  // Ends the document; its bytes.
  std::string finish(long long *total = nullptr);

  // Public so tests can add pages and read the page size and count directly.
  image2pdf_doc doc;

private:
  char *buf_ = nullptr;
  std::size_t size_ = 0;
  FILE *file_ = nullptr;
};

// Encodes with the same dpi on both axes and false as the fourth argument; the exact-layout test
// shows this yields an image with /Filter [] and the raw pixel bytes.
image2pdf_image rawImage(bmp_image &&img, int dpi)
{
  image2pdf_image out{};
  EXPECT_EQ(image2pdf_encode(img, dpi, dpi, false, out), 1);
  return out;
}

// One letter each, in the order title, author, keywords, subject, creator, producer, as the exact
// layout shows them in the info dictionary and packet.
image2pdf_texts fixedTexts()
{
  return {"T", "A", "K", "S", "C", "P"};
}

// The first form goes into the XMP packet, the second into the info dictionary behind a D: prefix.
image2pdf_dates fixedDates()
{
  return {"2026-12-13T01:02:03+01:00", "20261213010203+01'00'"};
}

// image2pdf_end returns the number of bytes written; closing the stream fixes buf_ and size_, and
// clearing file_ keeps the destructor from closing it twice.
std::string MemoryDoc::finish(long long *total)
{
  long long t = image2pdf_end(doc, fixedTexts(), fixedDates());
  if (total)
    *total = t;
  std::fclose(file_);
  file_ = nullptr;
  return std::string(buf_, size_);
}

// Checks that the cross-reference table and startxref point at what they claim.
void expectConsistentXref(const std::string &pdf, int objects)
{
  // The last startxref, after which the offset of the cross-reference table follows on its own
  // line.
  std::size_t sx = pdf.rfind("startxref\n");
  ASSERT_NE(sx, std::string::npos);
  // Skipping the 10 bytes of "startxref\n" leaves the decimal offset.
  std::size_t xref = std::stoull(pdf.substr(sx + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  // The count includes the free entry 0, so 10 covers objects 1 to 9.
  std::string head = "xref\n0 " + std::to_string(objects) + "\n";
  ASSERT_EQ(pdf.compare(xref, head.size(), head), 0);
  std::size_t at = xref + head.size();
  // Every entry is exactly 20 bytes, so entry i sits at at + 20*i.
  ASSERT_EQ(pdf.substr(at, 20), "0000000000 65535 f \n");
  for (int i = 1; i < objects; ++i)
  {
    std::string entry = pdf.substr(at + 20 * static_cast<std::size_t>(i), 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n");
    // The offset must be exactly ten digits.
    ASSERT_EQ(entry.find_first_not_of("0123456789"), 10u) << entry;
    std::size_t off = std::stoull(entry.substr(0, 10));
    std::string opens = std::to_string(i) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(off, opens.size(), opens), 0) << "object " << i << " at " << off;
    // Each object must begin a line, just after a newline.
    EXPECT_EQ(pdf[off - 1], '\n');
  }
  // The trailer must follow the last entry with nothing between.
  EXPECT_EQ(pdf.compare(at + 20 * static_cast<std::size_t>(objects), 8, "trailer\n"), 0);
}

// The bytes a FlateDecode stream stands for.
std::string inflate(const std::string &stream, std::size_t expected)
{
  // expected is only an upper bound: uncompress fails if the data inflates to more, and otherwise
  // sets n to the true length, which the resize applies.
  std::string out(expected, '\0');
  uLongf n = static_cast<uLongf>(expected);
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(out.data()), &n,
                       reinterpret_cast<const Bytef *>(stream.data()), stream.size()),
            Z_OK);
  out.resize(n);
  return out;
}

// A 1 x 2 grey image at 72 dpi on a 1 x 2 inch page: the page is 72 by 144 points and the image
// fills it. The whole file is compared byte for byte, objects 2 to 9 in order and the page tree,
// object 1, written last.
TEST(PdfWriter, OnePageDocumentHasTheExactLayout)
{
  MemoryDoc m(1.0, 2.0);
  bmp_image img = makeImage(1, 2, 1);
  img.pixels = {0x10, 0x20};
  ASSERT_EQ(image2pdf_add_image(m.doc, rawImage(std::move(img), 72)), 1);
  long long total = 0;
  const std::string pdf = m.finish(&total);
  EXPECT_EQ(static_cast<long long>(pdf.size()), total);

  // Moves the origin by the centring offset (here none), then scales the unit square to 72 by 144
  // points before drawing Im0.
  const std::string content = "q\n1 0 0 1 0.00 0.00 cm\n72.00 0 0 144.00 0 0 cm\n/Im0 Do\nQ\n";
  const std::string packet =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "<dc:title>T</dc:title>\n<dc:subject>S</dc:subject>\n<dc:creator>C</dc:creator>\n"
      "<dc:date>2026-12-13T01:02:03+01:00</dc:date>\n</rdf:Description>\n"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
      "<xmp:CreateDate>2026-12-13T01:02:03+01:00</xmp:CreateDate>\n"
      "<xmp:CreatorTool>C</xmp:CreatorTool>\n"
      "<xmp:MetadataDate>2026-12-13T01:02:03+01:00</xmp:MetadataDate>\n</rdf:Description>\n"
      "<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
      "<pdf:Keywords>K</pdf:Keywords>\n<pdf:PDFVersion>1.4</pdf:PDFVersion>\n"
      "<pdf:Producer>P</pdf:Producer>\n</rdf:Description>\n"
      "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"r\"?>\n";
  // The content length is its own object 5, and object 1 is referred to by the page and catalog
  // before it is written at the end.
  std::string body =
      std::string("%PDF-1.4\n%\xFFImage2PDF by Quorvane\xFF\n") +
      "\n2 0 obj\n<<\n/Type /XObject\n/Subtype /Image\n/Name /Im0\n/Filter []\n"
      "/BitsPerComponent 8\n/ColorSpace /DeviceGray\n/Width 1\n/Height 2\n/Length 2>>\nstream\n"
      "\x10\x20\nendstream\nendobj\n"
      "3 0 obj\n<</Type/Page/Parent 1 0 R/MediaBox[0 0 72.00 144.00]/Contents 4 0 R/Resources 6 0 "
      "R>>\nendobj\n"
      "4 0 obj\n<</Length 5 0 R>>stream\n" +
      content +
      "endstream\nendobj\n"
      "5 0 obj\n" +
      std::to_string(content.size()) +
      "\nendobj\n"
      "6 0 obj\n<</ProcSet[/PDF/ImageB]/XObject<</Im0 2 0 R>>>>\nendobj\n"
      "7 0 obj\n<</Type/Metadata /Subtype/XML /Length " +
      std::to_string(packet.size()) + ">>\nstream\n" + packet +
      "endstream\nendobj\n"
      "8 0 obj\n<<\n/Title (T)\n/Author (A)\n/Keywords (K)\n/Subject (S)\n/Producer (P)\n"
      "/Creator (C)\n/CreationDate (D:20261213010203+01'00')\n/ModDate "
      "(D:20261213010203+01'00')\n>>\nendobj\n"
      "9 0 obj\n<</Type/Catalog /Pages 1 0 R /Metadata 7 0 R>>\nendobj\n"
      "1 0 obj\n<</Type/Pages /Kids [3 0 R] /Count 1>>\nendobj\n";
  std::string xref = "xref\n0 10\n0000000000 65535 f \n";
  for (int i = 1; i <= 9; ++i)
  {
    // Each offset is the byte after the newline that opens its object.
    std::size_t at = body.find("\n" + std::to_string(i) + " 0 obj\n") + 1;
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
    xref += entry;
  }
  // startxref equals body.size() because the table starts right after the last object.
  const std::string expected = body + xref + "trailer\n<</Root 9 0 R /Info 8 0 R /Size 10>>\n" +
                               "startxref\n" + std::to_string(body.size()) + "\n%%EOF\n";
  EXPECT_EQ(pdf, expected);
}

// Bitmaps added with image2pdf_add_bitmap come out compressed, with the PNG Up predictor declared
// for 3 colours and 2 columns.
TEST(PdfWriter, CompressedImagesUseTheUpPredictor)
{
  // Three rows of a colour image: the stream holds each row behind a filter byte 2, minus
  // the row above it.
  MemoryDoc m(1.0, 1.0);
  bmp_image img = makeImage(2, 3, 3);
  img.pixels = {10, 20, 30, 40, 50, 60, 11, 19, 35, 40, 50, 60, 0, 255, 30, 41, 49, 61};
  ASSERT_EQ(image2pdf_add_bitmap(m.doc, std::move(img), 72, 72), 1);
  const std::string pdf = m.finish();
  const std::string head =
      "\n2 0 obj\n<<\n/Type /XObject\n/Subtype /Image\n/Name /Im0\n/Filter /FlateDecode\n"
      "/DecodeParms <</Predictor 12 /Colors 3 /BitsPerComponent 8 /Columns 2>>\n"
      "/BitsPerComponent 8\n/ColorSpace /DeviceRGB\n/Width 2\n/Height 3\n/Length ";
  const std::size_t at = pdf.find("\n2 0 obj\n");
  ASSERT_EQ(pdf.compare(at, head.size(), head), 0) << pdf.substr(0, 300);
  const std::size_t lengthAt = at + head.size();
  // The length is the number written after /Length, ended by ">>".
  const std::size_t length = std::stoul(pdf.substr(lengthAt));
  // Skipping the 10 bytes of ">>\nstream\n" leaves the start of the data.
  const std::size_t data = pdf.find(">>\nstream\n", lengthAt) + 10;
  EXPECT_EQ(pdf.compare(data + length, 18, "\nendstream\nendobj\n"), 0);
  // Each difference wraps modulo 256: for the second row 11-10 is 1 and 19-20 is 255; for the
  // third 0-11 is 245, 255-19 is 236 and 49-50 is 255. The first row is kept as is, the row above
  // counting as zero.
  const unsigned char rows[] = {2, 10, 20, 30, 40,  50,  60,  2, 1,   255, 5,
                                0, 0,  0,  2,  245, 236, 251, 1, 255, 1};
  EXPECT_EQ(inflate(pdf.substr(data, length), 100),
            std::string(reinterpret_cast<const char *>(rows), sizeof rows));
  expectConsistentXref(pdf, 10);
}

// 8.5 by 11 inches becomes 612 by 792 points. Each page takes five consecutive objects (image,
// page, content, length, resources) from 2 on, so pages are 3, 8 and 13; with entry 0, the page
// tree, metadata, info and catalog that makes 20 entries.
TEST(PdfWriter, PagesObjectsAndOffsetsStayConsistent)
{
  MemoryDoc m(8.5, 11.0);
  image2pdf_doc &doc = m.doc;
  EXPECT_EQ(doc.page_width, 612u);
  EXPECT_EQ(doc.page_height, 792u);
  ASSERT_EQ(image2pdf_add_image(doc, rawImage(makeImage(30, 40, 3), 300)), 1);
  ASSERT_EQ(image2pdf_add_image(doc, rawImage(makeImage(40, 30, 1), 300)), 1);
  // Resolutions of 0 and -3 still add a page.
  ASSERT_EQ(image2pdf_add_bitmap(doc, makeImage(5, 5, 3), 0, -3), 1);
  const std::string pdf = m.finish();
  expectConsistentXref(pdf, 2 + 15 + 3);
  EXPECT_NE(pdf.find("/Kids [3 0 R 8 0 R 13 0 R] /Count 3"), std::string::npos);
  EXPECT_NE(pdf.find("<</Root 19 0 R /Info 18 0 R /Size 20>>"), std::string::npos);
  // Resource names count up; the image objects all carry /Name /Im0.
  EXPECT_NE(pdf.find("/XObject<</Im0 2 0 R>>"), std::string::npos);
  EXPECT_NE(pdf.find("/XObject<</Im1 7 0 R>>"), std::string::npos);
  EXPECT_NE(pdf.find("/XObject<</Im2 12 0 R>>"), std::string::npos);
  EXPECT_NE(pdf.find("/Im2 Do"), std::string::npos);
  EXPECT_EQ(pdf.find("/Name /Im1"), std::string::npos);
  // Colour pages use RGB and ImageC, grey pages grey and ImageB.
  EXPECT_NE(pdf.find("/ColorSpace /DeviceRGB\n/Width 30\n/Height 40\n/Length 3600>>"),
            std::string::npos);
  EXPECT_NE(pdf.find("/ColorSpace /DeviceGray\n/Width 40\n/Height 30\n/Length 1200>>"),
            std::string::npos);
  // Object 6 holds the first (colour) page's resources and object 11 the second (grey) page's.
  EXPECT_NE(pdf.find("6 0 obj\n<</ProcSet[/PDF/ImageC]"), std::string::npos);
  EXPECT_NE(pdf.find("11 0 obj\n<</ProcSet[/PDF/ImageB]"), std::string::npos);
}

// Page size in inches, image pixels and dpi, and the expected MediaBox and the two matrices of the
// content stream.
struct FitCase
{
  const char *name;
  double pageW, pageH; // inches
  int w, h, dpi;
  const char *box;
  const char *draw;
};

TEST(PdfWriter, ImagesAreFittedAndCentred)
{
  // A 3 x 4 inch page is 216 by 288 points. 400 x 200 pixels at 100 dpi is 4 x 2 inches, wide, so
  // the box turns to 288 by 216; fitting the width gives 288 by 144 and a vertical offset of
  // (216-144)/2 = 36. 100 x 400 pixels fits the height as 72 by 288, offset (216-72)/2 = 72. A
  // square on a 2 x 4 inch page becomes 144 points, offset (288-144)/2 = 72.
  const FitCase cases[] = {
      {"letter page at 300 dpi fills the page", 8.5, 11, 2550, 3300, 300, "[0 0 612.00 792.00]",
       "1 0 0 1 0.00 0.00 cm\n612.00 0 0 792.00 0 0 cm"},
      {"landscape letter gets a landscape box", 8.5, 11, 3300, 2550, 300, "[0 0 792.00 612.00]",
       "1 0 0 1 0.00 0.00 cm\n792.00 0 0 612.00 0 0 cm"},
      {"wide landscape is centred vertically", 3, 4, 400, 200, 100, "[0 0 288.00 216.00]",
       "1 0 0 1 0.00 36.00 cm\n288.00 0 0 144.00 0 0 cm"},
      {"narrow portrait is centred horizontally", 3, 4, 100, 400, 100, "[0 0 216.00 288.00]",
       "1 0 0 1 72.00 0.00 cm\n72.00 0 0 288.00 0 0 cm"},
      {"small image is scaled up to the box", 3, 4, 30, 40, 100, "[0 0 216.00 288.00]",
       "1 0 0 1 0.00 0.00 cm\n216.00 0 0 288.00 0 0 cm"},
      {"square image on a portrait page", 2, 4, 10, 10, 72, "[0 0 144.00 288.00]",
       "1 0 0 1 0.00 72.00 cm\n144.00 0 0 144.00 0 0 cm"},
      {"a resolution of 0 counts as 72", 1, 2, 72, 144, 0, "[0 0 72.00 144.00]",
       "1 0 0 1 0.00 0.00 cm\n72.00 0 0 144.00 0 0 cm"},
  };
  for (const FitCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    // A fresh document per case, so each case checks a one-page file.
    MemoryDoc m(c.pageW, c.pageH);
    ASSERT_EQ(image2pdf_add_bitmap(m.doc, makeImage(c.w, c.h, 1), c.dpi, c.dpi), 1);
    const std::string rest = m.finish();
    EXPECT_NE(rest.find(std::string("/MediaBox") + c.box), std::string::npos) << rest;
    EXPECT_NE(rest.find(c.draw), std::string::npos) << rest;
  }
}

TEST(PdfWriter, PageSizesStayWithinReaderLimits)
{
  image2pdf_doc doc;
  // Called without a stream, since only the page size is checked here.
  image2pdf_begin(doc, 0.001, 1e9, 0.0);
  EXPECT_EQ(doc.page_width, IMAGE2PDF_MIN_POINTS);
  EXPECT_EQ(doc.page_height, IMAGE2PDF_MAX_POINTS);
  image2pdf_begin(doc, 8.5, 11.7, 0.0);
  // 11.7 inches is 842.4 points, kept as 842.
  EXPECT_EQ(doc.page_height, 842u) << "truncated to whole points";
}

TEST(PdfWriter, PageLimitSkipsLaterImages)
{
  MemoryDoc m(1, 1);
  image2pdf_doc &doc = m.doc;
  // The expected page count and /Count below are 15256, so the test takes that as the limit.
  for (int i = 0; i < IMAGE2PDF_MAX_PAGES; ++i)
    ASSERT_EQ(image2pdf_add_bitmap(doc, makeImage(1, 1, 1), 72, 72), 1);
  // Past the limit the call returns 0 and adds nothing, for grey and colour alike.
  EXPECT_EQ(image2pdf_add_bitmap(doc, makeImage(1, 1, 1), 72, 72), 0);
  EXPECT_EQ(image2pdf_add_bitmap(doc, makeImage(1, 1, 3), 72, 72), 0);
  EXPECT_EQ(doc.page_count, 15256);
  const std::string pdf = m.finish();
  EXPECT_NE(pdf.find("/Count 15256>>"), std::string::npos);
  // Five objects per page plus entry 0, the page tree, metadata, info and catalog.
  expectConsistentXref(pdf, 15256 * 5 + 5);
}

TEST(PdfWriter, DatesHaveBothForms)
{
  // TZ is saved and restored at the end so later tests see the original zone.
  const char *old = std::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct
  {
    const char *tz;
    const char *offsetIso;
    const char *offsetPdf;
  } cases[] = {{"UTC0", "+00:00", "+00'00'"},
               {"EST5", "-05:00", "-05'00'"},
               {"IST-5:30", "+05:30", "+05'30'"}};
  for (auto c : cases)
  {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // tzset makes the new TZ take effect for local time.
    tzset();
    image2pdf_dates d;
    ASSERT_EQ(image2pdf_make_dates(d), 1);
    EXPECT_TRUE(
        std::regex_match(d.iso, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << d.iso;
    EXPECT_TRUE(std::regex_match(d.pdf, std::regex(R"(\d{14}[+-]\d\d'\d\d')"))) << d.pdf;
    EXPECT_EQ(d.iso.substr(19), c.offsetIso);
    EXPECT_EQ(d.pdf.substr(14), c.offsetPdf);
    // The first 19 characters of the ISO form hold 14 digits of date and time; they must equal the
    // PDF form's prefix, so both forms describe the same instant.
    std::string digits;
    for (char ch : d.iso.substr(0, 19))
      if (ch >= '0' && ch <= '9')
        digits += ch;
    EXPECT_EQ(d.pdf.substr(0, 14), digits);
  }
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(PdfWriter, DefaultAuthorComesFromTheEnvironment)
{
  // The test sets these from last to first, and each newly set name must win, so SUDO_USER takes
  // precedence over USER, USERNAME and LOGNAME, and "anonymous" is the fallback.
  const char *names[] = {"SUDO_USER", "USER", "USERNAME", "LOGNAME"};
  std::vector<std::optional<std::string>> saved;
  for (const char *n : names)
  {
    const char *v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    // Every name is cleared first so the host's own environment cannot decide the outcome.
    unsetenv(n);
  }
  EXPECT_EQ(image2pdf_default_author(), "anonymous");
  setenv("LOGNAME", "logname", 1);
  EXPECT_EQ(image2pdf_default_author(), "logname");
  setenv("USERNAME", "username", 1);
  EXPECT_EQ(image2pdf_default_author(), "username");
  setenv("USER", "user", 1);
  EXPECT_EQ(image2pdf_default_author(), "user");
  setenv("SUDO_USER", "sudoer", 1);
  EXPECT_EQ(image2pdf_default_author(), "sudoer");
  // Each variable is put back as it was, or unset if it was absent.
  for (std::size_t i = 0; i < saved.size(); ++i)
  {
    if (saved[i])
      setenv(names[i], saved[i]->c_str(), 1);
    else
      unsetenv(names[i]);
  }
}

// Reads an entry of the information dictionary with MuPDF.
std::string pdfInfo(const fs::path &pdf, const char *key)
{
  std::string value;
  fz_context *ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
  fz_document *doc = nullptr;
  // fz_try is built on setjmp, so doc must be marked with fz_var to keep the value assigned in
  // fz_try when fz_always runs.
  fz_var(doc);
  fz_try(ctx)
  {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, pdf.c_str());
    char buf[512];
    // A missing key leaves the value empty; any MuPDF error gives "<error>" instead.
    if (fz_lookup_metadata(ctx, doc, key, buf, sizeof buf) >= 0)
      value = buf;
  }
  fz_always(ctx)
  {
    fz_drop_document(ctx, doc);
  }
  fz_catch(ctx)
  {
    value = "<error>";
  }
  fz_drop_context(ctx);
  return value;
}

// Each test gets its own temporary folder and output path, removed afterwards; the converter
// returns 0 on success and 1 on failure.
class WriterFiles : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir_ = makeTempDir("writer");
    ASSERT_FALSE(dir_.empty());
    pdf_ = dir_ / "out.pdf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string bitmap(const std::string &name, const Bytes &bytes)
  {
    writeFile(dir_ / name, bytes);
    return (dir_ / name).string();
  }

  // Width w and length l reach the converter as given; the fixed-size test shows 850 by 1100
  // giving a 612 by 792 point page, and 0 leaves the size to the images.
  int convert(const std::vector<std::string> &files, double w = 0, double l = 0,
              const char *title = nullptr, const char *keywords = nullptr,
              const char *author = nullptr, const std::atomic_int *cancel = nullptr)
  {
    std::vector<const char *> list;
    for (const std::string &f : files)
      list.push_back(f.c_str());
    return Jpeg2PDFURF(pdf_.c_str(), list.data(), static_cast<int>(list.size()), w, l, cancel,
                       title, keywords, author);
  }

  fs::path dir_;
  fs::path pdf_;
};

TEST_F(WriterFiles, BitmapsBecomePagesWithTheirPixels)
{
  Bytes rgb;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      rgb.insert(rgb.end(),
                 {static_cast<unsigned char>(40 * x), static_cast<unsigned char>(60 * y), 77});
  Bytes grey = {0, 50, 100, 150, 200, 250};
  std::string a = bitmap("a.bmp", makeBmp(6, 4, 24, 72, rgb));
  std::string b = bitmap("b.bmp", makeBmp(2, 3, 8, 36, grey));
  // 6 x 4 pixels at 72 dpi and 2 x 3 pixels at 36 dpi are both 6 by 4 points in size, so rendering
  // page 1 at 72 dpi and page 2 at 36 dpi gives one rendered pixel per source pixel.
  ASSERT_EQ(convert({a, b}), 0);
  // Both pictures are 4 by 6 points, so the page is 4 x 6 and the wide one turns landscape.
  RenderedPage p1 = renderPdfPage(pdf_, 0, 72);
  ASSERT_TRUE(p1.ok);
  EXPECT_EQ(p1.pageCount, 2);
  RenderedPage p2 = renderPdfPage(pdf_, 1, 36);
  ASSERT_TRUE(p2.ok);
  EXPECT_DOUBLE_EQ(p2.boxWidth, 4.0);
  EXPECT_DOUBLE_EQ(p2.boxHeight, 6.0);
  ASSERT_EQ(p2.image.width, 2);
  ASSERT_EQ(p2.image.height, 3);
  for (int i = 0; i < 6; ++i)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(p2.image.at(i % 2, i / 2)[c], grey[static_cast<std::size_t>(i)], 1) << i;
  // The landscape colour picture fills a landscape box of the same document page size.
  EXPECT_DOUBLE_EQ(p1.boxWidth, 6.0);
  EXPECT_DOUBLE_EQ(p1.boxHeight, 4.0);
  ASSERT_EQ(p1.image.width, 6);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(p1.image.at(x, y)[c], rgb[(static_cast<std::size_t>(y) * 6 + x) * 3 + c], 1);
}

TEST_F(WriterFiles, TextsAreStoredAndEscaped)
{
  std::string a = bitmap("a.bmp", makeBmp(1, 1, 8, 72, {9}));
  // Parentheses and the backslash must be escaped in the info strings; the reader must get the
  // text back unchanged.
  ASSERT_EQ(convert({a}, 0, 0, "Holiday (2) \\ photos", "k1, k2", "Jo (admin)"), 0);
  EXPECT_EQ(pdfInfo(pdf_, "info:Title"), "Holiday (2) \\ photos");
  EXPECT_EQ(pdfInfo(pdf_, "info:Author"), "Jo (admin)");
  EXPECT_EQ(pdfInfo(pdf_, "info:Keywords"), "k1, k2");
  // Subject, creator and producer were not given, so their defaults are stored.
  EXPECT_EQ(pdfInfo(pdf_, "info:Subject"), "Generated from images");
  EXPECT_EQ(pdfInfo(pdf_, "info:Creator"), "Image2PDF by Quorvane");
  EXPECT_EQ(pdfInfo(pdf_, "info:Producer"), IMAGE2PDF_PRODUCER);
  std::string text(reinterpret_cast<const char *>(readFile(pdf_).data()), readFile(pdf_).size());
  EXPECT_NE(text.find("<dc:title>Holiday (2) \\ photos</dc:title>"), std::string::npos);
}

TEST_F(WriterFiles, FixedPageSizeFromWidthAndLength)
{
  std::string a = bitmap("a.bmp", makeBmp(10, 10, 24, 72, Bytes(300, 0)));
  // 850 by 1100 gives 612 by 792 points; the square image fills the width as 612 by 612, centred
  // with (792-612)/2 = 90 points below it.
  ASSERT_EQ(convert({a}, 850, 1100), 0);
  RenderedPage p = renderPdfPage(pdf_, 0, 72);
  ASSERT_TRUE(p.ok);
  EXPECT_DOUBLE_EQ(p.boxWidth, 612);
  EXPECT_DOUBLE_EQ(p.boxHeight, 792);
  std::string text(reinterpret_cast<const char *>(readFile(pdf_).data()), readFile(pdf_).size());
  EXPECT_NE(text.find("1 0 0 1 0.00 90.00 cm\n612.00 0 0 612.00 0 0 cm"), std::string::npos);
}

TEST_F(WriterFiles, PageLimitThroughTheWriter)
{
  std::string a = bitmap("a.bmp", makeBmp(1, 1, 8, 72, {0}));
  // Two more images than the limit still convert with success, and the last page is index 15255.
  std::vector<std::string> files(IMAGE2PDF_MAX_PAGES + 2, a);
  ASSERT_EQ(convert(files), 0);
  RenderedPage p = renderPdfPage(pdf_, 15255, 72);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.pageCount, 15256);
}

TEST_F(WriterFiles, ExistingOutputIsReplacedOnSuccessOnly)
{
  // A failed conversion leaves the old file untouched; only a successful one replaces it.
  writeText(pdf_, "old contents");
  std::string bad = bitmap("bad.bmp", Bytes(100, 'x'));
  EXPECT_EQ(convert({bad}), 1);
  EXPECT_EQ(readFile(pdf_), Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's'}));
  std::string a = bitmap("a.bmp", makeBmp(2, 2, 8, 72, {1, 2, 3, 4}));
  EXPECT_EQ(convert({a}), 0);
  EXPECT_TRUE(renderPdfPage(pdf_, 0, 72).ok);
}

TEST_F(WriterFiles, FailuresWriteNothing)
{
  std::string good = bitmap("good.bmp", makeBmp(2, 2, 24, 72, Bytes(12, 5)));
  Bytes deep = makeBmp(2, 2, 24, 72, Bytes(12, 5));
  // Byte 28 is the bit count, set here to 32.
  deep[28] = 32;
  Bytes cut = makeBmp(20, 20, 24, 72, Bytes(1200, 5));
  cut.resize(cut.size() - 10);
  Bytes zeroWidth = makeBmp(2, 2, 8, 72, Bytes(4, 5));
  // Byte 18 is the low byte of the width, 2, so the width becomes 0.
  zeroWidth[18] = 0;
  Bytes core = makeBmp(2, 2, 8, 72, Bytes(4, 5));
  // Byte 14 is the header size, 12 instead of 40.
  core[14] = 12;
  const std::vector<std::pair<const char *, Bytes>> bad = {{"not a bitmap", Bytes(200, 'x')},
                                                           {"32 bits", deep},
                                                           {"rows cut short", cut},
                                                           {"width 0", zeroWidth},
                                                           {"core header", core},
                                                           {"empty", {}}};
  for (const auto &[name, bytes] : bad)
  {
    SCOPED_TRACE(name);
    std::string b = bitmap("bad.bmp", bytes);
    // Each bad file comes after a good one, with the page size from the images and with a fixed
    // size; both must fail and leave no output file.
    EXPECT_EQ(convert({good, b}), 1);
    EXPECT_EQ(convert({good, b}, 850, 1100), 1);
    EXPECT_FALSE(fs::exists(pdf_));
  }
  EXPECT_EQ(convert({good, (dir_ / "missing.bmp").string()}), 1);
  EXPECT_EQ(convert({good, (dir_ / "missing.bmp").string()}, 850, 1100), 1);
  std::atomic_int cancel{1};
  // A cancel flag already set before the call fails the conversion and writes nothing.
  EXPECT_EQ(convert({good}, 0, 0, nullptr, nullptr, nullptr, &cancel), 1);
  EXPECT_FALSE(fs::exists(pdf_));
  // The folder does not exist, so the output cannot be created.
  pdf_ = dir_ / "no" / "such" / "folder.pdf";
  EXPECT_EQ(convert({good}), 1);
}

// The input bytes, the expected return of bmp_decode and the error text it must set (empty on
// success).
struct BmpCase
{
  const char *name;
  Bytes bytes;
  int ok;
  const char *error;
};

TEST(BmpReader, DecodesOrRefuses)
{
  Bytes rgb =
      makeBmp(3, 2, 24, 300, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  Bytes negative = rgb;
  // Byte 25 is the high byte of the height.
  negative[25] = 0xFF; // height -> negative (top-down bitmaps are not ours)
  Bytes offsetPast = rgb;
  // The pixel offset becomes 0xFFF0, 65520, far past the end of the file.
  offsetPast[10] = 0xF0;
  offsetPast[11] = 0xFF;
  Bytes huge = makeBmp(1, 1, 24, 72, {0, 0, 0});
  // The width becomes 0xFFFF and the height 0x7FFF, each within range but too large together.
  huge[18] = 0xFF;
  huge[19] = 0xFF;
  huge[22] = 0xFF;
  huge[23] = 0x7F;
  const BmpCase cases[] = {
      {"colour", rgb, 1, ""},
      {"short header", Bytes(rgb.begin(), rgb.begin() + 53), 0, "dimension"},
      {"negative height", negative, 0, "dimension"},
      {"pixel offset past the end", offsetPast, 0, "size"},
      {"huge image", huge, 0, "size"},
  };
  for (const BmpCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    bmp_image img{};
    const char *error = "";
    EXPECT_EQ(bmp_decode(c.bytes.data(), c.bytes.size(), img, &error), c.ok);
    EXPECT_STREQ(error, c.error);
  }
  bmp_image img{};
  // A null error pointer is accepted.
  ASSERT_EQ(bmp_decode(rgb.data(), rgb.size(), img, nullptr), 1);
  EXPECT_EQ(img.components, 3);
  EXPECT_EQ(img.info.xdpi, 300);
  // The decoder undoes the bottom-up order and the reversed channels, giving the top-down RGB
  // input back.
  EXPECT_EQ(Bytes(img.pixels.begin(), img.pixels.end()),
            Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  // The last row needs no padding to be complete.
  Bytes tight = rgb;
  // Each 9-byte row is padded to 12; the last row in the file is the top row, so dropping its 3
  // padding bytes still leaves every pixel.
  tight.resize(tight.size() - 3);
  EXPECT_EQ(bmp_decode(tight.data(), tight.size(), img, nullptr), 1);

  // The file reader agrees, chunk by chunk, on a bitmap larger than one chunk.
  fs::path dir = makeTempDir("bmpread");
  Bytes big;
  // 300 x 400 x 3 bytes in a pattern that changes along the file, so a chunk read out of place
  // would not match.
  for (int i = 0; i < 300 * 400 * 3; ++i)
    big.push_back(static_cast<unsigned char>(i * 7 + i / 1000));
  Bytes file = makeBmp(300, 400, 24, 150, big);
  writeFile(dir / "big.bmp", file);
  bmp_image fromFile{};
  const char *error = "";
  ASSERT_EQ(bmp_read_file((dir / "big.bmp").c_str(), fromFile, &error), 1);
  EXPECT_EQ(Bytes(fromFile.pixels.begin(), fromFile.pixels.end()), big);
  // A file 1000 bytes short fails with "size", a missing one with "open".
  file.resize(file.size() - 1000);
  writeFile(dir / "cut.bmp", file);
  EXPECT_EQ(bmp_read_file((dir / "cut.bmp").c_str(), fromFile, &error), 0);
  EXPECT_STREQ(error, "size");
  EXPECT_EQ(bmp_read_file((dir / "missing.bmp").c_str(), fromFile, &error), 0);
  EXPECT_STREQ(error, "open");
  fs::remove_all(dir);
}

} // namespace
