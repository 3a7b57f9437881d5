// The printer description attributes and the media collections.
#include "service/ipp/printer_attributes.h"

#include "diagnostics/log.h"
#include "service/ipp/ipp_jobs.h"
#include "text/text_list.h"
#include "text/utf8_text.h"

#include <cups/cups.h>
#include <cups/http.h>

#include <climits>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

// Each size's kind decides which media types get media-col-database entries (has_entry), whether
// an entry also gets a zero-margin twin (has_borderless), and whether media-col-ready gets a
// borderless entry (envelopes never do).
enum
{
  KIND_GENERAL = 0,
  KIND_PHOTO = 1,
  KIND_ENVELOPE = 2,
  KIND_LABELS = 3
};

// One printer size. The name is the keyword listed in media-ready and media-supported and the
// first part of every media-key built for it. The width and length become the x-dimension and
// y-dimension values.
struct media_size
{
  const char *name;
  int width; // hundredths of millimetres
  // The same unit as width, reported as y-dimension; a few label sizes are longer across than down
  // (62x29 mm is 6200 by 2900).
  int length;
  // One of the KIND_ values; any other value gets no database entry, since has_entry and
  // has_borderless both fall through to false.
  int kind;
};

// The printer's sizes, in the order of every media list.
const media_size kSizes[] = {
    {"iso_a3_297x420mm", 29700, 42000, KIND_GENERAL},
    {"iso_a4_210x297mm", 21000, 29700, KIND_GENERAL},
    {"iso_a5_148x210mm", 14800, 21000, KIND_PHOTO},
    {"iso_a6_105x148mm", 10500, 14800, KIND_GENERAL},
    {"iso_dl_110x220mm", 11000, 22000, KIND_ENVELOPE},
    {"na_ledger_11x17in", 27940, 43180, KIND_GENERAL},
    {"na_executive_7.25x10.5in", 18415, 26670, KIND_GENERAL},
    {"na_statement_5.5x8.5in", 13970, 21590, KIND_GENERAL},
    {"na_legal_8.5x14in", 21590, 35560, KIND_GENERAL},
    {"na_letter_8.5x11in", 21590, 27940, KIND_GENERAL},
    {"na_number-10_4.125x9.5in", 10477, 24130, KIND_ENVELOPE},
    {"na_index-3x5_3x5in", 7620, 12700, KIND_GENERAL},
    {"oe_photo-l_3.5x5in", 8890, 12700, KIND_PHOTO},
    {"na_index-4x6_4x6in", 10160, 15240, KIND_GENERAL},
    {"na_5x7_5x7in", 12700, 17780, KIND_PHOTO},
    {"custom_4.0x4.0in", 10160, 10160, KIND_GENERAL},
    {"custom_100.0x34.0mm", 10000, 3400, KIND_LABELS},
    {"custom_100.0x100.0mm", 10000, 10000, KIND_LABELS},
    {"custom_102.0x192.0mm", 10200, 19200, KIND_LABELS},
    {"custom_100.0x150.0mm", 10000, 15000, KIND_LABELS},
    {"custom_2.0x4.0in", 5080, 10160, KIND_LABELS},
    {"custom_1.0x2.625in", 2540, 6668, KIND_LABELS},
    {"custom_29.0x42.0mm", 2900, 4200, KIND_LABELS},
    {"custom_29.0x90.0mm", 2900, 9000, KIND_LABELS},
    {"custom_62.0x29.0mm", 6200, 2900, KIND_LABELS},
    {"custom_62.0x100.0mm", 6200, 10000, KIND_LABELS},
    {"custom_1.0x1.0in", 2540, 2540, KIND_LABELS},
};
// Fixes the length of media-size-supported, media-ready, media-supported and the local size_names
// array.
constexpr int kSizeCount = static_cast<int>(sizeof(kSizes) / sizeof(kSizes[0]));

// Also the order of media-type-supported and of the inner loop of fill_media_col_database, so it
// sets the order of a size's database entries.
const char *const kTypes[] = {"auto",   "labels", "stationery", "envelope", "photographic-glossy",
                              "cd-dvd", "other"};
constexpr int kTypeCount = static_cast<int>(sizeof(kTypes) / sizeof(kTypes[0]));

// IPP limits of the two string syntaxes the host's texts go into.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kTextMax = 1023;
// Used for printer-make-and-model, which gets a tighter limit than the name syntax.
constexpr std::size_t kMakeAndModelMax = 127;

bool starts_with_photographic(const char *type)
{
  // Requires the hyphen, so of kTypes only "photographic-glossy" matches.
  return std::string_view(type).starts_with("photographic-");
}

// Which entries of media-col-database a size gets for a type.
bool has_entry(int kind, const char *type)
{
  const std::string_view t(type);
  // Worked count per size over the seven kTypes: a general size has all 7 entries, a photo size 2
  // (auto, photographic-glossy), an envelope 2 (auto, envelope) and a label size 2 (auto, labels).
  switch (kind)
  {
  case KIND_GENERAL: return true;
  case KIND_PHOTO: return t == "auto" || starts_with_photographic(type);
  case KIND_ENVELOPE: return t == "auto" || t == "envelope";
  case KIND_LABELS: return t == "auto" || t == "labels";
  }
  return false;
}

bool has_borderless(int kind, const char *type)
{
  const std::string_view t(type);
  // Only asked for types has_entry already accepted. A general or photo size gets 2 zero-margin
  // twins and a label size 1. Envelopes fall to the final false and get none.
  switch (kind)
  {
  case KIND_GENERAL:
  case KIND_PHOTO: // photo entries exist only for these two type families
    return t == "auto" || starts_with_photographic(type);
  case KIND_LABELS: return t == "auto";
  }
  return false;
}

// The pieces of the pdl list, in order. Empty pieces (",," or a trailing ",") name no
// format and are skipped: an empty mimeMediaType is not valid IPP.
std::vector<std::string> split_formats(const char *pdl)
{
  // A null pdl is split as an empty string.
  return split_list(pdl ? pdl : "");
}

// Maps a MIME type, compared without regard to case, to its short CMD keyword in the device ID; an
// unknown type is returned as it is. That return points into format, so it is only valid while
// format lives. printer_device_id appends it at once.
const char *device_id_keyword(const std::string &format)
{
  static const struct
  {
    const char *type;
    const char *keyword;
  } kKeywords[] = {
      {"application/pdf", "PDF"},
      {"application/postscript", "PS"},
      {"application/vnd.hp-PCL", "PCL"},
      {"image/jpeg", "JPEG"},
      {"image/png", "PNG"},
      {"image/urf", "URF"},
  };
  for (const auto &k : kKeywords)
    if (ascii_equal_ignoring_case(format, k.type))
      return k.keyword;
  return format.c_str();
}

// A text for a name or text attribute: repaired UTF-8, cut on a character boundary.
std::string wire_text(const char *text, std::size_t max_bytes)
{
  // Repair comes before the cut, so the byte limit counts the bytes actually sent.
  return utf8_cut(utf8_repair(text), max_bytes);
}

// IPP_CONST_TAG keeps the value pointers instead of copying the strings, so every string must
// outlive ipp; each caller in this file passes string literals.
void add_keywords(ipp_t *ipp, const char *name, const char *const *values, int count)
{
  ippAddStrings(ipp, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), name, count, nullptr, values);
}

void add_keyword(ipp_t *ipp, const char *name, const char *value)
{
  ippAddString(ipp, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), name, nullptr, value);
}

// Adds a uri attribute, or nothing when the URI could not be assembled (an empty uri
// value is not valid IPP).
void add_uri(ipp_t *ipp, const char *name, const std::string &uri)
{
  // An empty uri is what assemble_uri returns on failure.
  if (!uri.empty())
    ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_URI, name, nullptr, uri.c_str());
}

std::string assemble_uri(const char *scheme, const char *hostname, int port, const char *resource,
                         const char *suffix)
{
  char uri[HTTP_MAX_URI];
  // A status below HTTP_URI_STATUS_OK is a failure, such as a URI too long for the HTTP_MAX_URI
  // buffer.
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), scheme, nullptr,
                       hostname ? hostname : "", port, "%s%s", resource ? resource : "",
                       suffix) < HTTP_URI_STATUS_OK)
  {
    log_write(M_ERROR_LEVEL, "Unable to assemble the %s URI for \"%s\"\n", scheme,
              resource ? resource : "");
    return std::string();
  }
  return uri;
}

// Appends a media-col value for every entry due, or only counts them when attr is NULL.
int fill_media_col_database(ipp_t *ipp, ipp_attribute_t **attr)
{
  // count is both the index of the next value and the running total. The counting pass and the
  // filling pass walk the same loops, so they agree on how many slots there are.
  int count = 0;
  const auto put = [&](const media_size &size, const char *type, int margin) {
    if (attr)
    {
      // Each value is a full media-col whose media-key joins the size name and the type, with
      // "_borderless" added when margin is 0.
      ipp_t *col = create_media_col(size.name, type, size.width, size.length, margin);
      ippSetCollection(ipp, attr, count, col);
      ippDelete(col);
    }
    ++count;
  };
  for (const media_size &size : kSizes)
  {
    for (const char *type : kTypes)
    {
      if (!has_entry(size.kind, type))
        continue;
      // The bordered entry always comes before its borderless twin.
      put(size, type, MEDIA_MARGIN);
      if (has_borderless(size.kind, type))
        put(size, type, 0);
    }
  }
  // With the tables above this is 11 general sizes × 9 + 3 photo × 4 + 2 envelope × 2 + 11 labels
  // × 3 = 148.
  return count;
}

// What IPP Everywhere clients (Android, ChromeOS, Windows, Linux desktops) read beyond the
// AirPrint set, after it, so that the attributes an Apple client reads keep their values.
void add_everywhere_attributes(ipp_t *attrs, bool color)
{
  const ipp_tag_t P = IPP_TAG_PRINTER;
  add_keyword(attrs, "ipp-features-supported", "ipp-everywhere");
  // Identify-Printer shows a message naming the printer on the PC that shares it.
  add_keyword(attrs, "identify-actions-default", "display");
  add_keyword(attrs, "identify-actions-supported", "display");
  ippAddBoolean(attrs, P, "job-ids-supported", 1);
  ippAddBoolean(attrs, P, "preferred-attributes-supported", 0);
  // One dimensions-only collection per kSizes entry, in table order.
  ipp_attribute_t *sizes = ippAddCollections(attrs, P, "media-size-supported", kSizeCount, nullptr);
  for (int i = 0; i < kSizeCount; ++i)
  {
    ipp_t *size = ippNew();
    ippAddInteger(size, P, IPP_TAG_INTEGER, "x-dimension", kSizes[i].width);
    ippAddInteger(size, P, IPP_TAG_INTEGER, "y-dimension", kSizes[i].length);
    // The attribute was created with kSizeCount empty slots, so every index 0..kSizeCount-1 is set
    // here.
    ippSetCollection(attrs, &sizes, i, size);
    ippDelete(size);
  }
  // A job whose documents stop coming is aborted after the stall time.
  ippAddInteger(attrs, P, IPP_TAG_INTEGER, "multiple-operation-time-out", (int)JOB_STALL_TIMEOUT_S);
  add_keyword(attrs, "multiple-operation-time-out-action", "abort-job");
  add_keyword(attrs, "print-content-optimize-default", "auto");
  add_keyword(attrs, "print-content-optimize-supported", "auto");
  add_keyword(attrs, "print-rendering-intent-default", "auto");
  add_keyword(attrs, "print-rendering-intent-supported", "auto");
  // Sent out-of-band as unknown because no location coordinates are known.
  ippAddOutOfBand(attrs, P, IPP_TAG_UNKNOWN, "printer-geo-location");
  add_keyword(attrs, "printer-get-attributes-supported", "document-format");
  ippAddString(attrs, P, IPP_TAG_TEXT, "printer-organization", nullptr, "");
  ippAddString(attrs, P, IPP_TAG_TEXT, "printer-organizational-unit", nullptr, "");
  static const char *const kinds[] = {"document", "envelope", "photo"};
  add_keywords(attrs, "printer-kind", kinds, 3);
  // PWG raster as the decoder takes it, at the resolutions Apple raster offers.
  static const int pwg_dpi[] = {300, 600};
  // The same array is passed for the x and y resolutions, so it offers 300x300 and 600x600 dpi.
  ippAddResolutions(attrs, P, "pwg-raster-document-resolution-supported", 2, IPP_RES_PER_INCH,
                    pwg_dpi, pwg_dpi);
  add_keyword(attrs, "pwg-raster-document-sheet-back", "normal");
  static const char *const pwg_types[] = {"black_8", "sgray_8", "sgray_16", "srgb_8", "srgb_16"};
  // The first three types are grayscale. A color printer also gets srgb_8 and srgb_16, so the
  // order of pwg_types matters.
  add_keywords(attrs, "pwg-raster-document-type-supported", pwg_types, color ? 5 : 3);
}

} // namespace

// Returns a new media-col collection that the caller must ippDelete. The same margin goes on all
// four sides. For "iso_a4_210x297mm", "auto" and margin 0 the media-key is
// "iso_a4_210x297mm_auto_borderless". snprintf cuts keys longer than 255 bytes.
ipp_t *create_media_col(const char *media, const char *type, int width, int length, int margin)
{
  ipp_t *col = ippNew();
  ipp_t *size = ippNew();
  char key[256];
  snprintf(key, sizeof(key), "%s_%s%s", media, type, margin == 0 ? "_borderless" : "");
  // key is a local buffer, so it is added without IPP_CONST_TAG.
  ippAddString(col, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-key", nullptr, key);
  ippAddInteger(size, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "x-dimension", width);
  ippAddInteger(size, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "y-dimension", length);
  ippAddCollection(col, IPP_TAG_PRINTER, "media-size", size);
  // Only the local handle is dropped here, after the size collection has been added to col.
  ippDelete(size);
  ippAddInteger(col, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "media-bottom-margin", margin);
  ippAddInteger(col, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "media-left-margin", margin);
  ippAddInteger(col, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "media-right-margin", margin);
  ippAddInteger(col, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "media-top-margin", margin);
  ippAddString(col, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-type", nullptr, type);
  return col;
}

// Joins the pdl's non-empty pieces with commas and appends image/pwg-raster unless a piece already
// names it, compared without regard to case. For example "application/pdf,,image/urf" gives
// "application/pdf,image/urf,image/pwg-raster", and a null pdl gives "image/pwg-raster".
std::string served_formats(const char *pdl)
{
  std::string list;
  bool pwg = false;
  for (const std::string &format : split_formats(pdl))
  {
    if (!list.empty())
      list += ',';
    list += format;
    pwg = pwg || ascii_equal_ignoring_case(format, "image/pwg-raster");
  }
  if (!pwg)
    list += list.empty() ? "image/pwg-raster" : ",image/pwg-raster";
  return list;
}

// Builds an IEEE 1284-style device ID. For make M, model X and pdl "application/pdf,image/urf" it
// gives "MFG:M;MDL:X;CMD:PDF,URF;". application/octet-stream pieces are left out of the CMD list.
std::string printer_device_id(const char *make, const char *model, const char *pdl)
{
  std::string id = "MFG:" + utf8_repair(make) + ";MDL:" + utf8_repair(model) + ";";
  const char *prefix = "CMD:";
  for (const std::string &format : split_formats(pdl))
  {
    if (!ascii_equal_ignoring_case(format, "application/octet-stream"))
    {
      id += prefix;
      id += device_id_keyword(format);
    }
    prefix = ",";
  }
  id += ";";
  // The whole ID is repaired once more and then cut to DEVICE_ID_MAX bytes, so a long make or
  // model can cut off the closing ";".
  return utf8_cut(utf8_repair(id.c_str()), DEVICE_ID_MAX);
}

// Builds the full printer description set, which the caller owns and must ippDelete. The other
// functions in this file (add_secure_printer_uri, set_printer_login, set_printer_defaults) edit
// attributes that this set creates.
ipp_t *create_printer_attributes(const char *hostname, const char *resource, const char *name,
                                 const char *uuid, const char *location, const char *make,
                                 const char *model, const char * /*icon*/, const char *pdl, int ppm,
                                 int ppm_color, int duplex, int port, int trays,
                                 const char * /*regtype*/, const char * /*directory*/)
{
  // The three URIs share host, port and resource and differ only in scheme and suffix. A failed
  // one is an empty string that add_uri leaves out.
  const std::string printer_uri = assemble_uri("ipp", hostname, port, resource, "/ipp");
  const std::string icon_uri = assemble_uri("http", hostname, port, resource, "/icon.png");
  const std::string more_info_uri = assemble_uri("http", hostname, port, resource, "/");
  log_write(M_INF_LEVEL, "printer-more-info=\"%s\"\n", more_info_uri.c_str());
  log_write(M_INF_LEVEL, "printer-uri=\"%s\"\n", printer_uri.c_str());

  // The printer name supplies make-and-model, name and info, each cut to the limit of its own
  // syntax.
  const std::string make_and_model = wire_text(name, kMakeAndModelMax);
  const std::string name_value = wire_text(name, kNameMax);
  const std::string info = wire_text(name, kTextMax);
  const std::string location_text = wire_text(location, kTextMax);
  const std::string device_id = printer_device_id(make, model, pdl);
  const std::string uuid_uri = "urn:uuid:" + utf8_repair(uuid);

  // The list is split again from served_formats, so it includes image/pwg-raster. format_values
  // holds pointers into formats, which lives until the function returns.
  const std::vector<std::string> formats = split_formats(served_formats(pdl).c_str());
  std::vector<const char *> format_values;
  const char *format_default = formats.empty() ? nullptr : formats.front().c_str();
  for (std::size_t i = 0; i < formats.size(); ++i)
  {
    format_values.push_back(formats[i].c_str());
    // The default is the first format, unless application/octet-stream appears after it, in which
    // case octet-stream becomes the default. For example
    // "application/pdf,application/octet-stream" defaults to octet-stream.
    if (i > 0 && ascii_equal_ignoring_case(formats[i], "application/octet-stream"))
      format_default = formats[i].c_str();
  }

  // A color page rate above zero is the only sign of color. It drives color-supported, the output
  // and color modes, pages-per-minute-color and the PWG raster types.
  const bool color = ppm_color > 0;
  ipp_t *attrs = ippNew();
  const ipp_tag_t P = IPP_TAG_PRINTER;

  ippAddString(attrs, P, IPP_CONST_TAG(IPP_TAG_CHARSET), "attributes-charset", nullptr, "utf-8");
  ippAddString(attrs, P, IPP_CONST_TAG(IPP_TAG_LANGUAGE), "attributes-natural-language", nullptr,
               "en-us");
  // Required of every IPP printer (clients read it before anything else they send).
  ippAddString(attrs, P, IPP_CONST_TAG(IPP_TAG_CHARSET), "charset-configured", nullptr, "utf-8");
  static const char *const charsets[] = {"us-ascii", "utf-8"};
  ippAddStrings(attrs, P, IPP_CONST_TAG(IPP_TAG_CHARSET), "charset-supported", 2, nullptr,
                charsets);
  ippAddBoolean(attrs, P, "color-supported", color);
  add_keyword(attrs, "compression-supported", "none");
  ippAddInteger(attrs, P, IPP_TAG_INTEGER, "copies-default", 1);
  ippAddRange(attrs, P, "copies-supported", 1, 999);
  // device-uri reuses the http more-info URI.
  add_uri(attrs, "device-uri", more_info_uri);
  if (format_default)
    ippAddString(attrs, P, IPP_TAG_MIMETYPE, "document-format-default", nullptr, format_default);
  if (!format_values.empty())
    ippAddStrings(attrs, P, IPP_TAG_MIMETYPE, "document-format-supported",
                  static_cast<int>(format_values.size()), nullptr, format_values.data());
  ippAddInteger(attrs, P, IPP_TAG_ENUM, "finishings-default", IPP_FINISHINGS_NONE);
  ippAddInteger(attrs, P, IPP_TAG_ENUM, "finishings-supported", IPP_FINISHINGS_NONE);
  ippAddString(attrs, P, IPP_CONST_TAG(IPP_TAG_LANGUAGE), "generated-natural-language-supported",
               nullptr, "en");
  static const char *const versions[] = {"1.0", "1.1", "2.0", "2.1"};
  add_keywords(attrs, "ipp-versions-supported", versions, 4);
  static const char *const creation[] = {"copies",
                                         "finishings",
                                         "ipp-attribute-fidelity",
                                         "job-hold-until",
                                         "job-name",
                                         "job-priority",
                                         "job-sheets",
                                         "media",
                                         "media-col",
                                         "multiple-document-handling",
                                         "number-up",
                                         "output-bin",
                                         "output-mode",
                                         "orientation-requested",
                                         "page-ranges",
                                         "print-quality",
                                         "printer-resolution",
                                         "sides"};
  // The count is written by hand; it must match the array, or values are dropped or read past its
  // end. The same holds for every literal count below.
  add_keywords(attrs, "job-creation-attributes-supported", creation, 18);
  // The largest document a job stores, in kilobytes.
  ippAddRange(attrs, P, "job-k-octets-supported", 0, (int)(DOCUMENT_MAX_BYTES / 1024));
  ippAddInteger(attrs, P, IPP_TAG_INTEGER, "job-priority-default", 50);
  ippAddInteger(attrs, P, IPP_TAG_INTEGER, "job-priority-supported", 100);
  static const char *const settable[] = {
      "copies",       "finishings",    "job-hold-until",     "job-name",
      "job-priority", "media",         "media-col",          "multiple-document-handling",
      "number-up",    "output-bin",    "output-mode",        "orientation-requested",
      "page-ranges",  "print-quality", "printer-resolution", "sides"};
  add_keywords(attrs, "job-settable-attributes-supported", settable, 16);
  ippAddString(attrs, P, IPP_CONST_TAG(IPP_TAG_NAME), "job-sheets-default", nullptr, "none");
  ippAddString(attrs, P, IPP_CONST_TAG(IPP_TAG_NAME), "job-sheets-supported", nullptr, "none");
  ippAddRange(attrs, P, "jpeg-k-octets-supported", 0, INT_MAX);
  ippAddRange(attrs, P, "jpeg-x-dimension-supported", 0, 65535);
  ippAddRange(attrs, P, "jpeg-y-dimension-supported", 1, 65535);
  // The only two margins the media collections use: borderless and MEDIA_MARGIN.
  static const int margins[] = {0, MEDIA_MARGIN};
  ippAddIntegers(attrs, P, IPP_TAG_INTEGER, "media-bottom-margin-supported", 2, margins);
  add_keyword(attrs, "media-type-default", "auto");
  add_keywords(attrs, "media-type-supported", kTypes, kTypeCount);
  add_keyword(attrs, "media-source-default", "auto");
  static const char *const sources[] = {"auto",   "tray-1", "tray-2", "tray-3",
                                        "tray-4", "tray-5", "tray-6"};
  // "auto" counts as one source, so trays=3 lists auto, tray-1 and tray-2. A value outside 1..7
  // leaves media-source-supported out.
  if (trays >= 1 && trays <= 7)
    add_keywords(attrs, "media-source-supported", sources, trays);

  // The default uses the executive size with its kSizes dimensions. set_printer_defaults later
  // needs this attribute to exist.
  ipp_t *col_default =
      create_media_col("na_executive_7.25x10.5in", "auto", 18415, 26670, MEDIA_MARGIN);
  ippAddCollection(attrs, P, "media-col-default", col_default);
  ippDelete(col_default);
  add_keyword(attrs, "media-default", "na_executive_7.25x10.5in");

  // Counted first, then filled in.
  ipp_attribute_t *database = ippAddCollections(attrs, P, "media-col-database",
                                                fill_media_col_database(attrs, nullptr), nullptr);
  fill_media_col_database(attrs, &database);

  static const char *const col_supported[] = {
      "media-bottom-margin", "media-left-margin", "media-right-margin", "media-size",
      "media-source",        "media-top-margin",  "media-type"};
  add_keywords(attrs, "media-col-supported", col_supported, 7);
  // Holds pointers to the kSizes literals; only those pointers are kept by the set, so the local
  // array can end with the function.
  const char *size_names[kSizeCount];
  for (int i = 0; i < kSizeCount; ++i)
    size_names[i] = kSizes[i].name;
  add_keywords(attrs, "media-ready", size_names, kSizeCount);

  // Two ready entries per size (bordered and borderless), one for envelopes: 25 × 2 + 2 = 52 with
  // the current table. This must match the loop below.
  int ready_count = 0;
  for (const media_size &size : kSizes)
    ready_count += size.kind == KIND_ENVELOPE ? 1 : 2;
  ipp_attribute_t *ready = ippAddCollections(attrs, P, "media-col-ready", ready_count, nullptr);
  int ready_index = 0;
  for (const media_size &size : kSizes)
  {
    // Bordered first, then borderless; envelopes skip the borderless one.
    for (int margin : {MEDIA_MARGIN, 0})
    {
      if (margin == 0 && size.kind == KIND_ENVELOPE)
        continue;
      ipp_t *col = create_media_col(size.name, "auto", size.width, size.length, margin);
      ippSetCollection(attrs, &ready, ready_index++, col);
      ippDelete(col);
    }
  }

  // set_printer_defaults accepts a media default only if it is listed here.
  add_keywords(attrs, "media-supported", size_names, kSizeCount);
  ippAddIntegers(attrs, P, IPP_TAG_INTEGER, "media-left-margin-supported", 2, margins);
  ippAddIntegers(attrs, P, IPP_TAG_INTEGER, "media-right-margin-supported", 2, margins);
  ippAddIntegers(attrs, P, IPP_TAG_INTEGER, "media-top-margin-supported", 2, margins);
  static const char *const handling[] = {"separate-documents-uncollated-copies",
                                         "separate-documents-collated-copies"};
  add_keywords(attrs, "multiple-document-handling-supported", handling, 2);
  ippAddBoolean(attrs, P, "multiple-document-jobs-supported", 0);
  ippAddString(attrs, P, IPP_CONST_TAG(IPP_TAG_LANGUAGE), "natural-language-configured", nullptr,
               "en");
  ippAddInteger(attrs, P, IPP_TAG_INTEGER, "number-up-default", 1);
  static const int number_up[] = {1, 2, 4, 6, 9, 16};
  ippAddIntegers(attrs, P, IPP_TAG_INTEGER, "number-up-supported", 6, number_up);
  static const int operations[] = {IPP_OP_PRINT_JOB,  IPP_OP_VALIDATE_JOB,
                                   IPP_OP_CREATE_JOB, IPP_OP_SEND_DOCUMENT,
                                   IPP_OP_CANCEL_JOB, IPP_OP_GET_JOB_ATTRIBUTES,
                                   IPP_OP_GET_JOBS,   IPP_OP_GET_PRINTER_ATTRIBUTES};
  // Only these eight operations are advertised.
  ippAddIntegers(attrs, P, IPP_TAG_ENUM, "operations-supported", 8, operations);
  // Sent as no-value, so no orientation default is given.
  ippAddOutOfBand(attrs, P, IPP_TAG_NOVALUE, "orientation-requested-default");
  static const int orientations[] = {IPP_ORIENT_PORTRAIT, IPP_ORIENT_LANDSCAPE,
                                     IPP_ORIENT_REVERSE_LANDSCAPE, IPP_ORIENT_REVERSE_PORTRAIT};
  ippAddIntegers(attrs, P, IPP_TAG_ENUM, "orientation-requested-supported", 4, orientations);
  ippAddBoolean(attrs, P, "page-ranges-supported", 1);
  ippAddRange(attrs, P, "pdf-k-octets-supported", 0, INT_MAX);
  static const char *const pdf_versions[] = {"adobe-1.2",        "adobe-1.3",        "adobe-1.4",
                                             "adobe-1.5",        "adobe-1.6",        "adobe-1.7",
                                             "iso-19005-1_2005", "iso-32000-1_2008", "pwg-5102.3"};
  add_keywords(attrs, "pdf-versions-supported", pdf_versions, 9);
  add_keyword(attrs, "output-bin-default", "auto");
  add_keyword(attrs, "output-bin-supported", "auto");
  static const char *const color_modes[] = {"monochrome", "color"};
  // "monochrome" comes first, so a non-color printer lists only it.
  add_keywords(attrs, "output-mode-supported", color_modes, color ? 2 : 1);
  add_keyword(attrs, "output-mode-default", color ? "color" : "monochrome");
  add_keywords(attrs, "print-color-mode-supported", color_modes, color ? 2 : 1);
  add_keyword(attrs, "print-color-mode-default", color ? "color" : "monochrome");
  ippAddInteger(attrs, P, IPP_TAG_INTEGER, "pages-per-minute", ppm);
  // Added only for color printers; the plain rate is always added.
  if (color)
    ippAddInteger(attrs, P, IPP_TAG_INTEGER, "pages-per-minute-color", ppm_color);
  add_keyword(attrs, "pdl-override-supported", "attempted");
  ippAddInteger(attrs, P, IPP_TAG_ENUM, "print-quality-default", IPP_QUALITY_NORMAL);
  static const int qualities[] = {IPP_QUALITY_DRAFT, IPP_QUALITY_NORMAL, IPP_QUALITY_HIGH};
  ippAddIntegers(attrs, P, IPP_TAG_ENUM, "print-quality-supported", 3, qualities);
  // Already repaired and cut by printer_device_id.
  ippAddString(attrs, P, IPP_TAG_TEXT, "printer-device-id", nullptr, device_id.c_str());
  add_uri(attrs, "printer-icons", icon_uri);
  ippAddBoolean(attrs, P, "printer-is-accepting-jobs", 1);
  ippAddString(attrs, P, IPP_TAG_TEXT, "printer-info", nullptr, info.c_str());
  ippAddString(attrs, P, IPP_TAG_TEXT, "printer-location", nullptr, location_text.c_str());
  ippAddString(attrs, P, IPP_TAG_TEXT, "printer-make-and-model", nullptr, make_and_model.c_str());
  add_uri(attrs, "printer-more-info", more_info_uri);
  add_uri(attrs, "printer-supply-info-uri", more_info_uri);
  ippAddString(attrs, P, IPP_TAG_NAME, "printer-name", nullptr, name_value.c_str());
  // The DNS-SD name is the same cut name.
  ippAddString(attrs, P, IPP_TAG_NAME, "printer-dns-sd-name", nullptr, name_value.c_str());
  ippAddResolution(attrs, P, "printer-resolution-default", IPP_RES_PER_INCH, 300, 300);
  static const int dpi[] = {72, 96, 150, 300, 600, 1200};
  // The same array is used for x and y, so each resolution is square.
  ippAddResolutions(attrs, P, "printer-resolution-supported", 6, IPP_RES_PER_INCH, dpi, dpi);
  // A single ipp URI; add_secure_printer_uri replaces it together with the two security attributes
  // below.
  add_uri(attrs, "printer-uri-supported", printer_uri);
  static const char *const printer_settable[] = {"printer-info", "printer-location"};
  add_keywords(attrs, "printer-settable-attributes-supported", printer_settable, 2);
  ippAddBoolean(attrs, P, "server-is-sharing-printers", 0);
  add_keyword(attrs, "sides-default", "one-sided");
  static const char *const sides[] = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  // Without duplex only "one-sided" is listed.
  add_keywords(attrs, "sides-supported", sides, duplex ? 3 : 1);
  // The values here line up with the single printer-uri-supported value.
  add_keyword(attrs, "uri-authentication-supported", "none");
  add_keyword(attrs, "uri-security-supported", "none");
  static const char *const which_jobs[] = {"completed",    "not-completed", "aborted",
                                           "all",          "canceled",      "pending",
                                           "pending-held", "processing",    "processing-stopped"};
  add_keywords(attrs, "which-jobs-supported", which_jobs, 9);
  static const char *const urf[] = {
      "W8",        "SRGB24", "ADOBERGB24-48",          "DM3", "CP255",   "OFU0",
      "IS1-4-5-7", "IFU0",   "MT1-2-3-7-8-9-10-11-12", "OB9", "PQ3-4-5", "RS300-600",
      "V1.5"};
  add_keywords(attrs, "urf-supported", urf, 13);
  // A failed URI is not possible here, but an empty uuid still gives the bare "urn:uuid:" prefix.
  add_uri(attrs, "printer-uuid", uuid_uri);
  add_everywhere_attributes(attrs, color);
  return attrs;
}

// Replaces the plain-only URI attributes with two parallel values: index 0 is the ipp URI with
// security "none", index 1 is the ipps URI with "tls". If either URI cannot be built, attrs is
// left unchanged, because it returns before anything is deleted.
void add_secure_printer_uri(ipp_t *attrs, const char *hostname, int port, const char *resource)
{
  const std::string plain = assemble_uri("ipp", hostname, port, resource, "/ipp");
  const std::string secure = assemble_uri("ipps", hostname, port, resource, "/ipp");
  if (plain.empty() || secure.empty())
    return;
  for (const char *name :
       {"printer-uri-supported", "uri-security-supported", "uri-authentication-supported"})
    if (ipp_attribute_t *attr = ippFindAttribute(attrs, name, IPP_TAG_ZERO))
      ippDeleteAttribute(attrs, attr);
  const char *const uris[] = {plain.c_str(), secure.c_str()};
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", 2, nullptr, uris);
  static const char *const security[] = {"none", "tls"};
  add_keywords(attrs, "uri-security-supported", security, 2);
  // Both URIs start with no authentication. set_printer_login then changes the last value.
  static const char *const authentication[] = {"none", "none"};
  add_keywords(attrs, "uri-authentication-supported", authentication, 2);
}

// Sets the authentication of the last URI to "basic". After add_secure_printer_uri that is the
// ipps URI; otherwise it is the only one. Call it after add_secure_printer_uri, which re-adds the
// attribute as "none","none" and would undo this.
void set_printer_login(ipp_t *attrs)
{
  ipp_attribute_t *attr = ippFindAttribute(attrs, "uri-authentication-supported", IPP_TAG_ZERO);
  if (!attr)
    return;
  int last = ippGetCount(attr) - 1;
  ippSetString(attrs, &attr, last, "basic");
}

namespace {

// value is one of the keyword values of the attribute named supported.
bool supports(ipp_t *attrs, const char *supported, const char *value)
{
  // False when the attribute is missing, so a default can't be set against an absent list.
  ipp_attribute_t *attr = ippFindAttribute(attrs, supported, IPP_TAG_KEYWORD);
  return attr && ippContainsString(attr, value);
}

// Replaces the single keyword value of name; 0 when the attribute is not there. The set's
// keywords are constant strings kept by pointer, so value must live as long as attrs.
int replace_keyword(ipp_t *attrs, const char *name, const char *value)
{
  ipp_attribute_t *attr = ippFindAttribute(attrs, name, IPP_TAG_KEYWORD);
  // Changes only value 0; the default attributes it is used for hold one value.
  return attr && ippSetString(attrs, &attr, 0, value);
}

// Sets <prefix>-default to value when <prefix>-supported lists it, as the static keyword of
// known that equals it.
template <std::size_t N>
int replace_listed(ipp_t *attrs, const std::string &prefix, const char *const (&known)[N],
                   const char *value)
{
  // value must equal a known keyword exactly, and it is the static keyword that gets stored, so
  // the caller's string need not outlive attrs. Example: "two-sided-long-edge" on a printer
  // without duplex is not in sides-supported, so it returns 0 and the default is left as it was.
  for (const char *keyword : known)
    if (std::string_view(keyword) == value)
      return supports(attrs, (prefix + "-supported").c_str(), keyword) &&
             replace_keyword(attrs, (prefix + "-default").c_str(), keyword);
  return 0;
}

} // namespace

// Applies each non-null, non-empty default, and returns 1 only if every one given was applied.
// Defaults that are null or empty are skipped and don't count as failures.
int set_printer_defaults(ipp_t *attrs, const char *media, const char *sides, const char *color_mode)
{
  int applied = 1;
  if (media && *media)
  {
    const media_size *size = nullptr;
    // Exact, case-sensitive match on the kSizes name; a name that is not in the table leaves size
    // null.
    for (const media_size &candidate : kSizes)
      if (std::string_view(candidate.name) == media)
        size = &candidate;
    ipp_attribute_t *col = ippFindAttribute(attrs, "media-col-default", IPP_TAG_BEGIN_COLLECTION);
    // Needs a known size, the media-col-default attribute from create_printer_attributes and a
    // listing in media-supported.
    if (size && col && supports(attrs, "media-supported", media))
    {
      ipp_t *value = create_media_col(size->name, "auto", size->width, size->length, MEDIA_MARGIN);
      // Replaces the single default collection with a bordered "auto" entry of that size.
      ippSetCollection(attrs, &col, 0, value);
      ippDelete(value);
      // size->name is a literal from kSizes, so the constant keyword can keep its pointer.
      replace_keyword(attrs, "media-default", size->name);
    }
    else
      applied = 0;
  }
  static const char *const kSides[] = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  static const char *const kColorModes[] = {"monochrome", "color"};
  if (sides && *sides)
    applied &= replace_listed(attrs, "sides", kSides, sides);
  if (color_mode && *color_mode)
    applied &= replace_listed(attrs, "print-color-mode", kColorModes, color_mode);
  if (!applied)
    log_write(M_ERROR_LEVEL, "A printer default its printer does not support was left out\n");
  return applied;
}

// Names come in kSizes order, the same order as media-supported and media-ready.
std::vector<std::string> printer_media_names()
{
  std::vector<std::string> names;
  for (const media_size &size : kSizes)
    names.emplace_back(size.name);
  return names;
}
