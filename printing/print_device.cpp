// The print interface on the local CUPS scheduler: queue capabilities, device modes, the
// page device and job submission.
#include "printing/print_device.h"

#include "printing/cups_scheduler.h"
#include "printing/page_stream.h"
#include "text/utf8_text.h"

#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Maps one bin code to its media-source keyword; both lookup directions scan the one table of
// these rows.
struct BinKeyword
{
  // Bin code as DeviceMode::defaultSource carries it.
  int bin;
  const char *keyword;
};

// The one table between bin codes and media-source keywords (see the header).
constexpr BinKeyword kBinKeywords[] = {
    {7, "auto"},
    {1, "top"},
    {2, "bottom"},
    {3, "middle"},
    {4, "manual"},
    {5, "envelope"},
    {8, "main-roll"},
    {9, "photo"},
    {11, "large-capacity"},
    {14, "main"},
    {15, "by-pass-tray"},
    {300, "alternate"},
    {301, "alternate-roll"},
    {302, "side"},
    {303, "left"},
    {304, "right"},
    {305, "rear"},
    {306, "center"},
    {307, "disc"},
    {308, "hagaki"},
};
constexpr int TRAY_BASE = 256; // tray-N -> 256 + N, N = 1..20
constexpr int ROLL_BASE = 280; // roll-N -> 280 + N, N = 1..10

// Reads the number after `prefix` in a keyword such as "tray-3". It returns it only when it has
// one or two digits, no leading zero, and lies in 1..max. For example, "tray-07", "tray-" and
// "tray-123" all give nullopt.
std::optional<int> numbered(const std::string &keyword, const char *prefix, int max)
{
  std::size_t n = std::strlen(prefix);
  // Checks the length before the digit loop, so the loop sees at most two digits and `v` stays
  // small.
  if (keyword.compare(0, n, prefix) != 0 || keyword.size() == n || keyword.size() > n + 2)
    return std::nullopt;
  int v = 0;
  for (std::size_t i = n; i < keyword.size(); ++i)
  {
    if (keyword[i] < '0' || keyword[i] > '9')
      return std::nullopt;
    v = v * 10 + (keyword[i] - '0');
  }
  // Rejecting a leading '0' keeps each number to one spelling, so keyword to code to keyword
  // returns the same text.
  if (v < 1 || v > max || keyword[n] == '0')
    return std::nullopt;
  return v;
}

// An IPP connection to the scheduler.
// The print path's connection: made within 30 s, its reads and writes left unbounded (a
// printer may take long to accept a page).
http_t *connect_scheduler()
{
  return velmora::connectScheduler(30000, false);
}

// Fills `m` from one media-col collection. The size comes from media-size, with 0 for a missing
// dimension. Each margin is set only when present, so absent margins keep their earlier values.
// The PWG name is set only when libcups knows the size.
void read_margins(ipp_t *col, QueueMedia &m)
{
  ipp_attribute_t *a;
  if ((a = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION)))
  {
    ipp_t *size = ippGetCollection(a, 0);
    ipp_attribute_t *x = ippFindAttribute(size, "x-dimension", IPP_TAG_INTEGER);
    ipp_attribute_t *y = ippFindAttribute(size, "y-dimension", IPP_TAG_INTEGER);
    m.width = x ? ippGetInteger(x, 0) : 0;
    m.length = y ? ippGetInteger(y, 0) : 0;
  }
  if ((a = ippFindAttribute(col, "media-left-margin", IPP_TAG_INTEGER)))
    m.left = ippGetInteger(a, 0);
  if ((a = ippFindAttribute(col, "media-right-margin", IPP_TAG_INTEGER)))
    m.right = ippGetInteger(a, 0);
  if ((a = ippFindAttribute(col, "media-top-margin", IPP_TAG_INTEGER)))
    m.top = ippGetInteger(a, 0);
  if ((a = ippFindAttribute(col, "media-bottom-margin", IPP_TAG_INTEGER)))
    m.bottom = ippGetInteger(a, 0);
  // Runs after the size is read, so a collection with no media-size looks up whatever size `m`
  // already held.
  if (pwg_media_t *pwg = pwgMediaForSize(m.width, m.length))
    m.name = pwg->pwg;
}

// Sizes are in hundredths of a millimetre, so 100 is 1 mm either way: 21000 and 21090 match, 21000
// and 21101 do not.
bool same_size(int a, int b)
{
  return std::abs(a - b) <= 100;
}

// A job name the scheduler accepts: valid UTF-8 (other bytes become '?') of at most
// SCHEDULER_JOB_NAME_MAX bytes, cut at a character boundary.
std::string job_name(const std::string &text)
{
  std::string out;
  std::size_t i = 0;
  while (i < text.size())
  {
    std::uint32_t c = 0;
    // A return of 0 marks bytes that do not start a valid UTF-8 character.
    std::size_t n = utf8_decode(text, i, &c);
    bool valid = n > 0;
    if (valid && c < 0x20)
      valid = false; // control characters
    std::string piece = valid ? text.substr(i, n) : std::string("?");
    // Stops before a piece that would pass the limit, so the name is never cut inside a character.
    if (out.size() + piece.size() > SCHEDULER_JOB_NAME_MAX)
      break;
    out += piece;
    // An invalid byte uses up only itself, so decoding picks up again at the next byte. A control
    // character is a single byte, so stepping by 1 also skips exactly it.
    i += valid ? n : 1;
  }
  // Empty input gives "Untitled" rather than an empty job name.
  return out.empty() ? std::string("Untitled") : out;
}

} // namespace

// Tries the table, then the tray range, then the roll range, then the queue's own list. For
// example, 259 gives "tray-3", 285 gives "roll-5", 514 gives the third entry of `queueSources`,
// and 256 gives "".
std::string binKeyword(int bin, const std::vector<std::string> *queueSources)
{
  for (const BinKeyword &row : kBinKeywords)
    if (row.bin == bin)
      return row.keyword;
  if (bin > TRAY_BASE && bin <= TRAY_BASE + 20)
    return "tray-" + std::to_string(bin - TRAY_BASE);
  if (bin > ROLL_BASE && bin <= ROLL_BASE + 10)
    return "roll-" + std::to_string(bin - ROLL_BASE);
  // The unsigned comparison against size() keeps the index inside the queue's list.
  if (queueSources && bin >= BIN_QUEUE_SPECIFIC_BASE &&
      static_cast<std::size_t>(bin - BIN_QUEUE_SPECIFIC_BASE) < queueSources->size())
    return (*queueSources)[static_cast<std::size_t>(bin - BIN_QUEUE_SPECIFIC_BASE)];
  return "";
}

// Runs the same order as binKeyword in reverse. A table keyword or tray/roll keyword wins over the
// queue's list. For example, "tray-3" is 259 even when the queue lists it, and an unknown third
// entry is BIN_QUEUE_SPECIFIC_BASE + 2 = 514.
int binCodeForKeyword(const std::string &keyword, const std::vector<std::string> *queueSources)
{
  for (const BinKeyword &row : kBinKeywords)
    if (keyword == row.keyword)
      return row.bin;
  if (std::optional<int> n = numbered(keyword, "tray-", 20))
    return TRAY_BASE + *n;
  if (std::optional<int> n = numbered(keyword, "roll-", 10))
    return ROLL_BASE + *n;
  if (queueSources)
    for (std::size_t i = 0; i < queueSources->size(); ++i)
      if ((*queueSources)[i] == keyword)
        return BIN_QUEUE_SPECIFIC_BASE + static_cast<int>(i);
  return -1;
}

// Makes one Get-Printer-Attributes request on a fresh connection and closes that connection before
// parsing. It then fills the capabilities from the response, and every attribute the queue leaves
// out keeps its default.
std::optional<QueueCapabilities> readQueueCapabilities(const std::string &queue, std::string *error)
{
  auto fail = [&](const std::string &why) -> std::optional<QueueCapabilities> {
    if (error)
      *error = why;
    return std::nullopt;
  };
  // The name goes into the queue URI's path, so it must be 1..127 bytes without '/', '#', '?',
  // space or tab.
  if (queue.empty() || queue.size() > 127 || queue.find_first_of("/#? \t") != std::string::npos)
    return fail("invalid queue name");
  http_t *http = connect_scheduler();
  if (!http)
    return fail("the CUPS scheduler cannot be reached");
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               velmora::schedulerQueueUri(queue).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char *const wanted[] = {"color-supported",
                                       "device-uri",
                                       "document-format-supported",
                                       "media-col-database",
                                       "media-col-default",
                                       "media-default",
                                       "media-source-supported",
                                       "printer-resolution-default",
                                       "printer-resolution-supported",
                                       "sides-supported",
                                       "printer-name"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof wanted / sizeof wanted[0]), nullptr, wanted);
  ipp_t *response = cupsDoRequest(http, request, "/");
  // The response is parsed after the connection closes; only `response` is used from here on.
  httpClose(http);
  // Every status up to successful-ok-conflicting-attributes counts as success.
  if (!response || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING)
  {
    std::string why = cupsLastErrorString() ? cupsLastErrorString() : "no answer";
    ippDelete(response);
    return fail(why);
  }
  QueueCapabilities caps;
  caps.name = queue;
  ipp_attribute_t *a;
  if ((a = ippFindAttribute(response, "device-uri", IPP_TAG_URI)))
    caps.deviceUri = ippGetString(a, 0, nullptr);
  // IPP_TAG_ZERO takes the attribute whatever its value tag. At most PRINTER_MAX_BINS sources are
  // kept, so bin codes fit the job options.
  if ((a = ippFindAttribute(response, "media-source-supported", IPP_TAG_ZERO)))
    for (int i = 0; i < ippGetCount(a) && caps.mediaSources.size() < PRINTER_MAX_BINS; ++i)
      if (const char *s = ippGetString(a, i, nullptr))
        caps.mediaSources.push_back(s);
  if ((a = ippFindAttribute(response, "media-col-database", IPP_TAG_BEGIN_COLLECTION)))
    for (int i = 0; i < ippGetCount(a); ++i)
    {
      QueueMedia m;
      read_margins(ippGetCollection(a, i), m);
      // Entries without a usable size are skipped, so every listed media has positive dimensions.
      if (m.width <= 0 || m.length <= 0)
        continue;
      // The first entry of a size wins: CUPS lists the bordered form before the borderless.
      bool known = std::any_of(caps.media.begin(), caps.media.end(), [&](const QueueMedia &k) {
        return k.width == m.width && k.length == m.length;
      });
      if (!known)
        caps.media.push_back(m);
    }
  if ((a = ippFindAttribute(response, "media-col-default", IPP_TAG_BEGIN_COLLECTION)))
    read_margins(ippGetCollection(a, 0), caps.defaultMedia);
  // The fallbacks run in order: media-col-default, then the media-default keyword, then Letter.
  // Each one runs only while no width has been found.
  if (caps.defaultMedia.width <= 0 &&
      (a = ippFindAttribute(response, "media-default", IPP_TAG_ZERO)))
    if (pwg_media_t *pwg = pwgMediaForPWG(ippGetString(a, 0, nullptr)))
    {
      caps.defaultMedia.width = pwg->width;
      caps.defaultMedia.length = pwg->length;
      caps.defaultMedia.name = pwg->pwg;
    }
  if (caps.defaultMedia.width <= 0)
  {
    // A queue that names no paper: Letter, as CUPS itself assumes.
    caps.defaultMedia.width = 21590;
    caps.defaultMedia.length = 27940;
    caps.defaultMedia.name = "na_letter_8.5x11in";
  }
  // Gives the x resolution of value `i` in dots per inch. Dots-per-centimetre values are scaled by
  // 2.54 and rounded, so 118 dpcm gives 300.
  auto dpi_of = [](ipp_attribute_t *res, int i) {
    int y;
    ipp_res_t units = IPP_RES_PER_INCH;
    int x = ippGetResolution(res, i, &y, &units);
    int raw; // the wire's byte, which need not be a value of the enumeration
    std::memcpy(&raw, &units, sizeof raw);
    return raw == IPP_RES_PER_CM ? static_cast<int>(std::lround(x * 2.54)) : x;
  };
  if ((a = ippFindAttribute(response, "printer-resolution-supported", IPP_TAG_RESOLUTION)))
    for (int i = 0; i < ippGetCount(a); ++i)
      caps.resolutions.push_back(dpi_of(a, i));
  if ((a = ippFindAttribute(response, "printer-resolution-default", IPP_TAG_RESOLUTION)))
    caps.defaultResolution = dpi_of(a, 0);
  if ((a = ippFindAttribute(response, "color-supported", IPP_TAG_BOOLEAN)))
    caps.colour = ippGetBoolean(a, 0);
  if ((a = ippFindAttribute(response, "sides-supported", IPP_TAG_KEYWORD)))
    for (int i = 0; i < ippGetCount(a); ++i)
      if (std::strncmp(ippGetString(a, i, nullptr), "two-sided", 9) == 0)
        caps.duplex = true;
  if ((a = ippFindAttribute(response, "document-format-supported", IPP_TAG_MIMETYPE)))
    for (int i = 0; i < ippGetCount(a); ++i)
      caps.formats.push_back(ippGetString(a, i, nullptr));
  ippDelete(response);
  return caps;
}

// Reads the capabilities once; the queue keeps its copy and never reads them again.
std::optional<PrinterQueue> PrinterQueue::open(const std::string &queue, std::string *error)
{
  std::optional<QueueCapabilities> caps = readQueueCapabilities(queue, error);
  if (!caps)
    return std::nullopt;
  PrinterQueue q;
  q.caps_ = std::move(*caps);
  return q;
}

// Paper comes out in tenths of a millimetre from hundredths: Letter's 21590 x 27940 gives 2159 x
// 2794.
DeviceMode PrinterQueue::defaultDeviceMode() const
{
  DeviceMode m;
  m.deviceName = caps_.name;
  m.fields = DM_COPIES | DM_DUPLEX | DM_PRINTQUALITY | DM_YRESOLUTION | DM_PAPERSIZE | DM_COLOR;
  m.printQuality = m.yResolution = caps_.defaultResolution > 0 ? caps_.defaultResolution : 600;
  m.paperWidth = caps_.defaultMedia.width / 10;
  m.paperLength = caps_.defaultMedia.length / 10;
  m.color = caps_.colour ? 2 : 1;
  // Without media sources, defaultSource keeps 7 but is unflagged, so startDoc sends no
  // media-source.
  if (!caps_.mediaSources.empty())
  {
    m.fields |= DM_DEFAULTSOURCE;
    // The queue's own list is passed so a queue-specific first source still gets a code.
    m.defaultSource = binCodeForKeyword(caps_.mediaSources.front(), &caps_.mediaSources);
  }
  return m;
}

// Codes match binNames() index by index; a keyword with no code would give -1 there.
std::vector<int> PrinterQueue::binCodes() const
{
  std::vector<int> codes;
  for (const std::string &k : caps_.mediaSources)
    codes.push_back(binCodeForKeyword(k, &caps_.mediaSources));
  return codes;
}

std::vector<std::string> PrinterQueue::binNames() const
{
  return caps_.mediaSources;
}

// Tries an exact portrait match, then a turned one, then falls back to the default media's
// margins. Input is in tenths of a millimetre and is scaled by 10 to compare with the queue's
// hundredths, so 2100 x 2970 searches for 21000 x 29700.
QueueMedia PrinterQueue::mediaFor(int widthTenths, int lengthTenths) const
{
  int w = widthTenths * 10, l = lengthTenths * 10;
  for (const QueueMedia &m : caps_.media)
    if (same_size(m.width, w) && same_size(m.length, l))
      return m;
  // Landscape papers (Ledger, the "Rotated" sizes) are the queue's portrait media turned.
  for (const QueueMedia &m : caps_.media)
    if (same_size(m.width, l) && same_size(m.length, w))
    {
      // A quarter turn moves each margin to the next edge: the landscape left is the portrait
      // bottom, top is left, right is top, and bottom is right.
      QueueMedia t = m;
      t.width = m.length;
      t.length = m.width;
      t.left = m.bottom;
      t.top = m.left;
      t.right = m.top;
      t.bottom = m.right;
      return t;
    }
  // For an unlisted size, only the margins come from the default media; the name is the PWG name
  // for the size, or "".
  QueueMedia d = caps_.defaultMedia;
  d.width = w;
  d.length = l;
  pwg_media_t *pwg = pwgMediaForSize(w, l);
  d.name = pwg ? pwg->pwg : "";
  return d;
}

// PWG raster wins wherever it appears in the list; PDF is chosen only when no raster entry exists.
std::optional<PageFormat> chooseFormat(const std::vector<std::string> &formats)
{
  bool pdf = false;
  for (const std::string &f : formats)
  {
    if (f == "image/pwg-raster")
      return PageFormat::PwgRaster;
    pdf = pdf || f == "application/pdf";
  }
  return pdf ? std::optional<PageFormat>(PageFormat::Pdf) : std::nullopt;
}

// ---- page device ----

struct PageDevice::Job
{
  http_t *http = nullptr;
  // The resource path used for both Send-Document and reading its response.
  std::string resource = "/";
  // Set once Send-Document has started; a second Send-Document on the same job is refused.
  bool sending = false; // Send-Document under way
  // The page encoder; it stays null when the document arrives through sendDocument.
  std::unique_ptr<PageStream> stream;
  // Counts pages written; endDoc completes the job only when this is above 0.
  int pages = 0;
};

// Keeps a pointer to `queue`, so the PrinterQueue must outlive the device.
std::unique_ptr<PageDevice> PageDevice::create(const PrinterQueue &queue, const DeviceMode &mode)
{
  std::optional<PageFormat> format = chooseFormat(queue.capabilities().formats);
  if (!format)
    return nullptr;
  std::unique_ptr<PageDevice> dev(new PageDevice);
  dev->queue_ = &queue;
  dev->format_ = *format;
  dev->applyMode(mode);
  return dev;
}

// A device destroyed with a document open cancels that job on the scheduler.
PageDevice::~PageDevice()
{
  if (job_)
    closeJob(true);
}

// Derives every page geometry field from the mode and the queue. It therefore runs only while no
// job is open, and startPage sizes its buffer from the results.
void PageDevice::applyMode(const DeviceMode &mode)
{
  mode_ = mode;
  const QueueCapabilities &caps = queue_->capabilities();
  // A negative printQuality such as -1..-4 draft..high is not a dpi, so it falls back to 600.
  int dpi = mode.printQuality > 0 ? mode.printQuality : 600;
  int ydpi = mode.yResolution > 0 ? mode.yResolution : dpi;
  // Like a driver, the device prints at a resolution the queue has: the nearest one.
  if (!caps.resolutions.empty() &&
      std::find(caps.resolutions.begin(), caps.resolutions.end(), dpi) == caps.resolutions.end())
  {
    int best = caps.resolutions.front();
    for (int r : caps.resolutions)
      if (std::abs(r - dpi) < std::abs(best - dpi))
        best = r;
    // An unsupported x resolution moves both axes to the nearest listed one; ties keep the earlier
    // entry. With a queue list of 300 and 1200, a request for 700 gives 300 on both axes.
    dpi = ydpi = best;
  }
  dpiX_ = std::clamp(dpi, DEVICE_MIN_DPI, DEVICE_MAX_DPI);
  dpiY_ = std::clamp(ydpi, DEVICE_MIN_DPI, DEVICE_MAX_DPI);
  if (mode.paperWidth > 0 && mode.paperLength > 0)
    media_ = queue_->mediaFor(mode.paperWidth, mode.paperLength);
  else
    media_ = caps.defaultMedia;
  auto px = [](int hmm, int dpi) {
    // Converts hundredths of a millimetre to pixels, rounding down; 64 bits keep the product from
    // overflowing int. A4 at 600 dpi is 21000*600/2540 = 4960 by 29700*600/2540 = 7015 pixels.
    return static_cast<int>(static_cast<std::int64_t>(hmm) * dpi / 2540);
  };
  physW_ = px(media_.width, dpiX_);
  physH_ = px(media_.length, dpiY_);
  offX_ = px(media_.left, dpiX_);
  offY_ = px(media_.top, dpiY_);
  // The floor of 1 keeps the printable area nonzero even when the margins cover the page.
  printW_ = std::max(1, physW_ - offX_ - px(media_.right, dpiX_));
  printH_ = std::max(1, physH_ - offY_ - px(media_.bottom, dpiY_));
  // The page is grey when the mode asks for monochrome or the queue has no colour.
  channels_ = (mode.color == 1 || !caps.colour) ? 1 : 3;
  // Each new mode resets logical units to device pixels until setMapping runs again.
  winW_ = winH_ = vpW_ = vpH_ = 1;
}

// Refused while a job is open, since the job's attributes and page buffer follow the mode it
// started with.
bool PageDevice::reset(const DeviceMode &mode)
{
  if (job_)
    return false;
  applyMode(mode);
  return true;
}

int PageDevice::caps(DeviceCap cap) const
{
  switch (cap)
  {
  case DeviceCap::LogPixelsX: return dpiX_;
  case DeviceCap::LogPixelsY: return dpiY_;
  case DeviceCap::HorzRes: return printW_;
  case DeviceCap::VertRes: return printH_;
  case DeviceCap::PhysicalOffsetX: return offX_;
  case DeviceCap::PhysicalOffsetY: return offY_;
  case DeviceCap::PhysicalWidth: return physW_;
  case DeviceCap::PhysicalHeight: return physH_;
  }
  return 0;
}

// Extents that are zero or negative are ignored, so the conversions below never divide by zero.
void PageDevice::setMapping(int windowWidth, int windowHeight, int viewportWidth,
                            int viewportHeight)
{
  if (windowWidth > 0 && windowHeight > 0 && viewportWidth > 0 && viewportHeight > 0)
  {
    winW_ = windowWidth;
    winH_ = windowHeight;
    vpW_ = viewportWidth;
    vpH_ = viewportHeight;
  }
}

int PageDevice::lpToDpX(double x) const
{
  // Rounded to the nearest pixel; with a window of 1000 and a viewport of 4960, x = 500 gives
  // 2480.
  return static_cast<int>(std::lround(x * vpW_ / winW_));
}
int PageDevice::lpToDpY(double y) const
{
  return static_cast<int>(std::lround(y * vpH_ / winH_));
}
int PageDevice::dpToLpX(int x) const
{
  return static_cast<int>(std::lround(static_cast<double>(x) * winW_ / vpW_));
}
int PageDevice::dpToLpY(int y) const
{
  return static_cast<int>(std::lround(static_cast<double>(y) * winH_ / vpH_));
}

// The origin is the printable corner, so left and top are 0 and the far edges are the printable
// size in logical units.
void PageDevice::clipBox(int &left, int &top, int &right, int &bottom) const
{
  left = 0;
  top = 0;
  right = dpToLpX(printW_);
  bottom = dpToLpY(printH_);
}

// Sends Create-Job with the mode's job attributes. The document data follows later on this same
// connection through Send-Document.
bool PageDevice::startDoc(const std::string &documentName)
{
  if (job_)
    return false;
  auto job = std::make_unique<Job>();
  job->http = connect_scheduler();
  if (!job->http)
    return false;
  const QueueCapabilities &caps = queue_->capabilities();
  ipp_t *request = ippNewRequest(IPP_OP_CREATE_JOB);
  std::string uri = velmora::schedulerQueueUri(caps.name);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
               job_name(documentName).c_str());
  // A copies value of 0 or below is sent as 1.
  ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", std::max(1, mode_.copies));
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, sidesKeyword(mode_.duplex));
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr,
               channels_ == 1 ? "monochrome" : "color");
  ippAddResolution(request, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, dpiX_, dpiY_);
  // Builds media-col from the media's exact size, plus media-source only when the mode flags a
  // source that has a keyword.
  ipp_t *col = ippNew();
  ipp_t *size = ippNew();
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", media_.width);
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", media_.length);
  ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
  ippDelete(size);
  if (mode_.fields & DM_DEFAULTSOURCE)
  {
    std::string source = binKeyword(mode_.defaultSource, &caps.mediaSources);
    if (!source.empty())
      ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, source.c_str());
  }
  ippAddCollection(request, IPP_TAG_JOB, "media-col", col);
  ippDelete(col);
  ipp_t *response = cupsDoRequest(job->http, request, "/");
  // A success status without a job-id is treated as failure.
  ipp_attribute_t *id = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
  if (!response || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING || !id)
  {
    ippDelete(response);
    httpClose(job->http);
    return false;
  }
  jobId_ = ippGetInteger(id, 0);
  ippDelete(response);
  // job_ is set only after success, so a failed startDoc leaves no open document.
  job_ = std::move(job);
  return jobId_ >= 0;
}

// Allocates the whole physical page, margins included, as one white buffer of physW_ x physH_ x
// channels_ bytes. A4 colour at 600 dpi is 4960*7015*3 = 104383200 bytes.
bool PageDevice::startPage()
{
  if (!job_ || inPage_)
    return false;
  std::uint64_t bytes = static_cast<std::uint64_t>(physW_) * static_cast<std::uint64_t>(physH_) *
                        static_cast<std::uint64_t>(channels_);
  if (physW_ <= 0 || physH_ <= 0 || bytes > DEVICE_MAX_PAGE_BYTES)
    return false;
  try
  {
    // An allocation failure makes startPage return false instead of throwing.
    page_.assign(static_cast<std::size_t>(bytes), 255);
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  inPage_ = true;
  return true;
}

// The page buffer is released whether or not the send succeeded; swapping with an empty vector
// frees its capacity.
bool PageDevice::endPage()
{
  if (!inPage_)
    return false;
  inPage_ = false;
  bool sent = sendPage();
  std::vector<unsigned char>().swap(page_);
  return sent;
}

namespace {

// Starts Send-Document (the last document of the job) in the given format.
bool start_send(http_t *http, const std::string &resource, const std::string &queue, int jobId,
                const char *mimeType)
{
  // Sends the request with a chunked body (CUPS_LENGTH_VARIABLE). HTTP_STATUS_CONTINUE means the
  // scheduler is ready for document bytes, which cupsWriteRequestData then streams.
  ipp_t *request = ippNewRequest(IPP_OP_SEND_DOCUMENT);
  std::string uri = velmora::schedulerQueueUri(queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, mimeType);
  // last-document is true, so the job holds exactly this one document.
  ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
  http_status_t status = cupsSendRequest(http, request, resource.c_str(), CUPS_LENGTH_VARIABLE);
  ippDelete(request);
  return status == HTTP_STATUS_CONTINUE;
}

} // namespace

// Compares MIME types as exact strings against document-format-supported.
bool PageDevice::takes(const char *mimeType) const
{
  const std::vector<std::string> &formats = queue_->capabilities().formats;
  return std::find(formats.begin(), formats.end(), mimeType) != formats.end();
}

// Allowed only once per job and only outside a page; it excludes the page path, since both use the
// job's single Send-Document.
bool PageDevice::sendDocument(const char *mimeType,
                              const std::function<bool(const ByteSink &sink)> &write)
{
  if (!job_ || inPage_ || job_->sending || !mimeType)
    return false;
  Job &job = *job_;
  if (!start_send(job.http, job.resource, queue_->capabilities().name, jobId_, mimeType))
    return false;
  job.sending = true;
  http_t *http = job.http;
  ByteSink sink = [http](const unsigned char *data, std::size_t n) {
    return cupsWriteRequestData(http, reinterpret_cast<const char *>(data), n) ==
           HTTP_STATUS_CONTINUE;
  };
  // On failure `sending` stays set but pages stays 0, so endDoc cancels the job.
  if (!write(sink))
    return false;
  // Setting pages to 1 lets endDoc accept the document even though no page went through startPage.
  job.pages = 1;
  return true;
}

// The first page starts Send-Document in the encoder's MIME type; later pages go to the same
// upload.
bool PageDevice::sendPage()
{
  Job &job = *job_;
  if (!job.sending)
  {
    // The stream writes nothing before its first page: made first, it names the format.
    http_t *http = job.http;
    ByteSink sink = [http](const unsigned char *data, std::size_t n) {
      return cupsWriteRequestData(http, reinterpret_cast<const char *>(data), n) ==
             HTTP_STATUS_CONTINUE;
    };
    std::unique_ptr<PageStream> stream =
        format_ == PageFormat::PwgRaster ? makePwgRasterStream(sink) : makePdfStream(sink);
    if (!start_send(job.http, job.resource, queue_->capabilities().name, jobId_,
                    stream->mimeType()))
      return false;
    job.sending = true;
    job.stream = std::move(stream);
  }
  // The image covers the whole physical page; the paper size stays in hundredths of a millimetre.
  PageImage image;
  image.pixels = page_.data();
  image.width = physW_;
  image.height = physH_;
  image.channels = channels_;
  image.dpiX = dpiX_;
  image.dpiY = dpiY_;
  image.paperWidth = media_.width;
  image.paperLength = media_.length;
  image.duplex = mode_.duplex;
  if (!job.stream->writePage(image))
    return false;
  ++job.pages;
  return true;
}

// Closes any open page first. The job counts as complete only if pages were sent, the encoder
// finished, and the scheduler's response to Send-Document is a success; otherwise the job is
// canceled.
bool PageDevice::endDoc()
{
  if (!job_)
    return false;
  if (inPage_)
    endPage();
  Job &job = *job_;
  bool ok = job.pages > 0 && job.sending && (!job.stream || job.stream->finish());
  if (ok)
  {
    // Reads the scheduler's answer to the Send-Document request started by start_send.
    ipp_t *response = cupsGetResponse(job.http, job.resource.c_str());
    ok = response && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING;
    ippDelete(response);
  }
  closeJob(!ok);
  return ok;
}

// Drops any page in progress without sending it, then closes and cancels the job.
bool PageDevice::abortDoc()
{
  if (!job_)
    return false;
  inPage_ = false;
  std::vector<unsigned char>().swap(page_);
  closeJob(true);
  return true;
}

// The stream is dropped before the connection it writes to is closed.
void PageDevice::closeJob(bool cancel)
{
  if (!job_)
    return;
  job_->stream.reset();
  // An upload cut off mid-document leaves the connection unusable: the cancel goes through
  // a fresh one.
  httpClose(job_->http);
  job_.reset();
  // Cancelling purges the job (last argument 1) and needs a job id the scheduler gave.
  if (cancel && jobId_ > 0)
  {
    if (http_t *http = connect_scheduler())
    {
      cupsCancelJob2(http, queue_->capabilities().name.c_str(), jobId_, 1);
      httpClose(http);
    }
  }
}

// Maps the logical rectangle to device pixels of the whole page by adding the printable offset,
// clips it to the printable area, and copies the nearest source pixel for each device pixel.
void PageDevice::stretchBits(int x, int y, int width, int height, const BitmapView &bitmap)
{
  if (!inPage_ || !bitmap.pixels || bitmap.width <= 0 || bitmap.height <= 0 || width <= 0 ||
      height <= 0)
    return;
  // Destination in device pixels of the whole page.
  long dx0 = lpToDpX(x) + offX_, dx1 = lpToDpX(static_cast<double>(x) + width) + offX_;
  long dy0 = lpToDpY(y) + offY_, dy1 = lpToDpY(static_cast<double>(y) + height) + offY_;
  // Width and height in device pixels; mapping x and x + width separately keeps abutting
  // rectangles free of gaps.
  long dw = dx1 - dx0, dh = dy1 - dy0;
  if (dw <= 0 || dh <= 0)
    return;
  // Clipping is applied to the destination only; source positions still scale from the unclipped
  // rectangle, so a clipped image keeps its place.
  long cx0 = std::max<long>(dx0, offX_), cx1 = std::min<long>(dx1, offX_ + printW_);
  long cy0 = std::max<long>(dy0, offY_), cy1 = std::min<long>(dy1, offY_ + printH_);
  if (cx0 >= cx1 || cy0 >= cy1)
    return;
  // Source column of each destination column (nearest: colour-on-colour drops pixels).
  std::vector<int> columns(static_cast<std::size_t>(cx1 - cx0));
  for (long cx = cx0; cx < cx1; ++cx)
    columns[static_cast<std::size_t>(cx - cx0)] =
        static_cast<int>((cx - dx0) * static_cast<long>(bitmap.width) / dw) * 3;
  // With equal widths on a colour page, each row copies its columns directly; rows are still
  // chosen by scaling.
  bool identity = dw == bitmap.width && channels_ == 3;
  std::size_t rowBytes = static_cast<std::size_t>(physW_) * static_cast<std::size_t>(channels_);
  for (long cy = cy0; cy < cy1; ++cy)
  {
    // Picks the source row the same way; with a bitmap height of 50 and dh = 200, row 130 of the
    // rectangle reads row 32.
    long sy = (cy - dy0) * static_cast<long>(bitmap.height) / dh;
    const unsigned char *src = bitmap.pixels + static_cast<std::size_t>(sy) * bitmap.stride;
    unsigned char *dst = page_.data() + static_cast<std::size_t>(cy) * rowBytes +
                         static_cast<std::size_t>(cx0) * static_cast<std::size_t>(channels_);
    if (identity)
    {
      std::memcpy(dst, src + (cx0 - dx0) * 3, static_cast<std::size_t>(cx1 - cx0) * 3);
    }
    else if (channels_ == 3)
    {
      for (int c : columns)
      {
        dst[0] = src[c];
        dst[1] = src[c + 1];
        dst[2] = src[c + 2];
        dst += 3;
      }
    }
    else
    {
      // A grey page stores one byte per pixel using the same luma weights as PDF greying.
      for (int c : columns)
        *dst++ = pdfGrey(src[c], src[c + 1], src[c + 2]);
    }
  }
}
