// Job options: attribute readers, the paper table and the bin mappings.
#include "printing/job_options.h"

#include "diagnostics/log.h"
#include "printing/print_device.h"
#include "text/utf8_text.h"

#include <cups/cups.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

// Rows are in code order, with width and length in tenths of a millimetre. GetJobPaper scans them
// front to back and returns the first match, so where rows share a size the earliest row wins a
// size lookup: Letter, Letter Small and Note all give Letter. The two reserved rows are 0 x 0 and
// can be reached only by name, because the size lookup needs both dimensions to be positive.
const std::array<PaperSizeEntry, PAPER_TABLE_SIZE> kPaperTable = {{
    {1, "Letter", 2159, 2794},
    {2, "Letter Small", 2159, 2794},
    {3, "Tabloid", 2794, 4318},
    {4, "Ledger", 4318, 2794},
    {5, "Legal", 2159, 3556},
    {6, "Statement", 1397, 2159},
    {7, "Executive", 1841, 2667},
    {8, "A3", 2970, 4200},
    {9, "A4", 2100, 2970},
    {10, "A4 Small", 2100, 2970},
    {11, "A5", 1480, 2100},
    {12, "B4", 2500, 3530},
    {13, "B5", 1760, 2500},
    {14, "Folio", 2159, 3302},
    {15, "Quarto", 2150, 2750},
    {16, "10x14", 2540, 3556},
    {17, "11x17", 2794, 4318},
    {18, "Note", 2159, 2794},
    {19, "Envelope #9", 984, 2254},
    {20, "Envelope #10", 1092, 2413},
    {21, "Envelope #11", 1207, 2636},
    {22, "Envelope #12", 1270, 2794},
    {23, "Envelope #14", 1397, 3048},
    {24, "C Sheet", 4318, 5588},
    {25, "D Sheet", 5588, 8636},
    {26, "E Sheet", 8636, 11176},
    {27, "Envelope DL", 1100, 2200},
    {28, "Envelope C5", 1620, 2290},
    {29, "Envelope C3", 3240, 4580},
    {30, "Envelope C4", 2290, 3240},
    {31, "Envelope C6", 1145, 1620},
    {32, "Envelope C6/C5", 1140, 2290},
    {33, "Envelope B4", 2500, 3530},
    {34, "Envelope B5", 1760, 2500},
    {35, "Envelope B6", 1250, 1760},
    {36, "Envelope Italy", 1100, 2300},
    {37, "Envelope Monarch", 984, 1905},
    {38, "Envelope Personal", 921, 1651},
    {39, "US Standard Fanfold", 3778, 2794},
    {40, "German Standard Fanfold", 2159, 3050},
    {41, "German Legal Fanfold", 2159, 3302},
    {42, "B4 ISO", 2500, 3530},
    {43, "Japanese Postcard", 1000, 1480},
    {44, "9x11", 2286, 2794},
    {45, "10x11", 2540, 2794},
    {46, "15x11", 3810, 2794},
    {47, "Envelope Invitation", 2200, 2200},
    {48, "Reserved 48", 0, 0},
    {49, "Reserved 49", 0, 0},
    {50, "Letter Extra", 2413, 3048},
    {51, "Legal Extra", 2413, 3810},
    {52, "Tabloid Extra", 3226, 4572},
    {53, "A4 Extra", 2362, 3228},
    {54, "Letter Transverse", 2159, 2794},
    {55, "A4 Transverse", 2100, 2970},
    {56, "Letter Extra Transverse", 2413, 3048},
    {57, "A Plus", 2270, 3560},
    {58, "B Plus", 3050, 4870},
    {59, "Letter Plus", 2159, 3226},
    {60, "A4 Plus", 2100, 3300},
    {61, "A5 Transverse", 1480, 2100},
    {62, "B5 Transverse", 1760, 2500},
    {63, "A3 Extra", 3228, 4456},
    {64, "A5 Extra", 1748, 2352},
    {65, "B5 Extra", 2016, 2768},
    {66, "A2", 4200, 5940},
    {67, "A3 Transverse", 2970, 4200},
    {68, "A3 Extra Transverse", 3228, 4456},
    {69, "Double Japanese Postcard", 2000, 1480},
    {70, "A6", 1050, 1480},
    {71, "Japanese Envelope Kaku #2", 2400, 3320},
    {72, "Japanese Envelope Kaku #3", 2160, 2776},
    {73, "Japanese Envelope Chou #3", 1200, 2356},
    {74, "Japanese Envelope Chou #4", 900, 2052},
    {75, "Letter Rotated", 2794, 2159},
    {76, "A3 Rotated", 4200, 2970},
    {77, "A4 Rotated", 2970, 2100},
    {78, "A5 Rotated", 2100, 1480},
    {79, "B4 JIS Rotated", 3530, 2500},
    {80, "B5 JIS Rotated", 2500, 1760},
    {81, "Japanese Postcard Rotated", 1480, 1000},
    {82, "Double Japanese Postcard Rotated", 1480, 2000},
    {83, "A6 Rotated", 1480, 1050},
    {84, "Japanese Envelope Kaku #2 Rotated", 3320, 2400},
    {85, "Japanese Envelope Kaku #3 Rotated", 2776, 2160},
    {86, "Japanese Envelope Chou #3 Rotated", 2356, 1200},
    {87, "Japanese Envelope Chou #4 Rotated", 2052, 900},
    {88, "B6 JIS", 1250, 1760},
    {89, "B6 JIS Rotated", 1760, 1250},
    {90, "12x11", 3048, 2794},
    {91, "Japanese Envelope You #4", 1050, 2350},
    {92, "Japanese Envelope You #4 Rotated", 2350, 1050},
    {93, "P16K", 7370, 10118},
    {94, "P32K", 5157, 7370},
    {95, "P32K Big", 5157, 7370},
    {96, "Envelope PRC 1", 3875, 6500},
    {97, "Envelope PRC 2", 4375, 7500},
    {98, "Envelope PRC 3", 4875, 8500},
    {99, "Envelope PRC 4", 3875, 9250},
    {100, "Envelope PRC 5", 4375, 10500},
    {101, "Envelope PRC 6", 4875, 11500},
    {102, "Envelope PRC 7", 3875, 13000},
    {103, "Envelope PRC 8", 4375, 14500},
    {104, "Envelope PRC 9", 4875, 16000},
    {105, "Envelope PRC 10", 3875, 17500},
    {106, "P16K Rotated", 10118, 7370},
    {107, "P32K Rotated", 7370, 5157},
    {108, "P32K Big Rotated", 7370, 5157},
    {109, "Envelope PRC 1 Rotated", 6500, 3875},
    {110, "Envelope PRC 2 Rotated", 7500, 4375},
    {111, "Envelope PRC 3 Rotated", 8500, 4875},
    {112, "Envelope PRC 4 Rotated", 9250, 3875},
    {113, "Envelope PRC 5 Rotated", 10500, 4375},
    {114, "Envelope PRC 6 Rotated", 11500, 4875},
    {115, "Envelope PRC 7 Rotated", 13000, 3875},
    {116, "Envelope PRC 8 Rotated", 14500, 4375},
    {117, "Envelope PRC 9 Rotated", 16000, 4875},
}};

// GetJobPaper returns this row by value when neither the media size nor the media name finds a
// table row.
const PaperSizeEntry kDefaultPaper = {0, "Custom Paper", 0, 0};

namespace {

// Gives the string at index as a std::string. A null result from ippGetString becomes empty, so
// callers can compare without null checks.
std::string text_value(ipp_attribute_t *attr, int index)
{
  const char *s = ippGetString(attr, index, nullptr);
  return s ? s : "";
}

// Only string-valued syntaxes count here, so the readers call ippGetString only on attributes that
// hold text.
bool is_text_tag(ipp_attribute_t *attr)
{
  switch (ippGetValueTag(attr))
  {
  case IPP_TAG_KEYWORD:
  case IPP_TAG_NAME:
  case IPP_TAG_TEXT:
  case IPP_TAG_NAMELANG:
  case IPP_TAG_TEXTLANG:
  case IPP_TAG_URI:
  case IPP_TAG_MIMETYPE:
  case IPP_TAG_LANGUAGE:
  case IPP_TAG_CHARSET: return true;
  default: return false;
  }
}

// Enum is accepted along with integer because IPP defines print-quality as an enum, while copies
// is an integer.
bool is_integer_tag(ipp_attribute_t *attr)
{
  return ippGetValueTag(attr) == IPP_TAG_INTEGER || ippGetValueTag(attr) == IPP_TAG_ENUM;
}

// An attribute without a name reads as the empty string, which matches none of the names the
// readers compare against.
const char *name_of(ipp_attribute_t *attr)
{
  const char *n = ippGetName(attr);
  return n ? n : "";
}

// Lower case, blanks trimmed at both ends.
std::string normalise_keyword(const std::string &keyword)
{
  // Example: "  Tray-2 " is trimmed to "Tray-2" and lowered to "tray-2", the form that the tray
  // and table lookups compare against.
  std::size_t b = 0, e = keyword.size();
  while (b < e && std::isspace(static_cast<unsigned char>(keyword[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(keyword[e - 1])))
    --e;
  std::string out = keyword.substr(b, e - b);
  for (char &c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// N of "tray-N" when the text after "tray-" starts with a digit.
std::optional<long> tray_number(const std::string &keyword)
{
  // At least one digit must follow the prefix, so "tray-", "tray-x" and "tray--1" are rejected and
  // the number is never negative. strtol stops at the first non-digit, so "tray-3a" gives 3.
  if (keyword.rfind("tray-", 0) != 0 || keyword.size() < 6 ||
      !std::isdigit(static_cast<unsigned char>(keyword[5])))
    return std::nullopt;
  // Saturates instead of overflowing on absurd numbers: such trays never exist.
  long n = std::strtol(keyword.c_str() + 5, nullptr, 10);
  return n;
}

} // namespace

// GetJobPrinterResolution copies the units enumerator byte for byte into an int, and this check
// stops the build if the two sizes differ.
static_assert(sizeof(ipp_res_t) == sizeof(int), "resolution units are read as an int");

// Every "copies" attribute is visited and the last value of the last usable one is kept, so a
// later duplicate overrides an earlier one. The result is 0 when no integer "copies" attribute
// with a value exists.
int GetJobCopies(ipp_t *attrs)
{
  int copies = 0;
  for (ipp_attribute_t *a = ippFirstAttribute(attrs); a; a = ippNextAttribute(attrs))
    if (!std::strcmp(name_of(a), "copies") && is_integer_tag(a) && ippGetCount(a) > 0)
      copies = ippGetInteger(a, ippGetCount(a) - 1);
  return copies;
}

int GetJobColorMode(ipp_t *attrs)
{
  // Both attribute names are read, and the last recognised value wins. A value other than
  // "monochrome" or "color" leaves the previous result in place, so "color" followed by "auto"
  // still gives 2. Only the first value of each attribute is looked at.
  int mode = 0;
  for (ipp_attribute_t *a = ippFirstAttribute(attrs); a; a = ippNextAttribute(attrs))
  {
    const char *n = name_of(a);
    if ((std::strcmp(n, "print-color-mode") && std::strcmp(n, "output-mode")) || !is_text_tag(a))
      continue;
    std::string v = text_value(a, 0);
    if (v == "monochrome")
      mode = 1;
    else if (v == "color")
      mode = 2;
  }
  return mode;
}

int GetJobSides(ipp_t *attrs)
{
  // Stays 1 when no text "sides" attribute exists; otherwise the last such attribute decides.
  int sides = 1;
  for (ipp_attribute_t *a = ippFirstAttribute(attrs); a; a = ippNextAttribute(attrs))
    if (!std::strcmp(name_of(a), "sides") && is_text_tag(a))
    {
      // The device mode's duplex values: short-edge binding is its own mode, or a
      // two-sided short-edge job would print long-edge (the back pages upside down).
      std::string value = text_value(a, 0);
      // Example: "two-sided-long-edge", and also any unknown or empty value, falls through to 2.
      sides = value == "one-sided" ? 1 : value == "two-sided-short-edge" ? 3 : 2;
    }
  return sides;
}

int GetJobPrintQuality(ipp_t *attrs)
{
  // Starts at 4 so that an absent print-quality behaves like IPP normal. The first value of the
  // last integer or enum attribute replaces it.
  int quality = 4;
  for (ipp_attribute_t *a = ippFirstAttribute(attrs); a; a = ippNextAttribute(attrs))
    if (!std::strcmp(name_of(a), "print-quality") && is_integer_tag(a) && ippGetCount(a) > 0)
      quality = ippGetInteger(a, 0);
  // IPP draft (3) gives -1 and high (5) gives -4. Normal (4) and every other value, including 0
  // and negative numbers, give -3.
  switch (quality)
  {
  case 3: return -1;
  case 5: return -4;
  default: return -3;
  }
}

void GetJobPrinterResolution(ipp_t *attrs, int &xres, int &yres, int &units)
{
  // All three are reset first, so a list with no usable resolution reports 0, 0, 0. A later valid
  // attribute overwrites an earlier one.
  xres = yres = units = 0;
  for (ipp_attribute_t *a = ippFirstAttribute(attrs); a; a = ippNextAttribute(attrs))
  {
    if (std::strcmp(name_of(a), "printer-resolution") || ippGetValueTag(a) != IPP_TAG_RESOLUTION ||
        ippGetCount(a) < 1)
      continue;
    ipp_res_t u = IPP_RES_PER_INCH;
    xres = ippGetResolution(a, 0, &yres, &u);
    // libcups stores the units byte from the wire as it came: read it as a number, never
    // as the enumeration (whose other values do not exist).
    std::memcpy(&units, &u, sizeof units);
  }
}

PaperSizeEntry GetJobPaper(ipp_t *attrs)
{
  // x and y stay 0 unless a media-size collection carries integer x-dimension and y-dimension
  // values. A missing dimension sets that one to 0, which turns off the size lookup.
  int x = 0, y = 0;
  std::string name;
  bool named = false;
  for (ipp_attribute_t *a = ippFirstAttribute(attrs); a; a = ippNextAttribute(attrs))
  {
    if (std::strcmp(name_of(a), "media-col") || ippGetValueTag(a) != IPP_TAG_BEGIN_COLLECTION)
      continue;
    // Only the first collection value of each media-col is read. If several media-col attributes
    // appear, members of the later ones overwrite those of earlier ones.
    ipp_t *col = ippGetCollection(a, 0);
    for (ipp_attribute_t *m = ippFirstAttribute(col); m; m = ippNextAttribute(col))
    {
      const char *n = name_of(m);
      if (!std::strcmp(n, "media-size") && ippGetValueTag(m) == IPP_TAG_BEGIN_COLLECTION)
      {
        ipp_t *size = ippGetCollection(m, 0);
        ipp_attribute_t *xd = ippFindAttribute(size, "x-dimension", IPP_TAG_INTEGER);
        ipp_attribute_t *yd = ippFindAttribute(size, "y-dimension", IPP_TAG_INTEGER);
        x = xd ? ippGetInteger(xd, 0) : 0;
        y = yd ? ippGetInteger(yd, 0) : 0;
      }
      else if ((!std::strcmp(n, "PageSize") || !std::strcmp(n, "media") ||
                !std::strcmp(n, "media-size-name")) &&
               is_text_tag(m))
      {
        name = text_value(m, 0);
        named = true;
      }
    }
  }
  // IPP media-size is in hundredths of a millimetre and the table in tenths, so each dimension is
  // divided by 10 with truncation. A4 sent as 21000 x 29700 becomes 2100 x 2970 and returns row 9;
  // 21009 would also become 2100. A size match takes precedence over a name when both are present.
  if (x > 0 && y > 0)
    for (const PaperSizeEntry &e : kPaperTable)
      if (e.width == x / 10 && e.length == y / 10)
        return e;
  // The name must equal a table name exactly, including case and spacing, so "A4" finds row 9 but
  // "a4" falls to the default.
  if (named)
    for (const PaperSizeEntry &e : kPaperTable)
      if (name == e.name)
        return e;
  return kDefaultPaper;
}

std::string GetJobMediaSource(ipp_t *attrs)
{
  // A top-level InputSlot and a media-col source compete in attribute order: whichever appears
  // last in the list sets the result.
  std::string source;
  bool found = false;
  for (ipp_attribute_t *a = ippFirstAttribute(attrs); a; a = ippNextAttribute(attrs))
  {
    const char *n = name_of(a);
    if (!std::strcmp(n, "InputSlot") && is_text_tag(a))
    {
      source = text_value(a, 0);
      found = true;
    }
    else if (!std::strcmp(n, "media-col") && ippGetValueTag(a) == IPP_TAG_BEGIN_COLLECTION)
    {
      ipp_t *col = ippGetCollection(a, 0);
      for (ipp_attribute_t *m = ippFirstAttribute(col); m; m = ippNextAttribute(col))
      {
        const char *mn = name_of(m);
        if ((!std::strcmp(mn, "PageSource") || !std::strcmp(mn, "source") ||
             !std::strcmp(mn, "media-source")) &&
            is_text_tag(m))
        {
          source = text_value(m, 0);
          found = true;
        }
      }
    }
  }
  // "auto" is returned only when nothing matched. An attribute present with an empty string yields
  // "", which MapMediaSourceToBin treats as a failure.
  return found ? source : "auto";
}

int MapMediaSourceToBin(ipp_t *attrs, const std::string &printerName)
{
  // The keyword can be empty only when a source attribute was present but empty, since
  // GetJobMediaSource otherwise returns the found text or "auto".
  std::string keyword = GetJobMediaSource(attrs);
  if (keyword.empty())
  {
    log_write(M_ERROR_LEVEL, "[Paper Tray]Failed to get media-source: '%s'\n", keyword.c_str());
    return BIN_AUTO;
  }
  // An empty printer name selects the fixed keyword table. Any other name consults that queue's
  // bin codes, where only "auto" and "tray-N" can map.
  int bin = printerName.empty() ? MapMediaSourceToStandardBin(keyword)
                                : MapMediaSourceToPrinterBin(keyword, printerName);
  // Both mapping functions report an unmappable keyword as -1, and this function turns that into
  // BIN_AUTO (7), so the caller always gets a bin.
  if (bin == -1)
  {
    log_write(M_ERROR_LEVEL, "[Paper Tray]Failed to map media-source: '%s'\n", keyword.c_str());
    return BIN_AUTO;
  }
  log_write(M_INF_LEVEL, "[Paper Tray]Mapped '%s' to DMBIN %d\n", keyword.c_str(), bin);
  return bin;
}

int MapMediaSourceToBinList(const std::string &keyword, const std::optional<std::vector<int>> &bins)
{
  std::string k = normalise_keyword(keyword);
  if (k.empty())
    return -1;
  // "auto" maps to BIN_AUTO whether or not a bin list is given.
  if (k == "auto")
    return BIN_AUTO;
  std::optional<long> n = tray_number(k);
  if (!n)
    return -1;
  // With a printer list, tray-N is an index into the list's non-zero codes, of which at most
  // JOB_MAX_KEPT_BINS are kept. With codes {7, 0, 258, 259} the kept list is {7, 258, 259}, so
  // tray-0 gives 7, tray-2 gives 259 and tray-3 gives -1.
  if (bins && !bins->empty())
  {
    std::vector<int> kept;
    for (int code : *bins)
      if (code != 0 && kept.size() < JOB_MAX_KEPT_BINS)
        kept.push_back(code);
    if (*n < 0 || static_cast<std::size_t>(*n) >= kept.size())
      return -1;
    return kept[static_cast<std::size_t>(*n)];
  }
  // With no list or an empty one, tray-0, tray-1 and tray-2 give 1, 2 and 3, and higher numbers
  // are offset by 256, so tray-3 gives 259. Anything above 65279, including a saturated LONG_MAX,
  // gives -1 because the comparison happens before the addition.
  switch (*n)
  {
  case 0: return 1;
  case 1: return 2;
  case 2: return 3;
  default: return *n > 65535 - 256 ? -1 : static_cast<int>(*n) + 256;
  }
}

int MapMediaSourceToPrinterBin(const std::string &keyword, const std::string &printerName)
{
  std::string k = normalise_keyword(keyword);
  if (k.empty())
    return -1;
  // Keywords other than "auto" and tray-N are passed on without opening the queue.
  // MapMediaSourceToBinList returns -1 for them, so a word like "manual" does not map on a named
  // printer.
  if (k == "auto" || !tray_number(k))
    return MapMediaSourceToBinList(k, std::nullopt);
  std::optional<std::vector<int>> bins;
  std::string error;
  std::optional<PrinterQueue> queue = PrinterQueue::open(printerName, &error);
  // A queue that cannot be opened and a queue that reports no bins both leave bins unset.
  // MapMediaSourceToBinList then uses its fixed tray-N numbering instead of failing.
  std::vector<int> codes = queue ? queue->binCodes() : std::vector<int>();
  if (!codes.empty())
    bins = std::move(codes);
  else
    log_write(M_ERROR_LEVEL, "DeviceCapabilities: Failed to get bin count for printer '%s'\n",
              printerName.c_str());
  return MapMediaSourceToBinList(k, bins);
}

int MapMediaSourceToStandardBin(const std::string &keyword)
{
  std::string k = normalise_keyword(keyword);
  if (k.empty())
    return -1;
  // Rows are matched exactly against the normalised keyword, first row first. Several keywords
  // share a bin; for example "main", "bottom" and "lower" all give 2.
  static const struct
  {
    const char *keyword;
    int bin;
  } table[] = {
      {"auto", 7},
      {"manual", 4},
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
  };
  for (const auto &row : table)
    if (k == row.keyword)
      return row.bin;
  // Keywords not in the table may still be tray-N. tray-1 to tray-3 give 1 to 3 and tray-4 gives
  // 11; tray-0 and tray-5 upward are offset by 255, so tray-0 gives 255 and tray-5 gives 260.
  if (std::optional<long> n = tray_number(k))
  {
    if (*n >= 1 && *n <= 3)
      return static_cast<int>(*n);
    if (*n == 4)
      return 11;
    // Compared before adding: a saturated number (LONG_MAX) must not overflow.
    return *n > 65535 - 255 ? -1 : static_cast<int>(*n) + 255;
  }
  // This is reached only for a keyword that is neither in the table nor of the tray-N form; the
  // caller gets -1.
  log_write(M_ERROR_LEVEL, "Unknown media-source: %s", k.c_str());
  return -1;
}

std::string GetBinDisplayName(int code)
{
  // Codes 12, 13 and 16 to 255, as well as zero and negative codes, have no name and fall through
  // to the Reserved text.
  switch (code)
  {
  case 1: return "Upper Tray";
  case 2: return "Lower Tray";
  case 3: return "Middle Tray";
  case 4: return "Manual Feed";
  case 5: return "Envelope Tray";
  case 6: return "Envelope Manual";
  case 7: return "Auto Select";
  case 8: return "Tractor Feed";
  case 9: return "Small Format";
  case 10: return "Large Format";
  case 11: return "Large Capacity";
  case 14: return "Cassette";
  case 15: return "Form Source";
  default: break;
  }
  // 64 bytes hold either template with any int. Example: 260 becomes "Device-Specific Bin
  // (ID=260)" and 12 becomes "Reserved Bin (ID=12)".
  char text[64];
  std::snprintf(text, sizeof text,
                code > 255 ? "Device-Specific Bin (ID=%d)" : "Reserved Bin (ID=%d)", code);
  return text;
}

namespace {

// The first n characters (code points) of UTF-8 text, and the rest from character n on.
std::string utf8_prefix(const std::string &s, std::size_t n, std::string *rest)
{
  // utf8_next moves i past one whole character, so the cut never splits a multibyte sequence. A
  // shorter string stops at its end. Example: "Büro" with n = 2 returns "Bü" (3 bytes) with rest
  // "ro".
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < n)
  {
    i = utf8_next(s, i);
    ++chars;
  }
  if (rest)
    *rest = s.substr(i);
  return s.substr(0, i);
}

} // namespace

void QuerySupportedPaperSources(const std::string &printerName)
{
  if (printerName.empty())
  {
    log_write(M_ERROR_LEVEL, "QuerySupportedPaperSources: Printer name is null or empty.\n");
    return;
  }
  std::string error;
  std::optional<PrinterQueue> queue = PrinterQueue::open(printerName, &error);
  if (!queue)
  {
    // The number logged is cupsLastError, the last error CUPS recorded for the failed open.
    log_write(M_ERROR_LEVEL, "OpenPrinter failed: Printer '%s', Error Code %u\n",
              printerName.c_str(), static_cast<unsigned>(cupsLastError()));
    return;
  }
  QuerySupportedPaperSources(printerName, *queue);
}

void QuerySupportedPaperSources(const std::string &printerName, const PrinterQueue &queue)
{
  // The device mode's device name field holds 31 characters; the port line shows what lies
  // beyond its sixteenth.
  std::string beyond;
  // The name is first cut to 31 characters and then split after character 16. Appending the
  // remainder rebuilds the 31-character prefix. A 40-character name therefore gives a device name
  // of its first 31 characters and a port line of characters 17 to 31. A name of 16 characters or
  // fewer gives an empty port line.
  std::string device = utf8_prefix(utf8_prefix(printerName, 31, nullptr), 16, &beyond);
  device += beyond;
  log_write(M_INF_LEVEL, "\n");
  log_write(M_INF_LEVEL, "=== Printer Information ===\n");
  log_write(M_INF_LEVEL, "Printer Name: %s\n", printerName.c_str());
  log_write(M_INF_LEVEL, "Device Name: %s\n", device.c_str());
  log_write(M_INF_LEVEL, "Port Name: %s\n", beyond.c_str());
  std::vector<int> codes = queue.binCodes();
  std::vector<std::string> names = queue.binNames();
  // A queue that reports no bin codes ends the listing after the printer lines.
  if (codes.empty())
  {
    log_write(M_ERROR_LEVEL, "No paper source information available (return value: %d)\n", 0);
    return;
  }
  log_write(M_INF_LEVEL, "Supported Paper Sources (%d):\n", static_cast<int>(codes.size()));
  // Codes and driver names are paired by position and numbered from 1 in the log.
  for (std::size_t i = 0; i < codes.size(); ++i)
  {
    std::string display = GetBinDisplayName(codes[i]);
    const std::string &driver = names[i];
    // The driver's own name is shown only when it is non-empty and differs from the standard
    // display name ignoring ASCII case, so "Upper Tray" against "UPPER TRAY" prints once.
    if (!driver.empty() && !ascii_equal_ignoring_case(driver, display))
      log_write(M_INF_LEVEL, "  [%d] [%s] [%s] (ID=%d)\n", static_cast<int>(i + 1), display.c_str(),
                driver.c_str(), codes[i]);
    else
      log_write(M_INF_LEVEL, "  [%d] [%s] (ID=%d)\n", static_cast<int>(i + 1), display.c_str(),
                codes[i]);
  }
}
