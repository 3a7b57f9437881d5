// The printer list file "Configuration/PrinterList.xml": written whole from the registry's
// lists, read once per launch into them (registering the enabled printers).
#include "host/printer_registry.h"

#include "diagnostics/log.h"
#include "persistence/configuration_paths.h"
#include "persistence/settings_file.h"
#include "persistence/xml_document.h"

#include <sys/stat.h>

namespace velmora {

namespace {

// Values read for one printer: text by element name, with "missing" kept apart from "empty".
struct ReadFields
{
  // Pairs of element name and text, kept in the order they were found. A name that is absent was
  // missing from the file. An empty text means the element was present but had no text.
  std::vector<std::pair<std::string, std::string>> values;

  // Linear search that returns the first pair with that name, or null when the element was not
  // read. Callers use null to pick a different default than an empty text would give.
  const std::string *find(const std::string &name) const
  {
    for (const auto &value : values)
      if (value.first == name)
        return &value.second;
    return nullptr;
  }
  // Missing and empty both give an empty string here; use find when the two cases must differ.
  std::string text(const std::string &name) const
  {
    const std::string *value = find(name);
    return value ? *value : std::string();
  }
  // A present element goes through decimalValue even when its text is empty, so the fallback
  // applies only to a missing element. For example, a missing "printerSharing" gives 1, while an
  // empty "printerSharing" gives whatever decimalValue returns for "".
  std::int32_t number(const std::string &name, std::int32_t fallback) const
  {
    const std::string *value = find(name);
    return value ? decimalValue(*value) : fallback;
  }
};

// Element names under "printeritem", in the order savePrinterListIntoDisk writes them. readElement
// looks for each one after the field found last, so a name listed out of write order can be
// skipped.
const char *const kItemFields[] = {
    "printerIDName", "printerUUID", "printerType",   "printerTitle",   "printerResourceURL",
    "printerFolder", "printerIcon", "printerStatus", "printerSharing", "printerMoreInfo"};
// Element names under "printersetting", in write order; the last six may be absent.
const char *const kSettingFields[] = {
    "settings_printerName", "settings_printerUUID", "settings_folder", "settings_rp",
    "settings_model", "settings_location", "settings_make", "settings_icon", "settings_color",
    "settings_duplex", "settings_numBins",
    // Added later: older files lack them (defaults), older versions skip them.
    "settings_requireLogin", "settings_askBeforeOpen", "settings_interface",
    "settings_mediaDefault", "settings_sidesDefault", "settings_colorModeDefault"};
// Element names under "printerInfoArray", in the order they are written.
const char *const kInfoFields[] = {"name", "identityName", "state", "isEnabled"};

// Looks the element up after the one found last; when found, reads its fields in order, each
// looked for after the field found last.
template <std::size_t N>
void readElement(CXmlDocument &document, const char *element, const char *const (&fields)[N],
                 ReadFields &into)
{
  // A missing section leaves into unchanged, so every field of that section later takes its
  // default.
  if (!document.FindNext(element))
    return;
  // Fields are searched for among this element's children only.
  document.EnterElement();
  for (const char *field : fields)
    if (document.FindNext(field))
      into.values.emplace_back(field, document.GetText());
  // Returns to the printer level, so the next section is searched for after this one.
  document.LeaveElement();
}

} // namespace

std::string QVPrinterManager::printerListPath()
{
  return configurationFile(kPrinterListFileName);
}

int QVPrinterManager::savePrinterListIntoDisk()
{
  // m_fileLock serialises whole saves. m_listLock is taken separately and only briefly, so list
  // changes are not blocked while the file is written.
  std::lock_guard<std::mutex> fileLock(m_fileLock);
  // Runs before m_listLock is taken below, because refreshSystemPrinters takes that lock itself
  // and std::mutex is not recursive.
  refreshSystemPrinters();
  std::string path = printerListPath();
  createFolderOf(path);

  std::vector<PrinterItem> items;
  std::vector<PrinterInfo> infos;
  {
    // Both lists are copied under the lock and the XML is built from the copies. A change made
    // after this point appears only in the next save.
    std::lock_guard<std::mutex> lock(m_listLock);
    items = ippPrintersItems;
    infos = printerInfoArray;
  }

  // The document is built whole in memory and replaces the file in one rename, so the
  // previous list stays intact until the new one is complete.
  CXmlDocument document;
  document.SetDocumentText("<?xml version=\"1.0\" ?>\r\n");
  document.AppendElement("printerlist");
  document.EnterElement();
  log_write(M_INF_LEVEL, "ippPrintersItems.size: %d\n", int(items.size()));
  for (const PrinterItem &item : items)
  {
    // A printer is written only when some item's settings name equals its title and an info entry
    // has that name. The settings written come from the first such item. renamePrinter changes
    // title and settings name together, so after a rename this is normally the item itself.
    const PrinterItem *bySetting = nullptr;
    for (const PrinterItem &candidate : items)
      if (candidate.setting.settings_printerName == item.printerTitle)
      {
        bySetting = &candidate;
        break;
      }
    const PrinterInfo *info = nullptr;
    for (const PrinterInfo &candidate : infos)
      if (candidate.name == item.printerTitle)
      {
        info = &candidate;
        break;
      }
    // Items without either match are left out of the file, so they are not read back at the next
    // launch.
    if (!bySetting || !info)
      continue;
    log_write(M_INF_LEVEL, "printerItemA->printerTitle: %s\n", item.printerTitle.c_str());
    document.AppendElement("printer");
    document.EnterElement();

    document.AppendElement("printeritem");
    document.EnterElement();
    document.AppendElement("printerIDName", item.printerIDName);
    document.AppendElement("printerUUID", item.printerUUID);
    document.AppendElement("printerType", item.printerType);
    document.AppendElement("printerTitle", item.printerTitle);
    document.AppendElement("printerResourceURL", item.printerResourceURL);
    document.AppendElement("printerFolder", item.printerFolder);
    document.AppendElement("printerIcon", item.printerIcon);
    document.AppendElement("printerStatus", item.printerStatus);
    document.AppendElement("printerSharing", item.printerSharing);
    document.AppendElement("printerMoreInfo", item.printerMoreInfo);
    document.LeaveElement();

    const PrinterSetting &s = bySetting->setting;
    document.AppendElement("printersetting");
    document.EnterElement();
    document.AppendElement("settings_printerName", s.settings_printerName);
    document.AppendElement("settings_printerUUID", s.settings_printerUUID);
    document.AppendElement("settings_folder", s.settings_folder);
    document.AppendElement("settings_rp", s.settings_rp);
    document.AppendElement("settings_model", s.settings_model);
    document.AppendElement("settings_location", s.settings_location);
    document.AppendElement("settings_make", s.settings_make);
    document.AppendElement("settings_icon", s.settings_icon);
    document.AppendElement("settings_color", s.settings_color);
    document.AppendElement("settings_duplex", s.settings_duplex);
    document.AppendElement("settings_numBins", s.settings_numBins);
    // Written only when set: a printer without them keeps the file as it always was.
    if (s.settings_requireLogin)
      document.AppendElement("settings_requireLogin", s.settings_requireLogin);
    if (s.settings_askBeforeOpen)
      document.AppendElement("settings_askBeforeOpen", s.settings_askBeforeOpen);
    if (!s.settings_interface.empty())
      document.AppendElement("settings_interface", s.settings_interface);
    if (!s.settings_mediaDefault.empty())
      document.AppendElement("settings_mediaDefault", s.settings_mediaDefault);
    if (!s.settings_sidesDefault.empty())
      document.AppendElement("settings_sidesDefault", s.settings_sidesDefault);
    if (!s.settings_colorModeDefault.empty())
      document.AppendElement("settings_colorModeDefault", s.settings_colorModeDefault);
    document.LeaveElement();

    document.AppendElement("printerInfoArray");
    document.EnterElement();
    document.AppendElement("name", info->name);
    document.AppendElement("identityName", info->identityName);
    document.AppendElement("state", info->state);
    document.AppendElement("isEnabled", info->isEnabled);
    document.LeaveElement();

    document.LeaveElement();
  }
  document.LeaveElement();
  // SaveFile's success becomes 1 and failure 0. This is the value returned to callers such as
  // addAllSystemPrinters.
  int result = document.SaveFile(path) ? 1 : 0;
  if (!result)
    log_write(M_ERROR_LEVEL, "savePrinterListIntoDisk, failed to save\n");
  log_write(M_INF_LEVEL, "savePrinterListIntoDisk :[%s] = %d\n", path.c_str(), result);
  return result;
}

bool QVPrinterManager::readPrinterListFromDiskAndRegister()
{
  // addReadPrinter checks each PC printer's ID name against the name list this refresh rebuilds.
  // If enumeration fails, the previous list is kept.
  refreshSystemPrinters();
  std::string path = printerListPath();
  struct stat info;
  // A missing file returns false before anything is read, and the lists are left unchanged.
  if (stat(path.c_str(), &info) != 0)
  {
    log_write(M_ERROR_LEVEL, "xml_path is not exist\n");
    return false;
  }
  // The list names programs this user's Velmora runs: one another user could have written
  // is not read.
  std::string refusal;
  // On refusal, prepareConfigurationFolder fills refusal with the reason, and nothing is read.
  if (!prepareConfigurationFolder(&refusal))
  {
    log_write(M_ERROR_LEVEL,
              "The printer list is not read: the configuration folder is refused: %s\n",
              refusal.c_str());
    return false;
  }
  log_write(M_INF_LEVEL, "readPrinterListFromDiskAndRegister: [%s]\n", path.c_str());
  CXmlDocument document;
  if (!document.LoadFile(path))
  {
    log_write(M_ERROR_LEVEL, "readPrinterListFromDiskAndRegister, xml is broken\n");
    return false;
  }
  // The search starts from the top of the document.
  document.Rewind();
  if (!document.FindNext("printerlist"))
  {
    log_write(M_ERROR_LEVEL, "readPrinterListFromDiskAndRegister, printerlist is null\n");
    return false;
  }
  document.EnterElement();
  // Each "printer" element becomes one PrinterItem and one PrinterInfo, handed to addReadPrinter.
  while (document.FindNext("printer"))
  {
    document.EnterElement();
    ReadFields fields;
    readElement(document, "printeritem", kItemFields, fields);
    readElement(document, "printersetting", kSettingFields, fields);
    readElement(document, "printerInfoArray", kInfoFields, fields);
    document.LeaveElement();

    PrinterItem item;
    item.printerIDName = fields.text("printerIDName");
    // A file without a UUID still gives the printer one: a fresh UUID is made here and is written
    // at the next save.
    const std::string *uuid = fields.find("printerUUID");
    item.printerUUID = uuid ? *uuid : makeUUID();
    item.printerType = fields.number("printerType", 0);
    item.printerTitle = fields.text("printerTitle");
    item.printerResourceURL = fields.text("printerResourceURL");
    item.printerFolder = fields.text("printerFolder");
    item.printerIcon = fields.text("printerIcon");
    item.printerStatus = fields.number("printerStatus", 0);
    item.printerSharing = fields.number("printerSharing", 1);
    item.printerMoreInfo = fields.text("printerMoreInfo");
    PrinterSetting &s = item.setting;
    s.settings_printerName = fields.text("settings_printerName");
    const std::string *settingUuid = fields.find("settings_printerUUID");
    // A missing settings UUID falls back to the item's UUID, keeping the two equal as newItem
    // makes them.
    s.settings_printerUUID = settingUuid ? *settingUuid : item.printerUUID;
    s.settings_folder = fields.text("settings_folder");
    s.settings_rp = fields.text("settings_rp");
    s.settings_model = fields.text("settings_model");
    s.settings_location = fields.text("settings_location");
    s.settings_make = fields.text("settings_make");
    s.settings_icon = fields.text("settings_icon");
    s.settings_color = fields.number("settings_color", 0);
    s.settings_duplex = fields.number("settings_duplex", 0);
    const std::string *numBins = fields.find("settings_numBins");
    // Here an empty text counts as not given, unlike fields read through number. Not given lets
    // addReadPrinter choose the bin count by printer type.
    bool numBinsGiven = numBins && !numBins->empty();
    s.settings_numBins = numBinsGiven ? decimalValue(*numBins) : 0;
    s.settings_requireLogin = fields.number("settings_requireLogin", 0) != 0;
    s.settings_askBeforeOpen = fields.number("settings_askBeforeOpen", 0) != 0;
    s.settings_interface = fields.text("settings_interface");
    s.settings_mediaDefault = fields.text("settings_mediaDefault");
    s.settings_sidesDefault = fields.text("settings_sidesDefault");
    s.settings_colorModeDefault = fields.text("settings_colorModeDefault");
    PrinterInfo printerInfo;
    printerInfo.name = fields.text("name");
    printerInfo.identityName = fields.text("identityName");
    printerInfo.state = fields.number("state", 0);
    // A missing isEnabled means enabled.
    printerInfo.isEnabled = fields.number("isEnabled", 1);
    addReadPrinter(std::move(item), std::move(printerInfo), numBinsGiven);
  }
  document.LeaveElement();
  return true;
}

void QVPrinterManager::addReadPrinter(PrinterItem item, PrinterInfo info, bool numBinsGiven)
{
  // Bin counts are settled before m_listLock is taken, because getNumberOfBins reaches
  // getPortName, which takes that lock. A non-PC printer without a stored count gets 3; a PC
  // printer asks the system.
  if (item.printerType != kPrinterPC)
  {
    log_write(M_INF_LEVEL, "\n");
    log_write(M_INF_LEVEL, "Read new virtual printer(%s)\n", item.printerTitle.c_str());
    if (!numBinsGiven)
      item.setting.settings_numBins = 3;
  }
  else
  {
    log_write(M_INF_LEVEL, "\n");
    log_write(M_INF_LEVEL, "Read new PC printer(%s)\n", item.printerTitle.c_str());
    if (!numBinsGiven)
      item.setting.settings_numBins = getNumberOfBins(item.printerIDName);
  }

  std::lock_guard<std::mutex> lock(m_listLock);
  // The PC printer's ID name is compared exactly (case-sensitive) with the enumerated names. A
  // printer not found there is still listed, but with isEnabled 0, so it is not registered and the
  // next save records it as disabled.
  if (item.printerType == kPrinterPC)
  {
    bool installed = false;
    for (const std::string &name : allPCPrinterNameArray)
      installed = installed || name == item.printerIDName;
    if (!installed)
    {
      info.isEnabled = 0;
      log_write(M_ERROR_LEVEL, "The printer does not exist in the system (%s)\n",
                item.printerTitle.c_str());
    }
  }
  // The info is stored after any change above. The item is moved into the list and then registered
  // through back(), with m_listLock held as addToRegisterPrinter expects.
  printerInfoArray.push_back(info);
  ippPrintersItems.push_back(std::move(item));
  if (info.isEnabled != 0)
    addToRegisterPrinter(ippPrintersItems.back());
  else
    log_write(M_ERROR_LEVEL, "The printer is not enabled (%s)\n",
              ippPrintersItems.back().printerTitle.c_str());
}

} // namespace velmora
