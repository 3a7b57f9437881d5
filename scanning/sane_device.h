// The scanners of this PC through SANE: the one place that calls libsane. It lists the
// devices, reads what a device offers from its options (ScannerCaps), and runs each scan job
// on a thread of its own that opens the device, sets the job's options, reads its pages into
// the job (scan_job.h) and closes the device again.
//
// Owns: the SANE library's initialisation (reference counted over SaneLibrary objects), and
// each SaneScan's thread and device handle.
//
// Threads and locks: libsane's global calls (sane_init, sane_exit, sane_get_devices,
// sane_open, sane_close, and reading the options of a device that is not scanning) are made
// under one process-wide lock, since backends need not be reentrant; the calls on an open
// device while it scans are made only by its job's thread, without that lock.
#ifndef VELMORA_SCANNING_SANE_DEVICE_H
#define VELMORA_SCANNING_SANE_DEVICE_H

#include "scanning/scan_job.h"
#include "scanning/scan_types.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

// Device names of SANE backends that reach network eSCL scanners: never shared again, since
// they are shared already (and one of them may be this program's own scanner).
constexpr const char *SANE_NETWORK_BACKENDS[] = {"airscan:", "escl:"};

// One device as SANE lists it.
struct SaneDeviceInfo
{
  std::string name; // "test:0", "genesys:libusb:001:004"
  std::string vendor;
  std::string model;
  std::string type;
};

class SaneLibrary
{
public:
  // Initialises libsane when no other SaneLibrary holds it.
  SaneLibrary();
  // Ends libsane when this was the last holder. Every SaneScan must be gone.
  ~SaneLibrary();
  SaneLibrary(const SaneLibrary &) = delete;
  SaneLibrary &operator=(const SaneLibrary &) = delete;

  // True when libsane initialised.
  bool ready() const { return m_ready; }
  // The local devices, network eSCL backends left out.
  std::vector<SaneDeviceInfo> devices();
  // Opens device, reads what it offers and closes it. False (error says why) when it can't
  // be opened, for instance while it scans.
  bool readCapabilities(const std::string &device, ScannerCaps *caps, std::string *error);

private:
  bool m_ready = false;
};

class SaneScan
{
public:
  // Starts scanning job on device (offering caps) on a thread of its own.
  SaneScan(std::string device, ScannerCaps caps, std::shared_ptr<ScanJob> job);
  // Cancels the job when it still runs and joins the thread.
  ~SaneScan();
  SaneScan(const SaneScan &) = delete;
  SaneScan &operator=(const SaneScan &) = delete;

  const std::shared_ptr<ScanJob> &job() const { return m_job; }

private:
  void run();

  const std::string m_device;
  const ScannerCaps m_caps;
  const std::shared_ptr<ScanJob> m_job;
  std::thread m_thread;
};

#endif
