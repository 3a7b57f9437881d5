// Job options, the paper table, bin maps and the page drawing arithmetic, as tables of cases.
#include "printing/job_options.h"
#include "printing/page_drawing.h"
#include "printing/pdf_rasteriser.h"
#include "printing/print_device.h"

#include "tests/support/documents.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Lets std::unique_ptr free an ipp_t through ippDelete, so every attribute set a test builds is
// released when it leaves scope, even when an ASSERT returns early.
struct IppDeleter
{
  void operator()(ipp_t *p) const { ippDelete(p); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// Builds a job attribute set holding one "media-col" collection. media-size is added only when
// either dimension is non-zero, so (0, 0) gives a collection that carries just a name or just a
// source; name and source are each added only when given.
Ipp mediaCol(int x, int y, const char *name = nullptr, const char *source = nullptr)
{
  Ipp attrs(ippNew());
  ipp_t *col = ippNew();
  if (x || y)
  {
    ipp_t *size = ippNew();
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", x);
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", y);
    ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
    // The local size handle is dropped once attached, and col is dropped likewise below, so the
    // returned Ipp is the only thing the caller frees.
    ippDelete(size);
  }
  if (name)
    ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-size-name", nullptr, name);
  if (source)
    ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, source);
  ippAddCollection(attrs.get(), IPP_TAG_JOB, "media-col", col);
  ippDelete(col);
  return attrs;
}

TEST(JobOptions, ReadersTakeTheLastOccurrenceAndDefaults)
{
  // With no attributes at all, each reader gives its default: 0 copies, colour mode 0, one side
  // (1) and quality -3.
  EXPECT_EQ(GetJobCopies(nullptr), 0);
  EXPECT_EQ(GetJobColorMode(nullptr), 0);
  EXPECT_EQ(GetJobSides(nullptr), 1);
  EXPECT_EQ(GetJobPrintQuality(nullptr), -3);

  Ipp a(ippNew());
  ippAddInteger(a.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 3);
  EXPECT_EQ(GetJobCopies(a.get()), 3);
  // A second "copies" is added after the first, and the reader must return the later value, 5, not
  // 3.
  ippAddInteger(a.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 5);
  EXPECT_EQ(GetJobCopies(a.get()), 5);

  struct
  {
    const char *value;
    int mode;
  } colours[] = {{"monochrome", 1}, {"color", 2}, {"auto", 0}, {"bi-level", 0}};
  for (const auto &c : colours)
  {
    Ipp b(ippNew());
    ippAddString(b.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, c.value);
    EXPECT_EQ(GetJobColorMode(b.get()), c.mode) << c.value;
  }
  Ipp b(ippNew());
  ippAddString(b.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, "monochrome");
  ippAddString(b.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "output-mode", nullptr, "auto");
  // print-color-mode is "monochrome" (1) and a later output-mode is "auto"; the expected result
  // stays 1.
  EXPECT_EQ(GetJobColorMode(b.get()), 1) << "an unknown later value leaves the result";

  struct
  {
    const char *value;
    int sides;
  } sides[] = {{"one-sided", 1}, {"two-sided-long-edge", 2}, {"two-sided-short-edge", 3}};
  for (const auto &s : sides)
  {
    Ipp c(ippNew());
    ippAddString(c.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, s.value);
    EXPECT_EQ(GetJobSides(c.get()), s.sides) << s.value;
  }
  struct
  {
    int value;
    int quality;
  } qualities[] = {{3, -1}, {4, -3}, {5, -4}, {7, -3}};
  for (const auto &q : qualities)
  {
    Ipp c(ippNew());
    ippAddInteger(c.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "print-quality", q.value);
    EXPECT_EQ(GetJobPrintQuality(c.get()), q.quality) << q.value;
  }
  Ipp r(ippNew());
  // Values left from before must not survive: each is cleared on its own.
  int x = 300, y = -300, u = 3;
  GetJobPrinterResolution(r.get(), x, y, u);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(u, 0);
  ippAddResolution(r.get(), IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_CM, 118, 236);
  GetJobPrinterResolution(r.get(), x, y, u);
  EXPECT_EQ(x, 118);
  EXPECT_EQ(y, 236);
  // A resolution given per centimetre reports 4 as its unit, and the two numbers come back
  // unchanged, with no conversion to per inch.
  EXPECT_EQ(u, 4);
}

TEST(JobOptions, PaperTableAndLookup)
{
  EXPECT_EQ(kPaperTable.size(), 117u);
  for (int i = 0; i < PAPER_TABLE_SIZE; ++i)
    EXPECT_EQ(kPaperTable[static_cast<std::size_t>(i)].code, i + 1);
  EXPECT_STREQ(kPaperTable[8].name, "A4");
  EXPECT_STREQ(kPaperTable[116].name, "Envelope PRC 9 Rotated");
  EXPECT_EQ(kPaperTable[116].width, 16000);
  struct
  {
    int x, y;
    const char *name;
    int code;
  } cases[] = {
      {21000, 29700, nullptr, 9},                      // A4
      {21590, 27940, nullptr, 1},                      // Letter: the first of its size
      {10000, 14800, nullptr, 43},                     // Japanese Postcard
      {21009, 29709, nullptr, 9},                      // hundredths cut to tenths
      {12345, 23456, nullptr, 0},                      // no such size
      {12345, 23456, "A5", 11},                        // the name when the size matches nothing
      {0, 0, "Legal", 5},          {0, 0, "legal", 0}, // names compare with case
      {21000, 29700, "Legal", 9},                      // the size wins
  };
  for (const auto &c : cases)
  {
    Ipp a = mediaCol(c.x, c.y, c.name);
    PaperSizeEntry e = GetJobPaper(a.get());
    EXPECT_EQ(e.code, c.code) << c.x << "x" << c.y << " " << (c.name ? c.name : "");
  }
  // Without attributes the lookup returns an entry named "Custom Paper" instead of failing.
  EXPECT_STREQ(GetJobPaper(nullptr).name, "Custom Paper");
}

TEST(JobOptions, MediaSourceAndBins)
{
  EXPECT_EQ(GetJobMediaSource(nullptr), "auto");
  Ipp a = mediaCol(0, 0, nullptr, " Tray-2 ");
  // The media-source keyword is returned exactly as stored, spaces and case kept; trimming happens
  // only in the mappers.
  EXPECT_EQ(GetJobMediaSource(a.get()), " Tray-2 ");
  Ipp b(ippNew());
  // A job that has only an "InputSlot" keyword still gives its value as the source.
  ippAddString(b.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "InputSlot", nullptr, "manual");
  EXPECT_EQ(GetJobMediaSource(b.get()), "manual");

  // The printer path: tray-N is position N of the non-zero bins.
  std::vector<int> bins{7, 0, 1, 2};
  // The zero in {7, 0, 1, 2} is skipped, leaving [7, 1, 2]. " Tray-2 " is trimmed and lower-cased
  // to tray-2, which is position 2 of that list: bin 2.
  EXPECT_EQ(MapMediaSourceToBinList(" Tray-2 ", bins), 2);
  EXPECT_EQ(MapMediaSourceToBinList("tray-0", bins), 7);
  EXPECT_EQ(MapMediaSourceToBinList("tray-3", bins), -1);
  EXPECT_EQ(MapMediaSourceToBinList("auto", bins), 7);
  // With a bin list, "top" gives -1 even though the standard table below maps it to 1, so named
  // keywords are not used on this path.
  EXPECT_EQ(MapMediaSourceToBinList("top", bins), -1);
  EXPECT_EQ(MapMediaSourceToBinList("", bins), -1);
  // Bins that cannot be read.
  struct
  {
    const char *k;
    int bin;
  } unread[] = {
      {"tray-0", 1}, {"tray-1", 2}, {" Tray-2 ", 3}, {"tray-3", 259}, {"tray-99999999", -1}};
  for (const auto &c : unread)
    EXPECT_EQ(MapMediaSourceToBinList(c.k, std::nullopt), c.bin) << c.k;

  struct
  {
    const char *k;
    int bin;
  } standard[] = {{"auto", 7},
                  {"MANUAL", 4},
                  {"mp-tray", 4},
                  {"by-pass-tray", 15},
                  {"bypass-tray", 15},
                  {"main", 2},
                  {"bottom", 2},
                  {"lower", 2},
                  {"top", 1},
                  {"upper", 1},
                  {"middle", 3},
                  {"large-capacity", 11},
                  {"large-capacity-tray", 11},
                  {"envelope", 5},
                  {"envelope-tray", 5},
                  {"hagaki", 10},
                  {"side", 14},
                  {"tractor", 8},
                  {"continuous", 8},
                  {"roll", 8},
                  {"tray-1", 1},
                  {"tray-3", 3},
                  {"tray-4", 11},
                  {"tray-5", 260},
                  {"tray-65281", -1},
                  {"tray-99999999999999999999", -1},
                  {"tray-x", -1},
                  {"photo", -1},
                  {"  ", -1}};
  for (const auto &c : standard)
    EXPECT_EQ(MapMediaSourceToStandardBin(c.k), c.bin) << c.k;

  // Without a printer name the standard table decides; an empty keyword falls back to 7.
  Ipp c = mediaCol(0, 0, nullptr, "middle");
  EXPECT_EQ(MapMediaSourceToBin(c.get(), ""), 3);
  Ipp d = mediaCol(0, 0, nullptr, "");
  // An empty or unknown keyword gives bin 7, not the -1 of MapMediaSourceToStandardBin.
  EXPECT_EQ(MapMediaSourceToBin(d.get(), ""), 7);
  Ipp e = mediaCol(0, 0, nullptr, "nonsense");
  EXPECT_EQ(MapMediaSourceToBin(e.get(), ""), 7);

  struct
  {
    int code;
    const char *name;
  } names[] = {{1, "Upper Tray"},
               {7, "Auto Select"},
               {15, "Form Source"},
               {12, "Reserved Bin (ID=12)"},
               {256, "Device-Specific Bin (ID=256)"}};
  // Codes that have no name of their own are shown with their number: 12 is named as reserved, and
  // 256 is named as device-specific.
  for (const auto &n : names)
    EXPECT_EQ(GetBinDisplayName(n.code), n.name);
}

TEST(PrintDevice, BinCodesAndKeywordsMapBothWays)
{
  std::vector<std::string> queue{"auto", "tray-1", "tray-2", "manual", "upper-deck", "roll-10"};
  // Known keywords keep their standard codes (auto 7, manual 4). tray-N becomes 256 + N (257, 258)
  // and roll-10 becomes 290. upper-deck, unknown elsewhere, becomes the queue-specific base plus
  // its index, 4.
  std::vector<int> expected{7, 257, 258, 4, BIN_QUEUE_SPECIFIC_BASE + 4, 290};
  for (std::size_t i = 0; i < queue.size(); ++i)
  {
    int code = binCodeForKeyword(queue[i], &queue);
    EXPECT_EQ(code, expected[i]) << queue[i];
    // Each code must map back through binKeyword to the exact queue keyword, so both directions
    // agree for every entry.
    EXPECT_EQ(binKeyword(code, &queue), queue[i]);
  }
  for (int code : {1, 2, 3, 4, 5, 7, 8, 9, 11, 14, 15, 300, 308, 276})
    EXPECT_EQ(binCodeForKeyword(binKeyword(code, nullptr), nullptr), code) << code;
  EXPECT_EQ(binKeyword(6, nullptr), "");
  EXPECT_EQ(binCodeForKeyword("tray-21", nullptr), -1);
  // tray-21 has no code, and a leading zero in "tray-01" is refused rather than read as tray-1.
  EXPECT_EQ(binCodeForKeyword("tray-01", nullptr), -1);
  // A queue-specific code whose index is past the end of the queue has no keyword.
  EXPECT_EQ(binKeyword(BIN_QUEUE_SPECIFIC_BASE + 9, &queue), "");

  // PWG raster wins over PDF even when PDF is offered first. Other types are ignored, and when
  // neither format is offered the result is nullopt.
  EXPECT_EQ(chooseFormat({"application/pdf", "image/pwg-raster"}), PageFormat::PwgRaster);
  EXPECT_EQ(chooseFormat({"application/octet-stream", "application/pdf"}), PageFormat::Pdf);
  EXPECT_EQ(chooseFormat({"image/urf"}), std::nullopt);
}

// The worked examples: a letter printer at 600 dpi with a 4900 x 6400 printable area.
TEST(PageDrawing, WorkedExamplesGiveExactDestinations)
{
  PrinterMeasure m{600, 600, 4900, 6400};
  // 4900 pixels at 600 dpi is 8.1667 inches, which is 588 points; 6400 pixels gives 768 points.
  // The 784 x 1024 drawing area used below is the same paper at 96 per inch.
  EXPECT_DOUBLE_EQ(m.paper72Width(), 588);
  EXPECT_DOUBLE_EQ(m.paper72Height(), 768);
  struct
  {
    int w, h;
    int rotation;
    bool fit;
    double zoom;
    int bw, bh; // the rendered bitmap
    DrawRect dest;
  } cases[] = {
      // 4 x 6 inch page: natural size, 6 pixels per point, centred.
      {288, 432, 0, false, 6, 1728, 2592, {200, 224, 384, 576}},
      // Letter page: bigger than the printable area, fitted to its width.
      {612,
       792,
       0,
       true,
       4900.0 / 612,
       4900,
       6341,
       {0, (1024 - 784.0 * 6341 / 4900) / 2, 784, 784.0 * 6341 / 4900}},
      // Landscape page on portrait paper: turned, then fitted.
      {792,
       612,
       90,
       true,
       4900.0 / 612,
       4900,
       6341,
       {0, (1024 - 784.0 * 6341 / 4900) / 2, 784, 784.0 * 6341 / 4900}},
      // Square page: never turned.
      {300, 300, 0, false, 6, 1800, 1800, {192, 312, 400, 400}},
  };
  for (const auto &c : cases)
  {
    PdfPlacement p = planPdfPage(c.w, c.h, m);
    EXPECT_EQ(p.rotation, c.rotation) << c.w << "x" << c.h;
    EXPECT_EQ(p.fit, c.fit);
    EXPECT_DOUBLE_EQ(p.zoom, c.zoom);
    DrawRect r = pdfDestRect(c.bw, c.bh, p, 784, 1024);
    EXPECT_DOUBLE_EQ(r.x, c.dest.x);
    EXPECT_DOUBLE_EQ(r.y, c.dest.y);
    EXPECT_DOUBLE_EQ(r.width, c.dest.width);
    EXPECT_DOUBLE_EQ(r.height, c.dest.height);
  }
  // A natural bitmap a little wider than the paper (rounded out) ends at the paper's edge.
  PdfPlacement natural{0, 588, 100, 6, false};
  // 3530 / 6 = 588.3 points is 784.4 units, a bit past 784. x is centred on that full width, but
  // the rectangle's right edge is held at exactly 784.
  DrawRect r = pdfDestRect(3530, 600, natural, 784, 1024);
  EXPECT_DOUBLE_EQ(r.x, (784 - 3530 / 6.0 / 72 * 96) / 2);
  EXPECT_DOUBLE_EQ(r.x + r.width, 784);
}

TEST(PageDrawing, ImageFitAndTurn)
{
  // Landscape photo on portrait paper: turned, then fitted to the width and centred.
  EXPECT_TRUE(needsTurn(588, 768, 600, 400));
  EXPECT_FALSE(needsTurn(588, 768, 400, 600));
  EXPECT_FALSE(needsTurn(588, 768, 500, 500));
  EXPECT_FALSE(needsTurn(600, 600, 600, 400));
  struct
  {
    int w, h;
    DrawRect r;
  } cases[] = {
      {400, 600, {(784 - 1024 * 400.0 / 600) / 2, 0, 1024 * 400.0 / 600, 1024}}, // height decides
      {1000, 1000, {0, 120, 784, 784}},                                          // width decides
      {100, 400, {(784 - 256.0) / 2, 0, 256, 1024}},
  };
  for (const auto &c : cases)
  {
    DrawRect r = fitImageRect(c.w, c.h, 784, 1024);
    EXPECT_DOUBLE_EQ(r.x, c.r.x) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(r.y, c.r.y);
    EXPECT_DOUBLE_EQ(r.width, c.r.width);
    EXPECT_DOUBLE_EQ(r.height, c.r.height);
  }
  // Turned clockwise: the old left column becomes the top row.
  ImageBitmap img;
  img.width = 3;
  img.height = 2;
  // Three bytes per pixel: row 0 holds pixels 1, 2, 3 and row 1 holds 4, 5, 6.
  img.pixels = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6};
  ImageBitmap t = rotateClockwise(img);
  ASSERT_EQ(t.width, 2);
  ASSERT_EQ(t.height, 3);
  std::vector<unsigned char> firsts;
  for (std::size_t i = 0; i < t.pixels.size(); i += 3)
    firsts.push_back(t.pixels[i]);
  // Turning clockwise makes each old column, read from bottom to top, a new row: 4 1, then 5 2,
  // then 6 3.
  EXPECT_EQ(firsts, (std::vector<unsigned char>{4, 1, 5, 2, 6, 3}));
}

TEST(PageDrawing, GreyRules)
{
  struct
  {
    unsigned char r, g, b, pdf, image;
  } cases[] = {{255, 0, 0, 54, 76},       {0, 255, 0, 182, 150}, {0, 0, 255, 18, 28},
               {255, 255, 255, 255, 255}, {0, 0, 0, 0, 0},       {128, 128, 128, 128, 128}};
  for (const auto &c : cases)
  {
    EXPECT_EQ(pdfGrey(c.r, c.g, c.b), c.pdf) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(imageGrey(c.r, c.g, c.b), c.image) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// The rasteriser on hand-made documents.
class Rasteriser : public ::testing::Test
{
protected:
  // Each test gets its own temporary directory, and it is removed afterwards, so files never pass
  // from one test to the next.
  void SetUp() override { dir_ = testsupport::makeTempDir("rasteriser"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string &name, const std::string &text)
  {
    testsupport::writeText(dir_ / name, text);
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

// A one-page PDF of the given size: a red rectangle in its top-left quarter, and a text
// annotation-free square annotation in blue over the same place when `annot`.
std::string pdfText(int w, int h, bool annot)
{
  // PDF space starts at the bottom left, so a rectangle at y = h/2 of size w/2 x h/2 fills the
  // top-left quarter.
  std::string content = "1 0 0 rg 0 " + std::to_string(h / 2) + " " + std::to_string(w / 2) + " " +
                        std::to_string(h / 2) + " re f\n";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
          "] /Contents 4 0 R" + (annot ? " /Annots [5 0 R]" : "") + " >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Annot /Subtype /Square /Rect [0 " + std::to_string(h / 2) + " " +
          std::to_string(w / 2) + " " + std::to_string(h) +
          "] /IC [0 0 1] /C [0 0 1] /BS << /W 0 >> /AP << /N 6 0 R >> >>",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 " + std::to_string(w / 2) + " " +
          std::to_string(h / 2) + "] /Length 40 >>\nstream\n0 0 1 rg 0 0 " + std::to_string(w / 2) +
          " " + std::to_string(h / 2) + " re f\nendstream",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i)
  {
    // Each object's byte offset is taken before it is written, because the xref table must point
    // at its "N 0 obj" line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t o : offsets)
  {
    char line[32];
    // Each xref entry must be exactly 20 bytes: ten digits, a space, five digits, a space, "n", a
    // space and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  // /Size counts the free entry 0 as well, so it is the number of objects plus one.
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TEST_F(Rasteriser, CountsBoundsAndRenders)
{
  std::string path = write("page.pdf", pdfText(612, 792, false));
  EXPECT_EQ(pdf_page_count(path.data(), nullptr), 1);
  auto box = pdf_page_bounds(path.data(), 1, 100, 0, nullptr);
  ASSERT_TRUE(box);
  EXPECT_FLOAT_EQ(box->x1 - box->x0, 612);
  // The bounds are in points whatever value is passed as the third argument: 612 x 792 for a
  // Letter page.
  EXPECT_FLOAT_EQ(box->y1 - box->y0, 792);
  auto page = pdf_render_page(path.data(), 1, 100, 90, nullptr, 4);
  ASSERT_TRUE(page);
  // A 90 degree rotation swaps the sides, so the 612 x 792 page renders 792 wide and 612 high.
  EXPECT_EQ(page->width, 792);
  EXPECT_EQ(page->height, 612);
  // Turned a quarter counter-clockwise: the top-left red quarter is now bottom-left.
  const unsigned char *bottomLeft = page->samples.get() + 500 * page->stride + 100 * 3;
  const unsigned char *topLeft = page->samples.get() + 100 * page->stride + 100 * 3;
  EXPECT_EQ(bottomLeft[0], 255);
  EXPECT_EQ(bottomLeft[1], 0);
  EXPECT_EQ(topLeft[1], 255);
  // Each row of samples is padded to a multiple of 4 bytes.
  EXPECT_EQ(page->stride % 4, 0u);

  std::string backslashed = path;
  for (char &c : backslashed)
    if (c == '/')
      c = '\\';
  // The same file, with every '/' turned into '\\', must still be found.
  EXPECT_EQ(pdf_page_count(backslashed.data(), nullptr), 1);
  // Pages are numbered from 1: page 2 of a one-page file and page 0 both give nothing.
  EXPECT_FALSE(pdf_render_page(path.data(), 2, 100, 0, nullptr));
  EXPECT_FALSE(pdf_page_bounds(path.data(), 0, 100, 0, nullptr));
}

TEST_F(Rasteriser, AnnotationsAreDrawnOverTheContents)
{
  std::string path = write("annot.pdf", pdfText(200, 200, true));
  auto page = pdf_render_page(path.data(), 1, 100, 0, nullptr, 1);
  ASSERT_TRUE(page);
  const unsigned char *p = page->samples.get() + 50 * page->stride + 50 * 3;
  // At (50, 50) the blue square annotation covers the red content, so red is 0 and blue is 255.
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[2], 255);
}

TEST_F(Rasteriser, PasswordDocumentsOpenOnlyWithTheirPassword)
{
  std::string plain = write("plain.pdf", pdfText(300, 300, false));
  std::string locked = (dir_ / "locked.pdf").string();
  // mutool encrypts the file with user password "secret" and a different owner password.
  ASSERT_EQ(testsupport::runProgram({"/usr/bin/mutool", "clean", "-E", "aes-128", "-U", "secret",
                                     "-O", "owner", plain, locked},
                                    {}, "", ""),
            0);
  // Without the user password, or with a wrong one, the document counts as having no pages.
  EXPECT_EQ(pdf_page_count(locked.data(), nullptr), 0);
  EXPECT_EQ(pdf_page_count(locked.data(), "wrong"), 0);
  EXPECT_EQ(pdf_page_count(locked.data(), "secret"), 1);
  EXPECT_FALSE(pdf_render_page(locked.data(), 1, 100, 0, nullptr));
  EXPECT_TRUE(pdf_render_page(locked.data(), 1, 100, 0, "secret"));
}

TEST_F(Rasteriser, UnreadableDocumentsGiveNothing)
{
  std::string notPdf = write("x.pdf", "this is not a PDF at all");
  std::string empty = write("empty.pdf", "");
  // Text that is not a PDF, an empty file and a missing path all give 0 pages rather than an
  // error.
  EXPECT_EQ(pdf_page_count(notPdf.data(), nullptr), 0);
  EXPECT_EQ(pdf_page_count(empty.data(), nullptr), 0);
  std::string missing = (dir_ / "missing.pdf").string();
  EXPECT_EQ(pdf_page_count(missing.data(), nullptr), 0);
  EXPECT_FALSE(pdf_render_page(notPdf.data(), 1, 100, 0, nullptr));
}

} // namespace
