// PWG raster through the raster decoder: the page header's fields, the colour spaces and
// depths it takes, pixel for pixel, and every way a PWG raster file can be refused, with the
// same outcomes as Apple raster's.
#include "conversion/urf_conversion.h"
#include "conversion/urf_decoder.h"

#include "tests/conversion/decoder_pages.h"
#include "tests/support/documents.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace testsupport;

namespace {

class PwgDecoderTest : public DecoderPagesTest
{
protected:
  PwgDecoderTest() : DecoderPagesTest("pwgdec") {}

  int decode(const Bytes &file, urf_status *status)
  {
    FILE *f = fmemopen(const_cast<unsigned char *>(file.data()), file.size(), "rb");
    int n = urftobmp_stream(f, pattern_.c_str(), nullptr, URF_DEFAULT_LIMITS, status);
    std::fclose(f);
    return n;
  }

  void clear()
  {
    for (const std::string &name : listDir(dir_))
      fs::remove(dir_ / name);
  }
};

// A 3 x 2 page of the given format whose pixels are given literally.
PwgPage literalPage(unsigned space, unsigned bitsPerColor, unsigned colours, const Bytes &pixels)
{
  PwgPage p;
  p.colourSpace = space;
  p.bitsPerColor = bitsPerColor;
  p.bitsPerPixel = bitsPerColor * colours;
  p.width = 3;
  p.height = 2;
  p.xdpi = p.ydpi = 300;
  p.data = encodeLiteral(pixels, 3, 2, p.bitsPerPixel / 8);
  return p;
}

// Six pixels of each format and the picture they make (grey, or red, green, blue).
TEST_F(PwgDecoderTest, ColourSpacesAndDepthsGiveTheirPixels)
{
  const struct
  {
    const char *name;
    PwgPage page;
    int components;
    Bytes expected;
  } cases[] = {
      {"sgray_8",
       literalPage(18, 8, 1, {0, 50, 100, 150, 200, 255}),
       1,
       {0, 50, 100, 150, 200, 255}},
      {"sgray_16 keeps the high bytes",
       literalPage(18, 16, 1, {0, 1, 50, 2, 100, 3, 150, 4, 200, 5, 255, 6}),
       1,
       {0, 50, 100, 150, 200, 255}},
      {"black_8 is ink: 0 is white",
       literalPage(3, 8, 1, {0, 50, 100, 150, 200, 255}),
       1,
       {255, 205, 155, 105, 55, 0}},
      {"srgb_8",
       literalPage(
           19, 8, 3,
           {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180}),
       3,
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180}},
      {"srgb_16 keeps the high bytes",
       literalPage(19, 16, 3,
                   {10,  9, 20,  9, 30,  9, 40,  9, 50,  9, 60,  9, 70,  9, 80,  9, 90,  9,
                    100, 9, 110, 9, 120, 9, 130, 9, 140, 9, 150, 9, 160, 9, 170, 9, 180, 9}),
       3,
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180}},
      {"cmyk_8: no ink is white, full black is black",
       literalPage(6, 8, 4, {0, 0,   0, 0, 0, 0, 0,   255, 255, 0, 0, 0,
                             0, 255, 0, 0, 0, 0, 255, 0,   0,   0, 0, 0}),
       3,
       {255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    urf_status status{};
    ASSERT_EQ(decode(pwgFile({c.page}), &status), 1);
    EXPECT_EQ(status, urf_status::complete);
    std::uint32_t dpi = 0;
    Image img = readBmp(page(1), &dpi);
    EXPECT_EQ(dpi, 300u);
    ASSERT_EQ(img.width, 3);
    ASSERT_EQ(img.height, 2);
    ASSERT_EQ(img.components, c.components);
    EXPECT_EQ(img.pixels, c.expected);
    clear();
  }
}

// PWG raster has no page count: pages are read to the end of the file, and no even page is
// turned whatever the header says of duplex.
TEST_F(PwgDecoderTest, PagesAreReadToTheEndUnturned)
{
  PwgPage p = literalPage(
      19, 8, 3, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180});
  Bytes file = pwgFile({p, p, p});
  file[4 + 272 + 3] = 1; // Duplex in the first page's header
  urf_status status{};
  ASSERT_EQ(decode(file, &status), 3);
  EXPECT_EQ(status, urf_status::complete);
  EXPECT_EQ(readBmp(page(2)).pixels, readBmp(page(1)).pixels);
}

// Different resolutions across and along the feed reach the bitmap, and so the PDF page.
TEST_F(PwgDecoderTest, CrossFeedAndFeedResolutionsStaySeparate)
{
  PwgPage p = literalPage(18, 8, 1, {0, 50, 100, 150, 200, 255});
  p.xdpi = 600;
  p.ydpi = 300;
  urf_status status{};
  ASSERT_EQ(decode(pwgFile({p}), &status), 1);
  const Bytes bmp = readFile(page(1));
  ASSERT_GE(bmp.size(), 46u);
  EXPECT_EQ(bmp[38] | bmp[39] << 8, 600);
  EXPECT_EQ(bmp[42] | bmp[43] << 8, 300);
}

// Every bad PWG raster file ends like bad Apple raster: the same status, the pages before
// it counted, nothing half-written.
TEST_F(PwgDecoderTest, BadFilesEndWithTheirStatus)
{
  const PwgPage good = literalPage(18, 8, 1, {0, 50, 100, 150, 200, 255});
  const auto changed = [&good](auto change) {
    PwgPage p = good;
    change(p);
    return p;
  };
  Bytes cutInPage = pwgFile({good, good});
  cutInPage.pop_back();
  Bytes cutInHeader = pwgFile({good});
  cutInHeader.insert(cutInHeader.end(), 1000, 0);
  Bytes notPwg = pwgFile({good});
  notPwg[3] = '3';
  const struct
  {
    const char *name;
    Bytes file;
    int pages;
    urf_status status;
  } cases[] = {
      {"sync word only", pwgFile({}), 0, urf_status::empty},
      {"another sync word", notPwg, 0, urf_status::not_urf},
      {"cut inside a page", cutInPage, 1, urf_status::truncated},
      {"cut inside a page header", cutInHeader, 1, urf_status::truncated},
      {"no PwgRaster name", pwgFile({good, changed([](PwgPage &p) { p.name = "CupsRaster"; })}), 1,
       urf_status::unsupported},
      {"planar pixels", pwgFile({good, changed([](PwgPage &p) { p.colorOrder = 1; })}), 1,
       urf_status::unsupported},
      {"line length disagrees", pwgFile({good, changed([](PwgPage &p) { p.bytesPerLine = 4; })}), 1,
       urf_status::unsupported},
      {"bi-level black", pwgFile({good, changed([](PwgPage &p) {
                                    p.colourSpace = 3;
                                    p.bitsPerColor = p.bitsPerPixel = 1;
                                  })}),
       1, urf_status::unsupported},
      {"device colours", pwgFile({good, changed([](PwgPage &p) { p.colourSpace = 48; })}), 1,
       urf_status::unsupported},
      {"depth disagrees with colours",
       pwgFile({good, changed([](PwgPage &p) { p.bitsPerPixel = 16; })}), 1,
       urf_status::unsupported},
      {"a width of 0", pwgFile({good, changed([](PwgPage &p) { p.width = 0; })}), 1,
       urf_status::unsupported},
      {"beyond the longest media", pwgFile({good, changed([](PwgPage &p) {
                                              p.width = URF_MAX_LONG_SIDE + 1;
                                              p.height = 1;
                                              p.data = {0, 0x80};
                                            })}),
       1, urf_status::too_large},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    urf_status status = urf_status::stopped;
    EXPECT_EQ(decode(c.file, &status), c.pages);
    EXPECT_EQ(status, c.status);
    for (const std::string &name : listDir(dir_))
      EXPECT_TRUE(name.ends_with("_0001.bmp")) << name << " is left behind";
    clear();
  }
}

// The conversion into PDF takes PWG raster like Apple raster: pages of the raster's size,
// and on failure no PDF and the raster file kept.
TEST_F(PwgDecoderTest, ConvertsIntoPdfAndFailsCleanly)
{
  PwgPage p;
  p.colourSpace = 19;
  p.width = 600;
  p.height = 300;
  p.xdpi = p.ydpi = 300;
  Bytes red;
  for (int i = 0; i < 600 * 300; ++i)
    red.insert(red.end(), {200, 10, 20});
  p.data = encodeLiteral(red, 600, 300, 3);
  const fs::path in = dir_ / "job.pwg";
  const fs::path out = dir_ / "job.pdf";
  writeFile(in, pwgFile({p, p}));
  urf_status status{};
  ASSERT_EQ(
      urf_to_pdf(in.c_str(), out.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 0, &status), 0);
  EXPECT_EQ(status, urf_status::complete);
  RenderedPage r = renderPdfPage(out, 1, 72);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.pageCount, 2);
  EXPECT_NEAR(r.boxWidth, 144, 1);
  EXPECT_NEAR(r.boxHeight, 72, 1);
  const unsigned char *mid = r.image.at(r.image.width / 2, r.image.height / 2);
  EXPECT_NEAR(mid[0], 200, 4);
  EXPECT_NEAR(mid[1], 10, 4);
  EXPECT_NEAR(mid[2], 20, 4);
  EXPECT_FALSE(fs::exists(in));

  Bytes cut = pwgFile({p, p});
  cut.resize(cut.size() - 100);
  writeFile(in, cut);
  fs::remove(out);
  EXPECT_EQ(
      urf_to_pdf(in.c_str(), out.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 0, &status), 1);
  EXPECT_EQ(status, urf_status::truncated);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::exists(in));
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.pwg"});
}

} // namespace
