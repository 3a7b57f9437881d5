// The print interface: a printer (a queue of the local CUPS scheduler), its device mode (the
// job's settings), and a page device on which a document's pages are drawn and which submits
// them to the queue as one job.
//
// Owns: PrinterQueue holds a copy of the queue's capabilities, read once from its IPP
// attributes when it is opened. PageDevice owns one composed page at a time (allocated at
// startPage, written and freed at endPage), the scheduler connection and the job while a
// document is open. Nothing is shared: every object belongs to the job thread that made it,
// so jobs on different threads print side by side. The scheduler is the one libcups names
// (cupsServer(): CUPS_SERVER, client.conf, else the local socket).
//
// Bin codes and media-source keywords map both ways through one table (kBinKeywords below):
//   7 auto, 1 top, 2 bottom, 3 middle, 4 manual, 5 envelope, 8 main-roll, 9 photo,
//   11 large-capacity, 14 main, 15 by-pass-tray, 257..276 tray-1..tray-20,
//   281..290 roll-1..roll-10, 300 alternate, 301 alternate-roll, 302 side, 303 left,
//   304 right, 305 rear, 306 center, 307 disc, 308 hagaki.
// A keyword a queue lists that is not in the table gets the code
// BIN_QUEUE_SPECIFIC_BASE + its position in that queue's media-source-supported, and maps
// back to that keyword on the same queue only. Codes with no keyword send no media-source.
//
// Results: an operation that can fail returns bool, true on success; a lookup returns the
// value, or what its comment names when there is none (std::nullopt, nullptr, "" or -1).
#ifndef VELMORA_PRINTING_PRINT_DEVICE_H
#define VELMORA_PRINTING_PRINT_DEVICE_H

#include "printing/page_stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Codes of queue-specific media sources start here (above every code of the table).
constexpr int BIN_QUEUE_SPECIFIC_BASE = 512;
// Most bins a queue reports; a queue listing more is cut (the job options keep 64 too).
constexpr std::size_t PRINTER_MAX_BINS = 64;
// Resolutions a page device accepts, dots per inch; a device mode outside is clamped to the
// queue's nearest supported resolution first.
constexpr int DEVICE_MIN_DPI = 72;
constexpr int DEVICE_MAX_DPI = 1200;
// Largest composed page, bytes (a 1200 dpi 17 x 22 inch colour page is 1.6 GB; the limit
// keeps one job from taking the machine's memory). startPage fails beyond it.
constexpr std::uint64_t DEVICE_MAX_PAGE_BYTES = 1ull << 31;
// Longest job name sent to the scheduler, bytes (IPP's name limit); longer document names
// are cut at a character boundary.
constexpr std::size_t SCHEDULER_JOB_NAME_MAX = 255;
// The reference screen of the 96-dpi logical coordinates (GetSystemMetrics on a desktop
// without one): only its ratio to the viewport matters.
constexpr int REFERENCE_SCREEN_WIDTH = 1920;
constexpr int REFERENCE_SCREEN_HEIGHT = 1080;

// The media-source keyword of a bin code ("" when the table has none). The queue's own list
// is needed for queue-specific codes; pass nullptr for the table alone.
std::string binKeyword(int bin, const std::vector<std::string> *queueSources);
// The bin code of a media-source keyword; -1 when it has none.
int binCodeForKeyword(const std::string &keyword, const std::vector<std::string> *queueSources);

// One paper a queue offers, in hundredths of a millimetre, with its unprintable margins.
struct QueueMedia
{
  std::string name; // PWG self-describing name when known
  int width = 0;
  int length = 0;
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// What a queue can do, from its IPP attributes.
struct QueueCapabilities
{
  std::string name;                      // the CUPS queue name
  std::string deviceUri;                 // device-uri: the printer's "port"
  std::vector<std::string> mediaSources; // media-source-supported, at most PRINTER_MAX_BINS
  std::vector<QueueMedia> media;         // media-col-database (sizes and margins)
  QueueMedia defaultMedia;               // media-col-default / media-default
  std::vector<int> resolutions;          // printer-resolution-supported, x dpi
  int defaultResolution = 0;             // printer-resolution-default, x dpi (0: none)
  bool colour = false;                   // color-supported
  bool duplex = false;                   // sides-supported has a two-sided value
  std::vector<std::string> formats;      // document-format-supported
};

// Reads a queue's capabilities from the scheduler. nullopt when the queue does not exist or
// the scheduler cannot be reached; *error (when given) then says why.
std::optional<QueueCapabilities> readQueueCapabilities(const std::string &queue,
                                                       std::string *error);

// Fields of a device mode (its field mask).
enum DeviceModeField : unsigned
{
  DM_COPIES = 1u << 0,
  DM_DUPLEX = 1u << 1,
  DM_PRINTQUALITY = 1u << 2,
  DM_YRESOLUTION = 1u << 3,
  DM_PAPERSIZE = 1u << 4,
  DM_PAPERWIDTH = 1u << 5,
  DM_PAPERLENGTH = 1u << 6,
  DM_DEFAULTSOURCE = 1u << 7,
  DM_COLOR = 1u << 8,
};

// The settings of one print job as the Windows device mode carries them.
struct DeviceMode
{
  std::string deviceName; // the queue name
  unsigned fields = 0;    // DeviceModeField bits
  int copies = 1;
  int duplex = 1;         // 1 simplex, 2 long edge, 3 short edge
  int printQuality = 600; // > 0: dots per inch; -1..-4 draft..high
  int yResolution = 600;
  int paperSize = 0;  // paper table code, 0 = the queue's default paper
  int paperWidth = 0; // tenths of a millimetre
  int paperLength = 0;
  int defaultSource = 7; // bin code
  int color = 2;         // 1 monochrome, 2 colour
};

// A printer: an open CUPS queue.
class PrinterQueue
{
public:
  // Opens the queue; nullopt (and *error) when it cannot be read.
  static std::optional<PrinterQueue> open(const std::string &queue, std::string *error = nullptr);

  const QueueCapabilities &capabilities() const { return caps_; }
  // The queue's default device mode: one copy, simplex, its default resolution (600 when it
  // names none), its default paper, colour when it prints colour; the default source is
  // flagged only when the queue lists media sources.
  DeviceMode defaultDeviceMode() const;
  // Bin codes and names (the keywords), in the queue's order (DC_BINS / DC_BINNAMES).
  std::vector<int> binCodes() const;
  std::vector<std::string> binNames() const;
  // The queue's media for a paper size (tenths of a millimetre), matched within 1 mm either
  // way round; the default media's margins with that size when the queue does not list it.
  QueueMedia mediaFor(int widthTenths, int lengthTenths) const;

private:
  QueueCapabilities caps_;
};

// GetDeviceCaps indices.
enum class DeviceCap
{
  LogPixelsX,
  LogPixelsY,
  HorzRes,
  VertRes,
  PhysicalOffsetX,
  PhysicalOffsetY,
  PhysicalWidth,
  PhysicalHeight,
};

// A 24-bit top-down bitmap in red, green, blue order, rows `stride` bytes apart. Borrowed by
// the drawing calls, never kept.
struct BitmapView
{
  const unsigned char *pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
};

// The format in which a page device sends its pages.
enum class PageFormat
{
  PwgRaster,
  Pdf
};

// The format a queue should receive: PWG raster when its document-format-supported has
// image/pwg-raster, else PDF; nullopt when it takes neither.
std::optional<PageFormat> chooseFormat(const std::vector<std::string> &formats);

// Grey of a colour pixel: (2126 red + 7152 green + 722 blue) / 10000, cut to a whole number.
// PDF pages are greyed by it, and a grey page device turns colour bitmaps grey by it.
inline unsigned char pdfGrey(unsigned char r, unsigned char g, unsigned char b)
{
  return static_cast<unsigned char>((2126u * r + 7152u * g + 722u * b) / 10000u);
}

// A device context: the page device of one print job. Logical units follow the mapping set
// with setMapping (1:1 device pixels until then); the origin is the printable area's corner.
class PageDevice
{
public:
  // Creates the device for a queue with a device mode (CreateDC). nullptr when the queue
  // takes no format we can send.
  static std::unique_ptr<PageDevice> create(const PrinterQueue &queue, const DeviceMode &mode);
  ~PageDevice();
  PageDevice(const PageDevice &) = delete;
  PageDevice &operator=(const PageDevice &) = delete;

  // Applies a changed device mode (ResetDC). False while a document is open.
  bool reset(const DeviceMode &mode);
  const DeviceMode &deviceMode() const { return mode_; }
  int caps(DeviceCap cap) const;
  PageFormat format() const { return format_; }

  // MM_ANISOTROPIC with window and viewport extents.
  void setMapping(int windowWidth, int windowHeight, int viewportWidth, int viewportHeight);
  // Device pixels <-> logical units, as GDI rounds them.
  int lpToDpX(double x) const;
  int lpToDpY(double y) const;
  int dpToLpX(int x) const;
  int dpToLpY(int y) const;
  // The printable area in logical units (GetClipBox): left, top, right, bottom.
  void clipBox(int &left, int &top, int &right, int &bottom) const;

  // Documents and pages. startDoc creates the job on the queue (its id: jobId); pages are
  // sent as they end; endDoc completes the job (a document with no page is canceled:
  // nothing prints); abortDoc deletes the job.
  bool startDoc(const std::string &documentName);
  bool startPage();
  bool endPage();
  bool endDoc();
  bool abortDoc();
  // Sends a whole document made elsewhere instead of pages: `write` gets a sink for the
  // document's bytes in the format `mimeType` and returns false when it failed. Between
  // startDoc and endDoc, with no page.
  bool sendDocument(const char *mimeType, const std::function<bool(const ByteSink &sink)> &write);
  // Whether the queue takes a document in this format.
  bool takes(const char *mimeType) const;
  // Whether the job goes to the queue as monochrome (a grey device mode, or a queue that
  // prints no colour): its pages then carry no colour.
  bool monochrome() const { return channels_ == 1; }
  // The scheduler's job id of the open or last document (0 before startDoc).
  int jobId() const { return jobId_; }

  // StretchDIBits with COLORONCOLOR and SRCCOPY: the whole bitmap onto the logical
  // rectangle (x, y, width, height), nearest source pixel per device pixel, clipped to the
  // printable area. No-op outside a page.
  void stretchBits(int x, int y, int width, int height, const BitmapView &bitmap);

  // The composed page (for tests): device pixels of the whole physical page, 3 bytes per
  // pixel for colour and 1 for monochrome modes. Empty outside a page.
  const std::vector<unsigned char> &pagePixels() const { return page_; }

private:
  PageDevice() = default;
  void applyMode(const DeviceMode &mode);
  bool sendPage();
  void closeJob(bool cancel);

  const PrinterQueue *queue_ = nullptr;
  DeviceMode mode_;
  PageFormat format_ = PageFormat::Pdf;
  QueueMedia media_;
  int dpiX_ = 600;
  int dpiY_ = 600;
  int physW_ = 0; // device pixels
  int physH_ = 0;
  int offX_ = 0;
  int offY_ = 0;
  int printW_ = 0;
  int printH_ = 0;
  int channels_ = 3;
  int winW_ = 1, winH_ = 1, vpW_ = 1, vpH_ = 1;
  // Open document.
  struct Job;
  std::unique_ptr<Job> job_;
  int jobId_ = 0;
  bool inPage_ = false;
  std::vector<unsigned char> page_;
};

#endif
