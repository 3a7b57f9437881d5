// The shared scanners as eSCL serves them: the paths under /eSCL/ routed to a scanner
// (ScannerCapabilities, ScannerStatus, ScanJobs, ScanJobs/{id}/NextDocument, DELETE
// ScanJobs/{id}), one job at a time per scanner, and the jobs each scanner remembers for its
// status.
//
// Paths: the first shared scanner answers at /eSCL/ (the resource "eSCL" that clients
// expect); every shared scanner also answers at /eSCL/<uuid>/, its resource in DNS-SD when
// it is not the first.
//
// A job belongs to the client that created it: its peer address, and whether it came over
// TLS (a job made over TLS is only answered over TLS). Only that client fetches or deletes it
// (to anyone else it does not exist: 404), and ScannerStatus shows others' jobs without
// their URI or identifier. A job nobody fetches frees the scanner after
// SCAN_JOB_IDLE_TIMEOUT.
//
// Owns: each scanner's capabilities (read once from SANE), its running scan (SaneScan) and
// the last SCAN_JOBS_KEPT jobs. Borrows the SaneLibrary.
//
// Threads: setScanners on the host's command thread; handle on connection threads. m_lock
// guards m_scanners and every Scanner record in it; it is never held while a connection
// waits for a page or writes, nor while a scan thread is joined.
#ifndef VELMORA_SCANNING_ESCL_SCANNERS_H
#define VELMORA_SCANNING_ESCL_SCANNERS_H

#include "scanning/escl_xml.h"
#include "scanning/sane_device.h"
#include "scanning/scan_job.h"
#include "service/http/http_exchange.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Jobs a scanner lists in its status (the newest); older ones are forgotten.
constexpr std::size_t SCAN_JOBS_KEPT = 8;
// How long NextDocument waits for a page before it answers 503 (come back later).
constexpr std::chrono::milliseconds SCAN_NEXT_DOCUMENT_WAIT{2000};
// How long an answer being sent waits for the scanner's next rows (or, in a multi-page PDF,
// its next page) before it gives up and breaks off the answer.
constexpr std::chrono::seconds SCAN_NEXT_PAGE_WAIT_MAX{300};

// A scanner the user shares.
struct SharedScanner
{
  std::string device; // its SANE name
  std::string name;   // the shared name
  std::string uuid;
};

// A shared scanner as it is published: its resource path ("eSCL" or "eSCL/<uuid>") and
// capabilities (empty when they could not be read).
struct PublishedScanner
{
  SharedScanner scanner;
  std::string resource;
  bool capsKnown = false;
  ScannerCaps caps;
};

class EsclScanners
{
public:
  // library: the SANE library (outlives this). idleTimeout: see SCAN_JOB_IDLE_TIMEOUT.
  explicit EsclScanners(SaneLibrary &library,
                        std::chrono::milliseconds idleTimeout = SCAN_JOB_IDLE_TIMEOUT);
  // Cancels the running jobs and waits for their threads.
  ~EsclScanners();
  EsclScanners(const EsclScanners &) = delete;
  EsclScanners &operator=(const EsclScanners &) = delete;

  // Replaces the shared scanners (the first answers at /eSCL/). A scanner no longer shared
  // has its job cancelled. Capabilities are read for scanners not seen before.
  void setScanners(const std::vector<SharedScanner> &scanners);
  // The shared scanners in order, with their resources and capabilities.
  std::vector<PublishedScanner> published();
  // Answers a request for a path under /eSCL (service/http/http_exchange.h); path is the
  // part below /eSCL, "" or starting with "/" (the core's router strips the prefix).
  http_handler_result handle(client *request, const std::string &path);

private:
  struct Scanner
  {
    SharedScanner shared;
    std::string resource;
    bool capsKnown = false;
    ScannerCaps caps;
    std::unique_ptr<SaneScan> scan;            // the running or last scan
    std::deque<std::shared_ptr<ScanJob>> jobs; // newest first
  };

  std::shared_ptr<Scanner> findScanner(const std::string &segment, std::string *rest);
  bool capsOf(Scanner &scanner, ScannerCaps *caps);
  http_handler_result capabilities(client *c, Scanner &scanner);
  http_handler_result status(client *c, Scanner &scanner);
  // The key of the client a job belongs to.
  static std::string ownerOf(client *c);
  http_handler_result createJob(client *c, Scanner &scanner);
  http_handler_result nextDocument(client *c, Scanner &scanner, const std::string &id);
  http_handler_result deleteJob(client *c, Scanner &scanner, const std::string &id);
  // The job id of the scanner when it belongs to c, else none.
  std::shared_ptr<ScanJob> findJob(Scanner &scanner, const std::string &id, client *c);

  SaneLibrary &m_library;
  const std::chrono::milliseconds m_idleTimeout;
  std::mutex m_lock;
  std::vector<std::shared_ptr<Scanner>> m_scanners;
  std::map<std::string, ScannerCaps> m_capsCache; // by device
};

#endif
