// QVScannerManager: the scanners the user shares, kept like the printer list. It lists every
// SANE device of the PC with its shared name and whether it is shared, shares, renames and
// withdraws scanners, keeps them in "Configuration/ScannerList.xml" (read leniently: fields
// in any order, missing ones given defaults), serves the shared ones over eSCL (scanning/)
// and advertises them over DNS-SD while the service runs. A change reaches the running
// service at once.
//
// Ownership: owns the SANE library (initialised at the first use, so a program that never
// lists or shares a scanner never loads a SANE backend), the eSCL scanners and their
// advertisement.
//
// Threads: commands from the application's command thread; serviceStarted/serviceStopped on
// the service thread; handle on connection threads. m_lock guards the list, the service's
// port and flags and the creation of the SANE side; it is not held while a request is
// answered or while SANE lists its devices.
#ifndef VELMORA_HOST_SCANNER_REGISTRY_H
#define VELMORA_HOST_SCANNER_REGISTRY_H

#include "scanning/escl_dnssd.h"
#include "scanning/escl_scanners.h"
#include "scanning/sane_device.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

inline constexpr const char kScannerListFileName[] = "ScannerList.xml";

// A scanner of the list.
struct ScannerItem
{
  std::string device; // SANE device name (the key)
  std::string name;   // shared name
  std::string uuid;   // stable across restarts
  bool shared = true;
};

// A scanner as the command line and the window show it.
struct ScannerRow
{
  std::string device;
  std::string name; // its shared name, or its make and model when it was never shared
  bool shared = false;
  bool present = true; // SANE lists the device now
};

class QVScannerManager
{
public:
  explicit QVScannerManager(std::chrono::milliseconds idleTimeout = SCAN_JOB_IDLE_TIMEOUT);
  ~QVScannerManager();
  QVScannerManager(const QVScannerManager &) = delete;
  QVScannerManager &operator=(const QVScannerManager &) = delete;

  // The list file: read (false when missing or broken; the list stays as it was) and written
  // whole (false when it can't be).
  bool readScannerList();
  bool saveScannerList();
  static std::string scannerListPath();

  // Every SANE device and every listed scanner, in that order.
  std::vector<ScannerRow> scanners();
  // Shares device under name (empty: its make and model, or the name it had); saves the
  // list. False with the reason when there is no such device or the name is taken.
  bool shareScanner(const std::string &device, const std::string &name, std::string *error);
  // Stops sharing the scanner shared as name (or the device called name); saves the list.
  bool unshareScanner(const std::string &name, std::string *error);
  // Renames the scanner called oldName, or else the one of the device oldName (a device never
  // shared is listed, unshared, under the new name); saves the list.
  bool renameScanner(const std::string &oldName, const std::string &newName, std::string *error);
  // A copy of the list.
  std::vector<ScannerItem> items() const;

  // The service runs on port (over TLS too when tls): the shared scanners are served and
  // advertised. hostName names this machine in the advertisement.
  void serviceStarted(unsigned port, bool tls, const std::string &hostName);
  void serviceStopped();
  // Answers a request under /eSCL, path the part below it (EsclScanners::handle).
  http_handler_result handle(client *request, const std::string &path);

private:
  void ensureSaneLocked();
  void applyLocked();

  const std::chrono::milliseconds m_idleTimeout;
  mutable std::mutex m_lock;
  std::vector<ScannerItem> m_items;
  std::unique_ptr<SaneLibrary> m_sane;
  std::unique_ptr<EsclScanners> m_escl;
  EsclAdvertiser m_adverts;
  bool m_running = false;
  unsigned m_port = 0;
  bool m_tls = false;
  std::string m_hostName;
};

} // namespace velmora

#endif
