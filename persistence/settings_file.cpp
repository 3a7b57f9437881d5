/*
 * Reads and updates the settings XML file in place. forEachSetting and forEachAddedSetting pair
 * each element name with its field, and the assign and store overloads pick the conversion by the
 * field's type, so reading and writing share one table. readSettingsFile looks up each name from
 * the root's first child and parses it. writeSettingsFile creates a minimal file when none exists,
 * reloads it, updates or appends each element, and saves. Added settings are written only when
 * already present or different from their default.
 */
#include "persistence/settings_file.h"

#include "diagnostics/log.h"
#include "persistence/configuration_paths.h"
#include "persistence/xml_document.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

constexpr const char kRoot[] = "settings";

std::uint8_t flagValue(std::string_view text)
{
  // Any nonzero number counts as set: "2" and "-1" give 1, while "yes" and "" give 0.
  return decimalValue(text) != 0 ? 1 : 0;
}

// Visits the eight settings in the file's order: (element name, value as text, setter).
template <typename Visit> void forEachSetting(SettingsValues &v, Visit visit)
{
  visit("portNumber", v.portNumber);
  visit("isDefaultPortNumber", v.isDefaultPortNumber);
  visit("workFolder", v.workFolder);
  visit("printFormats", v.printFormats);
  visit("printerJobID", v.printerJobID);
  visit("isAppInitializingAfterInstall", v.isAppInitializingAfterInstall);
  visit("isAppPowerboot", v.isAppPowerboot);
  visit("updatetypeflag", v.updatetypeflag);
}

// Settings added later, with their defaults: (element name, value, default).
template <typename Visit> void forEachAddedSetting(SettingsValues &v, Visit visit)
{
  visit("allowedClients", v.allowedClients, "local");
  visit("loginGroup", v.loginGroup, "");
  visit("dnsZone", v.dnsZone, "");
  visit("dnsServer", v.dnsServer, "");
  visit("dnsKeyFile", v.dnsKeyFile, "");
  visit("dnsAddresses", v.dnsAddresses, "");
  visit("hostNames", v.hostNames, "");
  // The default is typed int32_t so that the field != fallback test in writeSettingsFile compares
  // like types.
  visit("lastJobId", v.lastJobId, std::int32_t{0});
}

void assign(std::int32_t &field, const std::string &text)
{
  field = decimalValue(text);
}
void assign(std::uint8_t &field, const std::string &text)
{
  field = flagValue(text);
}
void assign(std::string &field, const std::string &text)
{
  field = text;
}

bool store(CXmlDocument &doc, bool found, std::string_view name, std::int32_t value)
{
  // When the element was found, the cursor stands on it and its text is replaced. Otherwise a new
  // element is appended at the current position.
  return found ? doc.SetText(value) : doc.AppendElement(name, value);
}
bool store(CXmlDocument &doc, bool found, std::string_view name, std::uint8_t value)
{
  // A flag is stored as exactly 0 or 1 through the int32_t overload.
  return store(doc, found, name, static_cast<std::int32_t>(value ? 1 : 0));
}
bool store(CXmlDocument &doc, bool found, std::string_view name, const std::string &value)
{
  return found ? doc.SetText(value) : doc.AppendElement(name, std::string_view(value));
}

bool fileExists(const std::string &path)
{
  struct stat st;
  // Any stat failure counts as missing, so an inaccessible file is treated like an absent one.
  return stat(path.c_str(), &st) == 0;
}

} // namespace

std::int32_t decimalValue(std::string_view text)
{
  std::size_t i = 0;
  // Skips the same blanks as isspace in the C locale: space, tab, CR, LF, VT and FF.
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                             text[i] == '\n' || text[i] == '\v' || text[i] == '\f'))
    i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
  {
    value = value * 10 + (text[i] - '0');
    // Clamping at INT_MAX + 1 keeps the long long from overflowing on long digit runs. It also
    // lets "-2147483648" come out exactly as INT_MIN, while "99999999999" gives INT_MAX.
    if (value > static_cast<long long>(INT_MAX) + 1)
      value = static_cast<long long>(INT_MAX) + 1;
  }
  // value is at most INT_MAX + 1 here, so its negation always fits in int32_t. A lone "-" gives 0.
  if (negative)
    return static_cast<std::int32_t>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<std::int32_t>(value);
}

SettingsReadResult readSettingsFile(const std::string &path, SettingsValues &values)
{
  CXmlDocument doc;
  if (!fileExists(path))
  {
    // A first start: nothing is wrong.
    log_write(M_INF_LEVEL, "No settings file yet; the defaults are used\n");
    // A missing file is reported as Unreadable, the same result as a load failure, so values keep
    // their defaults.
    return SettingsReadResult::Unreadable;
  }
  if (!doc.LoadFile(path))
  {
    log_write(M_ERROR_LEVEL, "fileSettingsReadFromDisk, settingfile == NULL\n");
    return SettingsReadResult::Unreadable;
  }
  doc.Rewind();
  if (!doc.FindNext(kRoot))
  {
    log_write(M_ERROR_LEVEL, "fileSettingsReadFromDisk, settingfile is broken\n");
    // Only a well-formed file without a settings root is deleted. The next writeSettingsFile then
    // starts a fresh file.
    unlink(path.c_str());
    return SettingsReadResult::Broken;
  }
  doc.EnterElement();
  const CXmlDocument::Index root = doc.GetParent();
  // Each lookup restarts at the root's first child, so elements may appear in any order. A missing
  // one leaves the value the caller passed in.
  auto read = [&](const char *name, auto &field) {
    doc.SetPosition(root, 0, 0);
    if (doc.FindNext(name))
      assign(field, doc.GetText());
  };
  forEachSetting(values, read);
  forEachAddedSetting(values,
                      [&](const char *name, auto &field, const auto &) { read(name, field); });
  return SettingsReadResult::Read;
}

bool writeSettingsFile(const std::string &path, const SettingsValues &values)
{
  if (!fileExists(path))
  {
    log_write(M_INF_LEVEL, "Making the settings file %s\n", path.c_str());
    createFolderOf(path);
    CXmlDocument fresh;
    // A bare declaration plus an empty settings root is enough for the update pass below to append
    // every element.
    fresh.SetDocumentText("<?xml version=\"1.0\" ?>\r\n");
    fresh.AppendElement(kRoot, "");
    if (!fresh.SaveFile(path))
    {
      log_write(M_ERROR_LEVEL, "fileSettingsSaveToMain, failed to save\n");
      return false;
    }
  }
  CXmlDocument doc;
  if (!doc.LoadFile(path))
    return true; // a damaged file stays as the user left it
  doc.Rewind();
  // The first element found is taken as the root, without checking its name.
  doc.FindNext();
  doc.EnterElement();
  // A mutable copy is needed because the table functions hand out non-const references.
  SettingsValues copy = values;
  forEachSetting(
      copy, [&](const char *name, auto &field) { store(doc, doc.FindNext(name), name, field); });
  forEachAddedSetting(copy, [&](const char *name, auto &field, const auto &fallback) {
    bool found = doc.FindNext(name);
    // An added setting at its default that is absent from the file is not written. With
    // allowedClients "local" and no element, nothing is added, whereas "any" is appended.
    if (found || field != fallback)
      store(doc, found, name, field);
  });
  doc.LeaveElement();
  if (!doc.SaveFile(path))
  {
    log_write(M_ERROR_LEVEL, "fileSettingsSaveToMain, failed to save\n");
    return false; // the previous file is still in place
  }
  return true;
}

} // namespace velmora
