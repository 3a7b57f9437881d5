// The URF decoder: bitmap layout, pixel codes, colour spaces and depths, duplex turning,
// page counts, early ends and hostile sizes, checked pixel by pixel.
#include "conversion/urf_decoder.h"

#include "tests/conversion/decoder_pages.h"
#include "tests/support/documents.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using namespace testsupport;

namespace {

// Gives the tests decoding helpers on top of the DecoderPagesTest fixture: dir_ is the work
// folder, pattern_ names each page's bitmap, and page(n) is the path of bitmap n.
class UrfDecoderTest : public DecoderPagesTest
{
protected:
  UrfDecoderTest() : DecoderPagesTest("urfdec") {}

  // Writes the URF as in.urf and runs urftobmp_main the way the command line would, with the
  // program name, the input and the bitmap pattern. The result is the number of pages written.
  int decode(const Bytes &urf, const std::atomic_int *cancel = nullptr)
  {
    fs::path in = dir_ / "in.urf";
    writeFile(in, urf);
    const char *argv[] = {"urftobmp", in.c_str(), pattern_.c_str()};
    return urftobmp_main(3, argv, cancel);
  }

  int decodeWithLimits(const Bytes &urf, const urf_limits &limits)
  {
    // fmemopen reads straight from the test bytes, so the limits can be applied without writing an
    // input file. The cast only drops const, because the stream is opened for reading.
    FILE *f = fmemopen(const_cast<unsigned char *>(urf.data()), urf.size(), "rb");
    int n = urftobmp_stream(f, pattern_.c_str(), nullptr, limits);
    std::fclose(f);
    return n;
  }

  std::size_t bitmapCount() const
  {
    std::size_t n = 0;
    for (const std::string &name : listDir(dir_))
      n += name.ends_with(".bmp");
    return n;
  }
};

// A grey page (colour space 4, 8 bits) with the given data.
UrfPage greyPage(std::uint32_t w, std::uint32_t h, Bytes data)
{
  // Colour space 4 with 8 bits is accepted as grey. The data is taken as raw code bytes, so each
  // test spells out its own codes.
  UrfPage p;
  p.bits = 8;
  p.colourSpace = 4;
  p.width = w;
  p.height = h;
  p.data = std::move(data);
  return p;
}

// 3 x 2 colour picture, all pixels different, used for layout and turning.
const Bytes kRgb3x2 = {10,  20,  30,  40,  50,  60,  70,  80,  90,
                       100, 110, 120, 130, 140, 150, 160, 170, 180};

UrfPage rgbPage(unsigned duplex = 0)
{
  UrfPage p;
  p.width = 3;
  p.height = 2;
  // 300 dpi appears in the bitmap header as bytes 44, 1, since 300 = 0x12C.
  p.dpi = 300;
  p.duplex = duplex;
  p.data = encodeLiteral(kRgb3x2, 3, 2, 3);
  return p;
}

void expectGrey(const Image &img, int w, int h, const Bytes &expected)
{
  ASSERT_EQ(img.width, w);
  ASSERT_EQ(img.height, h);
  ASSERT_EQ(img.components, 1);
  // The expected values are top-down and row by row, one byte per pixel.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(*img.at(x, y), expected[static_cast<std::size_t>(y) * w + x])
          << "x=" << x << " y=" << y;
}

void expectRgb(const Image &img, int w, int h, const Bytes &expected)
{
  ASSERT_EQ(img.width, w);
  ASSERT_EQ(img.height, h);
  ASSERT_EQ(img.components, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(img.at(x, y)[c], expected[(static_cast<std::size_t>(y) * w + x) * 3 + c])
            << "x=" << x << " y=" << y << " c=" << c;
}

// The picture turned by 180 degrees.
Bytes turned(const Bytes &px, int w, int h, int comps)
{
  // Pixel (x, y) moves to (w-1-x, h-1-y). On a 3 x 2 picture, (0, 0) goes to (2, 1).
  Bytes out(px.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c)
        out[(static_cast<std::size_t>(h - 1 - y) * w + (w - 1 - x)) * comps + c] =
            px[(static_cast<std::size_t>(y) * w + x) * comps + c];
  return out;
}

TEST_F(UrfDecoderTest, ColourBitmapMatchesTheLayoutByteForByte)
{
  ASSERT_EQ(decode(urfFile(1, {rgbPage()})), 1);
  const Bytes expected = {
      'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,   // file size 54 + 2 rows x 12
      40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, // header size, 3 x 2, 1 plane, 24 bits
      0, 0, 0, 0, 24, 0, 0, 0,                          // no compression, image size
      44, 1, 0, 0, 44, 1, 0, 0,                         // 300 dpi, as dots per inch
      0, 0, 0, 0, 0, 0, 0, 0,
      // bottom row first, blue-green-red, padded with white to 12 bytes
      120, 110, 100, 150, 140, 130, 180, 170, 160, 0xFF, 0xFF, 0xFF, 30, 20, 10, 60, 50, 40, 90, 80,
      70, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(readFile(page(1)), expected);
}

TEST_F(UrfDecoderTest, GreyBitmapCarriesThePalette)
{
  ASSERT_EQ(decode(urfFile(1, {greyPage(2, 1, {0, 0xFF, 7, 9})})), 1);
  Bytes b = readFile(page(1));
  // The size is 14 + 40 header bytes plus 256 palette entries of 4 bytes each, which is 1078, plus
  // one row of 2 pixels padded to 4 bytes.
  ASSERT_EQ(b.size(), 1078u + 4u);
  EXPECT_EQ(b[10], 0x36); // 1078 = 0x436
  EXPECT_EQ(b[11], 0x04);
  EXPECT_EQ(b[28], 8);
  EXPECT_EQ(b[46], 0); // 256 colours used
  EXPECT_EQ(b[47], 1);
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(Bytes(b.begin() + 54 + 4 * i, b.begin() + 58 + 4 * i),
              Bytes({static_cast<unsigned char>(i), static_cast<unsigned char>(i),
                     static_cast<unsigned char>(i), 0}));
  // The codes 0, 0xFF, 7, 9 mean one row holding a literal of 257 - 255 = 2 pixels, 7 and 9. Two
  // white bytes pad the row to 4.
  EXPECT_EQ(Bytes(b.begin() + 1078, b.end()), Bytes({7, 9, 0xFF, 0xFF}));
}

struct CodeCase
{
  const char *name;
  std::uint32_t width;
  std::uint32_t height;
  Bytes data;
  // Gives the grey value expected at each pixel. The test builds the whole expected picture from
  // it.
  std::function<unsigned char(int x, int y)> expected;
};

TEST_F(UrfDecoderTest, PixelAndLineCodes)
{
  auto literal = [](int n, unsigned char first) {
    Bytes b;
    // A literal of n pixels is coded as 257 - n, so 128 pixels give 0x81 and 2 pixels give 0xFF.
    b.push_back(static_cast<unsigned char>(257 - n));
    for (int i = 0; i < n; ++i)
      b.push_back(static_cast<unsigned char>(first + i));
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Each line starts with a line-repeat byte holding rows - 1. A code from 0 to 0x7F repeats the
  // next pixel code + 1 times, 0x81 to 0xFF is a literal, and 0x80 fills the rest of the line with
  // white.
  const std::vector<CodeCase> cases = {
      {"repeat 0x7F gives 128 pixels",
       130,
       1,
       {0, 0x7F, 5, 0xFE, 1, 2},
       [](int x, int) -> unsigned char { return x < 128    ? 5
                                                : x == 128 ? 1
                                                           : 2; }},
      {"literal 0x81 gives 128 pixels", 128, 1, cat({{0}, literal(128, 0)}),
       [](int x, int) { return static_cast<unsigned char>(x); }},
      {"literal 0xFF gives 2 pixels",
       3,
       1,
       {0, 0xFF, 1, 2, 0x00, 3},
       [](int x, int) { return static_cast<unsigned char>(x + 1); }},
      {"0x80 first makes a white line",
       4,
       2,
       {0, 0x80, 0, 0x03, 0},
       [](int, int y) -> unsigned char { return y == 0 ? 0xFF : 0; }},
      {"0x80 whitens the rest of a line",
       5,
       1,
       {0, 0x01, 9, 0x80},
       [](int x, int) -> unsigned char { return x < 2 ? 9 : 0xFF; }},
      {"line repeat 0xFF gives 256 rows",
       2,
       257,
       {0xFF, 0x01, 4, 0, 0x01, 6},
       [](int, int y) -> unsigned char { return y < 256 ? 4 : 6; }},
      {"repeat overflowing the line is cut",
       3,
       2,
       {0, 0x09, 7, 0, 0x02, 8},
       [](int, int y) -> unsigned char { return y == 0 ? 7 : 8; }},
      {"literal overflowing the line is not read further",
       2,
       2,
       {0, 0xFD, 1, 2, 0, 0x01, 3},
       [](int x, int y) -> unsigned char {
         // The literal 0xFD asks for 4 pixels, but the row holds only 2. The next byte, 0, is read
         // as the second row's line-repeat byte, not as a pixel.
         return y == 0 ? static_cast<unsigned char>(x + 1) : 3;
       }},
      {"line repeat past the height is dropped",
       2,
       3,
       {0, 0x01, 1, 5, 0x01, 2},
       [](int, int y) -> unsigned char { return y == 0 ? 1 : 2; }},
      {"runs continue across codes",
       6,
       1,
       {0, 0x01, 1, 0xFF, 2, 3, 0x00, 4, 0x80},
       [](int x, int) -> unsigned char {
         // Codes 0x01 then 1 give two pixels of 1, 0xFF gives the literal 2 and 3, 0x00 then 4
         // gives one 4, and 0x80 whitens the last pixel.
         return x < 2 ? 1 : x == 2 ? 2 : x == 3 ? 3 : x == 4 ? 4 : 0xFF;
       }},
  };
  for (const CodeCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Removing the previous bitmap keeps an earlier case's file from passing for this one.
    fs::remove(page(1));
    ASSERT_EQ(decode(urfFile(1, {greyPage(c.width, c.height, c.data)})), 1);
    Bytes expected;
    for (std::uint32_t y = 0; y < c.height; ++y)
      for (std::uint32_t x = 0; x < c.width; ++x)
        expected.push_back(c.expected(static_cast<int>(x), static_cast<int>(y)));
    expectGrey(readBmp(page(1)), static_cast<int>(c.width), static_cast<int>(c.height), expected);
  }
}

struct DepthCase
{
  const char *name;
  unsigned colourSpace;
  unsigned bits;
  Bytes pixels;   // 2 x 1 URF pixels
  int components; // of the bitmap
  Bytes expected; // 2 x 1, grey or red-green-blue
};

TEST_F(UrfDecoderTest, ColourSpacesAndDepths)
{
  // In 16-bit samples the first byte is the high byte and is the one kept. CMYK becomes 255 minus
  // the colour minus the black, floored at 0. For example, 10, 20, 200, 60 gives 185, 175 and 0.
  const std::vector<DepthCase> cases = {
      {"grey 0, 8 bits", 0, 8, {0x12, 0xEE}, 1, {0x12, 0xEE}},
      {"grey 4, 8 bits", 4, 8, {0x00, 0x80}, 1, {0x00, 0x80}},
      {"grey 0, 16 bits keeps the high byte", 0, 16, {0x12, 0x34, 0xAB, 0xCD}, 1, {0x12, 0xAB}},
      {"grey 4, 16 bits keeps the high byte", 4, 16, {0xFF, 0x00, 0x01, 0xFF}, 1, {0xFF, 0x01}},
      {"sRGB 24", 1, 24, {1, 2, 3, 4, 5, 6}, 3, {1, 2, 3, 4, 5, 6}},
      {"Adobe RGB 24", 3, 24, {9, 8, 7, 6, 5, 4}, 3, {9, 8, 7, 6, 5, 4}},
      {"device RGB 24", 5, 24, {0, 128, 255, 3, 2, 1}, 3, {0, 128, 255, 3, 2, 1}},
      {"Adobe RGB 48 keeps high bytes",
       3,
       48,
       {1, 0xFF, 2, 0xFF, 3, 0xFF, 4, 0, 5, 0, 6, 0},
       3,
       {1, 2, 3, 4, 5, 6}},
      {"device RGB 48 keeps high bytes",
       5,
       48,
       {0xA0, 1, 0xB0, 2, 0xC0, 3, 0, 9, 0, 9, 0, 9},
       3,
       {0xA0, 0xB0, 0xC0, 0, 0, 0}},
      {"CMYK 32 naive", 6, 32, {0, 0, 0, 0, 10, 20, 200, 60}, 3, {255, 255, 255, 185, 175, 0}},
      {"CMYK 64 naive, high bytes",
       6,
       64,
       {255, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 255, 255},
       3,
       {0, 255, 255, 0, 0, 0}},
      {"CIELab 24", 2, 24, {255, 128, 128, 0, 128, 128}, 3, {255, 255, 255, 0, 0, 0}},
      {"CIELab 48",
       2,
       48,
       {0xFF, 0xFF, 0x80, 0, 0x80, 0, 0, 0, 0x80, 0, 0x80, 0},
       3,
       {255, 255, 255, 0, 0, 0}},
      {"unknown colour space 7 is grey from the first byte",
       7,
       24,
       {9, 1, 2, 200, 1, 2},
       1,
       {9, 200}},
      {"unknown colour space 255, 64 bits",
       255,
       64,
       {3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0},
       1,
       {3, 4}},
      {"CIELab with 8 bits is grey from the first byte", 2, 8, {50, 60}, 1, {50, 60}},
  };
  for (const DepthCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    fs::remove(page(1));
    UrfPage p;
    p.bits = c.bits;
    p.colourSpace = c.colourSpace;
    p.width = 2;
    p.height = 1;
    // Each pixel takes bits / 8 bytes, so the literal covers whole pixels at every depth.
    p.data = encodeLiteral(c.pixels, 2, 1, c.bits / 8);
    // A second page proves that the decoder stayed in step with the data.
    UrfPage second = greyPage(1, 1, {0, 0x00, 0x42});
    ASSERT_EQ(decode(urfFile(0, {p, second})), 2);
    Image img = readBmp(page(1));
    if (c.components == 1)
      expectGrey(img, 2, 1, c.expected);
    else
      expectRgb(img, 2, 1, c.expected);
    expectGrey(readBmp(page(2)), 1, 1, {0x42});
  }
}

TEST_F(UrfDecoderTest, CieLabMidTonesBecomeSrgb)
{
  // L* 50, a* 0, b* 0 is sRGB grey 119; L* 53.24, a* 80.09, b* 67.20 is sRGB red.
  UrfPage p;
  p.colourSpace = 2;
  p.width = 2;
  p.height = 1;
  // L* is stored as L* times 2.55, rounded, and a* and b* are stored offset by 128. L* 50 becomes
  // 128 and L* 53.24 becomes 136. The tolerances allow for this rounding.
  Bytes px = {static_cast<unsigned char>(50 * 2.55 + 0.5),    128,      128,
              static_cast<unsigned char>(53.24 * 2.55 + 0.5), 128 + 80, 128 + 67};
  p.data = encodeLiteral(px, 2, 1, 3);
  ASSERT_EQ(decode(urfFile(1, {p})), 1);
  Image img = readBmp(page(1));
  ASSERT_EQ(img.components, 3);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(img.at(0, 0)[c], 119, 2);
  EXPECT_NEAR(img.at(1, 0)[0], 255, 3);
  EXPECT_NEAR(img.at(1, 0)[1], 0, 6);
  EXPECT_NEAR(img.at(1, 0)[2], 0, 6);
}

TEST_F(UrfDecoderTest, RefusedPairingsEndTheDecoding)
{
  const std::vector<std::pair<unsigned, unsigned>> refused = {{1, 8},  {1, 48}, {0, 24}, {4, 32},
                                                              {3, 8},  {5, 16}, {6, 24}, {6, 48},
                                                              {1, 12}, {7, 0},  {7, 4},  {2, 40}};
  for (auto [cs, bits] : refused)
  {
    SCOPED_TRACE("colour space " + std::to_string(cs) + ", " + std::to_string(bits) + " bits");
    fs::remove(page(1));
    fs::remove(page(2));
    UrfPage bad;
    bad.colourSpace = cs;
    bad.bits = bits;
    bad.width = 1;
    bad.height = 1;
    // The data is one line made white, so only the colour space and depth decide whether the page
    // is refused.
    bad.data = {0, 0x80};
    EXPECT_EQ(decode(urfFile(0, {bad})), 0);
    // A refused page ends the decoding: the page before it is kept, and neither it nor the page
    // after it is written.
    EXPECT_EQ(decode(urfFile(0, {rgbPage(), bad, rgbPage()})), 1);
    EXPECT_TRUE(fs::exists(page(1)));
    EXPECT_FALSE(fs::exists(page(2)));
  }
}

TEST_F(UrfDecoderTest, DuplexTurnsEvenPages)
{
  for (unsigned duplex : {0u, 1u, 2u, 3u})
  {
    SCOPED_TRACE("duplex " + std::to_string(duplex));
    UrfPage grey = greyPage(3, 2, encodeLiteral({1, 2, 3, 4, 5, 6}, 3, 2, 1));
    grey.duplex = duplex;
    ASSERT_EQ(decode(urfFile(4, {rgbPage(duplex), rgbPage(duplex), grey, grey})), 4);
    // Duplex 0 and 1 keep every page upright. Duplex 2 and 3 turn pages 2 and 4, counted by their
    // place in the document whatever their colour space.
    const bool turn = duplex >= 2;
    expectRgb(readBmp(page(1)), 3, 2, kRgb3x2);
    expectRgb(readBmp(page(2)), 3, 2, turn ? turned(kRgb3x2, 3, 2, 3) : kRgb3x2);
    expectGrey(readBmp(page(3)), 3, 2, {1, 2, 3, 4, 5, 6});
    expectGrey(readBmp(page(4)), 3, 2, turn ? Bytes{6, 5, 4, 3, 2, 1} : Bytes{1, 2, 3, 4, 5, 6});
  }
}

TEST_F(UrfDecoderTest, TurnedPagesKeepRunsAndWhiteFills)
{
  // Row 0: two pixels A then white; row 1: literal B C then a run of D.
  UrfPage p;
  p.duplex = 2;
  p.width = 5;
  p.height = 2;
  // Row 1's codes are a line-repeat byte of 0, a literal of 257 - 255 = 2 pixels, then a repeat of
  // 3 copies of 10, 11, 12.
  p.data = {0, 0x01, 1, 2, 3, 0x80, 0, 0xFF, 4, 5, 6, 7, 8, 9, 0x02, 10, 11, 12};
  const Bytes upright = {1, 2, 3, 1, 2, 3, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                         4, 5, 6, 7, 8, 9, 10,  11,  12,  10,  11,  12,  10,  11,  12};
  ASSERT_EQ(decode(urfFile(2, {p, p})), 2);
  expectRgb(readBmp(page(1)), 5, 2, upright);
  // On the turned page the white fill of row 0 ends up at the start of the bottom row of the
  // picture.
  expectRgb(readBmp(page(2)), 5, 2, turned(upright, 5, 2, 3));
}

TEST_F(UrfDecoderTest, FortyEightBitsMatchTwentyFourBits)
{
  Bytes px48;
  for (unsigned char v : kRgb3x2)
  {
    px48.push_back(v);
    // Each 48-bit sample has the 24-bit value as its high byte and the inverted value as its low
    // byte. Dropping low bytes therefore gives the same bitmap, and keeping them would not.
    px48.push_back(static_cast<unsigned char>(~v));
  }
  for (unsigned duplex : {0u, 2u})
  {
    SCOPED_TRACE("duplex " + std::to_string(duplex));
    UrfPage deep;
    deep.bits = 48;
    deep.colourSpace = 5;
    deep.duplex = duplex;
    deep.width = 3;
    deep.height = 2;
    deep.data = encodeLiteral(px48, 3, 2, 6);
    UrfPage flat = rgbPage(duplex);
    flat.colourSpace = 5;
    // 72 dpi makes the header's resolution fields equal to those of the 48-bit pages, which keep
    // their default, so the files can be compared byte for byte.
    flat.dpi = 72;
    ASSERT_EQ(decode(urfFile(4, {deep, deep, flat, flat})), 4);
    // Pages 1 and 3 are both odd and pages 2 and 4 both even, so each pair is turned the same way.
    EXPECT_EQ(readFile(page(1)), readFile(page(3)));
    EXPECT_EQ(readFile(page(2)), readFile(page(4)));
  }
}

TEST_F(UrfDecoderTest, PageCountLimitsOrIsIgnored)
{
  const std::vector<UrfPage> three = {rgbPage(), rgbPage(), rgbPage()};
  struct
  {
    std::uint32_t count;
    int pages;
  } cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {7, 3}, {0xFFFFFFFF, 3}};
  for (auto c : cases)
  {
    SCOPED_TRACE("page count " + std::to_string(c.count));
    for (int n = 1; n <= 3; ++n)
      fs::remove(page(n));
    EXPECT_EQ(decode(urfFile(c.count, three)), c.pages);
    EXPECT_EQ(bitmapCount(), static_cast<std::size_t>(c.pages));
  }
}

TEST_F(UrfDecoderTest, EarlyEndKeepsTheFinishedPages)
{
  Bytes two = urfFile(3, {rgbPage(), rgbPage()});
  Bytes full = urfFile(3, {rgbPage(), rgbPage(), rgbPage()});
  // Every cut inside the third page (its header or its data) yields two pages.
  for (std::size_t cut = two.size(); cut < full.size(); ++cut)
  {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    fs::remove(page(1));
    fs::remove(page(2));
    EXPECT_EQ(decode(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut))), 2);
    EXPECT_EQ(bitmapCount(), 2u);
    EXPECT_FALSE(fs::exists(page(3)));
  }
  // Cuts in the file header or the first page yield nothing.
  fs::remove(page(1));
  fs::remove(page(2));
  // The bound is the two-page file minus page 2's data and 32 more bytes, taken as its page
  // header. That leaves cuts that end in the file header or inside page 1.
  for (std::size_t cut = 0; cut < two.size() - rgbPage().data.size() - 32; ++cut)
  {
    EXPECT_EQ(decode(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut))), 0)
        << cut;
  }
  EXPECT_EQ(bitmapCount(), 0u);
}

TEST_F(UrfDecoderTest, TallPagesComeOutWholeAcrossLineRepeats)
{
  // Pages of a few megabytes, built and written a band of rows at a time, with line repeats
  // of up to 256 rows that run across the bands' ends; the second page of each pair is
  // turned. Widths leave row padding, which must stay white.
  struct
  {
    unsigned bits, colourSpace, comps;
    std::uint32_t width, height;
  } cases[] = {{8, 4, 1, 1001, 2300}, {24, 1, 3, 701, 1900}};
  for (auto c : cases)
  {
    SCOPED_TRACE(std::to_string(c.bits) + " bits");
    Bytes data;
    Bytes expected;
    std::uint32_t y = 0;
    for (unsigned group = 0; y < c.height; ++group)
    {
      const std::uint32_t rows =
          std::min<std::uint32_t>(group % 3 == 0 ? 256 : 1 + group % 7, c.height - y);
      data.push_back(static_cast<unsigned char>(rows - 1));
      Bytes line(std::size_t{c.width} * c.comps);
      for (std::size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<unsigned char>(i * 7 + group * 13);
      // Literal runs of at most 128 pixels, then a repeat run of the last pixel.
      std::uint32_t x = 0;
      while (x + 1 < c.width)
      {
        const std::uint32_t n = std::min<std::uint32_t>(128, c.width - 1 - x);
        // A literal of one pixel cannot be coded, because 257 - 1 does not fit in a byte, so a
        // single pixel uses repeat code 0. A width of 1001 becomes seven literals of 128 pixels,
        // one of 104, and a repeat for pixel 1000.
        if (n == 1)
        {
          data.push_back(0);
        }
        else
        {
          data.push_back(static_cast<unsigned char>(257 - n));
        }
        data.insert(data.end(), line.begin() + x * c.comps, line.begin() + (x + n) * c.comps);
        x += n;
      }
      data.push_back(0);
      data.insert(data.end(), line.end() - c.comps, line.end());
      for (std::uint32_t r = 0; r < rows; ++r)
        expected.insert(expected.end(), line.begin(), line.end());
      y += rows;
    }
    UrfPage p;
    p.bits = c.bits;
    p.colourSpace = c.colourSpace;
    p.duplex = 2;
    p.width = c.width;
    p.height = c.height;
    p.data = data;
    fs::remove(page(1));
    fs::remove(page(2));
    ASSERT_EQ(decode(urfFile(2, {p, p})), 2);
    const int w = static_cast<int>(c.width);
    const int h = static_cast<int>(c.height);
    const Bytes back = turned(expected, w, h, static_cast<int>(c.comps));
    if (c.comps == 1)
    {
      expectGrey(readBmp(page(1)), w, h, expected);
      expectGrey(readBmp(page(2)), w, h, back);
    }
    else
    {
      expectRgb(readBmp(page(1)), w, h, expected);
      expectRgb(readBmp(page(2)), w, h, back);
    }
    const std::size_t line = std::size_t{c.width} * c.comps;
    // Bitmap rows are padded to a multiple of 4 bytes. A grey width of 1001 gives a stride of
    // 1004, and an RGB width of 701, with 2103 bytes per line, gives 2104.
    const std::size_t stride = (line + 3) & ~std::size_t{3};
    for (int n = 1; n <= 2; ++n)
    {
      const Bytes file = readFile(page(n));
      // The pixel rows are the last stride * height bytes of the file, so the header and palette
      // sizes do not matter here.
      const std::size_t offset = file.size() - stride * c.height;
      for (std::size_t row = 0; row < c.height; ++row)
        for (std::size_t i = line; i < stride; ++i)
          ASSERT_EQ(file[offset + row * stride + i], 0xFF) << "page " << n << " row " << row;
    }
  }
  // Only the two bitmaps and the input are left.
  EXPECT_EQ(listDir(dir_).size(), 3u);
}

TEST_F(UrfDecoderTest, FailedPageLeavesNoFileAndKeepsAnEarlierOne)
{
  // A page that ends early, or whose file cannot be finished, leaves nothing of its own,
  // and a file already under its name stays as it was.
  writeFile(page(2), Bytes(100, 0x22));
  Bytes full = urfFile(0, {rgbPage(), rgbPage()});
  // Cutting the last byte leaves page 2 unfinished, so only page 1 is counted.
  EXPECT_EQ(decode(Bytes(full.begin(), full.end() - 1)), 1);
  EXPECT_EQ(readFile(page(2)), Bytes(100, 0x22));
  EXPECT_EQ(listDir(dir_).size(), 3u); // in.urf, page 1 and the earlier page 2

  fs::remove(page(2));
  // A folder under page 2's name keeps its bitmap from being written. Decoding ends with page 1
  // and the folder is left untouched.
  fs::create_directory(page(2));
  EXPECT_EQ(decode(full), 1);
  EXPECT_TRUE(fs::is_directory(page(2)));
  EXPECT_EQ(listDir(dir_).size(), 3u);
}

TEST_F(UrfDecoderTest, RefusesWhatIsNotAppleRaster)
{
  Bytes wrongMagic = urfFile(1, {rgbPage()});
  // The file's first seven bytes must read UNIRAST. Changing the seventh is enough to refuse the
  // file.
  wrongMagic[6] = 'X';
  EXPECT_EQ(decode(wrongMagic), 0);
  EXPECT_EQ(decode({}), 0);
  Bytes onlyMagic = {'U', 'N', 'I', 'R', 'A', 'S', 'T', 0};
  // The magic alone, without a page count, decodes no pages.
  EXPECT_EQ(decode(onlyMagic), 0);
  // Only the first seven bytes are compared.
  Bytes eighth = urfFile(1, {rgbPage()});
  eighth[7] = '!';
  EXPECT_EQ(decode(eighth), 1);

  const char *missing[] = {"urftobmp", "/nonexistent/file.urf", pattern_.c_str()};
  EXPECT_EQ(urftobmp_main(3, missing, nullptr), 0);
  // With only two arguments there is no pattern, and nothing is decoded.
  EXPECT_EQ(urftobmp_main(2, missing, nullptr), 0);
}

TEST_F(UrfDecoderTest, NamePatternNeedsExactlyOneIntegerConversion)
{
  char out[64];
  EXPECT_EQ(urftobmp_page_name("a/.Temp_Page_%04d.bmp", 7, out, sizeof out), 1);
  EXPECT_STREQ(out, "a/.Temp_Page_0007.bmp");
  // %% stands for a single percent sign and is not counted as a conversion.
  EXPECT_EQ(urftobmp_page_name("100%%/p%d", 12, out, sizeof out), 1);
  EXPECT_STREQ(out, "100%/p12");
  for (const char *bad :
       {"p.bmp", "%s.bmp", "%d%d", "%x", "%n", "%04", "%-4d", "%.3d", "%999999999d"})
    EXPECT_EQ(urftobmp_page_name(bad, 1, out, sizeof out), 0) << bad;
  // Padding to 64 digits needs 65 bytes with the terminator, which is more than the 64-byte
  // buffer.
  EXPECT_EQ(urftobmp_page_name("%064d", 1, out, sizeof out), 0) << "too long for the buffer";

  const std::string badPattern = (dir_ / "%s").string();
  fs::path in = dir_ / "in.urf";
  writeFile(in, urfFile(1, {rgbPage()}));
  const char *argv[] = {"urftobmp", in.c_str(), badPattern.c_str()};
  // A pattern that fails the check stops the decoding before any page is written.
  EXPECT_EQ(urftobmp_main(3, argv, nullptr), 0);
  EXPECT_EQ(bitmapCount(), 0u);
}

TEST_F(UrfDecoderTest, ExistingBitmapIsReplaced)
{
  writeFile(page(1), Bytes(5000, 0x11));
  ASSERT_EQ(decode(urfFile(1, {rgbPage()})), 1);
  // The replacement is the 78-byte bitmap, not the 5000-byte file truncated or overwritten only in
  // part.
  expectRgb(readBmp(page(1)), 3, 2, kRgb3x2);
}

TEST_F(UrfDecoderTest, CancelStopsAndLeavesNothing)
{
  std::atomic_int cancel{1};
  // The cancel is already raised, so not even the first page is written.
  EXPECT_EQ(decode(urfFile(2, {rgbPage(), rgbPage()}), &cancel), 0);
  EXPECT_EQ(bitmapCount(), 0u);
}

TEST_F(UrfDecoderTest, UnwritableBitmapEndsWithThePagesBefore)
{
  // A folder in the way of page 2's name.
  fs::create_directory(page(2));
  EXPECT_EQ(decode(urfFile(0, {rgbPage(), rgbPage(), rgbPage()})), 1);
  EXPECT_TRUE(fs::exists(page(1)));
  EXPECT_FALSE(fs::exists(page(3)));

  // The pattern's folder does not exist, so the first page cannot be written and the count is 0.
  const std::string nowhere = (dir_ / "missing" / "p%d.bmp").string();
  fs::path in = dir_ / "in.urf";
  writeFile(in, urfFile(1, {rgbPage()}));
  const char *argv[] = {"urftobmp", in.c_str(), nowhere.c_str()};
  EXPECT_EQ(urftobmp_main(3, argv, nullptr), 0);
}

TEST_F(UrfDecoderTest, AbsurdSizesEndTheDecodingWithoutHugeAllocations)
{
  struct
  {
    std::uint32_t w, h;
    unsigned bits;
  } cases[] = {{0, 10, 24},         {10, 0, 24},        {0xFFFFFFFF, 0xFFFFFFFF, 64},
               {0xFFFFFFFF, 1, 24}, {1, 0xFFFFFFFF, 8}, {20000, 20000, 24},
               {0x40000000, 2, 8}};
  for (auto c : cases)
  {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    fs::remove(page(1));
    UrfPage huge;
    huge.bits = c.bits;
    // The colour space is chosen to match each depth, so it is the size alone that decides whether
    // the page is refused.
    huge.colourSpace = c.bits == 8 ? 4 : c.bits == 64 ? 6 : 1;
    huge.width = c.w;
    huge.height = c.h;
    huge.data = {0xFF, 0x80};
    // Each absurd page follows a good one, so decoding must end with that single page written.
    EXPECT_EQ(decode(urfFile(0, {rgbPage(), huge})), 1);
    EXPECT_EQ(bitmapCount(), 1u);
  }
}

// The pixels the pages declare are held to the free pixels plus so many per byte of the
// file: one pixel more than that refuses the document before any page is written. Pages from
// the first one the decoding stops at on are not counted.
TEST_F(UrfDecoderTest, DeclaredPixelsAreBoundedByTheFileSize)
{
  UrfPage white;
  white.bits = 8;
  white.colourSpace = 0;
  white.width = 1000;
  white.height = 1000;
  white.data = encodeWhite(1000);
  UrfPage tooWide = white;
  tooWide.width = 5000;
  const Bytes two = urfFile(0, {white, white});
  // The allowance is free pixels plus perByte times the file size. With free set to 2,000,000 -
  // 100 * size, the two 1000 x 1000 pages fit exactly, and one pixel less of free space refuses
  // them.
  const std::uint64_t size = two.size();
  const std::uint64_t declared = 2'000'000;
  const struct
  {
    const char *name;
    Bytes urf;
    std::uint64_t perByte;
    std::uint64_t free;
    int pages;
    urf_status status;
  } cases[] = {
      {"exactly the pixels allowed", two, 100, declared - 100 * size, 2, urf_status::complete},
      {"one pixel more", two, 100, declared - 100 * size - 1, 0, urf_status::too_dense},
      {"no bound", two, 0, 0, 2, urf_status::complete},
      {"a page the decoding refuses is not counted", urfFile(0, {white, tooWide, white, white}), 1,
       1'000'000, 1, urf_status::too_large},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Clearing the folder keeps bitmaps from an earlier case out of the count.
    for (const std::string &name : listDir(dir_))
      fs::remove(dir_ / name);
    FILE *f = fmemopen(const_cast<unsigned char *>(c.urf.data()), c.urf.size(), "rb");
    urf_status status{};
    EXPECT_EQ(urftobmp_stream(f, pattern_.c_str(), nullptr,
                              {1u << 30, 1ull << 40, 100, 4096, 4096, c.perByte, c.free}, &status),
              c.pages);
    std::fclose(f);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(bitmapCount(), static_cast<std::size_t>(c.pages));
  }
}

// Blank pages as Ghostscript codes them (libcups' raster writer, the densest coding of the
// usual senders) are within the bound on pixels per byte, with nothing left of the free
// pixels: grey Apple raster at 600 dpi is the densest, about 15,700 pixels per byte.
TEST_F(UrfDecoderTest, RealBlankPagesAreWithinThePixelsPerByte)
{
  const struct
  {
    const char *device;
    int dpi;
    int colourSpace;
  } cases[] = {{"appleraster", 600, 18}, {"pwgraster", 600, 18}, {"appleraster", 300, 19}};
  urf_limits noFreePixels = URF_DEFAULT_LIMITS;
  // With no free pixels, each file's size alone has to pay for every pixel its pages declare.
  noFreePixels.free_pixels = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.dpi) + " dpi, colour space " +
                 std::to_string(c.colourSpace));
    for (const std::string &name : listDir(dir_))
      fs::remove(dir_ / name);
    const Bytes blank =
        ghostscriptRaster(dir_, "showpage showpage showpage\n", c.device, c.dpi, c.colourSpace);
    ASSERT_FALSE(blank.empty());
    FILE *f = fmemopen(const_cast<unsigned char *>(blank.data()), blank.size(), "rb");
    urf_status status{};
    EXPECT_EQ(urftobmp_stream(f, pattern_.c_str(), nullptr, noFreePixels, &status), 3);
    std::fclose(f);
    EXPECT_EQ(status, urf_status::complete);
  }
}

TEST_F(UrfDecoderTest, DocumentAndPageBoundsCountDecodedBytes)
{
  const std::vector<UrfPage> four = {rgbPage(), rgbPage(), rgbPage(), rgbPage()};
  // Each page's bitmap is 78 bytes.
  EXPECT_EQ(decodeWithLimits(urfFile(0, four), {77, 1000, 100, 0, 0, 0, 0}), 0);
  EXPECT_EQ(decodeWithLimits(urfFile(0, four), {78, 1000, 100, 0, 0, 0, 0}), 4);
  // A bound of 235 bytes lets three 78-byte pages through. A fourth page would bring the total to
  // 312.
  EXPECT_EQ(decodeWithLimits(urfFile(0, four), {1000, 78 * 3 + 1, 100, 0, 0, 0, 0}), 3);
  EXPECT_EQ(decodeWithLimits(urfFile(0, four), {1000, 1000, 2, 0, 0, 0, 0}), 2);
}

} // namespace

namespace {

// How a decoding ends, for each way a file can be whole or not.
TEST_F(UrfDecoderTest, StatusTellsWhetherTheDocumentWasDecodedWhole)
{
  const Bytes two = urfFile(0, {rgbPage(), rgbPage()});
  Bytes midPage = two;
  midPage.pop_back();
  Bytes midHeader = urfFile(0, {rgbPage()});
  // Ten bytes after one page start a page header and stop inside it.
  midHeader.insert(midHeader.end(), 10, 0x18);
  Bytes notUrf = two;
  notUrf[0] = 'X';
  UrfPage wide = rgbPage();
  wide.width = URF_MAX_LONG_SIDE + 1;
  wide.height = 1;
  wide.data = {0, 0x80};
  UrfPage squareish = rgbPage();
  squareish.width = URF_MAX_SHORT_SIDE + 1;
  squareish.height = URF_MAX_SHORT_SIDE + 1;
  squareish.data = encodeWhite(URF_MAX_SHORT_SIDE + 1);
  UrfPage refused = rgbPage();
  // 8 bits is not an accepted depth for this page's colour space.
  refused.bits = 8;
  UrfPage empty = rgbPage();
  empty.height = 0;
  const struct
  {
    const char *name;
    Bytes urf;
    int pages;
    urf_status status;
  } cases[] = {
      {"read to the end", two, 2, urf_status::complete},
      {"the declared count", urfFile(2, {rgbPage(), rgbPage(), rgbPage()}), 2,
       urf_status::complete},
      {"no page", urfFile(0, {}), 0, urf_status::empty},
      {"not Apple raster", notUrf, 0, urf_status::not_urf},
      {"cut inside a page", midPage, 1, urf_status::truncated},
      {"cut inside a page header", midHeader, 1, urf_status::truncated},
      {"fewer pages than declared", urfFile(3, {rgbPage(), rgbPage()}), 2, urf_status::truncated},
      {"a refused depth", urfFile(0, {rgbPage(), refused}), 1, urf_status::unsupported},
      {"a height of 0", urfFile(0, {rgbPage(), empty}), 1, urf_status::unsupported},
      {"wider than the longest media", urfFile(0, {rgbPage(), wide}), 1, urf_status::too_large},
      {"both sides beyond the widest media", urfFile(0, {rgbPage(), squareish}), 1,
       urf_status::too_large},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    FILE *f = fmemopen(const_cast<unsigned char *>(c.urf.data()), c.urf.size(), "rb");
    // The status starts at stopped, which no case expects, so a status that was never set cannot
    // pass.
    urf_status status = urf_status::stopped;
    EXPECT_EQ(urftobmp_stream(f, pattern_.c_str(), nullptr, URF_DEFAULT_LIMITS, &status), c.pages);
    std::fclose(f);
    EXPECT_EQ(status, c.status);
    // Clearing the folder after each case keeps the next one's bitmaps apart.
    for (const std::string &name : listDir(dir_))
      fs::remove(dir_ / name);
  }
}

// The limits on pages and decoded bytes also say why they ended the decoding; the hook sees
// every finished page and can stop the decoding; a cancel ends it with nothing left.
TEST_F(UrfDecoderTest, LimitsHookAndCancelReportTheirStatus)
{
  const Bytes four = urfFile(0, {rgbPage(), rgbPage(), rgbPage(), rgbPage()});
  auto run = [&](const urf_limits &limits, const urf_page_hook *hook, const std::atomic_int *cancel,
                 urf_status &status) {
    FILE *f = fmemopen(const_cast<unsigned char *>(four.data()), four.size(), "rb");
    int n = urftobmp_stream(f, pattern_.c_str(), cancel, limits, &status, hook);
    std::fclose(f);
    return n;
  };
  urf_status status{};
  // Both the page limit and the byte limit end the decoding with too_large while keeping the pages
  // before them.
  EXPECT_EQ(run({1000, 1000, 2, 0, 0, 0, 0}, nullptr, nullptr, status), 2);
  EXPECT_EQ(status, urf_status::too_large);
  EXPECT_EQ(run({1000, 78 * 3, 100, 0, 0, 0, 0}, nullptr, nullptr, status), 3);
  EXPECT_EQ(status, urf_status::too_large);

  struct seen
  {
    std::vector<int> pages;
    bool exists = true;
    fs::path dir;
  } s{{}, true, dir_};
  const urf_page_hook hook{&s, [](void *user, int n) {
                             auto *v = static_cast<seen *>(user);
                             v->pages.push_back(n);
                             char name[32];
                             std::snprintf(name, sizeof name, "page_%04d.bmp", n);
                             // The hook checks that bitmap n already exists under the pattern's
                             // name when it is told about page n.
                             v->exists = v->exists && fs::exists(v->dir / name);
                             // The hook allows pages 1 and 2 to continue and returns false on page
                             // 3. Decoding stops after page 3, which is still kept, and reports
                             // stopped.
                             return n < 3;
                           }};
  EXPECT_EQ(run(URF_DEFAULT_LIMITS, &hook, nullptr, status), 3);
  EXPECT_EQ(status, urf_status::stopped);
  EXPECT_EQ(s.pages, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(s.exists) << "each page's bitmap is complete when the hook hears of it";

  for (const std::string &name : listDir(dir_))
    fs::remove(dir_ / name);
  std::atomic_int cancel{1};
  // An early cancel reports cancelled with no page and no bitmap.
  EXPECT_EQ(run(URF_DEFAULT_LIMITS, nullptr, &cancel, status), 0);
  EXPECT_EQ(status, urf_status::cancelled);
  EXPECT_EQ(bitmapCount(), 0u);
}

} // namespace
