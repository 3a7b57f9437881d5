// The eSCL documents without a scanner: ScanSettings read leniently and refused when hostile,
// settings clamped to what a scanner offers, and the capabilities listing discrete values.
#include "scanning/escl_xml.h"

#include <gtest/gtest.h>

namespace {

// A flatbed with a feeder, 75 to 600 dpi, A4-sized.
ScannerCaps testCaps()
{
  // The clamp tests fall back to these values: a request without a region comes out as 0,0 by 2480
  // by 3508, and a requested resolution is snapped onto the four listed steps.
  ScannerCaps caps;
  caps.feeder = true;
  caps.resolutions = {75, 150, 300, 600};
  caps.maxWidth = 2480;
  caps.maxHeight = 3508;
  return caps;
}

// Wraps the given elements in a ScanSettings root that declares the scan and pwg namespaces, so
// each test writes only the elements it cares about.
std::string settings(const std::string &inner)
{
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
         "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">" +
         inner + "</scan:ScanSettings>";
}

TEST(EsclSettings, HostileBodiesAreRefusedWithTheirStatus)
{
  // An internal DTD whose second entity expands to ten copies of the first; the reader has to
  // refuse the body rather than expand it.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
                       "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>"
                       "<scan:ScanSettings><scan:ColorMode>&lol2;</scan:ColorMode>"
                       "</scan:ScanSettings>";
  // A doctype naming an external SYSTEM resource, followed by a root element with no prefix or
  // namespace.
  std::string external = "<!doctype x SYSTEM \"file:///etc/passwd\"><ScanSettings/>";
  // Inserting the built string at position 0 puts 300 <a>1</a> elements ahead of 2100 spaces, all
  // inside the ScanSettings root, so the body is well formed and is refused only for its element
  // count.
  std::string manyElements = settings(std::string(300 * 7, ' ').replace(0, 0, [] {
    std::string s;
    for (int i = 0; i < 300; i++)
      s += "<a>1</a>";
    return s;
  }()));
  // Each case pairs a body with the HTTP status escl_read_settings must return: 413 for the body
  // of ESCL_SETTINGS_MAX_BYTES spaces plus the wrapper, which goes over the limit, and 400 for
  // every other case.
  struct Case
  {
    const char *what;
    std::string body;
    int status;
  } cases[] = {
      {"billion laughs", laughs, 400},
      {"external entity", external, 400},
      {"entity without a doctype", "<!ENTITY x \"y\">" + settings(""), 400},
      {"too long", settings(std::string(ESCL_SETTINGS_MAX_BYTES, ' ')), 413},
      {"too many elements", manyElements, 400},
      {"not scan settings", "<html><body>hello</body></html>", 400},
      {"empty", "", 400},
  };
  for (const Case &c : cases)
  {
    EsclScanRequest request;
    std::string error;
    // The return value is the HTTP status to answer with, and every refusal must also leave a
    // non-empty error text.
    EXPECT_EQ(escl_read_settings(c.body, &request, &error), c.status) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(EsclSettings, VariantsOfClientsReadTheSame)
{
  // Windows, Mopria and macOS write the same settings with other prefixes and elements.
  const std::string variants[] = {
      settings("<pwg:Version>2.6</pwg:Version><scan:Intent>Document</scan:Intent>"
               "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>"
               "escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:XOffset>30"
               "</pwg:XOffset><pwg:YOffset>60</pwg:YOffset><pwg:Width>1200</pwg:Width>"
               "<pwg:Height>1500</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"
               "<pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>Grayscale8"
               "</scan:ColorMode><scan:XResolution>150</scan:XResolution><scan:YResolution>"
               "150</scan:YResolution><pwg:DocumentFormat>application/octet-stream"
               "</pwg:DocumentFormat><scan:DocumentFormatExt>application/pdf"
               "</scan:DocumentFormatExt>"),
      "<?xml version='1.0'?>\r\n<ScanSettings xmlns=\"http://schemas.hp.com/imaging/escl/"
      "2011/05/03\">\r\n <Version>2.0</Version>\r\n <ScanRegions><ScanRegion>\r\n  <Width> 1200 "
      "</Width><Height>1500</Height><XOffset>30</XOffset><YOffset>60</YOffset>\r\n"
      " </ScanRegion></ScanRegions>\r\n <scan:InputSource>Adf</scan:InputSource>"
      "<ColorMode>Grayscale8</ColorMode><XResolution>150.0</XResolution>"
      "<DocumentFormat>application/pdf</DocumentFormat>\r\n</ScanSettings>",
  };
  // Both bodies must give one result. The first names the format twice, and the PDF in
  // DocumentFormatExt wins over octet-stream. The second uses the default namespace, CRLF line
  // ends, spaces around a number, "Adf" for the feeder, "150.0" for the resolution and no
  // YResolution.
  for (const std::string &body : variants)
  {
    EsclScanRequest request;
    std::string error;
    // 200 means the body was read; on failure the error and the body are printed to show which
    // variant broke.
    ASSERT_EQ(escl_read_settings(body, &request, &error), 200) << error << "\n" << body;
    // Clamping against testCaps keeps every value, since each lies within its limits and 150 is an
    // offered step.
    ScanSettings s = escl_clamp_settings(request, testCaps());
    EXPECT_EQ(s.source, ScanSource::Feeder);
    EXPECT_FALSE(s.colour);
    EXPECT_EQ(s.resolution, 150);
    EXPECT_EQ(s.x, 30);
    EXPECT_EQ(s.y, 60);
    EXPECT_EQ(s.width, 1200);
    EXPECT_EQ(s.height, 1500);
    EXPECT_EQ(s.format, ScanFormat::Pdf);
  }
}

TEST(EsclSettings, OutOfRangeValuesAreClamped)
{
  // Expected results after clamping: 0 rises to 75, 100000 drops to 600 and 280 snaps to 300,
  // while a negative resolution gives 300, like one not given. Sizes that overflow give the full
  // glass, as does a zero size. Offsets past the glass are pulled back until a region of
  // SCAN_MIN_SIDE fits, and the 100-wide region comes out at SCAN_MIN_SIDE.
  struct Case
  {
    const char *what;
    std::string inner;
    int resolution, x, y, width, height;
  } cases[] = {
      {"resolution 0", "<scan:XResolution>0</scan:XResolution>", 75, 0, 0, 2480, 3508},
      {"resolution 100000", "<scan:XResolution>100000</scan:XResolution>", 600, 0, 0, 2480, 3508},
      {"resolution between", "<scan:XResolution>280</scan:XResolution>", 300, 0, 0, 2480, 3508},
      {"negative resolution", "<scan:XResolution>-300</scan:XResolution>", 300, 0, 0, 2480, 3508},
      {"huge region",
       "<pwg:Width>99999999999999999999</pwg:Width><pwg:Height>4000000000"
       "</pwg:Height>",
       300, 0, 0, 2480, 3508},
      {"region off the glass",
       "<pwg:XOffset>5000</pwg:XOffset><pwg:YOffset>9000</pwg:YOffset>"
       "<pwg:Width>100</pwg:Width><pwg:Height>100</pwg:Height>",
       300, 2480 - SCAN_MIN_SIDE, 3508 - SCAN_MIN_SIDE, SCAN_MIN_SIDE, SCAN_MIN_SIDE},
      {"zero region", "<pwg:Width>0</pwg:Width><pwg:Height>0</pwg:Height>", 300, 0, 0, 2480, 3508},
  };
  for (const Case &c : cases)
  {
    EsclScanRequest request;
    std::string error;
    ASSERT_EQ(escl_read_settings(settings(c.inner), &request, &error), 200) << c.what;
    ScanSettings s = escl_clamp_settings(request, testCaps());
    EXPECT_EQ(s.resolution, c.resolution) << c.what;
    EXPECT_EQ(s.x, c.x) << c.what;
    EXPECT_EQ(s.y, c.y) << c.what;
    EXPECT_EQ(s.width, c.width) << c.what;
    EXPECT_EQ(s.height, c.height) << c.what;
    // None of these bodies names a source or a format, so the defaults must come out: platen and
    // JPEG.
    EXPECT_EQ(s.source, ScanSource::Platen) << c.what;
    EXPECT_EQ(s.format, ScanFormat::Jpeg) << c.what;
  }
}

TEST(EsclSettings, APageThatWouldNotFitIntoMemoryIsScannedAtALowerResolution)
{
  ScannerCaps caps = testCaps();
  // With these caps the full page at 4800 dpi would need (5100*16)*(6600*16)*3 = 25,850,880,000
  // bytes, so the clamp must fall back to a step whose page fits SCAN_PAGE_BYTES_MAX.
  caps.resolutions = {300, 600, 1200, 4800};
  caps.maxWidth = 2550 * 2;
  caps.maxHeight = 3300 * 2;
  EsclScanRequest request;
  std::string error;
  ASSERT_EQ(
      escl_read_settings(settings("<scan:XResolution>4800</scan:XResolution>"), &request, &error),
      200);
  ScanSettings s = escl_clamp_settings(request, caps);
  // Width and height are in three-hundredths of an inch, so multiplying by resolution/300 gives
  // pixels, at three bytes a pixel; at 300 dpi the full page is 5100*6600*3 = 100,980,000 bytes.
  std::size_t bytes = std::size_t(s.width) * s.resolution / 300 * s.height * s.resolution / 300 * 3;
  EXPECT_LE(bytes, SCAN_PAGE_BYTES_MAX);
  // The chosen step is pinned to 300, the lowest these caps offer.
  EXPECT_EQ(s.resolution, 300);
}

TEST(EsclCapabilities, ResolutionsAreDiscreteAndTheFeederIsListed)
{
  ScannerCaps caps = testCaps();
  caps.duplex = true;
  // The name holds < and >, which must come out as entity references inside MakeAndModel.
  std::string xml = escl_capabilities_xml(caps, {"Desk <scanner>", "u-1", "http://pc.local:8868"});
  // Resolutions are listed one by one rather than as a range: no ResolutionRange, and each value
  // of testCaps appears as its own XResolution.
  EXPECT_EQ(xml.find("ResolutionRange"), std::string::npos);
  for (const char *dpi : {"75", "150", "300", "600"})
    EXPECT_NE(xml.find(std::string("<scan:XResolution>") + dpi + "</scan:XResolution>"),
              std::string::npos)
        << dpi;
  // Setting duplex on a scanner with a feeder must add the duplex feeder input caps.
  EXPECT_NE(xml.find("<scan:AdfDuplexInputCaps>"), std::string::npos);
  EXPECT_NE(xml.find("<pwg:MakeAndModel>Desk &lt;scanner&gt;</pwg:MakeAndModel>"),
            std::string::npos);
  // Each format in ESCL_FORMATS has to appear as the whole text of some element, hence the > and <
  // around it.
  for (const char *format : ESCL_FORMATS)
    EXPECT_NE(xml.find(std::string(">") + format + "<"), std::string::npos) << format;
}

} // namespace
