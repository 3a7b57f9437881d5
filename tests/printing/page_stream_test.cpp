// The page streams read back by independent readers: the image PDF by MuPDF, PWG raster by
// libcups's raster reader; a failing sink stops a stream.
#include "printing/page_stream.h"

#include "tests/support/documents.h"

#include <cups/raster.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// A page: left half red, right half blue (grey: 50 and 200).
std::vector<unsigned char> page(int w, int h, int channels)
{
  std::vector<unsigned char> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
    {
      // Columns below w / 2 are the left half. For an odd width, the right half gets the extra
      // column.
      bool left = x < w / 2;
      if (channels == 1)
        px.push_back(left ? 50 : 200);
      else
        px.insert(px.end(), {static_cast<unsigned char>(left ? 255 : 0), 0,
                             static_cast<unsigned char>(left ? 0 : 255)});
    }
  return px;
}

ByteSink collect(Bytes &out)
{
  // The sink accepts every chunk and appends it, so out must outlive the stream that writes to it.
  return [&out](const unsigned char *d, std::size_t n) {
    out.insert(out.end(), d, d + n);
    return true;
  };
}

TEST(PageStream, PdfPagesReadBackWithTheirSizesAndPixels)
{
  fs::path dir = makeTempDir("pagestream");
  Bytes pdf;
  auto stream = makePdfStream(collect(pdf));
  EXPECT_STREQ(stream->mimeType(), "application/pdf");
  // Letter portrait at 100 dpi in colour, then landscape grey at 50 dpi.
  std::vector<unsigned char> a = page(850, 1100, 3), b = page(550, 425, 1);
  // 850 x 1100 pixels at 100 dpi is 8.5 x 11 inches, so the page should read back as 612 x 792
  // points. The second page, 550 x 425 at 50 dpi, should read back as 792 x 612.
  ASSERT_TRUE(stream->writePage({a.data(), 850, 1100, 3, 100, 100, 21590, 27940, 1}));
  ASSERT_TRUE(stream->writePage({b.data(), 550, 425, 1, 50, 50, 27940, 21590, 1}));
  ASSERT_TRUE(stream->finish());
  writeFile(dir / "out.pdf", pdf);
  for (int i = 0; i < 2; ++i)
  {
    RenderedPage r = renderPdfPage(dir / "out.pdf", i, 72);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pageCount, 2);
    EXPECT_NEAR(r.boxWidth, i == 0 ? 612 : 792, 0.01);
    EXPECT_NEAR(r.boxHeight, i == 0 ? 792 : 612, 0.01);
    const unsigned char *left = r.image.at(r.image.width / 4, r.image.height / 2);
    const unsigned char *right = r.image.at(r.image.width * 3 / 4, r.image.height / 2);
    if (i == 0)
    {
      EXPECT_EQ(left[0], 255);
      EXPECT_EQ(left[2], 0);
      EXPECT_EQ(right[2], 255);
    }
    else
    {
      // The grey page comes back with its grey levels: 50 on the left and 200 on the right.
      EXPECT_EQ(left[0], 50);
      EXPECT_EQ(right[1], 200);
    }
  }
  fs::remove_all(dir);
}

TEST(PageStream, PwgRasterReadsBackPageByPage)
{
  fs::path dir = makeTempDir("pagestream");
  Bytes raster;
  auto stream = makePwgRasterStream(collect(raster));
  EXPECT_STREQ(stream->mimeType(), "image/pwg-raster");
  std::vector<unsigned char> a = page(850, 1100, 3), b = page(850, 1100, 1);
  // Both pages use 2 as their last field, and each header read below reports Duplex as 1.
  ASSERT_TRUE(stream->writePage({a.data(), 850, 1100, 3, 100, 100, 21590, 27940, 2}));
  ASSERT_TRUE(stream->writePage({b.data(), 850, 1100, 1, 100, 100, 21590, 27940, 2}));
  ASSERT_TRUE(stream->finish());
  writeFile(dir / "out.pwg", raster);
  int fd = open((dir / "out.pwg").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  cups_raster_t *r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h;
  for (int i = 0; i < 2; ++i)
  {
    ASSERT_TRUE(cupsRasterReadHeader2(r, &h));
    EXPECT_EQ(h.cupsWidth, 850u);
    EXPECT_EQ(h.cupsHeight, 1100u);
    EXPECT_EQ(h.Duplex, 1u);
    EXPECT_EQ(h.cupsColorSpace, i == 0 ? CUPS_CSPACE_SRGB : CUPS_CSPACE_SW);
    std::vector<unsigned char> row(h.cupsBytesPerLine);
    const std::vector<unsigned char> &src = i == 0 ? a : b;
    for (unsigned y = 0; y < h.cupsHeight; ++y)
    {
      // Each row must equal the matching row of the source byte for byte, so rows carry no padding
      // or conversion.
      ASSERT_EQ(cupsRasterReadPixels(r, row.data(), h.cupsBytesPerLine), h.cupsBytesPerLine);
      ASSERT_TRUE(std::equal(row.begin(), row.end(),
                             src.begin() + static_cast<long>(y * h.cupsBytesPerLine)));
    }
  }
  // After the two pages written, there is no third header.
  EXPECT_FALSE(cupsRasterReadHeader2(r, &h));
  cupsRasterClose(r);
  close(fd);
  fs::remove_all(dir);
}

TEST(PageStream, AFailingSinkStopsTheStream)
{
  std::size_t budget = 1000;
  ByteSink sink = [&budget](const unsigned char *, std::size_t n) {
    if (n > budget)
      return false;
    budget -= n;
    return true;
  };
  std::vector<unsigned char> a = page(400, 400, 3);
  // A 400 x 400 RGB page is 480000 bytes, far more than the sink's 1000-byte budget. Either
  // writePage or finish must fail; && skips finish once writePage has failed.
  for (auto make : {makePdfStream, makePwgRasterStream})
  {
    budget = 1000;
    auto stream = make(sink);
    EXPECT_FALSE(stream->writePage({a.data(), 400, 400, 3, 72, 72, 14111, 14111, 1}) &&
                 stream->finish());
  }
  // Pages that are not pages are refused.
  Bytes out;
  auto pdf = makePdfStream(collect(out));
  // Pages with no pixels, with 2 channels, or with a zero resolution are refused before anything
  // is written.
  EXPECT_FALSE(pdf->writePage({nullptr, 10, 10, 3, 72, 72, 100, 100, 1}));
  EXPECT_FALSE(pdf->writePage({a.data(), 10, 10, 2, 72, 72, 100, 100, 1}));
  EXPECT_FALSE(pdf->writePage({a.data(), 10, 10, 3, 0, 72, 100, 100, 1}));
}

} // namespace
