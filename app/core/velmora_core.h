// CVelmoraCore: the application's behaviour that is not drawing. It owns the settings, the job
// history and the printer registry (which owns the host and the service); it handles the
// host's notifications, starts, stops and restarts the service, carries out the printer and
// job commands and runs the Quit sequence. The desktop window and the headless program both
// run this core; what they show comes through CoreObserver.
//
// Threads
//   - Commands (start, service switch, settings, printer and job commands, quit) come from one
//     command thread at a time (the window's thread, the headless program's instance-socket
//     thread); m_commandLock serialises them, and the serverState handler takes it too, so a
//     command never interleaves with the reading of the printer list on the service thread.
//   - Host notifications arrive on host threads: serverState/serverStopping/serverStopped on
//     the service thread, the receive notifications on connection threads, jobFinished on job
//     threads. Observer calls are made on those threads with no core lock held; a window must
//     move them to its own thread.
//
// Locks (in this order when nested): m_commandLock, then the registry's and the history's own
// locks. m_viewLock guards the service view and the flags it is computed from; m_receiveLock
// the receive counter. Neither is held while calling out. A method whose name ends in Locked
// expects its caller to hold m_commandLock.
#ifndef VELMORA_APP_CORE_VELMORA_CORE_H
#define VELMORA_APP_CORE_VELMORA_CORE_H

#include "app/core/app_settings.h"
#include "app/core/job_history.h"
#include "host/printer_registry.h"
#include "printing/print_control.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cups/ipp.h>

namespace velmora {

// The service as the main window shows it.
struct ServiceView
{
  int serviceState = 2;                  // 0 stopped or failed, 1 running, 2 starting or stopping
  std::string statusText = "Running..."; // the status line under the switch
  std::string message;                   // the receiving / service message
  bool busy = false;                     // the busy animation is shown
  bool switchOn = true;                  // the "on" switch is shown (else the "off" one)
  bool switchEnabled = true;
  int lightState = 1; // 2: light off; anything else but 255: on

  bool operator==(const ServiceView &) const = default;
};

enum class MessageIcon
{
  Information,
  Warning,
  Error
};
enum class BeepKind
{
  Plain,
  Question,
  Default
};

// What the core tells its front end. Every call may come from any thread.
class CoreObserver
{
public:
  virtual ~CoreObserver() = default;
  virtual void serviceChanged(const ServiceView &) {}
  // Documents are being received (the animation runs and the tray icon blinks) or not.
  virtual void receivingChanged(bool) {}
  virtual void beep(BeepKind) {}
  // The printer rows changed (a list read, an add, a removal, a rename).
  virtual void printersChanged() {}
  // Printers are being added or read (the loading animation).
  virtual void loadingChanged(bool) {}
  virtual void jobAdded(const JobRecord &) {}
  virtual void showMessage(MessageIcon, const std::string & /*title*/, const std::string & /*text*/)
  {}
  // Another start of the program asked this one to show its window.
  virtual void showWindowRequested() {}
};

// The outcome of a command: ok, or the message box that tells why not.
struct CommandResult
{
  bool ok = true;
  std::string title;
  std::string text;
  MessageIcon icon = MessageIcon::Error;

  static CommandResult failure(std::string title, std::string text,
                               MessageIcon icon = MessageIcon::Error)
  {
    return CommandResult{false, std::move(title), std::move(text), icon};
  }
};

// Where the program keeps its files, as the about dialog tells the user.
struct ProgramFiles
{
  std::string configurationFolder; // the folder of the settings, printer list and job history
  std::string logFile;             // the log's path, "" when no log is written
};

// A new printer name that is empty or only blanks; refused by a rename with this text.
bool printerNameIsBlank(const std::string &name);
inline constexpr char kBlankNameText[] = "The printer's name can't be empty";

// The print handlers: (printer title, file path, job attributes, abort flag) -> non-zero on
// success. A handler stops early (and fails) once *abort is raised. Handlers run on job
// threads, may outlive the core (see quit) and must not use it.
using PrintHandler = std::function<int(const std::string &title, const std::string &path,
                                       ipp_t *attrs, const std::atomic<int> *abort)>;

class CVelmoraCore
{
public:
  // systemPrinters: the PC's printers (none: the local CUPS scheduler).
  explicit CVelmoraCore(CoreObserver *observer = nullptr,
                        std::shared_ptr<SystemPrinters> systemPrinters = nullptr);
  ~CVelmoraCore();
  CVelmoraCore(const CVelmoraCore &) = delete;
  CVelmoraCore &operator=(const CVelmoraCore &) = delete;

  // The print handlers of the host (before start): printing on the CUPS queue bound to the
  // shared printer unless a caller sets others. Empty handlers print nothing.
  void setPrintHandlers(PrintHandler pdf, PrintHandler image);

  // Reads the settings and the job history and configures the host (port, work folder,
  // formats, handlers). Then start() starts the service (the launch's initial start).
  void load();
  void start();
  // For work on the files without a service: load() and the printer list. Commands save
  // what they change; nothing else is written.
  void loadOffline();
  // The Quit sequence: saves the printer list, the job history and the settings, stops the
  // service, stops the documents being processed (their jobs end aborted) and waits for them
  // once, at most the host's kJobDrainTimeout. Idempotent. Job threads that run on past the
  // wait keep the registry and the host alive (never freed) and record nothing more.
  void quit();

  // The service switch.
  void startService();
  void stopService();
  // The tray's "Turn ON/OFF Server": does what the shown switch does (stops the service while
  // the "on" switch shows, also after "Failed to start"; starts it while the "off" switch
  // shows); beeps while it is starting or stopping.
  void toggleService();
  ServiceView serviceView() const;

  // Settings: the general page's checks, and applying new values (restarting the service
  // when port, folder, formats or the default-port flag changed; writing or removing the
  // start-at-login entry when that flag changed). Returns whether it restarted.
  static std::optional<CommandResult> checkGeneralSettings(const std::string &portText,
                                                           const std::string &folder,
                                                           const std::string &formats);
  bool applySettings(const SettingsValues &values);
  SettingsValues settingsValues() const { return m_settings.values(); }

  // Printer commands; each saves the printer list as the window's commands do.
  std::vector<std::string> systemPrinterNames(); // refreshed
  CommandResult addPCPrinter(const std::string &queue);
  CommandResult addOpenOnPCPrinter();
  CommandResult addSaveInFolderPrinter(const std::string &folder);
  CommandResult addOpenWithAppPrinter(const std::string &appPath);
  CommandResult removePrinter(const std::string &title);
  CommandResult renamePrinter(const std::string &oldTitle, const std::string &newName);
  CommandResult setPrinterEnabled(const std::string &title, bool enabled);
  std::vector<PrinterInfo> printerInfos() const;
  int printerKind(const std::string &title) const;
  std::vector<PrinterItem> printerItems() const;

  // Job commands.
  std::vector<JobRecord> jobs() const { return m_history.records(); }
  std::size_t deleteJobs(const std::vector<std::string> &jobIds);
  void clearAllJobs();

  // Where the settings and the log are.
  static ProgramFiles programFiles();
  // Whether the configuration folder may be used (persistence's prepareConfigurationFolder:
  // no other user can change what is read from it). When not, the program must not run on
  // it (it would serve another user's TLS key and run the programs their printer list
  // names): false with the message that tells the user why, which is also logged.
  static bool prepareConfiguration(std::string *refusal);

  // Another start of the program asks for the window.
  void requestShowWindow();

  // The service's port for this run (a command-line choice; the stored setting is left as
  // it is), and the port so set (0 when none).
  void setServicePort(int port);
  int configuredPort() const;
  // The port the service listens on, or without one the port it will listen on.
  unsigned servicePort() const;
  // True while the service runs.
  bool serviceRunning() const;
  // A copy of the printers registered with the service.
  std::vector<PrinterSetting> registeredPrinters() const;
  // This machine's host name.
  static std::string hostName();

  QVPrinterManager &registry() { return *m_registry; }
  CAppSettings &settings() { return m_settings; }
  CJobHistory &history() { return m_history; }

private:
  void configureHost();
  void ensurePrinterListLoadedLocked();
  void setView(const std::function<void(ServiceView &)> &change);
  CommandResult addedPrinter(const PrinterInfo &info);
  void notifyPrinters();

  // Host notifications.
  void onServerState(int state);
  void onServerStopping();
  void onServerStopped();
  void onJobWillReceive();
  void onJobReceived(bool aborted);
  void onJobFinished(const HostJob &job, int ok);

  CoreObserver *m_observer;
  CAppSettings m_settings;
  CJobHistory m_history;
  std::unique_ptr<QVPrinterManager> m_registry;
  PrintHandler m_printPdf, m_printImage;
  // The memory that the jobs printing at once share (the destructor ends the host's job
  // threads before any member goes).
  std::shared_ptr<PrintMemoryBudget> m_printBudget = std::make_shared<PrintMemoryBudget>();

  std::mutex m_commandLock;
  bool m_listLoaded = false; // the printer list was read (or first built) in this run
  bool m_started = false;    // start() ran: the destructor quits
  bool m_quit = false;

  mutable std::mutex m_viewLock;
  ServiceView m_view;
  bool m_initialStart = false;

  std::mutex m_receiveLock;
  int m_receiveCount = 0;
};

} // namespace velmora

#endif
