// The eSCL documents: ScannerCapabilities and ScannerStatus written from a scanner's
// capabilities and jobs, and the ScanSettings a client posts, read leniently (clients send
// variants: other namespace prefixes, pwg: or scan: for the same element, missing elements)
// and clamped to what the scanner offers.
//
// Owns nothing; pure functions callable on any thread.
#ifndef VELMORA_SCANNING_ESCL_XML_H
#define VELMORA_SCANNING_ESCL_XML_H

#include "scanning/scan_job.h"
#include "scanning/scan_types.h"

#include <string>
#include <vector>

// Largest ScanSettings body read, in bytes (a real one is under 2 KiB): more is 413.
constexpr std::size_t ESCL_SETTINGS_MAX_BYTES = 16 * 1024;
// Most elements read from one ScanSettings body: more is 400.
constexpr int ESCL_SETTINGS_MAX_ELEMENTS = 256;
// The eSCL version the documents state.
constexpr char ESCL_VERSION[] = "2.63";
// The formats every scanner offers.
constexpr const char *ESCL_FORMATS[] = {"application/pdf", "image/jpeg", "image/png"};

// What names a scanner in its documents.
struct EsclIdentity
{
  std::string name;    // the shared name
  std::string uuid;    // stable across restarts
  std::string baseUri; // "http://host:port" (no slash at the end)
};

// A job as the status lists it.
struct EsclJobView
{
  std::string uri; // "/eSCL/ScanJobs/<id>"; "" for another client's job (left out)
  std::string id;  // "" for another client's job (left out)
  long age = 0;
  int imagesCompleted = 0;
  int imagesToTransfer = 0;
  ScanJobState state = ScanJobState::Pending;
  ScanFailure failure = ScanFailure::None;
};

// The scanner as the status shows it.
struct EsclStatusView
{
  bool busy = false;                           // a job holds the scanner
  bool feeder = false;                         // it has a feeder (AdfState is given)
  ScanFailure lastFailure = ScanFailure::None; // of the last job that ended
  std::vector<EsclJobView> jobs;               // newest first
};

std::string escl_capabilities_xml(const ScannerCaps &caps, const EsclIdentity &identity);
std::string escl_status_xml(const EsclStatusView &status);

// What a ScanSettings body asked for, before clamping; -1 (or empty) where it said nothing.
struct EsclScanRequest
{
  std::string inputSource; // "Platen", "Feeder", "Adf", ...
  std::string colorMode;   // "RGB24", "Grayscale8", ...
  std::string format;      // DocumentFormatExt, else DocumentFormat
  std::string units;       // ContentRegionUnits
  int duplex = -1;         // 0 or 1
  long xResolution = -1;
  long yResolution = -1;
  long xOffset = -1;
  long yOffset = -1;
  long width = -1;
  long height = -1;
};

// Reads a ScanSettings body. Returns 200 (read), 413 (longer than ESCL_SETTINGS_MAX_BYTES)
// or 400 (a document type or entity declaration, more than ESCL_SETTINGS_MAX_ELEMENTS
// elements, no ScanSettings element); error says why when not 200.
int escl_read_settings(const std::string &body, EsclScanRequest *request, std::string *error);

// The settings of a scan for a request on a scanner: the source it has (the feeder when asked
// for and present, else the platen or whatever it has), a colour mode it has, the offered
// resolution nearest to the one asked for (then lowered until a page fits into
// SCAN_PAGE_BYTES_MAX), the region within its area (the whole area when none is given), and
// the format (JPEG when the one asked for is not offered).
ScanSettings escl_clamp_settings(const EsclScanRequest &request, const ScannerCaps &caps);

#endif
