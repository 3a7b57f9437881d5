// Exporting the shared printers for clients on other networks: the options of the DNS-SD
// records for a unicast DNS zone (service/dnssd/dnssd_zone.h) and of the configuration profile for
// iPhone and iPad (app/core/airprint_profile.h), the machine's addresses they name, and saving
// an export to a file. CVelmoraCore::exportZone and exportProfile make the texts.
//
// Owns nothing; no lock; any thread.
#ifndef VELMORA_APP_CORE_PRINTER_EXPORT_H
#define VELMORA_APP_CORE_PRINTER_EXPORT_H

#include "service/dnssd/dnssd_zone.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct ZoneExportOptions
{
  std::string domain; // the zone's domain ("print.example.com")
  std::string host;   // the SRV target: a label inside the domain or a full name; empty: the
                      // first label of this machine's host name, inside the domain
  unsigned long ttl = DNSSD_ZONE_TTL_DEFAULT;
  std::optional<std::vector<std::string>> addresses; // the host's; none: machineAddresses()
};

struct ProfileExportOptions
{
  std::string host; // where devices reach the printers; empty: the first of machineAddresses()
};

// The addresses through which other machines may reach this one: the IPv4 addresses, then the
// IPv6 ones, of the interfaces that are up, leaving out loopback and link-local addresses
// (a device on another network can't reach those). Numeric text, each once.
std::vector<std::string> machineAddresses();

// Writes bytes to path, replacing an older file only once the new one is whole (a file
// beside it, then a rename). False with the reason in *error.
bool saveExportFile(const std::string &path, const std::string &bytes, std::string *error);

} // namespace velmora

#endif
