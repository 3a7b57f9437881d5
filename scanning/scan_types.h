// The plain records the scanning room passes between its parts: what a scanner can do (read
// from its SANE options), the settings of one scan (clamped to what it can do), and one
// scanned page.
//
// Owns nothing but its values; no locks, no threads.
#ifndef VELMORA_SCANNING_SCAN_TYPES_H
#define VELMORA_SCANNING_SCAN_TYPES_H

#include "conversion/bmp_reader.h"

#include <cstddef>
#include <string>
#include <vector>

// eSCL measures scan areas in three-hundredths of an inch.
constexpr int SCAN_UNITS_PER_INCH = 300;

// Smallest scan area side offered, in three-hundredths of an inch (about 1.4 mm).
constexpr int SCAN_MIN_SIDE = 16;

// The resolutions offered to clients are the usual ones within the device's range; clients
// take discrete values only.
constexpr int SCAN_STANDARD_RESOLUTIONS[] = {75, 100, 150, 200, 300, 600, 1200};

// Largest page image one scan may hold in memory, in bytes: a request whose area and
// resolution would need more is scanned at the largest offered resolution that fits.
constexpr std::size_t SCAN_PAGE_BYTES_MAX = std::size_t{192} << 20;

// Where the paper lies.
enum class ScanSource
{
  Platen,
  Feeder,
};

// What a client asks the pages to be in.
enum class ScanFormat
{
  Pdf,
  Jpeg,
  Png,
};

// The MIME type of a format, and back (nothing known: false).
const char *scan_format_type(ScanFormat format);
bool scan_format_from_type(const std::string &type, ScanFormat *format);

// What one scanner offers, read from its SANE options (sane_device.h).
struct ScannerCaps
{
  std::string make;  // the SANE device's vendor
  std::string model; // the SANE device's model
  bool platen = true;
  bool feeder = false;
  bool duplex = false;          // the feeder scans both sides
  bool colour = true;           // RGB24
  bool grey = true;             // Grayscale8
  std::vector<int> resolutions; // dots per inch, ascending, never empty
  int maxWidth = 2550;          // three-hundredths of an inch
  int maxHeight = 3508;         //
  std::string platenSource;     // the SANE "source" values behind each source ("" none)
  std::string feederSource;     //
  std::string duplexSource;     //
  std::string colourMode;       // the SANE "mode" values behind each colour mode
  std::string greyMode;         //
};

// The settings of one scan, in eSCL terms, clamped to the scanner (escl_settings.h).
struct ScanSettings
{
  ScanSource source = ScanSource::Platen;
  bool duplex = false;
  bool colour = true;
  int resolution = 300; // dots per inch, one of the offered values
  int x = 0;            // the region, three-hundredths of an inch
  int y = 0;
  int width = 2550;
  int height = 3508;
  ScanFormat format = ScanFormat::Jpeg;
};

// The shape of one scanned page, known before its rows: rows top to bottom, 3 bytes a pixel
// (red, green, blue) or 1 (grey), 8 bits a sample.
struct ScanPageInfo
{
  int width = 0;
  int height = 0;
  int components = 3;
  int dpi = 300;
};

// A band of consecutive rows of a page, as the scanner hands them over (scan_job.h).
struct ScanBand
{
  int rows = 0;
  pixel_buffer pixels; // rows * width * components bytes
};

// One whole scanned page (the PDF writer takes pages whole).
struct ScanPage
{
  int width = 0;
  int height = 0;
  int components = 3;
  int dpi = 300;
  pixel_buffer pixels;
};

#endif
