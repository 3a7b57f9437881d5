// URF written by independent encoders (CUPS's gstoraster and rastertopwg filter chain, and
// Ghostscript's Apple raster device) converts into PDFs that MuPDF and mutool accept, with
// the right pages and boxes, whose rendered pixels equal the URF's pixels as libcups
// decodes them.
#include "conversion/urf_conversion.h"

#include "tests/support/documents.h"

#include <gtest/gtest.h>

#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace testsupport;

namespace {

// Fixed install paths for the outside tools. SKIP_WITHOUT_TOOLS checks each one with access(X_OK),
// so a test is skipped, not failed, when a tool is absent.
const char kGs[] = "/usr/bin/gs";
const char kMutool[] = "/usr/bin/mutool";
const char kGsToRaster[] = "/usr/lib/cups/filter/gstoraster";
const char kRasterToPwg[] = "/usr/lib/cups/filter/rastertopwg";

// Two 2 x 3 inch pages: colour gradients and shapes, then grey steps and a triangle.
const char kDocument[] = R"(%!PS-Adobe-3.0
%%BoundingBox: 0 0 144 216
%%Pages: 2
%%EndComments
%%Page: 1 1
<< /PageSize [144 216] >> setpagedevice
0 4 140 { /x exch def x 140 div 0.3 1 x 140 div sub setrgbcolor x 0 4 216 rectfill } for
1 0 0 setrgbcolor 10 150 50 40 rectfill
0 0 1 setrgbcolor 90 20 30 80 rectfill
0 1 0 setrgbcolor 20 20 10 10 rectfill
showpage
%%Page: 2 2
<< /PageSize [144 216] >> setpagedevice
0 8 208 { /y exch def y 216 div setgray 0 y 144 8 rectfill } for
1 1 0 setrgbcolor newpath 20 20 moveto 120 40 lineto 40 180 lineto closepath fill
0.8 0.2 0.6 setrgbcolor 100 170 30 30 rectfill
showpage
%%EOF
)";

// Builds a PPD with one page size of 144 x 216 points, matching kDocument. It offers a single
// ColorModel choice, whose setpagedevice sets cupsColorSpace to colourSpace with 8 bits per
// colour, colour order 0 and compression 0. It also offers a single resolution, so a dpi of 100
// yields "*Resolution 100dpi/100 dpi" with HWResolution [100 100].
std::string ppd(int colourSpace, int dpi)
{
  std::ostringstream s;
  s << "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: "
       "English\n"
       "*LanguageEncoding: ISOLatin1\n*PCFileName: \"URFTEST.PPD\"\n*Manufacturer: \"Test\"\n"
       "*Product: \"(Test)\"\n*ModelName: \"Test URF\"\n*ShortNickName: \"Test URF\"\n*NickName: "
       "\"Test URF\"\n"
       "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: "
       "True\n*DefaultColorSpace: RGB\n"
       "*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n*TTRasterizer: "
       "Type42\n"
       "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup "
       "*PageSize\n*DefaultPageSize: Small\n"
       "*PageSize Small/Small: \"<</PageSize[144 216]/ImagingBBox null>>setpagedevice\"\n*CloseUI: "
       "*PageSize\n"
       "*OpenUI *PageRegion/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n"
       "*DefaultPageRegion: Small\n*PageRegion Small/Small: \"<</PageSize[144 216]/ImagingBBox "
       "null>>setpagedevice\"\n"
       "*CloseUI: *PageRegion\n*DefaultImageableArea: Small\n*ImageableArea Small/Small: \"0 0 144 "
       "216\"\n"
       "*DefaultPaperDimension: Small\n*PaperDimension Small/Small: \"144 216\"\n"
       "*OpenUI *ColorModel/Color Mode: PickOne\n*OrderDependency: 10 AnySetup *ColorModel\n"
       "*DefaultColorModel: Test\n*ColorModel Test/Test: \"<</cupsColorSpace "
    << colourSpace << "/cupsBitsPerColor 8/cupsColorOrder 0/cupsCompression 0>>setpagedevice\"\n"
    << "*CloseUI: *ColorModel\n*OpenUI *Resolution/Resolution: PickOne\n"
       "*OrderDependency: 10 AnySetup *Resolution\n*DefaultResolution: "
    << dpi << "dpi\n*Resolution " << dpi << "dpi/" << dpi << " dpi: \"<</HWResolution[" << dpi
    << " " << dpi << "]>>setpagedevice\"\n*CloseUI: *Resolution\n";
  return s.str();
}

// One page as libcups reads it from the URF, as the picture it should show.
struct ReferencePage
{
  unsigned width = 0;
  unsigned height = 0;
  unsigned dpi = 0;
  // Bits per pixel, not per colour: 8, 24, 32 or 48. This value picks the conversion branch in
  // readWithLibcups.
  unsigned bits = 0;
  cups_cspace_t colourSpace{};
  bool duplex = false;
  Image picture; // RGB, top-down, upright as sent
};

// Returns the top byte of a 16-bit sample read in host order. A sample of 0x12AB gives 0x12, so
// 48-bit pages compare at 8 bits.
unsigned char high(const unsigned char *p)
{
  std::uint16_t v;
  std::memcpy(&v, p, 2); // libcups hands 16-bit samples over in host order
  return static_cast<unsigned char>(v >> 8);
}

// Returns an empty list if the file cannot be opened. It then stops reading at the first header
// that fails to read, after 100 pages, or at the first page with a short row or an unhandled
// depth. That page is dropped, so the caller sees fewer pages than the file holds.
std::vector<ReferencePage> readWithLibcups(const fs::path &urf)
{
  std::vector<ReferencePage> pages;
  int fd = open(urf.c_str(), O_RDONLY);
  if (fd < 0)
    return pages;
  cups_raster_t *r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h;
  // Checking r guards against a failed cupsRasterOpen. The 100-page cap bounds the loop on a
  // stream whose headers keep reading.
  while (r && pages.size() < 100 && cupsRasterReadHeader2(r, &h))
  {
    ReferencePage p;
    p.width = h.cupsWidth;
    p.height = h.cupsHeight;
    p.dpi = h.HWResolution[0];
    p.bits = h.cupsBitsPerPixel;
    p.colourSpace = h.cupsColorSpace;
    p.duplex = h.Duplex != 0;
    p.picture.width = static_cast<int>(p.width);
    p.picture.height = static_cast<int>(p.height);
    p.picture.components = 3;
    p.picture.pixels.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    std::vector<unsigned char> line(h.cupsBytesPerLine);
    bool ok = true;
    for (unsigned y = 0; y < p.height && ok; ++y)
    {
      // A row shorter than cupsBytesPerLine ends the page as failed. Because of the && ok in the
      // inner loop, no pixels of that row are converted.
      ok = cupsRasterReadPixels(r, line.data(), h.cupsBytesPerLine) == h.cupsBytesPerLine;
      for (unsigned x = 0; x < p.width && ok; ++x)
      {
        unsigned char *out =
            p.picture.pixels.data() + (static_cast<std::size_t>(y) * p.width + x) * 3;
        // Each pixel's offset is x times the bytes per pixel: x = 10 at 48 bits starts at byte 60.
        // Rows may carry padding past width, which this ignores.
        const unsigned char *in = line.data() + static_cast<std::size_t>(x) * (p.bits / 8);
        switch (p.bits)
        {
        // Grey is copied into all three channels, so it compares with an RGB rendering.
        case 8: out[0] = out[1] = out[2] = in[0]; break;
        case 24: std::memcpy(out, in, 3); break;
        case 48:
          out[0] = high(in);
          out[1] = high(in + 2);
          out[2] = high(in + 4);
          break;
        case 32: // CMYK, turned into RGB the naive way
          for (int c = 0; c < 3; ++c)
            out[c] = static_cast<unsigned char>(255 - std::min(255, in[c] + in[3]));
          break;
        // Any other depth marks the page failed, which ends the whole read.
        default: ok = false;
        }
      }
    }
    // A failed page is not pushed, so convertAndCompare's check for exactly two pages reports it.
    if (!ok)
      break;
    pages.push_back(std::move(p));
  }
  if (r)
    cupsRasterClose(r);
  close(fd);
  return pages;
}

// Skips the test (from its own body, so that nothing after it runs) without the tools.
#define SKIP_WITHOUT_TOOLS(...)                                                                    \
  if (const char *missing = missingTool({__VA_ARGS__}))                                            \
  GTEST_SKIP() << missing << " is not installed (scripts/setup-deps.sh installs it)"

// Each test gets its own temporary folder, which SetUp fills with the PostScript document and
// TearDown removes with everything in it.
class IndependentEncoder : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir_ = makeTempDir("urfenc");
    // An ASSERT in SetUp stops the test before its body runs when no folder could be made.
    ASSERT_FALSE(dir_.empty());
    writeText(dir_ / "doc.ps", kDocument);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The first of tools that can't be run, or nullptr.
  static const char *missingTool(std::initializer_list<const char *> tools)
  {
    for (const char *t : tools)
    {
      if (access(t, X_OK) != 0)
        return t;
    }
    return nullptr;
  }

  // gstoraster renders the document into CUPS raster for the PPD; rastertopwg writes it
  // as Apple raster.
  fs::path urfFromFilters(int cupsColourSpace, int dpi)
  {
    fs::path ppdPath = dir_ / "test.ppd";
    writeText(ppdPath, ppd(cupsColourSpace, dpi));
    // The PostScript is first turned into a PDF, and that PDF file is what gstoraster is given.
    fs::path pdf = dir_ / "doc.pdf";
    // These are EXPECTs because ASSERT cannot be used in a function that returns a value. A failed
    // step still returns the path, and the later page-count assertion fails instead.
    EXPECT_EQ(runProgram({kGs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                          "-sOutputFile=" + pdf.string(), (dir_ / "doc.ps").string()},
                         {}, "", ""),
              0);
    fs::path ras = dir_ / "doc.ras";
    // The arguments follow the filter convention of job id, user, title, copies, options and file.
    // The PPD is passed through the environment.
    EXPECT_EQ(runProgram({kGsToRaster, "1", "tester", "doc", "1", "", pdf.string()},
                         {{"PPD", ppdPath.string()}}, "", ras.string(),
                         (dir_ / "gstoraster.log").string()),
              0);
    fs::path urf = dir_ / "doc.urf";
    EXPECT_EQ(runProgram({kRasterToPwg, "1", "tester", "doc", "1", "", ras.string()},
                         {{"PPD", ppdPath.string()}, {"FINAL_CONTENT_TYPE", "image/urf"}}, "",
                         urf.string(), (dir_ / "rastertopwg.log").string()),
              0);
    return urf;
  }

  // Ghostscript's own Apple raster device.
  fs::path urfFromGhostscript(int cupsColourSpace, int bitsPerColour, int dpi, bool duplex)
  {
    fs::path urf = dir_ / "doc.urf";
    // The resolution, colour space and bits per colour are all set on the command line, so no PPD
    // is needed here.
    std::vector<std::string> args = {kGs,
                                     "-q",
                                     "-dNOPAUSE",
                                     "-dBATCH",
                                     "-dSAFER",
                                     "-sDEVICE=appleraster",
                                     "-r" + std::to_string(dpi),
                                     "-dcupsColorSpace=" + std::to_string(cupsColourSpace),
                                     "-dcupsBitsPerColor=" + std::to_string(bitsPerColour),
                                     "-sOutputFile=" + urf.string()};
    if (duplex)
      args.push_back("-dDuplex=true");
    // The input file goes last, after every option.
    args.push_back((dir_ / "doc.ps").string());
    EXPECT_EQ(runProgram(args, {}, "", "", (dir_ / "gs.log").string()), 0);
    return urf;
  }

  // Converts the URF and checks the PDF against libcups's reading of the same file.
  void convertAndCompare(const fs::path &urf, unsigned expectBits, unsigned expectDpi,
                         bool expectDuplex)
  {
    std::vector<ReferencePage> ref = readWithLibcups(urf);
    // Every later comparison indexes ref by page, so a wrong count stops the test here.
    ASSERT_EQ(ref.size(), 2u) << "libcups reads both pages of the encoder's URF";
    for (const ReferencePage &p : ref)
    {
      EXPECT_EQ(p.bits, expectBits);
      EXPECT_EQ(p.dpi, expectDpi);
      EXPECT_EQ(p.duplex, expectDuplex);
    }
    fs::path pdf = dir_ / "doc.pdf.out";
    ASSERT_EQ(urf_to_pdf(urf.c_str(), pdf.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_FALSE(fs::exists(urf)) << "the URF is removed after a successful conversion";

    fs::path info = dir_ / "mutool-info.txt";
    // The page count comes from mutool's info output. Its error stream must not contain "error",
    // so a PDF that mutool repairs quietly still fails.
    ASSERT_EQ(runProgram({kMutool, "info", pdf.string()}, {}, "", info.string(),
                         (dir_ / "mutool.err").string()),
              0);
    std::ifstream in(info);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Pages: 2"), std::string::npos) << text;
    std::ifstream errIn(dir_ / "mutool.err");
    std::string errText((std::istreambuf_iterator<char>(errIn)), std::istreambuf_iterator<char>());
    EXPECT_EQ(errText.find("error"), std::string::npos) << errText;

    for (std::size_t i = 0; i < ref.size(); ++i)
    {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      const ReferencePage &p = ref[i];
      // Rendering at the URF's own dpi makes the rendered pixel grid match the reference one for
      // one.
      RenderedPage r = renderPdfPage(pdf, static_cast<int>(i), p.dpi);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.pageCount, 2);
      // The box must be the pixel size in points, within one point. At 100 dpi, 200 pixels give
      // 200 * 72 / 100 = 144 points, the document's width.
      EXPECT_NEAR(r.boxWidth, p.width * 72.0 / p.dpi, 1.0);
      EXPECT_NEAR(r.boxHeight, p.height * 72.0 / p.dpi, 1.0);
      ASSERT_EQ(r.image.width, static_cast<int>(p.width));
      ASSERT_EQ(r.image.height, static_cast<int>(p.height));
      // Even pages of a duplex document come out turned by 180 degrees.
      const bool turned = p.duplex && i % 2 == 1;
      long mismatches = 0;
      const int w = static_cast<int>(p.width);
      const int h = static_cast<int>(p.height);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
          // On a turned page, rendered pixel (x, y) is compared with reference pixel (w-1-x,
          // h-1-y). For example, the top-left corner is checked against the reference's
          // bottom-right corner.
          const unsigned char *want = p.picture.at(turned ? w - 1 - x : x, turned ? h - 1 - y : y);
          const unsigned char *got = r.image.at(x, y);
          for (int c = 0; c < 3; ++c)
            mismatches += std::abs(want[c] - got[c]) > 1;
        }
      EXPECT_EQ(mismatches, 0);
    }
  }

  fs::path dir_;
};

TEST_F(IndependentEncoder, CupsFilterChainSrgb)
{
  SKIP_WITHOUT_TOOLS(kGs, kGsToRaster, kRasterToPwg, kMutool);
  // Colour space 19 at 100 dpi is expected to give 24 bits per pixel.
  convertAndCompare(urfFromFilters(19, 100), 24, 100, false);
}

TEST_F(IndependentEncoder, CupsFilterChainGrey)
{
  SKIP_WITHOUT_TOOLS(kGs, kGsToRaster, kRasterToPwg, kMutool);
  // Colour space 18 at 72 dpi is expected to give 8-bit pixels.
  convertAndCompare(urfFromFilters(18, 72), 8, 72, false);
}

TEST_F(IndependentEncoder, GhostscriptDuplexSrgb)
{
  SKIP_WITHOUT_TOOLS(kGs, kMutool);
  // This is the only case with duplex, so it is the only one that checks the turned second page.
  convertAndCompare(urfFromGhostscript(19, 8, 72, true), 24, 72, true);
}

TEST_F(IndependentEncoder, GhostscriptSixteenBitRgb)
{
  SKIP_WITHOUT_TOOLS(kGs, kMutool);
  // Sixteen bits for each of three colours gives 48 bits per pixel. Those pixels go through high()
  // before comparison.
  convertAndCompare(urfFromGhostscript(1, 16, 72, false), 48, 72, false);
}

TEST_F(IndependentEncoder, GhostscriptCmyk)
{
  SKIP_WITHOUT_TOOLS(kGs, kMutool);
  // Eight bits for each of four colours gives 32 bits per pixel, which is compared through the
  // clamped CMYK-to-RGB formula.
  convertAndCompare(urfFromGhostscript(6, 8, 72, false), 32, 72, false);
}

} // namespace
