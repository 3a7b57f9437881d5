// URF to PDF conversion end to end: hand-made URF files become PDFs whose rendered pages
// show the URF's pixels; page order, page boxes, clean-up, failures and concurrent runs.
#include "conversion/urf_conversion.h"

#include "tests/support/busy_load.h"
#include "tests/support/documents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Gives each pixel a value that depends on its position and channel, so a mirrored, shifted or
// turned page shows wrong values. Red is x*7, green y*11 and blue (x+y)*5, cut to a byte. For
// example x=3, y=2 gives 21, 22 and 25.
unsigned char channel(int x, int y, int c)
{
  return static_cast<unsigned char>(c == 0 ? x * 7 : c == 1 ? y * 11 : (x + y) * 5);
}

// A colour test picture, top-down red-green-blue.
Bytes picture(int w, int h)
{
  // Pixels are stored row by row, three bytes per pixel, which matches the 3 components passed to
  // encodeLiteral in colourPage.
  Bytes px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        px.push_back(channel(x, y, c));
  return px;
}

// At the default 72 dpi one pixel is one point, which is why the tests expect a 40 x 30 pixel page
// to get a 40 x 30 point box. Duplex is passed through so a page can be marked for turning.
UrfPage colourPage(int w, int h, unsigned duplex = 0, std::uint32_t dpi = 72)
{
  UrfPage p;
  p.width = static_cast<std::uint32_t>(w);
  p.height = static_cast<std::uint32_t>(h);
  p.duplex = duplex;
  p.dpi = dpi;
  p.data = encodeLiteral(picture(w, h), p.width, p.height, 3);
  return p;
}

// Builds the code bytes by hand rather than through encodeLiteral. The picture is one colour over
// the whole page.
UrfPage solidPage(int w, int h, unsigned char r, unsigned char g, unsigned char b)
{
  UrfPage p;
  p.width = static_cast<std::uint32_t>(w);
  p.height = static_cast<std::uint32_t>(h);
  for (int y = 0; y < h; ++y)
  {
    // Each row starts with a line-repeat byte of 0, which covers exactly one row.
    p.data.push_back(0);
    for (int x = 0; x < w; x += 128)
    {
      // A repeat code n-1 followed by one pixel gives n copies of that pixel, and one code covers
      // at most 128 pixels. A width of 300 therefore becomes codes 127, 127 and 43, that is 128 +
      // 128 + 44 pixels.
      int n = std::min(128, w - x);
      p.data.insert(p.data.end(), {static_cast<unsigned char>(n - 1), r, g, b});
    }
  }
  return p;
}

// With turned set, each rendered pixel is compared with the source pixel at (w-1-x, h-1-y), so a
// page turned by 180 degrees passes. The tolerance allows for renderers that shift channel values
// slightly.
void expectPixels(const Image &img, int w, int h, bool turned, int tolerance = 0)
{
  ASSERT_EQ(img.width, w);
  ASSERT_EQ(img.height, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
      {
        int sx = turned ? w - 1 - x : x;
        int sy = turned ? h - 1 - y : y;
        ASSERT_NEAR(img.at(x, y)[c], channel(sx, sy, c), tolerance)
            << "x=" << x << " y=" << y << " c=" << c;
      }
}

std::string fileText(const fs::path &p)
{
  Bytes b = readFile(p);
  return std::string(b.begin(), b.end());
}

// Each test gets a fresh temporary folder, which is removed in TearDown. Because job.urf and
// job.pdf both live in it, listDir shows exactly what a conversion leaves behind.
class UrfConversion : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir_ = makeTempDir("urf2pdf");
    ASSERT_FALSE(dir_.empty());
    urf_ = dir_ / "job.urf";
    pdf_ = dir_ / "job.pdf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the bytes to job.urf, then converts them to job.pdf. The reverse flag becomes 1 or 0 in
  // the last argument, and the other arguments are always left at zero or null here. The return
  // value is 0 on success and 1 on failure.
  int convert(const Bytes &urf, bool reverse = false, const std::atomic_int *cancel = nullptr)
  {
    writeFile(urf_, urf);
    return urf_to_pdf(urf_.c_str(), pdf_.c_str(), 0, 0, cancel, nullptr, nullptr, nullptr,
                      reverse ? 1 : 0);
  }

  fs::path dir_;
  fs::path urf_;
  fs::path pdf_;
};

TEST_F(UrfConversion, PagesShowTheUrfPixelsAndIntermediatesAreRemoved)
{
  UrfPage grey;
  grey.bits = 8;
  // Colour space 0 with 8 bits is one of the grey pairings the decoder accepts.
  grey.colourSpace = 0;
  grey.width = 40;
  grey.height = 30;
  Bytes g;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      g.push_back(static_cast<unsigned char>(x * 6));
  grey.data = encodeLiteral(g, 40, 30, 1);
  // Duplex 2 turns even-numbered pages. Page 2 should therefore come out turned, while pages 1 and
  // 3 stay upright.
  grey.duplex = 2;
  ASSERT_EQ(convert(urfFile(3, {colourPage(40, 30, 2), colourPage(40, 30, 2), grey})), 0);

  // Only the PDF is left: the URF input and every intermediate bitmap are gone after a successful
  // conversion.
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.pdf"});
  RenderedPage p1 = renderPdfPage(pdf_, 0, 72);
  ASSERT_TRUE(p1.ok);
  EXPECT_EQ(p1.pageCount, 3);
  EXPECT_DOUBLE_EQ(p1.boxWidth, 40);
  EXPECT_DOUBLE_EQ(p1.boxHeight, 30);
  expectPixels(p1.image, 40, 30, false);
  RenderedPage p2 = renderPdfPage(pdf_, 1, 72);
  ASSERT_TRUE(p2.ok);
  expectPixels(p2.image, 40, 30, true);
  RenderedPage p3 = renderPdfPage(pdf_, 2, 72);
  ASSERT_TRUE(p3.ok);
  // The grey page renders with equal channels. Any channel of a row, here green on row 7, must
  // equal the grey value x*6.
  for (int x = 0; x < 40; ++x)
    ASSERT_EQ(p3.image.at(x, 7)[1], x * 6);
  const std::string text = fileText(pdf_);
  // A mixed document holds a grey image, with its grey procedure set, and colour images, with
  // theirs.
  EXPECT_NE(text.find("/ColorSpace /DeviceGray"), std::string::npos);
  EXPECT_NE(text.find("/ProcSet[/PDF/ImageB]"), std::string::npos);
  EXPECT_NE(text.find("/ColorSpace /DeviceRGB"), std::string::npos);
  EXPECT_NE(text.find("/ProcSet[/PDF/ImageC]"), std::string::npos);
}

// A page of 2550 x 3300 pixels at 300 dpi is 2550/300*72 = 612 by 3300/300*72 = 792 points, which
// is the Letter size.
TEST_F(UrfConversion, LetterPagesAt300DpiFillLetterBoxes)
{
  UrfPage white;
  white.width = 2550;
  white.height = 3300;
  white.dpi = 300;
  white.data = encodeWhite(3300);
  ASSERT_EQ(convert(urfFile(2, {white, white})), 0);
  const std::string text = fileText(pdf_);
  std::size_t first = text.find("/MediaBox[0 0 612.00 792.00]");
  ASSERT_NE(first, std::string::npos);
  // The search starts past the first match, so the box must appear once for each of the two pages.
  EXPECT_NE(text.find("/MediaBox[0 0 612.00 792.00]", first + 1), std::string::npos);
  // The first cm moves the image to the box origin. The second scales the unit image square up to
  // the full 612 x 792 point box.
  EXPECT_NE(text.find("1 0 0 1 0.00 0.00 cm\n612.00 0 0 792.00 0 0 cm"), std::string::npos);
  // One page uses objects 1 to 9. Two pages use 1 to 14 with Info at 13 and Root at 14, so each
  // further page adds five objects, and Info and Catalog stay the last two.
  EXPECT_NE(text.find("<</Root 14 0 R /Info 13 0 R /Size 15>>"), std::string::npos);
  // A render at 9 dpi keeps the image small. The page box does not depend on the render
  // resolution.
  RenderedPage p = renderPdfPage(pdf_, 1, 9);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.pageCount, 2);
  EXPECT_DOUBLE_EQ(p.boxWidth, 612);
  EXPECT_DOUBLE_EQ(p.boxHeight, 792);
}

TEST_F(UrfConversion, OnePageDocumentNumbersItsObjects)
{
  ASSERT_EQ(convert(urfFile(1, {colourPage(4, 4)})), 0);
  const std::string text = fileText(pdf_);
  // Every object from 1 to 9 must start on its own line, and there must be no object 10.
  for (int i = 1; i <= 9; ++i)
    EXPECT_NE(text.find("\n" + std::to_string(i) + " 0 obj\n"), std::string::npos) << i;
  EXPECT_EQ(text.find("\n10 0 obj\n"), std::string::npos);
  EXPECT_NE(text.find("7 0 obj\n<</Type/Metadata"), std::string::npos);
  EXPECT_NE(text.find("9 0 obj\n<</Type/Catalog /Pages 1 0 R /Metadata 7 0 R>>"),
            std::string::npos);
  // The cross-reference table has ten entries, object 0 plus nine, and starts with the usual free
  // entry for object 0.
  EXPECT_NE(text.find("xref\n0 10\n0000000000 65535 f \n"), std::string::npos);
  EXPECT_NE(text.find("trailer\n<</Root 9 0 R /Info 8 0 R /Size 10>>\n"), std::string::npos);
  EXPECT_EQ(text.substr(0, 9), "%PDF-1.4\n");
  EXPECT_EQ(text.substr(text.size() - 6), "%%EOF\n");
}

TEST_F(UrfConversion, LandscapePageAmongPortraitPages)
{
  UrfPage wide = solidPage(40, 15, 0, 0, 0);
  ASSERT_EQ(convert(urfFile(0, {colourPage(30, 40), wide, colourPage(30, 40)})), 0);
  // Page size 30 x 40 points; the wide page gets a 40 x 30 box and is centred in it.
  RenderedPage p = renderPdfPage(pdf_, 1, 72);
  ASSERT_TRUE(p.ok);
  EXPECT_DOUBLE_EQ(p.boxWidth, 40);
  EXPECT_DOUBLE_EQ(p.boxHeight, 30);
  // The first page sets the page size to 30 x 40. The 40 x 15 picture fills the width of its
  // turned 40 x 30 box and is moved up by (30 - 15) / 2 = 7.5 points. Rows 2 and 27 therefore fall
  // in the white bands, and row 15 falls on the black picture.
  EXPECT_NE(fileText(pdf_).find("1 0 0 1 0.00 7.50 cm\n40.00 0 0 15.00 0 0 cm"), std::string::npos);
  for (int x = 0; x < 40; ++x)
  {
    EXPECT_EQ(p.image.at(x, 2)[0], 255) << "white band above";
    EXPECT_EQ(p.image.at(x, 15)[0], 0) << "the picture";
    EXPECT_EQ(p.image.at(x, 27)[1], 255) << "white band below";
  }
  // The page after the landscape one goes back to the portrait box and is not turned.
  RenderedPage p3 = renderPdfPage(pdf_, 2, 72);
  ASSERT_TRUE(p3.ok);
  EXPECT_DOUBLE_EQ(p3.boxWidth, 30);
  EXPECT_DOUBLE_EQ(p3.boxHeight, 40);
  expectPixels(p3.image, 30, 40, false);
}

TEST_F(UrfConversion, ReverseOrderPutsTheLastPageFirst)
{
  const std::vector<UrfPage> pages = {solidPage(8, 8, 255, 0, 0), solidPage(8, 8, 0, 255, 0),
                                      solidPage(8, 8, 0, 0, 255)};
  ASSERT_EQ(convert(urfFile(3, pages), true), 0);
  // The source pages are red, green and blue. When reversed, the PDF's first page is blue and its
  // last is red. The centre pixel (4, 4) is enough to tell them apart.
  const unsigned char expected[3][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  for (int i = 0; i < 3; ++i)
  {
    RenderedPage p = renderPdfPage(pdf_, i, 72);
    ASSERT_TRUE(p.ok);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(p.image.at(4, 4)[c], expected[i][c]) << "page " << i;
  }
}

TEST_F(UrfConversion, NoDecodedPageMeansNoPdf)
{
  // Changing the first magic byte makes the file not Apple raster at all.
  Bytes notUrf = urfFile(1, {colourPage(4, 4)});
  notUrf[0] = 'X';
  Bytes truncated = urfFile(1, {colourPage(4, 4)});
  // Cutting the last five bytes leaves the only page unfinished, so no page is decoded.
  truncated.resize(truncated.size() - 5);
  for (const Bytes &bad : {notUrf, truncated, Bytes{}})
  {
    EXPECT_EQ(convert(bad), 1);
    // After a failure the input stays in place, unlike after a success, and no PDF or bitmap is
    // left.
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.urf"})
        << "the URF stays, nothing else is left";
  }
  // A cancel that is already raised stops the conversion before any page is written.
  std::atomic_int cancel{1};
  EXPECT_EQ(convert(urfFile(1, {colourPage(4, 4)}), false, &cancel), 1);
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.urf"});
  // A missing input file is also reported as a failure.
  EXPECT_EQ(urf_to_pdf((dir_ / "missing.urf").c_str(), pdf_.c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr, 0),
            1);
}

// A cancel raised before the conversion starts, or while its first (and only) page is made
// into the PDF, stops it: no PDF, the URF stays, the reason is the cancel. The cancel before
// the start is tried many times over while busy threads load the machine, since whether the
// conversion saw it used to depend on which thread ran first.
TEST_F(UrfConversion, ACancelBeforeOrDuringTheFirstPageStopsIt)
{
  // Busy threads keep the machine loaded, so that the order in which threads run varies from round
  // to round.
  velmora::test::BusyLoad load;
  bool stopped = true;
  // The loop ends at the first round that fails, so a lost race is reported once rather than up to
  // 200 times.
  for (int round = 0; round < 200 && stopped; round++)
  {
    std::atomic_int cancel{1};
    writeFile(urf_, urfFile(1, {colourPage(4, 4)}));
    urf_status why = urf_status::complete;
    int result =
        urf_to_pdf(urf_.c_str(), pdf_.c_str(), 0, 0, &cancel, nullptr, nullptr, nullptr, 0, &why);
    EXPECT_EQ(result, 1) << "round " << round;
    EXPECT_EQ(why, urf_status::cancelled) << "round " << round;
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.urf"}) << "round " << round;
    stopped = result == 1 && why == urf_status::cancelled;
    // Removing any PDF a round may have made keeps the next round's folder check from seeing it.
    fs::remove(pdf_);
  }

  // During the page: the cancel comes as the decoder writes the page's bitmap.
  writeFile(urf_, urfFile(1, {colourPage(1500, 1500)}));
  std::atomic_int cancel{0};
  urf_status why = urf_status::complete;
  int result = -1;
  std::thread converter([&] {
    result =
        urf_to_pdf(urf_.c_str(), pdf_.c_str(), 0, 0, &cancel, nullptr, nullptr, nullptr, 0, &why);
  });
  // The decoder's intermediate bitmap is written in the same folder as the URF, so any name
  // containing ".bmp" shows that decoding has reached the page.
  auto hasBitmap = [&] {
    for (const std::string &name : listDir(dir_))
      if (name.find(".bmp") != std::string::npos)
        return true;
    return false;
  };
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop polls until a bitmap appears or 60 seconds pass. The cancel is raised in either case,
  // so the converter thread always ends and can be joined.
  while (std::chrono::steady_clock::now() < deadline && !seen)
    seen = hasBitmap();
  cancel = 1;
  converter.join();
  // The load is stopped before checking, so the results are judged without the busy threads still
  // running.
  load.stop();
  EXPECT_TRUE(seen);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(why, urf_status::cancelled);
  // The cancel removes the partly written bitmap as well as any PDF.
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.urf"});
}

TEST_F(UrfConversion, WriterFailureKeepsTheUrfAndLeavesNoBitmap)
{
  // The output's folder does not exist, so decoding succeeds but the PDF cannot be written.
  pdf_ = dir_ / "missing" / "job.pdf";
  urf_status why = urf_status::complete;
  writeFile(urf_, urfFile(2, {colourPage(4, 4), colourPage(4, 4)}));
  EXPECT_EQ(
      urf_to_pdf(urf_.c_str(), pdf_.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 0, &why), 1);
  EXPECT_EQ(why, urf_status::write_error);
  // Both decoded bitmaps are removed even though the failure comes after decoding.
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.urf"});
}

TEST_F(UrfConversion, ExistingPdfIsReplaced)
{
  // A file already at the output path holds text that is not a PDF. It must be replaced by a PDF
  // that renders.
  writeText(pdf_, "stale");
  ASSERT_EQ(convert(urfFile(1, {colourPage(5, 5)})), 0);
  RenderedPage p = renderPdfPage(pdf_, 0, 72);
  ASSERT_TRUE(p.ok);
  expectPixels(p.image, 5, 5, false);
}

TEST_F(UrfConversion, ConcurrentConversionsInOneFolderKeepApart)
{
  // Job j has j + 1 pages of 300 x 200 pixels. Page n of job j is red j*60 and green n*50, so a
  // page that lands in the wrong job, or in the wrong place within a job, shows different values.
  constexpr int kJobs = 4;
  std::vector<int> results(kJobs, -1);
  std::vector<std::thread> threads;
  for (int j = 0; j < kJobs; ++j)
  {
    Bytes urf;
    std::vector<UrfPage> pages;
    for (int n = 0; n <= j; ++n)
      pages.push_back(solidPage(300, 200, static_cast<unsigned char>(j * 60),
                                static_cast<unsigned char>(n * 50), 9));
    // A page count of 0 in the file header makes the decoder read until the file ends.
    writeFile(dir_ / ("job" + std::to_string(j) + ".urf"), urfFile(0, pages));
  }
  for (int j = 0; j < kJobs; ++j)
  {
    // Each thread writes only to its own slot of results, and the slots are read only after every
    // thread has been joined.
    threads.emplace_back([this, j, &results] {
      std::string in = (dir_ / ("job" + std::to_string(j) + ".urf")).string();
      std::string out = (dir_ / ("job" + std::to_string(j) + ".pdf")).string();
      results[static_cast<std::size_t>(j)] =
          urf_to_pdf(in.c_str(), out.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
    });
  }
  for (std::thread &t : threads)
    t.join();
  for (int j = 0; j < kJobs; ++j)
  {
    SCOPED_TRACE("job " + std::to_string(j));
    EXPECT_EQ(results[static_cast<std::size_t>(j)], 0);
    fs::path out = dir_ / ("job" + std::to_string(j) + ".pdf");
    for (int n = 0; n <= j; ++n)
    {
      RenderedPage p = renderPdfPage(out, n, 72);
      ASSERT_TRUE(p.ok);
      EXPECT_EQ(p.pageCount, j + 1);
      EXPECT_EQ(p.image.at(10, 10)[0], j * 60);
      EXPECT_EQ(p.image.at(10, 10)[1], n * 50);
    }
  }
  // Every input has been removed and no intermediate file is left, while each PDF holds only its
  // own job's pages.
  EXPECT_EQ(listDir(dir_),
            (std::vector<std::string>{"job0.pdf", "job1.pdf", "job2.pdf", "job3.pdf"}));
}

TEST_F(UrfConversion, PercentSignsInTheFolderNameAreNotFormats)
{
  // The folder name holds printf conversions. Converting inside it must still succeed and must
  // leave only the PDF behind.
  fs::path odd = dir_ / "100%d %s %n";
  fs::create_directory(odd);
  urf_ = odd / "job.urf";
  pdf_ = odd / "job.pdf";
  ASSERT_EQ(convert(urfFile(2, {colourPage(6, 6), colourPage(6, 6)})), 0);
  EXPECT_EQ(listDir(odd), std::vector<std::string>{"job.pdf"});
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"100%d %s %n"});
}

// A page of text, then a blank page.
const char kTextAndBlankPage[] =
    "/Times-Roman findfont 11 scalefont setfont 0 1 50 { /l exch def 72 740 l 13 mul sub moveto "
    "(A line of a letter, written in Times.) show } for showpage showpage\n";

// A document whose pages declare more pixels than its bytes may buy is refused before any
// page is decoded; a document as a real sender codes it converts whole. (That the densest
// real coding is within the bound is shown on the decoder.)
TEST_F(UrfConversion, PagesDeclaringMorePixelsThanTheirBytesBuyAreRefused)
{
  // The largest page the decoder takes, blank, coded with the rest-of-line-white code.
  PwgPage pwgBlank;
  pwgBlank.colourSpace = 18;
  pwgBlank.bitsPerPixel = 8;
  // The sides are set to the largest the decoder accepts, and every row is coded as white, so a
  // very small file declares a very large number of pixels.
  pwgBlank.width = URF_MAX_SHORT_SIDE;
  pwgBlank.height = URF_MAX_LONG_SIDE;
  pwgBlank.data = encodeWhite(URF_MAX_LONG_SIDE);
  UrfPage urfBlank;
  urfBlank.bits = 8;
  urfBlank.colourSpace = 0;
  urfBlank.width = URF_MAX_SHORT_SIDE;
  urfBlank.height = URF_MAX_LONG_SIDE;
  urfBlank.data = encodeWhite(URF_MAX_LONG_SIDE);
  const struct
  {
    const char *name;
    Bytes raster;
    urf_status status;
    int pages;
  } cases[] = {
      {"100 blank largest PWG pages in 188 KB", pwgFile(std::vector<PwgPage>(100, pwgBlank)),
       urf_status::too_dense, 0},
      {"100 blank largest Apple raster pages in 12 KB",
       urfFile(0, std::vector<UrfPage>(100, urfBlank)), urf_status::too_dense, 0},
      {"Ghostscript's page of text and blank page, Apple raster, grey, 300 dpi",
       ghostscriptRaster(dir_, kTextAndBlankPage, "appleraster", 300, 18), urf_status::complete, 2},
  };
  // Each case overwrites job.urf. After the successful last case only the PDF is left, which the
  // listDir check relies on.
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.raster.empty());
    writeFile(urf_, c.raster);
    // The status starts at write_error, which no case expects, so a status the conversion never
    // set cannot pass.
    urf_status why = urf_status::write_error;
    const int rc =
        urf_to_pdf(urf_.c_str(), pdf_.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 0, &why);
    EXPECT_EQ(why, c.status);
    if (c.status != urf_status::complete)
    {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.urf"}) << "nothing else is left";
      continue;
    }
    EXPECT_EQ(rc, 0);
    // A render at 9 dpi is enough to read the page count.
    RenderedPage p = renderPdfPage(pdf_, 0, 9);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.pageCount, c.pages);
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.pdf"});
  }
}

// A conversion stops at its time limit: it fails as timed out, leaves the raster file alone
// and nothing else, whatever was left of the document.
TEST_F(UrfConversion, ConversionStopsAtItsTimeLimit)
{
  // 2000 blank Letter pages at 150 dpi as libcups codes them: about 4.2 billion pixels from
  // 640 KB, within the pixels a byte may buy, that take far longer than the limit.
  UrfPage page;
  // A page of 1275 x 1650 pixels at 150 dpi is a Letter page.
  page.width = 1275;
  page.height = 1650;
  page.dpi = 150;
  page.data = encodeWhiteRuns(1275, 1650, 3);
  writeFile(urf_, urfFile(0, std::vector<UrfPage>(2000, page)));
  urf_status why = urf_status::complete;
  std::atomic_int cancel{0};
  // The cancel is passed but never raised, so only the 300 ms limit in the last argument can stop
  // the conversion.
  EXPECT_EQ(urf_to_pdf(urf_.c_str(), pdf_.c_str(), 0, 0, &cancel, nullptr, nullptr, nullptr, 0,
                       &why, std::chrono::milliseconds(300)),
            1);
  EXPECT_EQ(why, urf_status::timed_out);
  // The raster file stays and no partial PDF or bitmap is left.
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.urf"});
}

TEST(UrfDirectory, IsThePathUpToItsLastSeparator)
{
  struct
  {
    const char *path;
    const char *dir;
  } cases[] = {{"/var/spool/job.urf", "/var/spool/"},
               {"job.urf", "./"},
               {"/job.urf", "/"},
               {"a/b\\c.urf", "a/"},
               {"c:\\work\\job.urf", "c:\\work\\"},
               {"dir/", "dir/"}};
  for (auto c : cases)
  {
    // The 64 bytes are enough for every directory in the table, including its terminating zero.
    char buf[64];
    ASSERT_EQ(urftobmp_get_directory(c.path, buf, sizeof buf), 1) << c.path;
    EXPECT_STREQ(buf, c.dir) << c.path;
  }
  char tiny[4];
  // The directory /abcd/ needs 7 bytes with its terminator. A 4-byte buffer is refused with 0
  // rather than cut short.
  EXPECT_EQ(urftobmp_get_directory("/abcd/x", tiny, sizeof tiny), 0);
  // The directory part is longer than URF_DIRECTORY_MAX, so the conversion fails with 1 before
  // reading anything.
  std::string longPath(URF_DIRECTORY_MAX + 10, 'a');
  longPath += "/x.urf";
  EXPECT_EQ(
      urf_to_pdf(longPath.c_str(), "/tmp/never.pdf", 0, 0, nullptr, nullptr, nullptr, nullptr, 0),
      1);
}

} // namespace
