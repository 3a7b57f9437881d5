// The settings file "Configuration/Settings.xml": its eight values, how they are read from
// the file and how they are written back into it in place.
//
// Pure file format: no state and no lock of its own. The caller serialises writers of one
// path (the application's settings lock); reading happens once at start.
#ifndef VELMORA_PERSISTENCE_SETTINGS_FILE_H
#define VELMORA_PERSISTENCE_SETTINGS_FILE_H

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr const char kDefaultPrintFormats[] =
    "application/octet-stream,application/pdf,image/jpeg,image/png,image/urf";

// The settings, with the defaults used when an element is missing. The work folder's default
// depends on the user and is filled in by the application.
struct SettingsValues
{
  std::int32_t portNumber = 8868;
  std::uint8_t isDefaultPortNumber = 1;
  std::string workFolder;
  std::string printFormats = kDefaultPrintFormats;
  std::int32_t printerJobID = 0;
  std::uint8_t isAppInitializingAfterInstall = 1;
  std::uint8_t isAppPowerboot = 0;
  std::int32_t updatetypeflag = 1;
  // Who may print (added later; written only once they differ from their defaults, so older
  // files and older versions are unaffected): the allowed clients ("local", "any" or networks
  // in CIDR form, service/client_access.h) and the group whose members may sign in for
  // printers that ask for a login (empty: only the account that runs Velmora).
  std::string allowedClients = "local";
  std::string loginGroup;
  // DNS-SD registration in a unicast DNS zone (added later, written only when set): the
  // zone, its primary server ("SERVER[:PORT]"), the path of the TSIG key file (the key's
  // secret stays in that file) and the host's addresses given (separated by commas; empty:
  // the machine's). An empty zone: no registration.
  std::string dnsZone;
  std::string dnsServer;
  std::string dnsKeyFile;
  std::string dnsAddresses;
  // Names this machine answers pages under besides its own (comma-separated, lowercase):
  // the hosts of the unicast DNS zones exported for it.
  std::string hostNames;
  // The highest job id given so far (added later like the two above): the next run's jobs
  // go on from it, so that no client and no file name sees an id again.
  std::int32_t lastJobId = 0;
};

enum class SettingsReadResult
{
  Read,       // the file was read; values found in it replaced the defaults
  Unreadable, // missing, unreadable or not well-formed: defaults kept, file left as it is
  Broken,     // well-formed without a "settings" root: the file was deleted, defaults kept
};

// Reads the settings file at path into values, which hold the defaults on entry: each element
// found (in any order) replaces its value. Logs the failures at level 4.
SettingsReadResult readSettingsFile(const std::string &path, SettingsValues &values);

// Writes values into the settings file at path, in place: a missing file is first created
// with an empty "settings" root; each element is then looked for in table order and
// updated, or appended after the last one found. Unknown elements, comments and layout are
// kept. A file that is not well-formed is left untouched (true). False when the file could
// not be written (the previous file then stays as it was).
bool writeSettingsFile(const std::string &path, const SettingsValues &values);

// The decimal conversion of the configuration files: leading blanks, an optional sign and the
// digits up to the first other character ("12abc" is 12, "yes" is 0); saturates at the
// limits of a 32-bit integer.
std::int32_t decimalValue(std::string_view text);

} // namespace velmora

#endif
