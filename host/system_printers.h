// The PC's printers as the printer registry sees them: the queues configured on the local
// CUPS scheduler (the one libcups finds by default; CUPS_SERVER names another, as for every
// CUPS client). SystemPrinters is the platform layer the registry enumerates and queries;
// CupsPrinters is its implementation on libcups. Printers the scheduler merely discovers on
// the network (temporary queues) are not listed, nor queues whose device URI points at this
// program's own service: sharing those would advertise our own printers back to the network.
//
// A printer's "port" is its device URI. Calls block on the scheduler; any thread may call
// (libcups keeps one default connection per thread).
#ifndef VELMORA_HOST_SYSTEM_PRINTERS_H
#define VELMORA_HOST_SYSTEM_PRINTERS_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One queue as enumerated; a record without a name is reported by the scheduler as nameless.
struct SystemPrinterRecord
{
  std::optional<std::string> name;
  std::string port; // device URI
};

struct SystemPrinterEnumeration
{
  enum Status
  {
    Ok,
    SchedulerUnreachable,
    AccessDenied,
    Failed
  };
  Status status = Ok;
  int error = 0; // the IPP status code of a failure
  std::vector<SystemPrinterRecord> printers;
};

// What a capability query asks, with the codes the registry logs.
enum class DeviceCapability
{
  Bins = 6,
  Duplex = 7,
  ColorDevice = 32
};

class SystemPrinters
{
public:
  virtual ~SystemPrinters() = default;
  virtual SystemPrinterEnumeration enumeratePrinters() = 0;
  // Duplex: 1 when two-sided printing is supported, else 0. ColorDevice: 1 for colour, else 0.
  // Bins: the number of input trays (0 when none are reported). -1 when the printer can't be
  // queried.
  virtual int deviceCapabilities(const std::string &name, const std::string &port,
                                 DeviceCapability capability) = 0;
};

// What identifies this program's own service in a device URI.
struct OwnService
{
  unsigned port = 0;              // the service's port
  std::vector<std::string> uuids; // UUIDs of the shared printers
};

// True when deviceUri reaches our own service: an ipp/ipps/http URI whose host is this
// machine (loopback, its host name, name.local, an address of its interfaces) and whose port
// is ours, or a dnssd URI naming the UUID of one of our printers.
bool pointsAtOwnService(const std::string &deviceUri, const OwnService &own);

class CupsPrinters : public SystemPrinters
{
public:
  explicit CupsPrinters(std::function<OwnService()> ownService);
  SystemPrinterEnumeration enumeratePrinters() override;
  int deviceCapabilities(const std::string &name, const std::string &port,
                         DeviceCapability capability) override;

private:
  std::function<OwnService()> m_ownService;
};

} // namespace velmora

#endif
