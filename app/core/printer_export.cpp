// Exporting the shared printers: the core's two exports and their helpers.
#include "app/core/printer_export.h"

#include "app/core/velmora_core.h"
#include "app/core/airprint_profile.h"
#include "diagnostics/log.h"
#include "service/client_access.h"
#include "text/text_list.h"
#include "text/utf8_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace velmora {

namespace {

// Numbers each temporary file of saveExportFile within this process. With the process id also in
// the name, two saves of one path, whether from two threads or two processes, never share a
// temporary name, so O_EXCL does not make one fail against the other.
std::atomic<unsigned> g_saveCounter{0};

// Every failure of both exports comes through here, so each one carries the same source name
// beside its text.
CommandResult exportFailure(const std::string &text)
{
  return CommandResult::failure("Velmora", text);
}

// The address of one interface address entry as text, when other machines may use it.
std::optional<std::string> reachableAddress(const ifaddrs *entry)
{
  // An entry without an address, one whose interface is down, or one on a loopback interface
  // yields nothing. Only the AF_INET and AF_INET6 branches below produce text.
  if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
    return std::nullopt;
  // The buffer is sized for the longer IPv6 form, so one buffer serves both families.
  char text[INET6_ADDRSTRLEN] = "";
  if (entry->ifa_addr->sa_family == AF_INET)
  {
    const in_addr &address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
    const std::uint32_t host = ntohl(address.s_addr);
    // 127/8 loopback, 169.254/16 link-local.
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE)
      return std::nullopt;
    inet_ntop(AF_INET, &address, text, sizeof(text));
  }
  else if (entry->ifa_addr->sa_family == AF_INET6)
  {
    const in6_addr &address = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr;
    // Besides loopback and link-local, IPv4-mapped forms are dropped, so only native IPv6 text is
    // listed under that family.
    if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_LINKLOCAL(&address) ||
        IN6_IS_ADDR_V4MAPPED(&address))
      return std::nullopt;
    inet_ntop(AF_INET6, &address, text, sizeof(text));
  }
  else
    return std::nullopt;
  return std::string(text);
}

} // namespace

// Walks the getifaddrs list once into two vectors, so every IPv4 address comes before every IPv6
// one whatever order the interfaces come in. An address found on two interfaces is kept once. A
// failing getifaddrs gives an empty list, which exportProfile reports as no known address.
std::vector<std::string> machineAddresses()
{
  std::vector<std::string> v4, v6;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return {};
  for (const ifaddrs *entry = list; entry; entry = entry->ifa_next)
  {
    std::optional<std::string> address = reachableAddress(entry);
    if (!address)
      continue;
    // ifa_addr is not null here, because reachableAddress gave text only for an AF_INET or
    // AF_INET6 entry; so anything that is not AF_INET is AF_INET6.
    std::vector<std::string> &family = entry->ifa_addr->sa_family == AF_INET ? v4 : v6;
    if (std::find(family.begin(), family.end(), *address) == family.end())
      family.push_back(*address);
  }
  // The list is freed only after the loop, once the address strings have been copied out of it.
  freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

bool saveExportFile(const std::string &path, const std::string &bytes, std::string *error)
{
  // The temporary file sits beside path in the same folder, so the rename stays on one file system
  // and replaces path in one step. For example, the first save of "zone.txt" by process 4120
  // writes "zone.txt.4120-0.tmp".
  const std::string temp = path + "." + std::to_string(getpid()) + "-" +
                           std::to_string(g_saveCounter.fetch_add(1)) + ".tmp";
  // O_EXCL refuses to reuse a file that already has this name instead of writing through it; mode
  // 0644 is still reduced by the umask.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    *error = "can't write \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  int failure = 0;
  // write may take fewer bytes than asked, so the loop resumes from done. A write returning 0
  // would never progress, so it counts as EIO. failure keeps the first errno seen.
  while (done < bytes.size() && !failure)
  {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      failure = n < 0 ? errno : EIO;
    else
      done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so after a crash path names either the old file or the
  // whole new one, never a short one.
  if (!failure && fsync(fd) != 0)
    failure = errno;
  // close can report a write that failed late, so it is checked too; an earlier failure's errno is
  // kept over close's.
  if (close(fd) != 0 && !failure)
    failure = errno;
  if (!failure && rename(temp.c_str(), path.c_str()) != 0)
    failure = errno;
  // On any failure the temporary file is removed and path is left as it was. The message names
  // path, not the temporary file.
  if (failure)
  {
    unlink(temp.c_str());
    *error = "can't write \"" + path + "\": " + std::strerror(failure);
    return false;
  }
  return true;
}

// Fills request from domain, host and the shared printers; the caller must hold m_commandLock.
// With an empty host, only the first label of this machine's name is parsed inside domain:
// "desk.lan" gives "desk".
CommandResult CVelmoraCore::zoneRequestLocked(const std::string &domain, const std::string &host,
                                              dnssd_zone_request *request)
{
  std::string error;
  if (!dns_domain_parse(domain, &request->domain, &error))
    return exportFailure("Can't export the records: " + error + ".");
  if (host.empty())
  {
    std::string machine = hostName();
    if (!dns_host_parse(machine.substr(0, machine.find('.')), request->domain, &request->host,
                        &error))
      return exportFailure("This machine's host name \"" + machine +
                           "\" is not a DNS name: name the printers' host (--host).");
  }
  else if (!dns_host_parse(host, request->domain, &request->host, &error))
    return exportFailure("Can't export the records: " + error + ".");
  request->port = int(servicePort());
  request->pdl = m_registry->host().printFormats();
  request->printers.clear();
  for (const PrinterSetting &original : m_registry->sharedPrinters())
  {
    // Each printer goes through advertisedSetting first, as in exportProfile, so both exports name
    // the same resource paths.
    const PrinterSetting setting = advertisedSetting(original);
    request->printers.push_back(
        {setting.settings_printerName, setting.settings_printerUUID, setting.settings_rp,
         setting.settings_location, setting.settings_make, setting.settings_model,
         setting.settings_color, setting.settings_duplex, setting.settings_requireLogin});
  }
  return {};
}

// Holds m_commandLock across the empty check and the building of the request, so the printer list
// cannot change in between. The host name is remembered only after dnssd_zone_text succeeds.
CommandResult CVelmoraCore::exportZone(const ZoneExportOptions &options, std::string *zone)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  if (m_registry->sharedPrinters().empty())
    return exportFailure("No printer is shared: there are no records to export.");

  dnssd_zone_request request;
  std::string error;
  if (CommandResult result = zoneRequestLocked(options.domain, options.host, &request); !result.ok)
    return result;
  request.ttl = options.ttl;
  // Addresses given in options are used as they are, even an empty list; only when none are given
  // is the machine asked.
  request.addresses = options.addresses ? *options.addresses : machineAddresses();
  if (!dnssd_zone_text(request, zone, &error))
    return exportFailure("Can't export the records: " + error + ".");
  // The parsed request.host is remembered, not options.host as typed.
  rememberHostName(request.host);
  return {};
}

// Appends the lowercased name to hostNames and keeps the newest ACCESS_HOST_NAMES_MAX entries.
// With a maximum of 3 and names a,b,c, adding d leaves b,c,d. configureAccess runs even when
// saving the settings file failed.
void CVelmoraCore::rememberHostName(const std::string &name)
{
  std::string host = ascii_lowercase(name);
  std::vector<std::string> names = split_list(m_settings.values().hostNames);
  // A name already listed returns at once, without saving and without calling configureAccess.
  if (std::find(names.begin(), names.end(), host) != names.end())
    return;
  // The newest names are kept: the oldest makes room.
  names.push_back(host);
  if (names.size() > ACCESS_HOST_NAMES_MAX)
    names.erase(names.begin(), names.end() - ACCESS_HOST_NAMES_MAX);
  m_settings.update([&](SettingsValues &v) { v.hostNames = join_list(names); });
  if (!m_settings.fileSettingsSaveToMain())
    log_write(M_ERROR_LEVEL, "The host name %s could not be saved\n", host.c_str());
  configureAccess();
}

CommandResult CVelmoraCore::exportProfile(const ProfileExportOptions &options, std::string *profile)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  std::vector<PrinterSetting> shared = m_registry->sharedPrinters();
  if (shared.empty())
    return exportFailure("No printer is shared: there is no printer to put in a profile.");

  airprint_profile_request request;
  // An empty host takes the first entry of machineAddresses, which is an IPv4 address whenever the
  // machine has one.
  request.address = options.host;
  if (request.address.empty())
  {
    std::vector<std::string> addresses = machineAddresses();
    if (addresses.empty())
      return exportFailure("No network address of this machine is known: name the address "
                           "devices reach it at (--host).");
    request.address = addresses.front();
  }
  else if (!dns_address_or_host_name(request.address))
    return exportFailure("\"" + request.address + "\" is neither an IP address nor a host name.");
  // The seed is this machine's host name, so profiles made on one machine get the same seed.
  request.seed = hostName();
  request.port = int(servicePort());
  for (const PrinterSetting &setting : shared)
    request.resource_paths.push_back(advertisedSetting(setting).settings_rp);
  std::string text = airprint_profile(request);
  if (text.empty())
    return exportFailure("Can't make the profile's identifiers: SHA-1 is not available.");
  *profile = text;
  return {};
}

} // namespace velmora
