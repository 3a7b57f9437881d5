// The printer description: every attribute with its syntax and values, the format lists,
// the device ID, trays, colour, duplex, the media collections, the URIs, repaired texts and
// the encoding of the whole set on the wire.
#include "conversion/urf_decoder.h"
#include "service/ipp/printer_attributes.h"
#include "text/utf8_text.h"
#include "tests/service/ipp_memory.h"

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Frees the attribute set through ippDelete, so a failing ASSERT that returns early does not leak
// it.
struct IppDeleter
{
  void operator()(ipp_t *ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// What the host passes for one printer; each test changes what it looks at.
struct Printer
{
  // The defaults give the printer that kColourDuplexThreeTrays describes: colour (ppmColor 10),
  // duplex, 3 trays and port 8868. Each test copies a Printer and changes only the fields it
  // examines.
  std::string hostname = "velmora-host";
  std::string resource = "/ipp/print/office";
  std::string name = "Office Laser";
  std::string uuid = "0b7c7a68-9d3c-4c41-8a1b-2f0e5c1d9e11";
  std::string location = "Second floor";
  std::string make = "Acme";
  std::string model = "P1";
  std::string pdl = "application/pdf,image/jpeg,image/urf";
  int ppmColor = 10;
  int duplex = 1;
  int port = 8868;
  int trays = 3;

  // Also passes fixed values that no test changes: an icon path, 10 pages per minute, the service
  // types and a directory.
  Ipp build() const
  {
    return Ipp(create_printer_attributes(hostname.c_str(), resource.c_str(), name.c_str(),
                                         uuid.c_str(), location.c_str(), make.c_str(),
                                         model.c_str(), "/icons/x.png", pdl.c_str(), 10, ppmColor,
                                         duplex, port, trays, "_ipp._tcp,_universal", "/tmp"));
  }
};

// Every value formatted by ippAttributeString and joined by commas. A missing attribute gives
// "<absent>", so tests can check absence with the same string comparison.
std::string value(ipp_t *ipp, const char *name)
{
  ipp_attribute_t *attr = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  if (!attr)
    return "<absent>";
  // 64 KiB leaves room for the long keyword lists and the 1023-byte texts.
  char buf[65536];
  ippAttributeString(attr, buf, sizeof(buf));
  return buf;
}

// The first value of a string attribute, unescaped.
std::string first(ipp_t *ipp, const char *name)
{
  // Takes the stored string rather than ippAttributeString's formatted form, so URIs with %20 are
  // compared as stored. A missing attribute gives "<absent>".
  const char *s = ippGetString(ippFindAttribute(ipp, name, IPP_TAG_ZERO), 0, nullptr);
  return s ? s : "<absent>";
}

// All values of a string attribute in order, or an empty vector when the attribute is absent.
std::vector<std::string> strings(ipp_t *ipp, const char *name)
{
  std::vector<std::string> out;
  ipp_attribute_t *attr = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  for (int i = 0; attr && i < ippGetCount(attr); ++i)
    out.emplace_back(ippGetString(attr, i, nullptr));
  return out;
}

// Every attribute, in order: syntax, number of values and the values as libcups prints them
// (enums by name, several values joined by ","). Collections are checked by their own tests.
struct Expected
{
  const char *name;
  ipp_tag_t tag;
  int count;
  // nullptr skips the value check. It is used for collections, the 27-value media lists, and
  // orientation-requested-default's no-value.
  const char *values;
};

// Written for Printer's defaults. media-source-supported holds auto plus tray-1 to tray-(trays -
// 1), so 3 trays give 3 values. media-col-ready holds 52 entries: an _auto entry for each of the
// 27 sizes and a borderless one for the 25 that are not envelopes.
const Expected kColourDuplexThreeTrays[] = {
    {"attributes-charset", IPP_TAG_CHARSET, 1, "utf-8"},
    {"attributes-natural-language", IPP_TAG_LANGUAGE, 1, "en-us"},
    {"charset-configured", IPP_TAG_CHARSET, 1, "utf-8"},
    {"charset-supported", IPP_TAG_CHARSET, 2, "us-ascii,utf-8"},
    {"color-supported", IPP_TAG_BOOLEAN, 1, "true"},
    {"compression-supported", IPP_TAG_KEYWORD, 1, "none"},
    {"copies-default", IPP_TAG_INTEGER, 1, "1"},
    {"copies-supported", IPP_TAG_RANGE, 1, "1-999"},
    {"device-uri", IPP_TAG_URI, 1, "http://velmora-host:8868/ipp/print/office/"},
    {"document-format-default", IPP_TAG_MIMETYPE, 1, "application/pdf"},
    {"document-format-supported", IPP_TAG_MIMETYPE, 4,
     "application/pdf,image/jpeg,image/urf,image/pwg-raster"},
    {"finishings-default", IPP_TAG_ENUM, 1, "none"},
    {"finishings-supported", IPP_TAG_ENUM, 1, "none"},
    {"generated-natural-language-supported", IPP_TAG_LANGUAGE, 1, "en"},
    {"ipp-versions-supported", IPP_TAG_KEYWORD, 4, "1.0,1.1,2.0,2.1"},
    {"job-creation-attributes-supported", IPP_TAG_KEYWORD, 18,
     "copies,finishings,ipp-attribute-fidelity,job-hold-until,job-name,job-priority,job-sheets,"
     "media,"
     "media-col,multiple-document-handling,number-up,output-bin,output-mode,orientation-requested,"
     "page-ranges,print-quality,printer-resolution,sides"},
    {"job-k-octets-supported", IPP_TAG_RANGE, 1, "0-1048576"},
    {"job-priority-default", IPP_TAG_INTEGER, 1, "50"},
    {"job-priority-supported", IPP_TAG_INTEGER, 1, "100"},
    {"job-settable-attributes-supported", IPP_TAG_KEYWORD, 16,
     "copies,finishings,job-hold-until,job-name,job-priority,media,media-col,multiple-document-"
     "handling,"
     "number-up,output-bin,output-mode,orientation-requested,page-ranges,print-quality,printer-"
     "resolution,"
     "sides"},
    {"job-sheets-default", IPP_TAG_NAME, 1, "none"},
    {"job-sheets-supported", IPP_TAG_NAME, 1, "none"},
    {"jpeg-k-octets-supported", IPP_TAG_RANGE, 1, "0-2147483647"},
    {"jpeg-x-dimension-supported", IPP_TAG_RANGE, 1, "0-65535"},
    {"jpeg-y-dimension-supported", IPP_TAG_RANGE, 1, "1-65535"},
    {"media-bottom-margin-supported", IPP_TAG_INTEGER, 2, "0,635"},
    {"media-type-default", IPP_TAG_KEYWORD, 1, "auto"},
    {"media-type-supported", IPP_TAG_KEYWORD, 7,
     "auto,labels,stationery,envelope,photographic-glossy,cd-dvd,other"},
    {"media-source-default", IPP_TAG_KEYWORD, 1, "auto"},
    {"media-source-supported", IPP_TAG_KEYWORD, 3, "auto,tray-1,tray-2"},
    {"media-col-default", IPP_TAG_BEGIN_COLLECTION, 1, nullptr},
    {"media-default", IPP_TAG_KEYWORD, 1, "na_executive_7.25x10.5in"},
    {"media-col-database", IPP_TAG_BEGIN_COLLECTION, 148, nullptr},
    {"media-col-supported", IPP_TAG_KEYWORD, 7,
     "media-bottom-margin,media-left-margin,media-right-margin,media-size,media-source,media-top-"
     "margin,"
     "media-type"},
    {"media-ready", IPP_TAG_KEYWORD, 27, nullptr},
    {"media-col-ready", IPP_TAG_BEGIN_COLLECTION, 52, nullptr},
    {"media-supported", IPP_TAG_KEYWORD, 27, nullptr},
    {"media-left-margin-supported", IPP_TAG_INTEGER, 2, "0,635"},
    {"media-right-margin-supported", IPP_TAG_INTEGER, 2, "0,635"},
    {"media-top-margin-supported", IPP_TAG_INTEGER, 2, "0,635"},
    {"multiple-document-handling-supported", IPP_TAG_KEYWORD, 2,
     "separate-documents-uncollated-copies,separate-documents-collated-copies"},
    {"multiple-document-jobs-supported", IPP_TAG_BOOLEAN, 1, "false"},
    {"natural-language-configured", IPP_TAG_LANGUAGE, 1, "en"},
    {"number-up-default", IPP_TAG_INTEGER, 1, "1"},
    {"number-up-supported", IPP_TAG_INTEGER, 6, "1,2,4,6,9,16"},
    {"operations-supported", IPP_TAG_ENUM, 8,
     "Print-Job,Validate-Job,Create-Job,Send-Document,Cancel-Job,Get-Job-Attributes,Get-Jobs,"
     "Get-Printer-Attributes"},
    {"orientation-requested-default", IPP_TAG_NOVALUE, 1, nullptr},
    {"orientation-requested-supported", IPP_TAG_ENUM, 4,
     "portrait,landscape,reverse-landscape,reverse-portrait"},
    {"page-ranges-supported", IPP_TAG_BOOLEAN, 1, "true"},
    {"pdf-k-octets-supported", IPP_TAG_RANGE, 1, "0-2147483647"},
    {"pdf-versions-supported", IPP_TAG_KEYWORD, 9,
     "adobe-1.2,adobe-1.3,adobe-1.4,adobe-1.5,adobe-1.6,adobe-1.7,iso-19005-1_2005,iso-32000-1_"
     "2008,"
     "pwg-5102.3"},
    {"output-bin-default", IPP_TAG_KEYWORD, 1, "auto"},
    {"output-bin-supported", IPP_TAG_KEYWORD, 1, "auto"},
    {"output-mode-supported", IPP_TAG_KEYWORD, 2, "monochrome,color"},
    {"output-mode-default", IPP_TAG_KEYWORD, 1, "color"},
    {"print-color-mode-supported", IPP_TAG_KEYWORD, 2, "monochrome,color"},
    {"print-color-mode-default", IPP_TAG_KEYWORD, 1, "color"},
    {"pages-per-minute", IPP_TAG_INTEGER, 1, "10"},
    {"pages-per-minute-color", IPP_TAG_INTEGER, 1, "10"},
    {"pdl-override-supported", IPP_TAG_KEYWORD, 1, "attempted"},
    {"print-quality-default", IPP_TAG_ENUM, 1, "normal"},
    {"print-quality-supported", IPP_TAG_ENUM, 3, "draft,normal,high"},
    {"printer-device-id", IPP_TAG_TEXT, 1, "MFG:Acme;MDL:P1;CMD:PDF,JPEG,URF;"},
    {"printer-icons", IPP_TAG_URI, 1, "http://velmora-host:8868/ipp/print/office/icon.png"},
    {"printer-is-accepting-jobs", IPP_TAG_BOOLEAN, 1, "true"},
    {"printer-info", IPP_TAG_TEXT, 1, "Office Laser"},
    {"printer-location", IPP_TAG_TEXT, 1, "Second floor"},
    {"printer-make-and-model", IPP_TAG_TEXT, 1, "Office Laser"},
    {"printer-more-info", IPP_TAG_URI, 1, "http://velmora-host:8868/ipp/print/office/"},
    {"printer-supply-info-uri", IPP_TAG_URI, 1, "http://velmora-host:8868/ipp/print/office/"},
    {"printer-name", IPP_TAG_NAME, 1, "Office Laser"},
    {"printer-dns-sd-name", IPP_TAG_NAME, 1, "Office Laser"},
    {"printer-resolution-default", IPP_TAG_RESOLUTION, 1, "300dpi"},
    {"printer-resolution-supported", IPP_TAG_RESOLUTION, 6,
     "72dpi,96dpi,150dpi,300dpi,600dpi,1200dpi"},
    {"printer-uri-supported", IPP_TAG_URI, 1, "ipp://velmora-host:8868/ipp/print/office/ipp"},
    {"printer-settable-attributes-supported", IPP_TAG_KEYWORD, 2, "printer-info,printer-location"},
    {"server-is-sharing-printers", IPP_TAG_BOOLEAN, 1, "false"},
    {"sides-default", IPP_TAG_KEYWORD, 1, "one-sided"},
    {"sides-supported", IPP_TAG_KEYWORD, 3, "one-sided,two-sided-long-edge,two-sided-short-edge"},
    {"uri-authentication-supported", IPP_TAG_KEYWORD, 1, "none"},
    {"uri-security-supported", IPP_TAG_KEYWORD, 1, "none"},
    {"which-jobs-supported", IPP_TAG_KEYWORD, 9,
     "completed,not-completed,aborted,all,canceled,pending,pending-held,processing,processing-"
     "stopped"},
    {"urf-supported", IPP_TAG_KEYWORD, 13,
     "W8,SRGB24,ADOBERGB24-48,DM3,CP255,OFU0,IS1-4-5-7,IFU0,MT1-2-3-7-8-9-10-11-12,OB9,PQ3-4-5,"
     "RS300-600,"
     "V1.5"},
    {"printer-uuid", IPP_TAG_URI, 1, "urn:uuid:0b7c7a68-9d3c-4c41-8a1b-2f0e5c1d9e11"},
    // IPP Everywhere's, after the AirPrint set.
    {"ipp-features-supported", IPP_TAG_KEYWORD, 1, "ipp-everywhere"},
    {"identify-actions-default", IPP_TAG_KEYWORD, 1, "display"},
    {"identify-actions-supported", IPP_TAG_KEYWORD, 1, "display"},
    {"job-ids-supported", IPP_TAG_BOOLEAN, 1, "true"},
    {"preferred-attributes-supported", IPP_TAG_BOOLEAN, 1, "false"},
    {"media-size-supported", IPP_TAG_BEGIN_COLLECTION, 27, nullptr},
    {"multiple-operation-time-out", IPP_TAG_INTEGER, 1, "300"},
    {"multiple-operation-time-out-action", IPP_TAG_KEYWORD, 1, "abort-job"},
    {"print-content-optimize-default", IPP_TAG_KEYWORD, 1, "auto"},
    {"print-content-optimize-supported", IPP_TAG_KEYWORD, 1, "auto"},
    {"print-rendering-intent-default", IPP_TAG_KEYWORD, 1, "auto"},
    {"print-rendering-intent-supported", IPP_TAG_KEYWORD, 1, "auto"},
    {"printer-geo-location", IPP_TAG_UNKNOWN, 1, nullptr},
    {"printer-get-attributes-supported", IPP_TAG_KEYWORD, 1, "document-format"},
    {"printer-organization", IPP_TAG_TEXT, 1, ""},
    {"printer-organizational-unit", IPP_TAG_TEXT, 1, ""},
    {"printer-kind", IPP_TAG_KEYWORD, 3, "document,envelope,photo"},
    {"pwg-raster-document-resolution-supported", IPP_TAG_RESOLUTION, 2, "300dpi,600dpi"},
    {"pwg-raster-document-sheet-back", IPP_TAG_KEYWORD, 1, "normal"},
    {"pwg-raster-document-type-supported", IPP_TAG_KEYWORD, 5,
     "black_8,sgray_8,sgray_16,srgb_8,srgb_16"},
};

// The order that media-supported and media-ready must follow, and the order of sizes in both media
// collection lists.
const char *const kSizeNames[27] = {
    "iso_a3_297x420mm",         "iso_a4_210x297mm",         "iso_a5_148x210mm",
    "iso_a6_105x148mm",         "iso_dl_110x220mm",         "na_ledger_11x17in",
    "na_executive_7.25x10.5in", "na_statement_5.5x8.5in",   "na_legal_8.5x14in",
    "na_letter_8.5x11in",       "na_number-10_4.125x9.5in", "na_index-3x5_3x5in",
    "oe_photo-l_3.5x5in",       "na_index-4x6_4x6in",       "na_5x7_5x7in",
    "custom_4.0x4.0in",         "custom_100.0x34.0mm",      "custom_100.0x100.0mm",
    "custom_102.0x192.0mm",     "custom_100.0x150.0mm",     "custom_2.0x4.0in",
    "custom_1.0x2.625in",       "custom_29.0x42.0mm",       "custom_29.0x90.0mm",
    "custom_62.0x29.0mm",       "custom_62.0x100.0mm",      "custom_1.0x1.0in",
};

// Walks the set and the table in step, so an extra, missing or moved attribute fails at its own
// place. The ASSERT stops the loop once the set runs out.
TEST(PrinterAttributes, EveryAttributeInOrderWithSyntaxAndValues)
{
  Ipp ipp = Printer().build();
  ipp_attribute_t *attr = ippFirstAttribute(ipp.get());
  for (const Expected &e : kColourDuplexThreeTrays)
  {
    SCOPED_TRACE(e.name);
    ASSERT_NE(attr, nullptr);
    EXPECT_STREQ(ippGetName(attr), e.name);
    // Every attribute of the description sits in the printer group.
    EXPECT_EQ(ippGetGroupTag(attr), IPP_TAG_PRINTER);
    EXPECT_EQ(ippGetValueTag(attr), e.tag);
    EXPECT_EQ(ippGetCount(attr), e.count);
    if (e.values)
    {
      char buf[4096];
      // Several values come out joined by commas, and enums come out by name, which is how the
      // table spells them.
      ippAttributeString(attr, buf, sizeof(buf));
      EXPECT_STREQ(buf, e.values);
    }
    attr = ippNextAttribute(ipp.get());
  }
  // The message is built only when the check fails, that is when attr is not null, so ippGetName
  // is never given null here.
  EXPECT_EQ(attr, nullptr) << "unexpected attribute " << ippGetName(attr);
}

TEST(PrinterAttributes, MediaListsHoldTheSizesInOrder)
{
  Ipp ipp = Printer().build();
  // Both lists must hold all 27 names, in kSizeNames' order.
  const std::vector<std::string> sizes(std::begin(kSizeNames), std::end(kSizeNames));
  EXPECT_EQ(strings(ipp.get(), "media-supported"), sizes);
  EXPECT_EQ(strings(ipp.get(), "media-ready"), sizes);
}

struct FormatCase
{
  const char *pdl;
  const char *expectedDefault;
  std::vector<std::string> supported;
};

// The default is application/octet-stream whenever the host lists it, in any case, and otherwise
// the first format listed. An empty list leaves PWG raster alone as both default and supported.
TEST(PrinterAttributes, FormatLists)
{
  // Every printer takes PWG raster besides the host's formats: listed last, once.
  const FormatCase cases[] = {
      {"application/pdf", "application/pdf", {"application/pdf", "image/pwg-raster"}},
      {"image/jpeg,application/octet-stream,application/pdf",
       "application/octet-stream",
       {"image/jpeg", "application/octet-stream", "application/pdf", "image/pwg-raster"}},
      {"application/octet-stream,image/urf",
       "application/octet-stream",
       {"application/octet-stream", "image/urf", "image/pwg-raster"}},
      // Compared ignoring ASCII case; the value keeps its spelling.
      {"image/urf,Application/Octet-Stream",
       "Application/Octet-Stream",
       {"image/urf", "Application/Octet-Stream", "image/pwg-raster"}},
      {"image/urf,image/jpeg,image/png",
       "image/urf",
       {"image/urf", "image/jpeg", "image/png", "image/pwg-raster"}},
      // Empty pieces name no format.
      {"application/pdf,,image/jpeg,",
       "application/pdf",
       {"application/pdf", "image/jpeg", "image/pwg-raster"}},
      // A list that names PWG raster keeps its place.
      {"image/PWG-Raster,application/pdf",
       "image/PWG-Raster",
       {"image/PWG-Raster", "application/pdf"}},
  };
  for (const FormatCase &c : cases)
  {
    SCOPED_TRACE(c.pdl);
    Printer p;
    p.pdl = c.pdl;
    Ipp ipp = p.build();
    EXPECT_EQ(value(ipp.get(), "document-format-default"), c.expectedDefault);
    EXPECT_EQ(strings(ipp.get(), "document-format-supported"), c.supported);
  }
  // An empty pdl names no format, so PWG raster becomes the default.
  Printer none;
  none.pdl = "";
  Ipp ipp = none.build();
  EXPECT_EQ(value(ipp.get(), "document-format-default"), "image/pwg-raster");
  EXPECT_EQ(strings(ipp.get(), "document-format-supported"),
            std::vector<std::string>{"image/pwg-raster"});
  // The device ID names only the host's formats: what it told Apple clients stays.
  Printer urf;
  // image/pwg-raster is added to the supported list, yet the device ID below carries only PDF and
  // URF.
  urf.pdl = "application/pdf,image/urf";
  EXPECT_EQ(value(urf.build().get(), "printer-device-id"),
            "MFG:" + urf.make + ";MDL:" + urf.model + ";CMD:PDF,URF;");
}

struct DeviceIdCase
{
  const char *make;
  const char *model;
  const char *pdl;
  const char *id;
};

TEST(PrinterAttributes, DeviceId)
{
  // Known types map to short command names (PDF, JPEG, URF, PS, PCL, PNG), matched without regard
  // to case. An unknown type such as image/pwg-raster stays in full, and an octet-stream anywhere
  // but first is dropped.
  const DeviceIdCase cases[] = {
      {"Acme", "P1", "application/pdf,image/jpeg,image/urf", "MFG:Acme;MDL:P1;CMD:PDF,JPEG,URF;"},
      {"HP", "LaserJet", "application/postscript,application/vnd.hp-PCL,image/png",
       "MFG:HP;MDL:LaserJet;CMD:PS,PCL,PNG;"},
      // A leading octet-stream takes the place of "CMD:".
      {"Acme", "P1", "application/octet-stream,image/urf", "MFG:Acme;MDL:P1;,URF;"},
      {"Acme", "P1", "application/pdf,application/octet-stream,image/urf",
       "MFG:Acme;MDL:P1;CMD:PDF,URF;"},
      {"Acme", "P1", "application/octet-stream", "MFG:Acme;MDL:P1;;"},
      {"Acme", "P1", "IMAGE/JPEG,Application/PDF,image/pwg-raster",
       "MFG:Acme;MDL:P1;CMD:JPEG,PDF,image/pwg-raster;"},
      {"", "", "", "MFG:;MDL:;;"},
  };
  for (const DeviceIdCase &c : cases)
  {
    SCOPED_TRACE(c.pdl);
    Printer p;
    p.make = c.make;
    p.model = c.model;
    p.pdl = c.pdl;
    Ipp ipp = p.build();
    EXPECT_EQ(value(ipp.get(), "printer-device-id"), c.id);
    // The attribute in the set and the standalone function must give the same ID.
    EXPECT_EQ(printer_device_id(c.make, c.model, c.pdl), c.id);
  }
}

TEST(PrinterAttributes, DeviceIdIsCutAt1023BytesOnACharacterBoundary)
{
  // "MFG:" + 1018 bytes = 1022, then a two-byte character that no longer fits.
  const std::string make = std::string(1018, 'm') + "\xC3\xA9" + "tail";
  // The cut stops before the two-byte character, so neither "tail" nor the ;MDL part survives.
  const std::string id = printer_device_id(make.c_str(), "P1", "application/pdf");
  EXPECT_EQ(id, "MFG:" + std::string(1018, 'm'));
  EXPECT_TRUE(utf8_is_valid(id));

  // Pure ASCII is cut at exactly 1023 bytes.
  const std::string ascii =
      printer_device_id(std::string(2000, 'a').c_str(), "P1", "application/pdf");
  EXPECT_EQ(ascii.size(), 1023u);

  // Just fits: 1023 bytes with the final ";".
  const std::string fits(1023 - std::string("MFG:;MDL:P1;CMD:PDF;").size(), 'f');
  // The 20 fixed bytes leave 1003 for the make, giving exactly 1023, so nothing is cut.
  EXPECT_EQ(printer_device_id(fits.c_str(), "P1", "application/pdf"),
            "MFG:" + fits + ";MDL:P1;CMD:PDF;");
  Printer p;
  p.make = fits;
  p.model = "P1";
  p.pdl = "application/pdf";
  // The attribute in the set carries the same 1023-byte value, uncut.
  EXPECT_EQ(value(p.build().get(), "printer-device-id").size(), 1023u);
}

// media-source-supported appears only for 1 to 7 trays. Outside that range it is left out, while
// media-source-default stays auto in every case.
TEST(PrinterAttributes, MediaSourceOnlyForOneToSevenTrays)
{
  const struct
  {
    int trays;
    std::vector<std::string> sources;
  } cases[] = {
      {-1, {}},
      {0, {}},
      {1, {"auto"}},
      {3, {"auto", "tray-1", "tray-2"}},
      {7, {"auto", "tray-1", "tray-2", "tray-3", "tray-4", "tray-5", "tray-6"}},
      {8, {}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.trays);
    Printer p;
    p.trays = c.trays;
    Ipp ipp = p.build();
    // The attribute's presence is checked on its own, since strings gives an empty vector both
    // when it is absent and when it is empty.
    EXPECT_EQ(ippFindAttribute(ipp.get(), "media-source-supported", IPP_TAG_ZERO) != nullptr,
              !c.sources.empty());
    EXPECT_EQ(strings(ipp.get(), "media-source-supported"), c.sources);
    EXPECT_EQ(value(ipp.get(), "media-source-default"), "auto");
  }
}

// Any ppmColor above zero makes the printer colour. Zero or a negative value gives monochrome only
// and drops pages-per-minute-color, while pages-per-minute keeps its 10.
TEST(PrinterAttributes, ColourDependsOnColourPagesPerMinuteAboveZero)
{
  const struct
  {
    int ppmColor;
    const char *supported;
    const char *modes;
    const char *mode;
    const char *ppmColorValue;
  } cases[] = {
      {10, "true", "monochrome,color", "color", "10"},
      {0, "false", "monochrome", "monochrome", "<absent>"},
      {-1, "false", "monochrome", "monochrome", "<absent>"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.ppmColor);
    Printer p;
    p.ppmColor = c.ppmColor;
    Ipp ipp = p.build();
    EXPECT_EQ(value(ipp.get(), "color-supported"), c.supported);
    EXPECT_EQ(value(ipp.get(), "output-mode-supported"), c.modes);
    EXPECT_EQ(value(ipp.get(), "print-color-mode-supported"), c.modes);
    EXPECT_EQ(value(ipp.get(), "output-mode-default"), c.mode);
    EXPECT_EQ(value(ipp.get(), "print-color-mode-default"), c.mode);
    EXPECT_EQ(value(ipp.get(), "pages-per-minute-color"), c.ppmColorValue);
    EXPECT_EQ(value(ipp.get(), "pages-per-minute"), "10");
  }
}

// Any nonzero duplex value, -1 included, adds both two-sided modes, and the default stays
// one-sided.
TEST(PrinterAttributes, Duplex)
{
  for (int duplex : {0, 1, -1})
  {
    SCOPED_TRACE(duplex);
    Printer p;
    p.duplex = duplex;
    Ipp ipp = p.build();
    EXPECT_EQ(value(ipp.get(), "sides-supported"),
              duplex ? "one-sided,two-sided-long-edge,two-sided-short-edge" : "one-sided");
    EXPECT_EQ(value(ipp.get(), "sides-default"), "one-sided");
  }
}

// printer-uri-supported appends /ipp to the resource, printer-icons appends /icon.png, and the
// other three append a single /. An IPv6 address is bracketed and a space is percent-encoded.
TEST(PrinterAttributes, UrisFromHostNamePortAndResource)
{
  const struct
  {
    const char *hostname;
    int port;
    const char *resource;
    const char *printerUri;
    const char *iconUri;
    const char *moreInfo;
  } cases[] = {
      {"velmora-host", 8868, "/ipp/print/x", "ipp://velmora-host:8868/ipp/print/x/ipp",
       "http://velmora-host:8868/ipp/print/x/icon.png", "http://velmora-host:8868/ipp/print/x/"},
      {"desk.local", 631, "/printers/laser", "ipp://desk.local:631/printers/laser/ipp",
       "http://desk.local:631/printers/laser/icon.png", "http://desk.local:631/printers/laser/"},
      {"::1", 9100, "/ipp/print/x", "ipp://[::1]:9100/ipp/print/x/ipp",
       "http://[::1]:9100/ipp/print/x/icon.png", "http://[::1]:9100/ipp/print/x/"},
      {"velmora-host", 8868, "/ipp/print/two words",
       "ipp://velmora-host:8868/ipp/print/two%20words/ipp",
       "http://velmora-host:8868/ipp/print/two%20words/icon.png",
       "http://velmora-host:8868/ipp/print/two%20words/"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.resource);
    Printer p;
    p.hostname = c.hostname;
    p.port = c.port;
    p.resource = c.resource;
    Ipp ipp = p.build();
    EXPECT_EQ(first(ipp.get(), "printer-uri-supported"), c.printerUri);
    EXPECT_EQ(first(ipp.get(), "printer-icons"), c.iconUri);
    EXPECT_EQ(first(ipp.get(), "printer-more-info"), c.moreInfo);
    EXPECT_EQ(first(ipp.get(), "printer-supply-info-uri"), c.moreInfo);
    EXPECT_EQ(first(ipp.get(), "device-uri"), c.moreInfo);

    // The URI splits back into the parts it was made of.
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    // With HTTP_URI_CODING_ALL the parts come back decoded: the host without brackets, and "two
    // words" with its space.
    ASSERT_GE(httpSeparateURI(HTTP_URI_CODING_ALL,
                              first(ipp.get(), "printer-uri-supported").c_str(), scheme,
                              sizeof(scheme), user, sizeof(user), host, sizeof(host), &port,
                              resource, sizeof(resource)),
              HTTP_URI_STATUS_OK);
    EXPECT_STREQ(host, c.hostname);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(std::string(resource), std::string(c.resource) + "/ipp");
  }
}

// Reads an integer member of a collection.
int member(ipp_t *col, const char *name)
{
  return ippGetInteger(ippFindAttribute(col, name, IPP_TAG_INTEGER), 0);
}

TEST(MediaCol, EntryHoldsKeySizeMarginsAndTypeInOrder)
{
  // Dimensions are in hundredths of a millimetre, so 21000 x 29700 is 210 x 297 mm. A margin of 0
  // makes the entry borderless.
  Ipp col(create_media_col("iso_a4_210x297mm", "photographic-glossy", 21000, 29700, 0));
  const char *names[] = {"media-key",         "media-size",         "media-bottom-margin",
                         "media-left-margin", "media-right-margin", "media-top-margin",
                         "media-type"};
  ipp_attribute_t *attr = ippFirstAttribute(col.get());
  // The members must come in this exact order, with nothing after media-type.
  for (const char *name : names)
  {
    ASSERT_NE(attr, nullptr);
    EXPECT_STREQ(ippGetName(attr), name);
    attr = ippNextAttribute(col.get());
  }
  EXPECT_EQ(attr, nullptr);
  // The key joins the size name and the type, with _borderless added for a zero margin.
  EXPECT_EQ(value(col.get(), "media-key"), "iso_a4_210x297mm_photographic-glossy_borderless");
  EXPECT_EQ(value(col.get(), "media-type"), "photographic-glossy");
  ipp_t *size =
      ippGetCollection(ippFindAttribute(col.get(), "media-size", IPP_TAG_BEGIN_COLLECTION), 0);
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(member(size, "x-dimension"), 21000);
  EXPECT_EQ(member(size, "y-dimension"), 29700);
  for (const char *margin :
       {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"})
    EXPECT_EQ(member(col.get(), margin), 0) << margin;

  Ipp bordered(create_media_col("na_letter_8.5x11in", "auto", 21590, 27940, 635));
  // With margins of 635, the key has no _borderless suffix and the top margin holds 635.
  EXPECT_EQ(value(bordered.get(), "media-key"), "na_letter_8.5x11in_auto");
  EXPECT_EQ(member(bordered.get(), "media-top-margin"), 635);
}

// The media-key of each collection in a list, in order, or an empty vector when the list is
// absent.
std::vector<std::string> mediaKeys(ipp_t *ipp, const char *name)
{
  std::vector<std::string> keys;
  ipp_attribute_t *attr = ippFindAttribute(ipp, name, IPP_TAG_BEGIN_COLLECTION);
  for (int i = 0; attr && i < ippGetCount(attr); ++i)
    keys.push_back(value(ippGetCollection(attr, i), "media-key"));
  return keys;
}

TEST(MediaCol, DatabaseFollowsTheKindOfEachSize)
{
  Ipp ipp = Printer().build();
  const std::vector<std::string> keys = mediaKeys(ipp.get(), "media-col-database");
  // 148 entries by kind of size: 11 general sizes with 9 each (99), 3 photo sizes with 4 (12), 2
  // envelopes with 2 (4), and 11 label sizes with the remaining 33, that is 3 each. 11 + 3 + 2 +
  // 11 is the 27 sizes.
  ASSERT_EQ(keys.size(), 148u);
  // The first size (general), an envelope, a photo size and a label size, entry by entry.
  const std::vector<std::string> a3(keys.begin(), keys.begin() + 9);
  // A3 is a general size: every type in bordered form, plus borderless forms of auto and
  // photographic-glossy.
  EXPECT_EQ(a3, (std::vector<std::string>{
                    "iso_a3_297x420mm_auto", "iso_a3_297x420mm_auto_borderless",
                    "iso_a3_297x420mm_labels", "iso_a3_297x420mm_stationery",
                    "iso_a3_297x420mm_envelope", "iso_a3_297x420mm_photographic-glossy",
                    "iso_a3_297x420mm_photographic-glossy_borderless", "iso_a3_297x420mm_cd-dvd",
                    "iso_a3_297x420mm_other"}));
  // A4 starts at 9, so its borderless photo entry is at 9 + 6 = 15, the same place as in A3.
  EXPECT_EQ(keys[9], "iso_a4_210x297mm_auto");
  EXPECT_EQ(keys[15], "iso_a4_210x297mm_photographic-glossy_borderless");
  // After A3 and A4 (9 each): A5 is a photo size.
  const std::vector<std::string> a5(keys.begin() + 18, keys.begin() + 22);
  EXPECT_EQ(a5,
            (std::vector<std::string>{"iso_a5_148x210mm_auto", "iso_a5_148x210mm_auto_borderless",
                                      "iso_a5_148x210mm_photographic-glossy",
                                      "iso_a5_148x210mm_photographic-glossy_borderless"}));
  // A6 (general, 9), then DL: an envelope.
  EXPECT_EQ(keys[31], "iso_dl_110x220mm_auto");
  // A5's 4 entries end at 21 and A6's 9 end at 30, so DL starts at 31 with just _auto and
  // _envelope.
  EXPECT_EQ(keys[32], "iso_dl_110x220mm_envelope");
  // The last size is a label size, whose entries end with labels.
  const std::vector<std::string> last(keys.end() - 3, keys.end());
  EXPECT_EQ(last,
            (std::vector<std::string>{"custom_1.0x1.0in_auto", "custom_1.0x1.0in_auto_borderless",
                                      "custom_1.0x1.0in_labels"}));

  // Every entry: bordered ones have 635, borderless ones 0, and sizes match the key's size.
  ipp_attribute_t *db = ippFindAttribute(ipp.get(), "media-col-database", IPP_TAG_BEGIN_COLLECTION);
  int borderless = 0;
  for (int i = 0; i < ippGetCount(db); ++i)
  {
    ipp_t *col = ippGetCollection(db, i);
    // The _borderless suffix (ends_with is C++20) marks the zero-margin entries, which are also
    // counted for the total below.
    const bool isBorderless = keys[i].ends_with("_borderless");
    borderless += isBorderless;
    // Only the left margin is checked per entry: 635 (6.35 mm) for bordered entries and 0 for
    // borderless ones.
    EXPECT_EQ(member(col, "media-left-margin"), isBorderless ? 0 : 635) << keys[i];
  }
  // General sizes: 2 borderless each (11), photo: 2 (3), labels: 1 (11), envelopes: none.
  EXPECT_EQ(borderless, 11 * 2 + 3 * 2 + 11);
}

TEST(MediaCol, ReadyListsAutoEntriesWithoutBorderlessEnvelopes)
{
  Ipp ipp = Printer().build();
  const std::vector<std::string> keys = mediaKeys(ipp.get(), "media-col-ready");
  ASSERT_EQ(keys.size(), 52u);
  // Built from kSizeNames: each size's _auto entry, followed by _auto_borderless except for the
  // two envelopes, giving 27 + 25 = 52.
  std::vector<std::string> expected;
  for (const char *size : kSizeNames)
  {
    expected.push_back(std::string(size) + "_auto");
    if (std::string(size) != "iso_dl_110x220mm" && std::string(size) != "na_number-10_4.125x9.5in")
      expected.push_back(std::string(size) + "_auto_borderless");
  }
  EXPECT_EQ(keys, expected);

  ipp_t *col = ippGetCollection(
      ippFindAttribute(ipp.get(), "media-col-default", IPP_TAG_BEGIN_COLLECTION), 0);
  ASSERT_NE(col, nullptr);
  // The default is the executive size, bordered: 7.25 in x 2540 = 18415 and 10.5 in x 2540 = 26670
  // hundredths of a millimetre.
  EXPECT_EQ(value(col, "media-key"), "na_executive_7.25x10.5in_auto");
  ipp_t *size = ippGetCollection(ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION), 0);
  EXPECT_EQ(member(size, "x-dimension"), 18415);
  EXPECT_EQ(member(size, "y-dimension"), 26670);
  EXPECT_EQ(member(col, "media-bottom-margin"), 635);
}

TEST(PrinterAttributes, HostTextsAreRepairedAndCutToTheirSyntax)
{
  Printer p;
  p.name = "Caf\xC3\xA9 \xFF printer"; // valid é, then an invalid byte
  p.location = "Room \xE2\x82";        // cut-off euro sign
  p.make = "Ac\xC0\xAFme";             // overlong "/"
  Ipp ipp = p.build();
  // Each ill-formed piece becomes the three-byte replacement character. The overlong pair in make
  // gives two of them, and printer-info repeats the repaired name.
  EXPECT_EQ(value(ipp.get(), "printer-name"), "Caf\xC3\xA9 \xEF\xBF\xBD printer");
  EXPECT_EQ(value(ipp.get(), "printer-info"), "Caf\xC3\xA9 \xEF\xBF\xBD printer");
  EXPECT_EQ(value(ipp.get(), "printer-location"), "Room \xEF\xBF\xBD");
  EXPECT_EQ(value(ipp.get(), "printer-device-id"),
            "MFG:Ac\xEF\xBF\xBD\xEF\xBF\xBDme;MDL:P1;CMD:PDF,JPEG,URF;");

  // A long name: make-and-model 127 bytes, name syntax 255 bytes, text syntax 1023 bytes.
  std::string longName;
  for (int i = 0; i < 400; ++i)
    longName += "\xC3\xA9"; // 800 bytes of two-byte characters
  p.name = longName;
  p.location = std::string(1500, 'l');
  ipp = p.build();
  // A 127-byte limit would split the 64th two-byte character, so 126 bytes remain. Likewise, the
  // 255-byte name syntax keeps 254.
  EXPECT_EQ(value(ipp.get(), "printer-make-and-model"), longName.substr(0, 126));
  EXPECT_EQ(value(ipp.get(), "printer-name"), longName.substr(0, 254));
  EXPECT_EQ(value(ipp.get(), "printer-dns-sd-name"), longName.substr(0, 254));
  // The 800 bytes fit the 1023-byte text syntax whole, while the 1500-byte location is cut to
  // 1023.
  EXPECT_EQ(value(ipp.get(), "printer-info"), longName);
  EXPECT_EQ(value(ipp.get(), "printer-location"), std::string(1023, 'l'));
}

// The set on the wire: written into a buffer, read back, nothing lost or changed.
TEST(PrinterAttributes, SetSurvivesTheWireUnchanged)
{
  // Colour with 7 trays and monochrome with none cover the set with and without its optional
  // attributes.
  for (int colour : {10, 0})
  {
    Printer p;
    p.ppmColor = colour;
    p.trays = colour ? 7 : 0;
    Ipp ipp = p.build();
    // Version, operation and id make the set a whole message that ippWriteIO can write.
    ippSetVersion(ipp.get(), 2, 0);
    ippSetOperation(ipp.get(), IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippSetRequestId(ipp.get(), 1);
    velmora_test::IppBytes buffer;
    ASSERT_EQ(ippWriteIO(&buffer, velmora_test::writeIppBytes, 1, nullptr, ipp.get()),
              IPP_STATE_DATA);
    // ippLength predicts the encoded size, which must match the bytes written.
    EXPECT_EQ(buffer.bytes.size(), ippLength(ipp.get()));

    Ipp back(ippNew());
    ASSERT_EQ(ippReadIO(&buffer, velmora_test::readIppBytes, 1, nullptr, back.get()),
              IPP_STATE_DATA);
    // The reader consumed every byte, so nothing followed the message.
    EXPECT_EQ(buffer.readPos, buffer.bytes.size());
    ipp_attribute_t *a = ippFirstAttribute(ipp.get());
    ipp_attribute_t *b = ippFirstAttribute(back.get());
    int count = 0;
    // Walks both sets in step, so names must match position by position.
    for (; a && b; a = ippNextAttribute(ipp.get()), b = ippNextAttribute(back.get()), ++count)
    {
      ASSERT_STREQ(ippGetName(a), ippGetName(b));
      EXPECT_EQ(ippGetValueTag(a), ippGetValueTag(b)) << ippGetName(a);
      // Values are compared as formatted text, and each buffer is shrunk to the length
      // ippAttributeString returns.
      std::string va(65536, '\0'), vb(65536, '\0');
      va.resize(ippAttributeString(a, va.data(), va.size()));
      vb.resize(ippAttributeString(b, vb.data(), vb.size()));
      EXPECT_EQ(va, vb) << ippGetName(a);
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    // More than 80 attributes guards against both sets being empty or cut short in the same way.
    EXPECT_GT(count, 80);
  }
}

struct Utf8Case
{
  const char *in;
  const char *repaired;
};

TEST(Utf8Text, RepairReplacesEachIllFormedSubpart)
{
  const Utf8Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8"},     // é € 🖨
      {"a\x80z", "a\xEF\xBF\xBDz"},                 // stray continuation byte
      {"a\xC0\xAFz", "a\xEF\xBF\xBD\xEF\xBF\xBDz"}, // overlong, two subparts
      {"a\xE0\x80\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"a\xED\xA0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"}, // surrogate
      {"a\xF4\x90\x80\x80z",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"}, // above U+10FFFF
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},                       // cut-off sequence is one subpart
      {"a\xF0\x9F\x96", "a\xEF\xBF\xBD"},                     // cut off at the end
      {"\xFE\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Utf8Case &c : cases)
  {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_repair(c.in), c.repaired);
    EXPECT_TRUE(utf8_is_valid(utf8_repair(c.in)));
    // A text is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(utf8_is_valid(c.in), std::string(c.in) == c.repaired);
  }
  // A null pointer repairs to an empty string.
  EXPECT_EQ(utf8_repair(nullptr), "");
}

TEST(Utf8Text, CutNeverSplitsACharacter)
{
  const std::string text = "ab\xE2\x82\xAC"
                           "cd"; // a b € c d
  EXPECT_EQ(utf8_cut(text, 100), text);
  EXPECT_EQ(utf8_cut(text, 5), "ab\xE2\x82\xAC");
  // The euro sign takes bytes 3 to 5, so a limit of 3 or 4 drops it whole rather than splitting
  // it.
  EXPECT_EQ(utf8_cut(text, 4), "ab");
  EXPECT_EQ(utf8_cut(text, 3), "ab");
  EXPECT_EQ(utf8_cut(text, 2), "ab");
  EXPECT_EQ(utf8_cut(text, 0), "");
}

} // namespace

// The Apple raster decoder's page bounds hold the largest advertised media at the highest
// advertised URF resolution, with a margin of at most a fifth.
TEST(MediaCol, AppleRasterPageBoundsFitTheAdvertisedMedia)
{
  Ipp ipp = Printer().build();
  // Takes the largest number in the RS keyword: "RS300-600" splits at '-' into 300 and 600, giving
  // 600.
  ipp_attribute_t *urf = ippFindAttribute(ipp.get(), "urf-supported", IPP_TAG_KEYWORD);
  ASSERT_NE(urf, nullptr);
  int highest = 0;
  for (int i = 0; i < ippGetCount(urf); ++i)
  {
    std::string v = ippGetString(urf, i, nullptr);
    if (v.rfind("RS", 0) != 0)
      continue;
    for (std::size_t at = 2; at < v.size();)
    {
      std::size_t end = v.find('-', at);
      highest = std::max(highest, std::stoi(v.substr(at, end - at)));
      // When find returns npos, the scan ends after the last number.
      at = end == std::string::npos ? v.size() : end + 1;
    }
  }
  EXPECT_EQ(highest, static_cast<int>(URF_MAX_RESOLUTION));
  ipp_attribute_t *db = ippFindAttribute(ipp.get(), "media-col-database", IPP_TAG_BEGIN_COLLECTION);
  double widest = 0, longest = 0;
  for (int i = 0; i < ippGetCount(db); ++i)
  {
    ipp_t *size = ippGetCollection(
        ippFindAttribute(ippGetCollection(db, i), "media-size", IPP_TAG_BEGIN_COLLECTION), 0);
    // Hundredths of a millimetre divided by 2540 give inches, and inches times dpi give pixels.
    // For example, 42000 / 2540 x 600 is about 9921.
    const double x = member(size, "x-dimension") / 2540.0 * highest;
    const double y = member(size, "y-dimension") / 2540.0 * highest;
    // The short side of each size is measured against the short bound and the long side against
    // the long bound, whatever the order of x and y.
    widest = std::max(widest, std::min(x, y));
    longest = std::max(longest, std::max(x, y));
  }
  EXPECT_LE(widest, URF_MAX_SHORT_SIDE);
  EXPECT_LE(longest, URF_MAX_LONG_SIDE);
  // The bounds may exceed the largest media by at most a fifth, so the widest side times 1.2 must
  // reach the short bound.
  EXPECT_GE(widest * 1.2, URF_MAX_SHORT_SIDE);
  EXPECT_GE(longest * 1.2, URF_MAX_LONG_SIDE);
}
