// The shared scanners, their list file and their service (see scanner_registry.h).
#include "host/scanner_registry.h"

#include "diagnostics/log.h"
#include "persistence/configuration_paths.h"
#include "persistence/settings_file.h"
#include "persistence/xml_document.h"
#include "service/http/http_exchange.h"
#include "text/random_uuid.h"

namespace velmora {

namespace {

// Joins vendor and model with a space when both are set, so vendor V and model M give "V M". With
// neither set, the SANE device name is used.
std::string makeAndModel(const SaneDeviceInfo &info)
{
  std::string name = info.vendor;
  if (!info.model.empty())
    name += (name.empty() ? "" : " ") + info.model;
  return name.empty() ? info.name : name;
}

// The text of field inside the current element, looked for from its first child on;
// nullptr when absent.
bool fieldText(CXmlDocument &document, const char *field, std::string *text)
{
  // Searches only the current element's children and leaves again whether or not field was found,
  // so the caller is back at the element's level. Gives false when the element cannot be entered.
  if (!document.EnterElement())
    return false;
  bool found = document.FindNext(field);
  if (found)
    *text = document.GetText();
  document.LeaveElement();
  return found;
}

} // namespace

QVScannerManager::QVScannerManager(std::chrono::milliseconds idleTimeout)
    : m_idleTimeout(idleTimeout)
{}

QVScannerManager::~QVScannerManager()
{
  // Adverts are withdrawn first. Then, under the lock, the eSCL layer goes before SANE, since it
  // was constructed with a reference to it.
  m_adverts.withdraw();
  std::lock_guard<std::mutex> lock(m_lock);
  m_escl.reset(); // cancels the jobs and joins their threads before SANE ends
  m_sane.reset();
}

std::string QVScannerManager::scannerListPath()
{
  return configurationFile(kScannerListFileName);
}

bool QVScannerManager::readScannerList()
{
  CXmlDocument document;
  if (!document.LoadFile(scannerListPath()))
    return false;
  // Reading starts from the top of the document. The first scannerlist element is entered and its
  // scanner children are read in order.
  document.Rewind();
  if (!document.FindNext("scannerlist") || !document.EnterElement())
  {
    log_write(M_ERROR_LEVEL, "readScannerList: no scannerlist\n");
    return false;
  }
  std::vector<ScannerItem> items;
  while (document.FindNext("scanner"))
  {
    ScannerItem item;
    std::string value;
    // An entry without a device is dropped. A missing name falls back to the device, and a missing
    // uuid gets a fresh one. A missing shared field means shared; a value decimalValue reads as 0
    // means not shared.
    if (!fieldText(document, "device", &item.device) || item.device.empty())
      continue;
    if (!fieldText(document, "name", &item.name) || item.name.empty())
      item.name = item.device;
    if (!fieldText(document, "uuid", &item.uuid) || item.uuid.empty())
      item.uuid = random_uuid();
    item.shared = !fieldText(document, "shared", &value) || decimalValue(value) != 0;
    // The first entry wins: a later one repeating either its device or its name is skipped, so two
    // entries named "Office" keep only the first.
    bool duplicate = false;
    for (const ScannerItem &other : items)
      duplicate = duplicate || other.device == item.device || other.name == item.name;
    if (!duplicate)
      items.push_back(item);
  }
  // The list is replaced only after the file has parsed. It is applied at once, so the eSCL layer
  // serves exactly the shared entries.
  std::lock_guard<std::mutex> lock(m_lock);
  m_items = items;
  applyLocked();
  return true;
}

bool QVScannerManager::saveScannerList()
{
  // Takes a snapshot under the lock and writes the file without holding it.
  std::vector<ScannerItem> items = this->items();
  CXmlDocument document;
  document.SetDocumentText("<?xml version=\"1.0\" ?>\r\n");
  document.AppendElement("scannerlist");
  document.EnterElement();
  for (const ScannerItem &item : items)
  {
    document.AppendElement("scanner");
    document.EnterElement();
    document.AppendElement("device", item.device);
    document.AppendElement("name", item.name);
    document.AppendElement("uuid", item.uuid);
    // shared is written as 1 or 0, the form readScannerList reads back.
    document.AppendElement("shared", item.shared ? 1 : 0);
    document.LeaveElement();
  }
  document.LeaveElement();
  std::string path = scannerListPath();
  createFolderOf(path);
  bool ok = document.SaveFile(path);
  if (!ok)
    log_write(M_ERROR_LEVEL, "saveScannerList: can't write %s\n", path.c_str());
  return ok;
}

std::vector<ScannerItem> QVScannerManager::items() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_items;
}

void QVScannerManager::ensureSaneLocked()
{
  // SANE is loaded lazily and once, and the eSCL layer is created with it. The shown code resets
  // both only in the destructor.
  if (!m_sane)
  {
    m_sane = std::make_unique<SaneLibrary>();
    m_escl = std::make_unique<EsclScanners>(*m_sane, m_idleTimeout);
  }
}

std::vector<ScannerRow> QVScannerManager::scanners()
{
  // Only the pointer is taken under the lock; device enumeration, which may be slow, runs
  // unlocked.
  SaneLibrary *sane;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ensureSaneLocked();
    sane = m_sane.get();
  }
  std::vector<SaneDeviceInfo> devices = sane->devices();
  std::vector<ScannerItem> items = this->items();
  std::vector<ScannerRow> rows;
  // Rows combine SANE's current devices, named and shared as their list entries say, with listed
  // devices SANE no longer reports, which are marked not present. A present device without an
  // entry takes its make and model as its name and is not shared.
  for (const SaneDeviceInfo &device : devices)
  {
    ScannerRow row{device.name, makeAndModel(device), false, true};
    for (const ScannerItem &item : items)
      if (item.device == device.name)
      {
        row.name = item.name;
        row.shared = item.shared;
      }
    rows.push_back(row);
  }
  for (const ScannerItem &item : items)
  {
    bool listed = false;
    for (const ScannerRow &row : rows)
      listed = listed || row.device == item.device;
    if (!listed)
      rows.push_back({item.device, item.name, item.shared, false});
  }
  return rows;
}

bool QVScannerManager::shareScanner(const std::string &device, const std::string &name,
                                    std::string *error)
{
  std::string defaultName;
  bool present = false;
  // scanners() takes m_lock itself, so it runs before the lock is held here.
  for (const ScannerRow &row : scanners())
    if (row.device == device)
    {
      present = row.present;
      defaultName = row.name;
    }
  if (!present)
  {
    *error = "no scanner \"" + device + "\" on this PC (velmora scanners lists them)";
    return false;
  }
  std::string shared = name.empty() ? defaultName : name;
  // A name made only of spaces or tabs, such as "  ", is refused.
  if (shared.find_first_not_of(" \t") == std::string::npos)
  {
    *error = "The scanner's name can't be empty";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Sharing under the device's own current name is allowed; only another device holding the name
    // blocks it.
    for (const ScannerItem &item : m_items)
      if (item.name == shared && item.device != device)
      {
        *error = "another scanner is called \"" + shared + "\"";
        return false;
      }
    ScannerItem *found = nullptr;
    for (ScannerItem &item : m_items)
      if (item.device == device)
        found = &item;
    if (!found)
    {
      // A device with no entry gets one with a fresh uuid. An existing entry keeps its uuid across
      // renames and re-shares.
      m_items.push_back({device, shared, random_uuid(), true});
      found = &m_items.back();
    }
    found->name = shared;
    found->shared = true;
    applyLocked();
  }
  // Saved after the lock is released, because saveScannerList takes m_lock through items() and
  // std::mutex is not recursive.
  return saveScannerList();
}

bool QVScannerManager::unshareScanner(const std::string &name, std::string *error)
{
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ScannerItem *found = nullptr;
    // A name match wins over a device match: the last entry named name is used, otherwise the
    // first entry whose device is name.
    for (ScannerItem &item : m_items)
      if (item.name == name || (!found && item.device == name))
        found = &item;
    // An entry that exists but is not shared gets the same error as a missing one.
    if (!found || !found->shared)
    {
      *error = "no shared scanner named \"" + name + "\" (velmora scanners lists them)";
      return false;
    }
    found->shared = false;
    applyLocked();
  }
  return saveScannerList();
}

bool QVScannerManager::renameScanner(const std::string &oldName, const std::string &newName,
                                     std::string *error)
{
  // A device never shared has no list entry yet: renaming it lists it, still not shared, so
  // that it is shared under that name later.
  bool present = false;
  // Presence comes from SANE before the lock is taken; it allows renaming a present device that
  // has no entry yet.
  for (const ScannerRow &row : scanners())
    present = present || (row.present && row.device == oldName);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ScannerItem *found = nullptr;
    for (ScannerItem &item : m_items)
      if (item.name == oldName)
        found = &item;
    for (ScannerItem &item : m_items)
      if (!found && item.device == oldName)
        found = &item;
    // Renaming an entry to its own current name passes, since found itself is skipped. With no
    // entry found, any entry already holding newName blocks the rename.
    for (const ScannerItem &item : m_items)
      if (item.name == newName && &item != found)
      {
        *error = "another scanner is called \"" + newName + "\"";
        return false;
      }
    // An unknown oldName is reported first. For a known or present scanner, a blank newName gives
    // the empty-name error instead.
    if ((!found && !present) || newName.find_first_not_of(" \t") == std::string::npos)
    {
      *error = found || present ? "The scanner's name can't be empty"
                                : "no scanner named \"" + oldName + "\"";
      return false;
    }
    if (!found)
    {
      // The new entry is not shared. shareScanner later finds it by device, and with no name given
      // shares it under this one.
      m_items.push_back({oldName, newName, random_uuid(), false});
      found = &m_items.back();
    }
    found->name = newName;
    applyLocked();
  }
  return saveScannerList();
}

void QVScannerManager::applyLocked()
{
  // Rebuilds the published set from every shared entry; callers hold m_lock.
  std::vector<SharedScanner> shared;
  for (const ScannerItem &item : m_items)
    if (item.shared)
      shared.push_back({item.device, item.name, item.uuid});
  // Once the eSCL layer exists, an empty set is still passed on, so unsharing the last scanner
  // takes effect.
  if (shared.empty() && !m_escl)
    return; // nothing shared: SANE stays unloaded
  ensureSaneLocked();
  m_escl->setScanners(shared);
  // Adverts are refreshed only while the service runs, using the port, TLS flag and host name
  // serviceStarted stored.
  if (m_running)
    m_adverts.advertise(m_escl->published(), m_port, m_tls, m_hostName);
}

void QVScannerManager::serviceStarted(unsigned port, bool tls, const std::string &hostName)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_running = true;
  m_port = port;
  m_tls = tls;
  m_hostName = hostName;
  // With no eSCL layer yet, nothing is advertised now. The values are kept so applyLocked
  // advertises once a scanner is shared.
  if (m_escl)
    m_adverts.advertise(m_escl->published(), m_port, m_tls, m_hostName);
}

void QVScannerManager::serviceStopped()
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_running = false;
  // The port and host values stay stored; the next serviceStarted replaces them.
  m_adverts.withdraw();
}

http_handler_result QVScannerManager::handle(client *request, const std::string &path)
{
  EsclScanners *escl;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only the pointer is read under the lock, and the request is handled unlocked. m_escl is
    // reset only in the destructor.
    escl = m_escl.get();
  }
  if (!escl)
  {
    static const char kNone[] = "No scanner is shared\n";
    // Without an eSCL layer, every path gets a 404 with a plain-text body. The length leaves out
    // the terminating NUL.
    return http_answered(client_respond(request, HTTP_STATUS_NOT_FOUND, "text/plain", nullptr,
                                        kNone, sizeof(kNone) - 1));
  }
  return escl->handle(request, path);
}

} // namespace velmora
