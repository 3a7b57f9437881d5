// The eSCL documents (see escl_xml.h).
#include "scanning/escl_xml.h"

#include "persistence/xml_document.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

// Declared on each root element so that the pwg: and scan: prefixes written by element() resolve.
constexpr char kNamespaces[] = "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\" "
                               "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\"";

// Appends <name>value</name> (value escaped) on a line of its own.
void element(std::string &out, const char *name, const std::string &value)
{
  // Only the value is escaped; the name is written as given, so callers pass fixed tag names.
  out += "<";
  out += name;
  out += ">";
  out += CXmlDocument::EscapeText(value);
  out += "</";
  out += name;
  out += ">\n";
}

void element(std::string &out, const char *name, long value)
{
  // Numbers are written in plain decimal, 300 as "300".
  element(out, name, std::to_string(value));
}

// The capabilities of one source: area, modes, formats, resolutions, intents.
void inputCaps(std::string &out, const char *name, const ScannerCaps &caps)
{
  // Platen, simplex feeder and duplex feeder all get this same block from the one ScannerCaps, so
  // they offer identical area, modes and resolutions.
  out += std::string("<scan:") + name + ">\n";
  element(out, "scan:MinWidth", SCAN_MIN_SIDE);
  element(out, "scan:MaxWidth", caps.maxWidth);
  element(out, "scan:MinHeight", SCAN_MIN_SIDE);
  element(out, "scan:MaxHeight", caps.maxHeight);
  element(out, "scan:MaxScanRegions", 1);
  out += "<scan:SettingProfiles>\n<scan:SettingProfile>\n<scan:ColorModes>\n";
  if (caps.colour)
    element(out, "scan:ColorMode", "RGB24");
  if (caps.grey)
    element(out, "scan:ColorMode", "Grayscale8");
  out += "</scan:ColorModes>\n<scan:DocumentFormats>\n";
  // Each format is listed twice, as DocumentFormat and as DocumentFormatExt, with the same type
  // string.
  for (const char *format : ESCL_FORMATS)
  {
    element(out, "pwg:DocumentFormat", format);
    element(out, "scan:DocumentFormatExt", format);
  }
  out += "</scan:DocumentFormats>\n<scan:SupportedResolutions>\n<scan:DiscreteResolutions>\n";
  for (int dpi : caps.resolutions)
  {
    out += "<scan:DiscreteResolution>\n";
    element(out, "scan:XResolution", dpi);
    element(out, "scan:YResolution", dpi);
    out += "</scan:DiscreteResolution>\n";
  }
  out += "</scan:DiscreteResolutions>\n</scan:SupportedResolutions>\n"
         "<scan:ColorSpaces>\n<scan:ColorSpace>sRGB</scan:ColorSpace>\n</scan:ColorSpaces>\n"
         "</scan:SettingProfile>\n</scan:SettingProfiles>\n<scan:SupportedIntents>\n";
  // Every intent is offered whatever the scanner is; escl_read_settings never reads an Intent.
  for (const char *intent : {"Document", "TextAndGraphic", "Photo", "Preview"})
    element(out, "scan:Intent", intent);
  out += "</scan:SupportedIntents>\n";
  // Takes the last offered resolution, so caps.resolutions must not be empty here.
  element(out, "scan:MaxOpticalXResolution", caps.resolutions.back());
  element(out, "scan:MaxOpticalYResolution", caps.resolutions.back());
  element(out, "scan:RiskyLeftMargin", 0);
  element(out, "scan:RiskyRightMargin", 0);
  element(out, "scan:RiskyTopMargin", 0);
  element(out, "scan:RiskyBottomMargin", 0);
  out += std::string("</scan:") + name + ">\n";
}

const char *adfState(const EsclStatusView &status)
{
  // A feeder failure of the newest job becomes the feeder's state; otherwise it is Processing
  // while that job is active and Loaded when not.
  switch (status.lastFailure)
  {
  case ScanFailure::FeederEmpty: return "ScannerAdfEmpty";
  case ScanFailure::Jammed: return "ScannerAdfJam";
  case ScanFailure::CoverOpen: return "ScannerAdfHatchOpen";
  default: return status.busy ? "ScannerAdfProcessing" : "ScannerAdfLoaded";
  }
}

const char *jobReason(const EsclJobView &job)
{
  // A Canceled job with a TimedOut failure reads as aborted by the system; any other cancel reads
  // as by the user.
  switch (job.state)
  {
  case ScanJobState::Pending: return "JobQueued";
  case ScanJobState::Processing: return "JobScanning";
  case ScanJobState::Completed: return "JobCompletedSuccessfully";
  case ScanJobState::Canceled:
    return job.failure == ScanFailure::TimedOut ? "AbortedBySystem" : "JobCanceledByUser";
  // An aborted job takes its reason from its failure in the switch below.
  case ScanJobState::Aborted: break;
  }
  switch (job.failure)
  {
  case ScanFailure::FeederEmpty: return "InputTrayEmpty";
  case ScanFailure::Jammed: return "MediaJam";
  case ScanFailure::CoverOpen: return "CoverOpen";
  case ScanFailure::Busy: return "ResourcesAreNotReady";
  default: return "AbortedBySystem";
  }
}

// ---- Reading ----

// The local name of a tag ("scan:XResolution" -> "XResolution").
std::string localName(const std::string &name)
{
  // rfind keeps only what follows the last colon; a name without a prefix comes back unchanged.
  size_t colon = name.rfind(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string trim(const std::string &s)
{
  // All-blank input gives an empty string before find_last_not_of is needed.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos)
    return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A decimal number ("300", " 300.0 "); -1 when there are no digits. Bounded, never overflows.
long number(const std::string &text)
{
  std::string t = trim(text);
  long value = 0;
  size_t i = 0;
  // One leading '+' is allowed; "-5" and "abc" give -1, and digits stop at the first other
  // character, so " 300.0 " gives 300.
  if (i < t.size() && t[i] == '+')
    i++;
  if (i >= t.size() || !isdigit((unsigned char)t[i]))
    return -1;
  for (; i < t.size() && isdigit((unsigned char)t[i]); i++)
    value = std::min(value * 10 + (t[i] - '0'), 100000000L);
  return value;
}

bool containsNoCase(const std::string &haystack, const char *needle)
{
  size_t n = strlen(needle);
  // Writing i + n <= size avoids the unsigned wrap that size - n would give for a needle longer
  // than the haystack.
  for (size_t i = 0; i + n <= haystack.size(); i++)
    if (!strncasecmp(haystack.c_str() + i, needle, n))
      return true;
  return false;
}

// The nearest offered resolution.
int nearestResolution(const std::vector<int> &offered, long want)
{
  // offered must not be empty, and a tie keeps the earlier value. For 150, 300, 600 and want 400,
  // 300 wins: distance 100 beats 250, and 600's 200 is not less.
  int best = offered.front();
  for (int dpi : offered)
    if (std::labs(dpi - want) < std::labs(best - want))
      best = dpi;
  return best;
}

std::size_t pageBytes(const ScanSettings &s)
{
  // Pixels per side are units times dpi over SCAN_UNITS_PER_INCH plus one, so the estimate never
  // falls short of the page.
  std::size_t w = std::size_t(s.width) * std::size_t(s.resolution) / SCAN_UNITS_PER_INCH + 1;
  std::size_t h = std::size_t(s.height) * std::size_t(s.resolution) / SCAN_UNITS_PER_INCH + 1;
  // Three bytes a pixel for colour, one for grey.
  return w * h * (s.colour ? 3 : 1);
}

} // namespace

std::string escl_capabilities_xml(const ScannerCaps &caps, const EsclIdentity &identity)
{
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += std::string("<scan:ScannerCapabilities ") + kNamespaces + ">\n";
  element(out, "pwg:Version", ESCL_VERSION);
  element(out, "pwg:MakeAndModel", identity.name);
  element(out, "pwg:SerialNumber", identity.uuid);
  element(out, "scan:UUID", identity.uuid);
  element(out, "scan:AdminURI", identity.baseUri + "/");
  element(out, "scan:IconURI", identity.baseUri + "/icon.png");
  // Platen and Adf sections appear only for the sources the scanner has; a duplex feeder adds its
  // own duplex block and the Duplex option.
  if (caps.platen)
  {
    out += "<scan:Platen>\n";
    inputCaps(out, "PlatenInputCaps", caps);
    out += "</scan:Platen>\n";
  }
  if (caps.feeder)
  {
    out += "<scan:Adf>\n";
    inputCaps(out, "AdfSimplexInputCaps", caps);
    if (caps.duplex)
      inputCaps(out, "AdfDuplexInputCaps", caps);
    element(out, "scan:FeederCapacity", 50);
    out += "<scan:AdfOptions>\n";
    element(out, "scan:AdfOption", "DetectPaperLoaded");
    if (caps.duplex)
      element(out, "scan:AdfOption", "Duplex");
    out += "</scan:AdfOptions>\n</scan:Adf>\n";
  }
  out += "</scan:ScannerCapabilities>\n";
  return out;
}

std::string escl_status_xml(const EsclStatusView &status)
{
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += std::string("<scan:ScannerStatus ") + kNamespaces + ">\n";
  element(out, "pwg:Version", ESCL_VERSION);
  // busy follows the newest job's activity as status() set it; AdfState appears only for a scanner
  // with a feeder.
  element(out, "pwg:State", status.busy ? "Processing" : "Idle");
  if (status.feeder)
    element(out, "scan:AdfState", adfState(status));
  out += "<scan:Jobs>\n";
  for (const EsclJobView &job : status.jobs)
  {
    out += "<scan:JobInfo>\n";
    // Another client's job is shown without what would let one fetch or delete it.
    if (!job.uri.empty())
      element(out, "pwg:JobUri", job.uri);
    if (!job.id.empty())
      element(out, "pwg:JobUuid", job.id);
    element(out, "scan:Age", job.age);
    element(out, "pwg:ImagesCompleted", job.imagesCompleted);
    element(out, "pwg:ImagesToTransfer", job.imagesToTransfer);
    element(out, "pwg:JobState", scan_job_state_name(job.state));
    out += "<pwg:JobStateReasons>\n";
    element(out, "pwg:JobStateReason", jobReason(job));
    out += "</pwg:JobStateReasons>\n</scan:JobInfo>\n";
  }
  out += "</scan:Jobs>\n</scan:ScannerStatus>\n";
  return out;
}

int escl_read_settings(const std::string &body, EsclScanRequest *request, std::string *error)
{
  *request = EsclScanRequest{};
  if (body.size() > ESCL_SETTINGS_MAX_BYTES)
  {
    *error = "scan settings too long";
    return 413;
  }
  // No document type: no entities to expand, no external references to follow.
  if (containsNoCase(body, "<!DOCTYPE") || containsNoCase(body, "<!ENTITY"))
  {
    *error = "scan settings must not declare a document type or entities";
    return 400;
  }
  bool root = false;
  int elements = 0;
  size_t pos = 0;
  // Walks from each '<' to the next '>', reading only tag names and leaf text; nesting is not
  // checked.
  while ((pos = body.find('<', pos)) != std::string::npos)
  {
    size_t end = body.find('>', pos);
    if (end == std::string::npos)
      break;
    std::string tag = body.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    // Closing tags, processing instructions, comments and declarations are skipped and do not
    // count toward ESCL_SETTINGS_MAX_ELEMENTS.
    if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag[0] == '!')
      continue;
    // Every opening or self-closing tag counts, containers included.
    if (++elements > ESCL_SETTINGS_MAX_ELEMENTS)
    {
      *error = "scan settings have too many elements";
      return 400;
    }
    bool empty = tag.back() == '/';
    // The name ends at the first whitespace or '/', dropping attributes and the self-closing
    // slash: "scan:Duplex/" gives "Duplex".
    std::string name = localName(tag.substr(0, tag.find_first_of(" \t\r\n/")));
    // The root is recognised at any depth and position.
    if (name == "ScanSettings")
      root = true;
    if (empty)
      continue;
    // A leaf: its text runs to the next tag.
    size_t next = body.find('<', pos);
    // Text is taken only when the next tag closes: "<scan:XResolution>300</scan:XResolution>"
    // gives "300", while a container followed by a child tag gives nothing.
    if (next == std::string::npos || next + 1 >= body.size() || body[next + 1] != '/')
      continue;
    std::string value = trim(CXmlDocument::DecodeText(body.substr(pos, next - pos)));
    // take keeps the first non-empty string; takeNumber fills a field only while it is negative,
    // so a value number() rejected as -1 can still be filled by a later element.
    auto take = [&](std::string &into) {
      if (into.empty())
        into = value;
    };
    auto takeNumber = [&](long &into) {
      if (into < 0)
        into = number(value);
    };
    // Repeats: the first wins, except DocumentFormatExt, which always overwrites, so the last one
    // counts and beats any DocumentFormat. Duplex is on for "true" in any case or "1", off
    // otherwise.
    if (name == "InputSource")
      take(request->inputSource);
    else if (name == "ColorMode")
      take(request->colorMode);
    else if (name == "DocumentFormatExt")
      request->format = value; // the extension wins over DocumentFormat
    else if (name == "DocumentFormat" && request->format.empty())
      request->format = value;
    else if (name == "ContentRegionUnits")
      take(request->units);
    else if (name == "Duplex" && request->duplex < 0)
      request->duplex = (!strcasecmp(value.c_str(), "true") || value == "1") ? 1 : 0;
    else if (name == "XResolution")
      takeNumber(request->xResolution);
    else if (name == "YResolution")
      takeNumber(request->yResolution);
    else if (name == "XOffset")
      takeNumber(request->xOffset);
    else if (name == "YOffset")
      takeNumber(request->yOffset);
    else if (name == "Width")
      takeNumber(request->width);
    else if (name == "Height")
      takeNumber(request->height);
  }
  // Every other element may be missing; only the root is required.
  if (!root)
  {
    *error = "no ScanSettings element";
    return 400;
  }
  return 200;
}

ScanSettings escl_clamp_settings(const EsclScanRequest &request, const ScannerCaps &caps)
{
  ScanSettings s;
  // Feeder when asked for and present, or whenever there is no platen, so a platen request on a
  // feeder-only scanner still scans from the feeder.
  bool wantsFeeder =
      containsNoCase(request.inputSource, "feeder") || containsNoCase(request.inputSource, "adf");
  s.source = (wantsFeeder && caps.feeder) || !caps.platen ? ScanSource::Feeder : ScanSource::Platen;
  // Duplex needs the feeder source, a duplex scanner and a request value of exactly 1.
  s.duplex = s.source == ScanSource::Feeder && caps.duplex && request.duplex == 1;
  bool wantsGrey = containsNoCase(request.colorMode, "gray") ||
                   containsNoCase(request.colorMode, "grey") ||
                   containsNoCase(request.colorMode, "blackandwhite");
  // A grey request is honoured only when the scanner offers grey, else the scan is colour; without
  // one, colour follows caps.colour, so a grey-only scanner scans grey.
  s.colour = wantsGrey ? !caps.grey : caps.colour;
  long want = request.xResolution >= 0 ? request.xResolution : request.yResolution;
  // X resolution wins over Y; with neither, 300 is the target given to nearestResolution.
  s.resolution = nearestResolution(caps.resolutions, want >= 0 ? want : 300);

  // Regions in other units than three-hundredths of an inch are taken as the whole area.
  bool units = request.units.empty() || containsNoCase(request.units, "ThreeHundredthsOfInches");
  long x = units && request.xOffset >= 0 ? request.xOffset : 0;
  long y = units && request.yOffset >= 0 ? request.yOffset : 0;
  // Offsets are capped so that at least SCAN_MIN_SIDE remains: with maxWidth M, an x of M becomes
  // M - SCAN_MIN_SIDE.
  s.x = int(std::min<long>(x, caps.maxWidth - SCAN_MIN_SIDE));
  s.y = int(std::min<long>(y, caps.maxHeight - SCAN_MIN_SIDE));
  long w = units && request.width > 0 ? request.width : caps.maxWidth;
  long h = units && request.height > 0 ? request.height : caps.maxHeight;
  // Size is held between SCAN_MIN_SIDE and what remains after the offset; a missing or zero width
  // means full width, then cut to maxWidth - x.
  s.width = int(std::clamp<long>(w, SCAN_MIN_SIDE, caps.maxWidth - s.x));
  s.height = int(std::clamp<long>(h, SCAN_MIN_SIDE, caps.maxHeight - s.y));

  // An unknown or missing format type falls back to JPEG.
  if (!scan_format_from_type(request.format, &s.format))
    s.format = ScanFormat::Jpeg;
  // A page must fit into memory: lower the resolution until it does.
  while (pageBytes(s) > SCAN_PAGE_BYTES_MAX)
  {
    int lower = 0;
    // Takes the last offered value below the current one in the list's order; when none is lower
    // the loop stops, and the page may still exceed SCAN_PAGE_BYTES_MAX.
    for (int dpi : caps.resolutions)
      if (dpi < s.resolution)
        lower = dpi;
    if (!lower)
      break;
    s.resolution = lower;
  }
  return s;
}
