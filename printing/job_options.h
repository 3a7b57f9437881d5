// Job options: the job's IPP attributes read into the values of a device mode (copies,
// colour, sides, quality, resolution, paper, bin), the paper table, the bin mappings and the
// log listing of a printer's paper sources.
//
// Owns: the constant paper table. Readers take the job's attribute list (may be null) and
// never fail: a missing or unexpected value gives the default. Any thread may call them; the
// printer queries go to the scheduler through print_device.h.
#ifndef VELMORA_PRINTING_JOB_OPTIONS_H
#define VELMORA_PRINTING_JOB_OPTIONS_H

#include <cups/ipp.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

class PrinterQueue;

struct PaperSizeEntry
{
  int code; // Windows paper-size code, 0 for the default entry
  char name[128];
  int width; // tenths of a millimetre
  int length;
};

constexpr int PAPER_TABLE_SIZE = 117;
extern const std::array<PaperSizeEntry, PAPER_TABLE_SIZE> kPaperTable;
// "Custom Paper", code 0, 0 x 0: what no size and no name matched.
extern const PaperSizeEntry kDefaultPaper;

// At most this many bin codes of a printer are kept when a tray number is looked up.
constexpr std::size_t JOB_MAX_KEPT_BINS = 64;

// Bin codes (Windows DMBIN values).
enum : int
{
  BIN_UPPER = 1,
  BIN_LOWER = 2,
  BIN_MIDDLE = 3,
  BIN_MANUAL = 4,
  BIN_ENVELOPE = 5,
  BIN_ENVMANUAL = 6,
  BIN_AUTO = 7,
  BIN_TRACTOR = 8,
  BIN_SMALLFMT = 9,
  BIN_LARGEFMT = 10,
  BIN_LARGECAPACITY = 11,
  BIN_CASSETTE = 14,
  BIN_FORMSOURCE = 15,
  BIN_USER = 256,
};

// "copies": its last value; 0 when absent.
int GetJobCopies(ipp_t *attrs);
// "print-color-mode" / "output-mode": monochrome 1, color 2, else unchanged; 0 when absent.
int GetJobColorMode(ipp_t *attrs);
// "sides" as a device mode duplex value: one-sided 1, two-sided-short-edge 3, anything else
// 2 (long edge); 1 when absent.
int GetJobSides(ipp_t *attrs);
// "print-quality": 3 -> -1, 4 -> -3, 5 -> -4, other -> -3; absent -> -3.
int GetJobPrintQuality(ipp_t *attrs);
// "printer-resolution": first value's cross-feed, feed and units (3 per inch, 4 per cm); all
// 0 when absent.
void GetJobPrinterResolution(ipp_t *attrs, int &xres, int &yres, int &units);
// "media-col": the paper table entry of its media-size, else of its media name, else the
// default entry.
PaperSizeEntry GetJobPaper(ipp_t *attrs);
// "InputSlot", or media-col's "PageSource", "source", "media-source"; "auto" when none.
std::string GetJobMediaSource(ipp_t *attrs);

// The bin for the job's media source on the named printer (the CUPS queue), or the standard
// table when the name is empty; 7 when it cannot be mapped. Logs its decision.
int MapMediaSourceToBin(ipp_t *attrs, const std::string &printerName);
// keyword -> bin on a printer; -1 when it cannot be mapped.
int MapMediaSourceToPrinterBin(const std::string &keyword, const std::string &printerName);
// The same with the printer's bin list given (nullopt: it could not be read).
int MapMediaSourceToBinList(const std::string &keyword,
                            const std::optional<std::vector<int>> &bins);
// keyword -> bin by the standard table; -1 (logged) when unknown.
int MapMediaSourceToStandardBin(const std::string &keyword);
std::string GetBinDisplayName(int code);
// Writes the printer's paper sources into the log.
void QuerySupportedPaperSources(const std::string &printerName);
// The same for a queue already open.
void QuerySupportedPaperSources(const std::string &printerName, const PrinterQueue &queue);

#endif
