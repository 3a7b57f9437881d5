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
//   - The web administration (an HttpFrontEnd) runs commands on the service's connection
//     threads; they take m_commandLock like every other command.
//
// Locks (in this order when nested): m_commandLock, then the registry's and the history's own
// locks. m_viewLock guards the service view and the flags it is computed from; m_receiveLock
// the receive counter. Neither is held while calling out. A method whose name ends in Locked
// expects its caller to hold m_commandLock.
#ifndef VELMORA_APP_CORE_VELMORA_CORE_H
#define VELMORA_APP_CORE_VELMORA_CORE_H

#include "app/core/app_settings.h"
#include "app/core/http_router.h"
#include "app/core/job_history.h"
#include "app/core/pending_documents.h"
#include "app/core/printer_export.h"
#include "host/printer_registry.h"
#include "host/queue_control.h"
#include "host/scanner_registry.h"
#include "host/service_memory.h"
#include "printing/print_control.h"
#include "service/dnssd/dns_update.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cups/ipp.h>
#include <sys/types.h>

struct client;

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
  // The scanner rows changed (shared, unshared or renamed, by any way in).
  virtual void scannersChanged() {}
  // Printers are being added or read (the loading animation).
  virtual void loadingChanged(bool) {}
  virtual void jobAdded(const JobRecord &) {}
  virtual void showMessage(MessageIcon, const std::string & /*title*/, const std::string & /*text*/)
  {}
  // Another start of the program asked this one to show its window.
  virtual void showWindowRequested() {}
  // The documents waiting for an answer (Open or Discard) changed; `pending` lists them all,
  // oldest first.
  virtual void pendingChanged(const std::vector<PendingDocument> & /*pending*/) {}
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

// The print handlers: (printer title, file path, job attributes, abort flag, report) ->
// non-zero on success. A handler stops early (and fails) once *abort is raised, and fills
// the report (why it failed, the CUPS job that holds the document). Handlers run on job
// threads, may outlive the core (see quit) and must not use it.
using PrintHandler =
    std::function<int(const std::string &title, const std::string &path, ipp_t *attrs,
                      const std::atomic<int> *abort, PrintReport *report)>;

// The state of a printer the system service shares but can't deliver to (it opens documents
// on a desktop, which the system service has none of).
inline constexpr char kCannotDeliverState[] = "shared (cannot deliver: no desktop session)";

// Lists (comma-separated) the addresses that count as this machine instead of the loopback ones
// (access_policy.loopback): tests set it to treat 127.0.0.2 as a peer on another machine.
inline constexpr char kLocalAddressesVariable[] = "VELMORA_WEB_LOCAL_ADDRESSES";

// What the service tells of a request's peer (service/http/http_exchange.h), for a sign-in.
struct PeerFacts
{
  std::string address;        // numeric
  bool local = false;         // counts as this machine (client_peer_is_local)
  bool onThisMachine = false; // a socket of this machine, owned by uid (client_peer_uid)
  uid_t uid = 0;
};

// The outcome of a web sign-in: accepted, refused (wrong or not permitted; never which), or not
// checked because too many attempts wait already (see LoginThrottle in host/pam_login.h).
enum class SignInResult
{
  Accepted,
  Refused,
  Busy,
};

class CVelmoraCore;

// A front end served on the service's own port (the web administration): it answers the
// paths the service does not serve itself and hands out one-time sign-in links. Called on
// the service's connection threads and the command thread; it must outlive the service.
class HttpFrontEnd
{
public:
  virtual ~HttpFrontEnd() = default;
  // Answers one request under "/admin" (service/http/http_exchange.h); path is the part below
  // it ("" or starting with "/", see HttpRouter).
  virtual http_handler_result handle(client *request, const std::string &path) = 0;
  // A link that opens the front end signed in, once and for a short time; "" when none.
  virtual std::string signInLink() = 0;
};
// Makes the front end of a core that starts its service; installed once by main().
using HttpFrontEndFactory = std::function<std::shared_ptr<HttpFrontEnd>(CVelmoraCore &)>;

class CVelmoraCore
{
public:
  // The factory every core's start() uses (none: no front end on the port).
  static void setHttpFrontEndFactory(HttpFrontEndFactory factory);
  // The one-time sign-in link of this core's front end; "" when it has none (not started)
  // or its service is not running.
  std::string adminSignInLink();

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
  // The CUPS queue behind a PC printer: pause, resume, accept or reject jobs, as CUPS's own
  // page does (host/queue_control.h); and its test page. Failures say why (CUPS's refusal).
  CommandResult controlQueue(const std::string &title, QueueCommand command);
  CommandResult printTestPage(const std::string &title);
  std::vector<PrinterInfo> printerInfos() const;
  int printerKind(const std::string &title) const;
  std::vector<PrinterItem> printerItems() const;

  // The shared printers for clients on other networks (app/core/printer_export.h): DNS-SD
  // records for a unicast DNS zone, and a configuration profile for iPhone and iPad (the
  // bytes of a ".mobileconfig" file). The text is set only when the result is ok.
  CommandResult exportZone(const ZoneExportOptions &options, std::string *zone);
  CommandResult exportProfile(const ProfileExportOptions &options, std::string *profile);

  // DNS-SD registration in a unicast DNS zone (app/core/dns_update_registration.cpp): while
  // it is set and the service runs, the shared printers' records (those of exportZone, with
  // the TTL DNS_UPDATE_TTL) are kept in the zone by signed dynamic updates sent from the
  // updater's own thread; printer commands, the service's start and stop, and the machine's
  // addresses change them. The setting holds the key file's path, never the secret.
  struct DnsRegistration
  {
    std::string zone;    // empty: no registration
    std::string server;  // "SERVER[:PORT]"
    std::string keyFile; // absolute path of the TSIG key file (tsig-keygen's format)
    // The host's addresses in the zone; none: machineAddresses(), followed as they change.
    std::vector<std::string> addresses;
  };
  DnsRegistration dnsRegistration() const;
  // Checks the zone, the server and the key file (readable by this account only), saves the
  // setting and (re)starts the registration when the service runs. An empty zone turns it
  // off: the records are removed first (at most the updater's bounded stop).
  CommandResult setDnsRegistration(const DnsRegistration &registration);
  // One line on the registration: off, working (printers, last update), or failing (the
  // last error), and the names another host holds.
  std::string dnsRegistrationStatus() const;

  // Who may print (the window's settings, the command line and the web administration).
  // Each change is saved and applies to the running service at once.
  struct AccessSettings
  {
    std::string allowedClients = "local"; // "local", "any" or networks in CIDR form
    std::string loginGroup;               // members may sign in too (empty: the owner only)
  };
  AccessSettings accessSettings() const;
  // Refuses (with the reason) an allowed-clients text access_parse_policy does not take.
  CommandResult setAccessSettings(const AccessSettings &settings);
  // A printer's login and its asking before it opens a document (open-on-PC and app
  // printers only), by title.
  CommandResult setRequireLogin(const std::string &title, bool on);
  CommandResult setAskBeforeOpen(const std::string &title, bool on);
  // The network interfaces a printer is advertised on: "all", or interface names separated
  // by commas ("eth0,wlan0"). Refuses (with the reason) a name no interface has now.
  CommandResult setAdvertisedInterfaces(const std::string &title, const std::string &interfaces);
  // The same with "" for all.
  CommandResult setAdvertisedInterface(const std::string &title, const std::string &interface)
  {
    return setAdvertisedInterfaces(title, interface.empty() ? "all" : interface);
  }

  // The defaults a printer offers the phone (its IPP media-default and media-col-default,
  // sides-default and print-color-mode-default), by title: an empty value keeps the built-in
  // one. Refuses (with the reason, naming the field) a value the printer does not support;
  // a change re-registers the printer, whose next answers carry it.
  struct PrinterDefaults
  {
    std::string media;     // a media-supported name
    std::string sides;     // a sides-supported value
    std::string colorMode; // a print-color-mode-supported value
  };
  struct PrinterDefaultChoices
  {
    std::vector<std::string> media, sides, colorModes;
  };
  // What a printer with this setting supports, in the order its attributes list them.
  static PrinterDefaultChoices printerDefaultChoices(const PrinterSetting &setting);
  CommandResult setPrinterDefaults(const std::string &title, const PrinterDefaults &defaults);

  // Documents that printers which ask before they open hold until the user answers
  // (app/core/pending_documents.h): the list, oldest first, and the answer (open it or
  // discard it), refused when no document of that id waits. A document nobody answers is
  // discarded after kPendingAnswerTime and recorded as not answered.
  std::vector<PendingDocument> pendingDocuments() const { return m_pending->list(); }
  CommandResult answerPending(const std::string &id, bool open);
  // How long documents wait for an answer from now on (kPendingAnswerTime unless changed).
  void setPendingAnswerTime(std::chrono::milliseconds time) { m_pending->setAnswerTime(time); }

  // Scanner commands; each saves the scanner list, and the running service follows at once.
  std::vector<ScannerRow> scanners();
  CommandResult shareScanner(const std::string &device, const std::string &name);
  CommandResult unshareScanner(const std::string &name);
  CommandResult renameScanner(const std::string &oldName, const std::string &newName);

  // Job commands.
  std::vector<JobRecord> jobs() const { return m_history.records(); }
  // The jobs being printed, saved or opened now.
  std::vector<ProcessingJob> processingJobs() const;
  // Cancels a job being processed (its printer's registered name and its job id), with the
  // effect of its owner's Cancel-Job: its work stops, it ends canceled and the history
  // records it as the job's end. Fails when that job is not being processed (any more).
  CommandResult cancelJob(const std::string &printerName, int jobId);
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
  // Runs as the system service (set before load): the printers that ask for a login take
  // the members of the printer administrators' group when the settings name no group, and
  // the web administration's sign-in takes them instead of the account that runs it (which
  // has no password).
  void setSystemService(bool on) { m_systemService = on; }
  bool systemService() const { return m_systemService; }
  // Who may sign in to the web administration.
  LoginPolicy adminLoginPolicy() const;
  // Checks a web sign-in (any thread): attempts take turns per address and user name, with
  // the printers' logins, and failures slow the next ones (host/pam_login.h). A peer that may not
  // act for user (see peerActsFor) never has the password checked: it fails like a wrong one, as
  // slowly.
  SignInResult signIn(const PeerFacts &peer, const std::string &user, const std::string &password);
  // Whether the peer may act for user: a socket of this machine must belong to that account;
  // a local peer is always found among them, so one not found may act only when not local.
  static bool peerActsFor(const PeerFacts &peer, const std::string &user);
  // The account that runs Velmora (its sign-in links are for it).
  static std::string processUser();
  // The port the service listens on, or without one the port it will listen on.
  unsigned servicePort() const;
  // True while the service runs.
  bool serviceRunning() const;
  // A copy of the printers registered with the service.
  std::vector<PrinterSetting> registeredPrinters() const;
  // False for a printer that opens documents (open on PC, open with an app) where nothing can
  // open them: the system service, or no desktop session.
  bool canDeliver(const PrinterItem &item) const;
  // A printer's state as the command line and the web administration show it: "withheld",
  // "shared", "shared (not advertised)" (the running service does not advertise it), or,
  // for a printer that can't deliver (canDeliver), kCannotDeliverState. infos and
  // registered are printerInfos() and registeredPrinters(), fetched once for a whole list.
  std::string printerState(const PrinterItem &item, const std::vector<PrinterInfo> &infos,
                           const std::vector<PrinterSetting> &registered) const;
  // The state of the CUPS queue behind a shared printer (by its registered name) as the
  // service shows it to clients; none for a virtual printer or without a running service.
  std::shared_ptr<const printer_status> queueStatus(const std::string &printerName) const;
  // This machine's host name.
  static std::string hostName();

  QVPrinterManager &registry() { return *m_registry; }
  QVScannerManager &scannerRegistry() { return *m_scanners; }
  // The paths the service hands up (the scanners' /eSCL and any other part's); add routes
  // before start().
  HttpRouter &router() { return m_router; }
  CAppSettings &settings() { return m_settings; }
  CJobHistory &history() { return m_history; }

private:
  void configureHost();
  // The request of the zone records for domain with host (empty: this machine's first label
  // inside the domain): host, port, formats and the shared printers.
  CommandResult zoneRequestLocked(const std::string &domain, const std::string &host,
                                  dnssd_zone_request *request);
  // Starts the updater when registration is set and the service serves (or reports why it
  // can't), then hands a running one the printers; hands it the printers; stops it. The first
  // two expect m_commandLock.
  void startDnsUpdaterLocked();
  void updateDnsRecordsLocked();
  void stopDnsUpdater();
  // The service stops serving: the updater withdraws the records (without blocking).
  void withdrawDnsRecords();
  // Gives the host the settings' allowed clients, login group and host names.
  void configureAccess();
  // Adds name (a unicast DNS zone's host for this machine) to the names its pages answer
  // under (the newest ACCESS_HOST_NAMES_MAX are kept), saved in the settings.
  void rememberHostName(const std::string &name);
  CommandResult changePrinterSetting(const std::string &title,
                                     const std::function<void(PrinterSetting &)> &change);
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
  // Declared before the registry: destroyed after it, once the service (whose connections
  // use them) has ended.
  HttpRouter m_router;
  std::unique_ptr<QVScannerManager> m_scanners = std::make_unique<QVScannerManager>();
  std::unique_ptr<QVPrinterManager> m_registry;
  PrintHandler m_printPdf, m_printImage;
  // The memory that the jobs printing at once share, a share of what the service may use
  // (the destructor ends the host's job threads before any member goes).
  ServiceMemory m_memory = serviceMemory();
  std::shared_ptr<PrintMemoryBudget> m_printBudget =
      std::make_shared<PrintMemoryBudget>(printMemoryLimits(m_memory.bytes));

  std::mutex m_commandLock;
  bool m_listLoaded = false; // the printer list was read (or first built) in this run
  std::atomic<bool> m_systemService{false};
  bool m_started = false; // start() ran: the destructor quits
  bool m_quit = false;

  mutable std::mutex m_viewLock;
  ServiceView m_view;
  bool m_initialStart = false;

  std::mutex m_receiveLock;
  int m_receiveCount = 0;

  // Held by the host's askBeforeOpen slot too: a job thread never sees it freed.
  std::shared_ptr<CPendingDocuments> m_pending = std::make_shared<CPendingDocuments>();

  // The DNS updater (none while registration is off or the service has not served yet), the
  // service's serving state as it follows it, and why it could not start. m_dnsLock guards
  // them; taken after m_commandLock, and the updater's thread takes neither.
  mutable std::mutex m_dnsLock;
  dns_updater *m_dnsUpdater = nullptr;
  bool m_dnsServing = false;
  std::string m_dnsStartError;

  // Made by start(); the host's httpRequest slot holds it too.
  std::shared_ptr<HttpFrontEnd> m_frontEnd;
};

} // namespace velmora

#endif
