// QVPrinterManager: the registry of every printer the user shares (the PC's CUPS queues and
// the three kinds of virtual printer). It creates a new printer's records with their default
// names, resource paths and capabilities, keeps them in three parallel lists (items, their
// settings inside them, and display infos), asks the host to register or withdraw printers,
// renames, enables, disables and removes printers, and reads and writes the printer list
// file "Configuration/PrinterList.xml".
//
// Ownership: the registry owns the host (created with the registry's owner) and its platform
// layer for the PC's printers.
//
// Threads: commands come from the application's command thread; the serverState handler
// calls readPrinterListFromDiskAndRegister, registerAllPrinters and addAllSystemPrinters on
// the service thread; findItemByTitle and getPrinterKind are called from job threads.
//
// Locks
//   - m_listLock guards the three lists, the PC's printer names and the enumerated count.
//     It may be held while calling into the host (order: registry list lock, then the host's
//     lock); it is never held while the scheduler is asked (enumeration, capabilities) or
//     while a message is shown.
//   - m_fileLock serialises writers of the printer list file; taken before m_listLock.
#ifndef VELMORA_HOST_PRINTER_REGISTRY_H
#define VELMORA_HOST_PRINTER_REGISTRY_H

#include "host/ipp_host.h"
#include "host/printer_setting.h"
#include "host/system_printers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Printer kinds.
enum PrinterKind : std::int32_t
{
  kPrinterPC = 0,
  kPrinterOpenOnPC = 1,
  kPrinterSaveInFolder = 2,
  kPrinterOpenWithApp = 3,
};

inline constexpr const char kPrinterListFileName[] = "PrinterList.xml";

struct PrinterItem
{
  std::string printerIDName; // the queue's name for a PC printer; the title at creation
  std::string printerUUID;
  std::int32_t printerType = 0;
  std::string printerTitle; // shown name; key of most operations (exact comparison)
  std::string printerResourceURL;
  std::string printerFolder;
  std::string printerIcon; // "printer-printer", "printer-preview" or "printer-finder"
  std::int32_t printerStatus = 0;
  std::int32_t printerSharing = 1;
  std::string printerMoreInfo;
  PrinterSetting setting;
};

struct PrinterInfo
{
  std::string name;         // equal to the item's title
  std::string identityName; // the title at creation
  std::int32_t state = 0;
  std::int32_t isEnabled = 1;

  bool operator==(const PrinterInfo &) const = default;
};

// Text of the message box shown when the scheduler cannot be reached.
extern const char kSpoolerMessageTitle[];
extern const char kSpoolerMessageText[];

class QVPrinterManager
{
public:
  // systemPrinters: the platform layer (none: the local CUPS scheduler).
  explicit QVPrinterManager(void *owner, std::shared_ptr<SystemPrinters> systemPrinters = nullptr);
  ~QVPrinterManager();
  QVPrinterManager(const QVPrinterManager &) = delete;
  QVPrinterManager &operator=(const QVPrinterManager &) = delete;

  QVIPPServer &host() { return m_host; }
  // Shows a message to the user (title, text); set by the application. May be empty.
  std::function<void(const std::string &title, const std::string &text)> showMessage;

  // The PC's printers.
  void refreshSystemPrinters();
  std::string getPortName(const std::string &printerName);
  int getNumberOfBins(const std::string &printerName);
  std::vector<std::string> getSystemPrinterNames() const;
  int enumeratedCount() const;

  int addAllSystemPrinters();
  PrinterInfo addPCPrinter(const std::string &name);
  PrinterInfo addOpenOnPCPrinter();
  PrinterInfo addSaveInFolderPrinter(const std::string &folderPath);
  PrinterInfo addOpenWithAppPrinter(const std::string &appPath);
  int addToRegisterPrinter(PrinterItem &item);
  int registerAllPrinters();
  int enablePrinter(const std::string &title);
  int disablePrinter(const std::string &name);
  bool removePrinterStopped(const std::string &name);
  bool removePrinterRunning(const std::string &name);
  bool renamePrinter(const std::string &oldTitle, const std::string &newName);
  int getPrinterKind(const std::string &title) const;
  // Changes the setting of the printer titled title and, when it is registered, registers it
  // again as changed (host->updateRegisteredPrinter). False when no printer has that title.
  bool updatePrinterSetting(const std::string &title,
                            const std::function<void(PrinterSetting &)> &change);
  std::optional<std::string> findItemByTitle(const std::string &title) const;
  std::vector<PrinterInfo> getPrinterInfoArray() const;
  void setPrinterInfoArray(const std::vector<PrinterInfo> &infos);
  // A copy of the items, in list order.
  std::vector<PrinterItem> items() const;
  // The settings of the shared printers (their info enabled), in list order: the printers
  // registerAllPrinters registers.
  std::vector<PrinterSetting> sharedPrinters() const;

  // The printer list file.
  bool readPrinterListFromDiskAndRegister();
  int savePrinterListIntoDisk();
  static std::string printerListPath();

  // Helpers of the add operations.
  static std::string makeUUID();
  static std::string escapeResourceName(const std::string &text);
  static std::string getHostName();

private:
  // getNumberOfBins for a printer whose port name is known.
  int numberOfBins(const std::string &printerName, const std::string &portName);
  PrinterInfo addPrinter(PrinterItem item);
  PrinterItem newItem(std::int32_t kind, const std::string &title, const std::string &rp,
                      const std::string &folder, const std::string &icon);
  void addReadPrinter(PrinterItem item, PrinterInfo info, bool numBinsGiven);
  OwnService ownService() const;

  std::shared_ptr<SystemPrinters> m_systemPrinters;
  mutable std::mutex m_listLock;
  std::mutex m_fileLock;
  std::int32_t m_enumeratedCount = 0;
  // What the last logged enumeration found (m_listLock): (level, entry) pairs.
  std::vector<std::pair<unsigned char, std::string>> m_enumerationLogged;
  std::vector<std::string> allPCPrinterNameArray;
  std::vector<PrinterInfo> printerInfoArray;
  std::vector<PrinterItem> ippPrintersItems;
  // Declared last: destroyed first, so job threads that look printers up end before the lists.
  QVIPPServer m_host;
};

} // namespace velmora

#endif
