// The printer registry: the PC's printers, the add, register and change operations.
#include "host/printer_registry.h"

#include "diagnostics/log.h"
#include "persistence/text_encoding.h"
#include "text/hex_text.h"
#include "text/random_uuid.h"
#include "text/utf8_text.h"

#include <cctype>
#include <unistd.h>

namespace velmora {

// Title and text passed to showMessage when enumeration reports the scheduler unreachable.
const char kSpoolerMessageTitle[] = "Print Spooler Not Running";
const char kSpoolerMessageText[] =
    "The CUPS print scheduler is not running. This service is required to detect and use "
    "printers.\n"
    "\n"
    "To fix this issue:\n"
    "1. Open a terminal.\n"
    "2. Type 'sudo systemctl start cups' and press Enter.\n"
    "3. Type 'systemctl status cups' and check that it says 'active (running)'.\n"
    "4. Type 'sudo systemctl enable cups' and press Enter.\n"
    "5. (Optional) If cups is not installed, install it with 'sudo apt install cups' to prevent "
    "this issue in the future.\n"
    "\n"
    "After starting the service, please restart the application.";

namespace {

// Strips leading and trailing whitespace. For example, "  Laser 1 \n" gives "Laser 1", and
// all-whitespace text gives "".
std::string trimmed(const std::string &text)
{
  std::string::size_type first = 0, last = text.size();
  while (first < last && std::isspace((unsigned char)text[first]))
    first++;
  while (last > first && std::isspace((unsigned char)text[last - 1]))
    last--;
  return text.substr(first, last - first);
}

// The part of a path after its last "/" (the whole path when it has none).
std::string lastPathPart(const std::string &path)
{
  // For example, "/home/u/Scans" gives "Scans", and a path ending in "/" gives "".
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// With no SystemPrinters given, a CUPS one is made. Its callback captures this and reports the
// manager's own service on each call.
QVPrinterManager::QVPrinterManager(void *owner, std::shared_ptr<SystemPrinters> systemPrinters)
    : m_systemPrinters(std::move(systemPrinters)), m_host(owner)
{
  if (!m_systemPrinters)
    m_systemPrinters = std::make_shared<CupsPrinters>([this] { return ownService(); });
}

QVPrinterManager::~QVPrinterManager() = default;

// The port is read before m_listLock is taken; the UUIDs of every listed printer are then
// collected under the lock.
OwnService QVPrinterManager::ownService() const
{
  OwnService own;
  own.port = m_host.servicePort();
  std::lock_guard<std::mutex> lock(m_listLock);
  for (const PrinterItem &item : ippPrintersItems)
    own.uuids.push_back(item.printerUUID);
  return own;
}

// ---- The PC's printers -------------------------------------------------------------------

void QVPrinterManager::refreshSystemPrinters()
{
  // What was found is logged when it changed: every view of a page that lists the PC's
  // printers asks again, and would otherwise write the same lines each time.
  std::vector<std::pair<unsigned char, std::string>> notes;
  // Notes are collected rather than logged, so the whole set can be compared with the set logged
  // last time.
  const auto note = [&notes](unsigned char level, const std::string &text) {
    notes.emplace_back(level, text);
  };
  // The comparison and store happen under m_listLock, but writing to the log happens outside it.
  // For example, two refreshes that find the same two printers log their lines once.
  const auto logChanged = [this, &notes] {
    {
      std::lock_guard<std::mutex> lock(m_listLock);
      if (notes == m_enumerationLogged)
        return;
      m_enumerationLogged = notes;
    }
    log_write(M_INF_LEVEL, "---- My system printers ----\n");
    for (const auto &[level, text] : notes)
      log_write(level, "%s", text.c_str());
  };
  // Enumeration runs without m_listLock.
  SystemPrinterEnumeration found = m_systemPrinters->enumeratePrinters();
  switch (found.status)
  {
  case SystemPrinterEnumeration::Ok: break;
  // On every failure status the name list is left as it was, not cleared. The message box is shown
  // on each unreachable result, while the log line is written only when it changes.
  case SystemPrinterEnumeration::SchedulerUnreachable:
    note(M_ERROR_LEVEL, "Print Spooler service is not running. Please check the CUPS "
                        "scheduler (systemctl status cups).\n");
    logChanged();
    if (showMessage)
      showMessage(kSpoolerMessageTitle, kSpoolerMessageText);
    return;
  case SystemPrinterEnumeration::AccessDenied:
    note(M_ERROR_LEVEL, "Access denied. Check print spooler service or user permissions.\n");
    logChanged();
    return;
  case SystemPrinterEnumeration::Failed:
    note(M_ERROR_LEVEL,
         "EnumPrinters failed with error: " + std::to_string(unsigned(found.error)) + "\n");
    logChanged();
    return;
  }

  // The lock is held while the name list is rebuilt. It is released before each logChanged call,
  // which takes m_listLock itself.
  std::unique_lock<std::mutex> lock(m_listLock);
  allPCPrinterNameArray.clear();
  if (found.printers.empty())
  {
    lock.unlock();
    note(M_INF_LEVEL, "No printers found (local or network-connected).\n");
    logChanged();
    return;
  }
  int added = 0;
  for (std::size_t i = 0; i < found.printers.size(); i++)
  {
    const SystemPrinterRecord &record = found.printers[i];
    // A record with no name is skipped, and its position i is reported in the note.
    if (!record.name)
    {
      note(M_ERROR_LEVEL, "Printer " + std::to_string(i) + " has NULL name, skipping.\n");
      continue;
    }
    std::string name = trimmed(*record.name);
    if (name.empty())
    {
      note(M_ERROR_LEVEL, "Printer " + std::to_string(i) + " has empty name, skipping.\n");
      continue;
    }
    // Duplicates are dropped by ASCII case-insensitive comparison after trimming. For example,
    // "Laser" followed by "laser " keeps only "Laser".
    bool known = false;
    for (const std::string &listed : allPCPrinterNameArray)
      known = known || ascii_equal_ignoring_case(listed, name);
    if (known)
      continue;
    allPCPrinterNameArray.push_back(name);
    note(M_INF_LEVEL, "Found printer: " + name + "\n");
    added++;
  }
  // Counts every record returned, including skipped and duplicate ones, while added counts unique
  // names. For example, three records with one duplicate give 3 and 2. addAllSystemPrinters adds
  // nothing when this is zero.
  m_enumeratedCount = std::int32_t(found.printers.size());
  lock.unlock();
  note(M_INF_LEVEL, "Total printers enumerated: " + std::to_string(found.printers.size()) +
                        ", Unique printers added: " + std::to_string(added) + "\n");
  logChanged();
}

// Enumerates again because ports are not kept in the name list. Matching uses the exact, untrimmed
// name. The result is "" on a failed enumeration or when no record matches.
std::string QVPrinterManager::getPortName(const std::string &printerName)
{
  SystemPrinterEnumeration found = m_systemPrinters->enumeratePrinters();
  if (found.status != SystemPrinterEnumeration::Ok)
    return "";
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    m_enumeratedCount = std::int32_t(found.printers.size());
  }
  for (const SystemPrinterRecord &record : found.printers)
    if (record.name && *record.name == printerName)
      return record.port;
  return "";
}

int QVPrinterManager::getNumberOfBins(const std::string &printerName)
{
  return numberOfBins(printerName, getPortName(printerName));
}

int QVPrinterManager::numberOfBins(const std::string &printerName, const std::string &portName)
{
  log_write(M_INF_LEVEL, "Get PC printer number of bins(%s)\n", printerName.c_str());
  // The capability result is returned as is. Values below 1 are logged as an error but still reach
  // callers, which store them as settings_numBins.
  int bins = m_systemPrinters->deviceCapabilities(printerName, portName, DeviceCapability::Bins);
  if (bins >= 1)
    log_write(M_INF_LEVEL, "[%s] get number of bins: %d\n", printerName.c_str(), bins);
  else
    log_write(M_ERROR_LEVEL, "No paper source available (return bins: %d)\n", bins);
  return bins;
}

std::vector<std::string> QVPrinterManager::getSystemPrinterNames() const
{
  std::lock_guard<std::mutex> lock(m_listLock);
  return allPCPrinterNameArray;
}

int QVPrinterManager::enumeratedCount() const
{
  std::lock_guard<std::mutex> lock(m_listLock);
  return m_enumeratedCount;
}

// ---- Helpers -----------------------------------------------------------------------------

std::string QVPrinterManager::makeUUID()
{
  return random_uuid();
}

std::string QVPrinterManager::escapeResourceName(const std::string &text)
{
  std::string escaped;
  // Each two-byte pair is read high byte first as one unit, and an odd trailing byte is ignored.
  // ASCII letters, digits and "-._~" are copied. Every other unit becomes '%' followed by
  // append_hex of its low byte.
  const std::string units = xml::utf8ToUtf16(text, true);
  for (std::size_t i = 0; i + 1 < units.size(); i += 2)
  {
    unsigned unit = (unsigned char)units[i] << 8 | (unsigned char)units[i + 1];
    if (unit < 0x80 &&
        (std::isalnum(int(unit)) || unit == '-' || unit == '.' || unit == '_' || unit == '~'))
      escaped += char(unit);
    else
    {
      escaped += '%';
      append_hex(escaped, (unsigned char)unit);
    }
  }
  return escaped;
}

std::string QVPrinterManager::getHostName()
{
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even when
  // gethostname truncates it. On failure the name "Linux" is used.
  char name[128] = "";
  if (gethostname(name, sizeof(name) - 1) != 0)
  {
    fprintf(stderr, "gethostname(): Can't get the host name\n");
    log_write(M_ERROR_LEVEL, "gethostname(): Can't get the host name\n");
    return "Linux";
  }
  return name;
}

// ---- Adding ------------------------------------------------------------------------------

PrinterItem QVPrinterManager::newItem(std::int32_t kind, const std::string &title,
                                      const std::string &rp, const std::string &folder,
                                      const std::string &icon)
{
  // The item and its setting share one fresh UUID. ID name, title, settings name and model all
  // start as the title. Color, duplex and bins start at 1 until a caller such as addPCPrinter
  // overwrites them.
  PrinterItem item;
  item.printerIDName = title;
  item.printerUUID = makeUUID();
  item.printerType = kind;
  item.printerTitle = title;
  item.printerResourceURL = rp;
  item.printerFolder = folder;
  item.printerIcon = icon;
  item.printerStatus = 0;
  item.printerSharing = 1;
  PrinterSetting &s = item.setting;
  s.settings_printerName = title;
  s.settings_printerUUID = item.printerUUID;
  s.settings_folder = folder;
  s.settings_rp = rp;
  s.settings_model = title;
  s.settings_location = "Velmora on " + getHostName() + "'s PC";
  s.settings_make = "Quorvane";
  s.settings_color = s.settings_duplex = s.settings_numBins = 1;
  return item;
}

PrinterInfo QVPrinterManager::addPrinter(PrinterItem item)
{
  // The whole add runs under m_listLock, which addToRegisterPrinter expects.
  std::lock_guard<std::mutex> lock(m_listLock);
  // A second printer of a title already listed would be the same row twice, saved twice,
  // and never registered (the host knows the name): it is refused like a failed registration.
  // Titles that differ only in ASCII case are refused too: clients and DNS-SD compare
  // printer names regardless of case, so such a pair could not be told apart.
  for (const PrinterItem &listed : ippPrintersItems)
    if (ascii_equal_ignoring_case(listed.printerTitle, item.printerTitle))
    {
      log_write(M_ERROR_LEVEL, "A printer named %s is listed already\n", item.printerTitle.c_str());
      return PrinterInfo{"", "", 0, 0};
    }
  // With the host stopped, the printer is listed as enabled without being registered now.
  if (m_host.isRunning())
  {
    if (!addToRegisterPrinter(item))
    {
      if (item.printerType == kPrinterPC)
        log_write(M_ERROR_LEVEL, "register failed!\n");
      return PrinterInfo{"", "", 0, 0};
    }
    if (item.printerType == kPrinterPC)
      log_write(M_INF_LEVEL, "register OK!\n");
  }
  PrinterInfo info{item.printerTitle, item.printerTitle, 0, 1};
  ippPrintersItems.push_back(std::move(item));
  printerInfoArray.push_back(info);
  return info;
}

PrinterInfo QVPrinterManager::addPCPrinter(const std::string &name)
{
  // The port is looked up once and used for all three capability queries. A nonzero duplex or
  // colour result is stored as 1.
  PrinterItem item = newItem(kPrinterPC, name, "ipp/print/pc-printer_" + escapeResourceName(name),
                             "", "printer-printer");
  std::string port = getPortName(name);
  item.setting.settings_duplex =
      m_systemPrinters->deviceCapabilities(name, port, DeviceCapability::Duplex) != 0;
  item.setting.settings_numBins = numberOfBins(name, port);
  item.setting.settings_color =
      m_systemPrinters->deviceCapabilities(name, port, DeviceCapability::ColorDevice) != 0;
  return addPrinter(std::move(item));
}

PrinterInfo QVPrinterManager::addOpenOnPCPrinter()
{
  return addPrinter(
      newItem(kPrinterOpenOnPC, "Open on PC", "ipp/print/open-on-pc", "", "printer-preview"));
}

PrinterInfo QVPrinterManager::addSaveInFolderPrinter(const std::string &folderPath)
{
  // For example, "/home/u/Scans" gives the title Save in Folder "Scans" and the resource
  // "ipp/print/save-in-folder_Scans".
  std::string folderName = lastPathPart(folderPath);
  return addPrinter(newItem(kPrinterSaveInFolder, "Save in Folder \"" + folderName + "\"",
                            "ipp/print/save-in-folder_" + escapeResourceName(folderName),
                            folderPath, "printer-finder"));
}

PrinterInfo QVPrinterManager::addOpenWithAppPrinter(const std::string &appPath)
{
  std::string appName = lastPathPart(appPath);
  // Strips the last extension unless the name starts with that dot. For example, "Viewer.app"
  // gives "Viewer", "a.b.c" gives "a.b", and ".hidden" is kept.
  std::string::size_type dot = appName.rfind('.');
  if (dot != std::string::npos && dot != 0)
    appName.erase(dot);
  return addPrinter(newItem(kPrinterOpenWithApp, "Open With \"" + appName + "\"",
                            "ipp/print/open-with-app_" + escapeResourceName(appName), appPath,
                            "printer-finder"));
}

int QVPrinterManager::addAllSystemPrinters()
{
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(m_listLock);
    // The names are copied only when the last enumeration returned records. addPCPrinter runs
    // after the lock is released because it takes m_listLock itself. Names already listed are
    // refused by addPrinter, and the list is saved once at the end.
    if (m_enumeratedCount != 0)
    {
      log_write(M_INF_LEVEL, "allPCPrinterNameArray.size: %d\n", int(allPCPrinterNameArray.size()));
      names = allPCPrinterNameArray;
    }
  }
  for (const std::string &name : names)
    addPCPrinter(name);
  return savePrinterListIntoDisk();
}

// ---- Registering and changing ------------------------------------------------------------

// Expects m_listLock.
int QVPrinterManager::addToRegisterPrinter(PrinterItem &item)
{
  // Called with m_listLock held, so it touches only m_host and the given item. On success it sets
  // that item's printerSharing.
  if (!m_host.isRunning())
  {
    log_write(M_INF_LEVEL, "Error, Host is not running.\n");
    return 0;
  }
  if (m_host.addToRegisterPrinter(&item.setting))
  {
    item.printerSharing = 1;
    log_write(M_INF_LEVEL, "addToRegisterPrinter success: %s\n", item.printerTitle.c_str());
    return 1;
  }
  log_write(M_INF_LEVEL, "addToRegisterPrinter failed: %s\n", item.printerTitle.c_str());
  return 0;
}

// The host is checked before the lock is taken. Printers with no info or disabled are skipped. The
// first failed registration returns 0 and leaves later printers unregistered.
int QVPrinterManager::registerAllPrinters()
{
  log_write(M_ERROR_LEVEL, "registerAllPrinters\n");
  if (!m_host.isRunning())
  {
    log_write(M_ERROR_LEVEL, "The host is not running\n");
    return 0;
  }
  std::lock_guard<std::mutex> lock(m_listLock);
  for (PrinterItem &item : ippPrintersItems)
  {
    const PrinterInfo *info = nullptr;
    for (const PrinterInfo &candidate : printerInfoArray)
      if (candidate.name == item.printerTitle)
      {
        info = &candidate;
        break;
      }
    if (!info || info->isEnabled == 0)
      continue;
    if (!m_host.addToRegisterPrinter(&item.setting))
      return 0;
    item.printerSharing = 1;
  }
  return 1;
}

int QVPrinterManager::enablePrinter(const std::string &title)
{
  std::lock_guard<std::mutex> lock(m_listLock);
  if (!m_host.isRunning())
    return 0;
  // Only the first item with this title is tried.
  for (PrinterItem &item : ippPrintersItems)
    if (item.printerTitle == title)
    {
      PrinterItem copy = item;
      int result = addToRegisterPrinter(copy);
      return result;
    }
  return 0;
}

bool QVPrinterManager::updatePrinterSetting(const std::string &title,
                                            const std::function<void(PrinterSetting &)> &change)
{
  std::lock_guard<std::mutex> lock(m_listLock);
  for (PrinterItem &item : ippPrintersItems)
    if (item.printerTitle == title)
    {
      // change runs while m_listLock is held, then the host gets the changed setting. Only the
      // first item with the title is changed.
      change(item.setting);
      m_host.updateRegisteredPrinter(item.setting);
      return true;
    }
  return false;
}

int QVPrinterManager::disablePrinter(const std::string &name)
{
  std::lock_guard<std::mutex> lock(m_listLock);
  // Matches on the settings name, not the title. With the host stopped, every item with that name
  // is unregistered and 0 is returned. With it running, only the first match is unregistered and 1
  // is returned.
  if (!m_host.isRunning())
  {
    // The host registers its list again at the next start: the printer leaves it now.
    for (const PrinterItem &item : ippPrintersItems)
      if (item.setting.settings_printerName == name)
        m_host.unregisterPrinter(&item.setting);
    return 0;
  }
  for (const PrinterItem &item : ippPrintersItems)
    if (item.setting.settings_printerName == name)
    {
      m_host.unregisterPrinter(&item.setting);
      return 1;
    }
  return 0;
}

bool QVPrinterManager::removePrinterStopped(const std::string &name)
{
  std::lock_guard<std::mutex> lock(m_listLock);
  if (m_host.isRunning())
    return false;
  bool itemRemoved = false, infoRemoved = false;
  // Removes only the first item and the first info with that name. Either one is removed even if
  // the other is missing, but true needs both.
  for (auto it = ippPrintersItems.begin(); it != ippPrintersItems.end(); ++it)
    if (it->setting.settings_printerName == name)
    {
      // Out of the host's registered list too, or the next start would advertise it again.
      m_host.unregisterPrinter(&it->setting);
      ippPrintersItems.erase(it);
      itemRemoved = true;
      break;
    }
  for (auto it = printerInfoArray.begin(); it != printerInfoArray.end(); ++it)
    if (it->name == name)
    {
      printerInfoArray.erase(it);
      infoRemoved = true;
      break;
    }
  return itemRemoved && infoRemoved;
}

bool QVPrinterManager::removePrinterRunning(const std::string &name)
{
  std::lock_guard<std::mutex> lock(m_listLock);
  if (!m_host.isRunning())
    return false;
  // Both entries must be found before anything changes. The printer is then unregistered and both
  // entries are erased.
  auto item = ippPrintersItems.begin();
  while (item != ippPrintersItems.end() && item->setting.settings_printerName != name)
    ++item;
  auto info = printerInfoArray.begin();
  while (info != printerInfoArray.end() && info->name != name)
    ++info;
  if (item == ippPrintersItems.end() || info == printerInfoArray.end())
    return false;
  m_host.unregisterPrinter(&item->setting);
  printerInfoArray.erase(info);
  ippPrintersItems.erase(item);
  return true;
}

bool QVPrinterManager::renamePrinter(const std::string &oldTitle, const std::string &newName)
{
  std::lock_guard<std::mutex> lock(m_listLock);
  // The info is renamed first, whichever branch follows.
  auto item = ippPrintersItems.begin();
  while (item != ippPrintersItems.end() && item->printerTitle != oldTitle)
    ++item;
  if (item == ippPrintersItems.end())
    return false;
  PrinterInfo *info = nullptr;
  for (PrinterInfo &candidate : printerInfoArray)
    if (candidate.name == oldTitle)
    {
      info = &candidate;
      break;
    }
  if (info)
    info->name = newName;
  // Stopped: the printer is unregistered under its old settings, then renamed below. Running and
  // enabled: it is unregistered, renamed and registered again, and a failed registration returns
  // false with the rename kept. Otherwise it is only renamed.
  if (!m_host.isRunning())
  {
    // Stopped: the host would register the old name again at the next start, beside the
    // new one that the start registers from the list.
    m_host.unregisterPrinter(&item->setting);
  }
  else if (info && info->isEnabled != 0)
  {
    m_host.unregisterPrinter(&item->setting);
    item->printerTitle = newName;
    item->setting.settings_printerName = newName;
    if (m_host.addToRegisterPrinter(&item->setting) == 1)
    {
      item->printerSharing = 1;
      return true;
    }
    return false;
  }
  item->printerTitle = newName;
  item->setting.settings_printerName = newName;
  return true;
}

int QVPrinterManager::getPrinterKind(const std::string &title) const
{
  std::lock_guard<std::mutex> lock(m_listLock);
  for (const PrinterItem &item : ippPrintersItems)
    if (item.printerTitle == title)
      return item.printerType >= 0 && item.printerType <= 3 ? item.printerType : 3;
  return 0;
}

std::optional<std::string> QVPrinterManager::findItemByTitle(const std::string &title) const
{
  std::lock_guard<std::mutex> lock(m_listLock);
  for (const PrinterItem &item : ippPrintersItems)
    if (item.printerTitle == title)
      return item.printerIDName;
  return std::nullopt;
}

std::vector<PrinterInfo> QVPrinterManager::getPrinterInfoArray() const
{
  std::lock_guard<std::mutex> lock(m_listLock);
  return printerInfoArray;
}

// Replaces the info list alone. An item whose title has no info is then skipped by the save, by
// registerAllPrinters and by sharedPrinters.
void QVPrinterManager::setPrinterInfoArray(const std::vector<PrinterInfo> &infos)
{
  std::lock_guard<std::mutex> lock(m_listLock);
  printerInfoArray = infos;
}

std::vector<PrinterItem> QVPrinterManager::items() const
{
  std::lock_guard<std::mutex> lock(m_listLock);
  return ippPrintersItems;
}

std::vector<PrinterSetting> QVPrinterManager::sharedPrinters() const
{
  std::lock_guard<std::mutex> lock(m_listLock);
  // For each item, the first info with its name decides: enabled items contribute their settings,
  // and items with no info are left out.
  std::vector<PrinterSetting> shared;
  for (const PrinterItem &item : ippPrintersItems)
    for (const PrinterInfo &info : printerInfoArray)
      if (info.name == item.printerTitle)
      {
        if (info.isEnabled != 0)
          shared.push_back(item.setting);
        break;
      }
  return shared;
}

} // namespace velmora
