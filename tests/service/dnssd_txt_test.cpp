// The TXT record: every key in order with its value, the flags, and values that do not fit.
#include "service/dnssd/dnssd_txt.h"
#include "service/ipp/printer_attributes.h"
#include "text/utf8_text.h"

#include "dnssd_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using velmora::test::TxtItems;

// A record built by create_dnssd_txt, released at the end of the test.
struct Txt
{
  // Filled by create_dnssd_txt in the constructor and freed by the destructor, so it lives as long
  // as the Txt does.
  TXTRecordRef ref;
  // 1 when every item fit; 0 when a value was too long and its item was left out.
  int complete = 0;
  Txt(const char *rp, const char *name, const char *location, const char *make, const char *model,
      const char *pdl, int color, int duplex, int requireLogin = 0)
  {
    complete = create_dnssd_txt(&ref, "velmora-host", 8868, rp, name, "4f1c-uuid", location, make,
                                model, pdl, color, duplex, requireLogin);
  }
  ~Txt() { TXTRecordDeallocate(&ref); }
  TxtItems items() const
  {
    return velmora::test::txtItems(TXTRecordGetBytesPtr(&ref), TXTRecordGetLength(&ref));
  }
  // A key the record lacks reads as "<absent>", which is how a test sees a left-out item.
  std::string get(const char *key) const { return velmora::test::txtValue(items(), key); }
};

TEST(DnssdTxt, EveryKeyInOrder)
{
  Txt txt("ipp/print/wifiprinter", "Wifi Printer", "Hall", "Acme", "P1",
          "application/pdf,image/urf", 1, 0);
  EXPECT_EQ(txt.complete, 1);
  // product is the model in parentheses, adminurl joins host, port and rp, and the flags 1 and 0
  // read T and F.
  const TxtItems expected = velmora::test::expectedTxt({
      .rp = "ipp/print/wifiprinter",
      .ty = "Wifi Printer",
      .adminurl = "http://velmora-host:8868/ipp/print/wifiprinter",
      .note = "Hall",
      .product = "(P1)",
      // PWG raster joins the host's formats.
      .pdl = "application/pdf,image/urf,image/pwg-raster",
      .uuid = "4f1c-uuid",
      .color = "T",
      .duplex = "F",
      .usbMfg = "Acme",
      .usbMdl = "P1",
  });
  EXPECT_EQ(txt.items(), expected);
}

// A client that browses reads the Apple raster capabilities from the TXT record, one that
// asks the printer reads urf-supported: both must describe the same printer.
TEST(DnssdTxt, UrfValueIsThePrintersUrfSupported)
{
  ipp_t *attrs = create_printer_attributes("velmora-host", "/ipp/print/x", "X", "uuid", "", "Acme",
                                           "P1", "icon", "application/pdf,image/urf", 10, 10, 1,
                                           8868, 1, "_ipp._tcp", "/tmp");
  ipp_attribute_t *urf = ippFindAttribute(attrs, "urf-supported", IPP_TAG_KEYWORD);
  ASSERT_NE(urf, nullptr);
  // Joins the keywords with commas, e.g. W8 and SRGB24 give "W8,SRGB24", the form the TXT value
  // takes.
  std::string joined;
  for (int i = 0; i < ippGetCount(urf); i++)
    joined += (i ? "," : "") + std::string(ippGetString(urf, i, nullptr));
  ippDelete(attrs);
  Txt txt("ipp/print/x", "X", "", "Acme", "P1", "application/pdf,image/urf", 1, 1);
  EXPECT_EQ(txt.get("URF"), joined);
}

TEST(DnssdTxt, ColourAndDuplexFlagsAreTrueWhenNotZero)
{
  const struct
  {
    int flag;
    const char *value;
  } cases[] = {{0, "F"}, {1, "T"}, {-1, "T"}, {2, "T"}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.flag);
    Txt txt("ipp/print/x", "X", "", "", "", "application/pdf", c.flag, c.flag);
    EXPECT_EQ(txt.get("Color"), c.value);
    EXPECT_EQ(txt.get("Duplex"), c.value);
  }
}

// A leading slash is dropped from rp, and either way adminurl has exactly one slash between the
// port and the path.
TEST(DnssdTxt, ResourcePathWithoutLeadingSlash)
{
  Txt plain("printers/laser", "Laser", "", "", "", "application/pdf", 0, 0);
  EXPECT_EQ(plain.get("rp"), "printers/laser");
  EXPECT_EQ(plain.get("adminurl"), "http://velmora-host:8868/printers/laser");
  Txt slash("/ipp/print/laser", "Laser", "", "", "", "application/pdf", 0, 0);
  EXPECT_EQ(slash.get("rp"), "ipp/print/laser");
  EXPECT_EQ(slash.get("adminurl"), "http://velmora-host:8868/ipp/print/laser");
}

TEST(DnssdTxt, ValueThatDoesNotFitIsLeftOutAndTheRestStays)
{
  std::string pdl = "application/pdf";
  // Each ",image/jpeg" adds 11 bytes to the 15 of "application/pdf": 26 rounds give 301 bytes,
  // more than one item can hold.
  while (pdl.size() < 300)
    pdl += ",image/jpeg";
  Txt txt("ipp/print/x", "X", "Hall", "Acme", "P1", pdl.c_str(), 0, 0);
  EXPECT_EQ(txt.complete, 0);
  EXPECT_EQ(txt.get("pdl"), "<absent>");
  const TxtItems items = txt.items();
  // Only the pdl item goes; the other 23 keep their order, with usb_MDL still at the end.
  ASSERT_EQ(items.size(), 23u);
  EXPECT_EQ(items[7].first, "product");
  EXPECT_EQ(items[8].first, "URF");
  EXPECT_EQ(items.back(), (std::pair<std::string, std::string>{"usb_MDL", "P1"}));

  // The limit is the whole item: "pdl=" and the value, PWG raster included, within 255 bytes.
  const std::string pwg = ",image/pwg-raster";
  // fits is 255 - 4 - 17 = 234 bytes, so "pdl=", the value and the 17-byte PWG suffix make exactly
  // 255; tooLong is one byte more.
  const std::string fits(255 - 4 - pwg.size(), 'p'), tooLong(256 - 4 - pwg.size(), 'p');
  EXPECT_EQ(Txt("x", "X", "", "", "", fits.c_str(), 0, 0).get("pdl"), fits + pwg);
  EXPECT_EQ(Txt("x", "X", "", "", "", tooLong.c_str(), 0, 0).get("pdl"), "<absent>");
  // Unlike ty and product, a note that does not fit is dropped, not cut.
  EXPECT_EQ(Txt("x", "X", std::string(300, 'n').c_str(), "", "", "", 0, 0).get("note"), "<absent>");
}

TEST(DnssdTxt, LongNameAndModelAreCutToFit)
{
  const std::string name(300, 'n');
  Txt txt("ipp/print/x", name.c_str(), "", "Acme", std::string(300, 'm').c_str(), "application/pdf",
          0, 0);
  // ty is cut to 252 bytes so that "ty=" and the value make 255; product keeps 245 bytes after its
  // 8-byte key and 2 parentheses; usb_MDL is dropped whole.
  EXPECT_EQ(txt.get("ty"), std::string(255 - 3, 'n'));
  EXPECT_EQ(txt.get("product"), "(" + std::string(255 - 8 - 2, 'm') + ")");
  EXPECT_EQ(txt.get("usb_MDL"), "<absent>");

  // Cut on a character boundary: 200 two-byte characters are 400 bytes.
  std::string wide;
  for (int i = 0; i < 200; ++i)
    wide += "\xC3\xA9";
  Txt cut("ipp/print/x", wide.c_str(), "", "", wide.c_str(), "application/pdf", 0, 0);
  // 252 is even, so 126 whole characters fit; product's room of 245 bytes is odd, so it is cut
  // back to 244 bytes (122 characters) rather than split one.
  EXPECT_EQ(cut.get("ty"), wide.substr(0, 252));
  EXPECT_EQ(cut.get("product"), "(" + wide.substr(0, 244) + ")");
  EXPECT_TRUE(utf8_is_valid(cut.get("product")));
}

TEST(DnssdTxt, TextsAreValidUtf8)
{
  // Each bad sequence becomes one U+FFFD (EF BF BD): the stray 0xFF, the cut-off three-byte start
  // E2 82, the lone continuation byte 0x80, and the lead byte C0 with nothing after it.
  Txt txt("ipp/print/x", "Caf\xC3\xA9\xFF", "Room \xE2\x82", "Ac\x80me", "P\xC0", "application/pdf",
          0, 0);
  EXPECT_EQ(txt.get("ty"), "Caf\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(txt.get("note"), "Room \xEF\xBF\xBD");
  EXPECT_EQ(txt.get("usb_MFG"), "Ac\xEF\xBF\xBDme");
  EXPECT_EQ(txt.get("usb_MDL"), "P\xEF\xBF\xBD");
  EXPECT_EQ(txt.get("product"), "(P\xEF\xBF\xBD)");
}

} // namespace
