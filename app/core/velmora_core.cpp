#include "app/core/velmora_core.h"

#include "app/core/desktop_integration.h"
#include "app/core/system_service.h"
#include "diagnostics/log.h"
#include "host/desktop_entry.h"
#include "host/desktop_session.h"
#include "host/queue_control.h"
#include "persistence/configuration_paths.h"
#include "printing/print_job.h"
#include "service/ipp/printer_attributes.h"
#include "service/status_page.h"
#include "text/text_list.h"
#include "text/utf8_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {
// A failure reason as the start of a sentence: "the queue ..." -> "The queue ...".
std::string sentenceCase(std::string text)
{
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
    text[0] = char(text[0] - 'a' + 'A');
  return text;
}
} // namespace

CVelmoraCore::CVelmoraCore(CoreObserver *observer, std::shared_ptr<SystemPrinters> systemPrinters)
    : m_observer(observer), m_history(m_settings),
      m_registry(std::make_unique<QVPrinterManager>(this, std::move(systemPrinters)))
{
  m_registry->showMessage = [this](const std::string &title, const std::string &text) {
    if (m_observer)
      m_observer->showMessage(MessageIcon::Error, title, text);
  };
  m_history.setPrinterTypeLookup(
      [this](const std::string &name) -> std::optional<PrinterTypeEntry> {
        for (const PrinterItem &item : m_registry->items())
          if (item.printerTitle == name)
            return PrinterTypeEntry{item.printerType, item.printerFolder, item.printerUUID};
        return std::nullopt;
      });

  HostSlots &slots = m_registry->host().slots;
  slots.jobWillReceive = [this](void *) { onJobWillReceive(); };
  slots.jobReceived = [this](void *) { onJobReceived(false); };
  slots.jobAborted = [this](void *) { onJobReceived(true); };
  slots.jobFinished = [this](const HostJob &job, void *, int ok) { onJobFinished(job, ok); };
  slots.serverState = [this](void *, int state) { onServerState(state); };
  // The last job id is kept with the settings: the next run goes on from it.
  slots.jobIdTaken = [this](int id) {
    m_settings.update([id](SettingsValues &values) {
      if (id > values.lastJobId || id == 1)
        values.lastJobId = id;
    });
    if (!m_settings.fileSettingsSaveToMain())
      log_write(M_ERROR_LEVEL, "The last job id (%d) could not be kept\n", id);
  };
  // Identify-Printer: the PC that shares the printer is its display.
  slots.identifyPrinter = [this](void *, const std::string &printer) {
    if (m_observer)
      m_observer->showMessage(MessageIcon::Information, "Velmora",
                              "A device asks you to identify the printer \"" + printer + "\".");
  };
  // Documents of printers that ask before they open wait on their job threads for the answer.
  std::shared_ptr<CPendingDocuments> pending = m_pending;
  slots.askBeforeOpen = [pending](const HostJob &job) { return pending->waitForAnswer(job); };
  m_pending->setChanged([this] {
    if (m_observer)
      m_observer->pendingChanged(m_pending->list());
  });
  slots.serverStopping = [this](void *) { onServerStopping(); };
  // Paths the service does not serve: the shared scanners' eSCL, and whatever else registers.
  QVScannerManager *scanners = m_scanners.get();
  m_router.add("/eSCL", [scanners](client *request, const std::string &path) {
    return scanners->handle(request, path);
  });
  // The paths no one else takes: the service's own status page and icon.
  m_router.setFallback(
      [](client *request, const std::string &) { return status_page_answer(request); });
  slots.httpRequest = [this](client *request) { return m_router.dispatch(request); };
  slots.serverStopped = [this](void *) { onServerStopped(); };

  // Jobs for the PC's printers print on the CUPS queue the registry binds to their title. The
  // lookup holds the registry, not the core: a job thread may outlive the core (see quit).
  // Every job gets its own control (limits, cancel, the host's abort flag) over the one
  // memory budget, which the handlers share with the core.
  QVPrinterManager *registry = m_registry.get();
  PrinterLookup lookup = [registry](const std::string &title) {
    return registry->findItemByTitle(title);
  };
  std::shared_ptr<PrintMemoryBudget> budget = m_printBudget;
  // The state shown for a PC printer is its queue's.
  slots.queueName = lookup;
  const auto handler = [lookup, budget](bool pdf) -> PrintHandler {
    return [lookup, budget, pdf](const std::string &title, const std::string &path, ipp_t *attrs,
                                 const std::atomic<int> *abort, PrintReport *report) {
      PrintJobControl control(budget.get());
      control.follow(abort);
      bool ok = pdf ? PrintPdfJob(lookup, title, path, attrs, &control)
                    : PrintImageJob(lookup, title, path, attrs, &control);
      if (report)
      {
        report->queue = control.queuedOn();
        report->queueJobId = control.queuedJob();
        report->failure = sentenceCase(control.failure());
      }
      return ok ? 1 : 0;
    };
  };
  setPrintHandlers(handler(true), handler(false));
}

CVelmoraCore::~CVelmoraCore()
{
  if (m_started)
    quit();
  stopDnsUpdater();
  // Job threads still waiting for an answer (past the host's wait) tell nobody any more.
  m_pending->setChanged(nullptr);
  {
    // From here a service thread still starting (a restart) leaves the registry alone.
    std::lock_guard<std::mutex> lock(m_commandLock);
    m_quit = true;
  }
  // The host's threads call back into the core (the registry, the history, the settings):
  // they end before any of it goes. Job threads still running after the host's one bounded
  // wait call no slot any more, but they still use the host and the registry's lookup: those
  // are kept (reachable, never freed) for the rest of the process.
  if (!m_registry->host().shutdown())
  {
    log_write(M_ERROR_LEVEL,
              "Quit: job threads still run; the printer host is kept until the program ends\n");
    // Never destroyed, not even at exit, where the host would wait for the threads again.
    static auto *kept = new std::vector<std::unique_ptr<QVPrinterManager>>;
    kept->push_back(std::move(m_registry));
    return;
  }
  m_registry.reset();
}

void CVelmoraCore::setPrintHandlers(PrintHandler pdf, PrintHandler image)
{
  m_printPdf = std::move(pdf);
  m_printImage = std::move(image);
  HostSlots &slots = m_registry->host().slots;
  slots.printPdf = nullptr;
  slots.printImage = nullptr;
  // The slots hold copies of the handlers, never the core (a job thread may outlive it).
  if (m_printPdf)
    slots.printPdf = [pdf = m_printPdf](void *, const std::string &title, const std::string &path,
                                        ipp_t *attrs, const std::atomic<int> *abort,
                                        PrintReport *report) {
      return pdf(title, path, attrs, abort, report);
    };
  if (m_printImage)
    slots.printImage = [image = m_printImage](void *, const std::string &title,
                                              const std::string &path, ipp_t *attrs,
                                              const std::atomic<int> *abort, PrintReport *report) {
      return image(title, path, attrs, abort, report);
    };
}

// ---- Start and quit ------------------------------------------------------------------------

void CVelmoraCore::configureHost()
{
  SettingsValues values = m_settings.values();
  QVIPPServer &host = m_registry->host();
  host.setPort(values.portNumber);
  host.setWorkDirectory(values.workFolder);
  host.setPrintFormats(values.printFormats);
  host.setNextJobId(values.lastJobId >= 1 && values.lastJobId < INT32_MAX ? values.lastJobId + 1
                                                                          : 1);
  configureAccess();
}

void CVelmoraCore::configureAccess()
{
  SettingsValues values = m_settings.values();
  QVIPPServer &host = m_registry->host();
  access_policy policy;
  std::string error;
  // A damaged value in the file falls back to the safe default, local networks.
  if (!access_parse_policy(values.allowedClients, &policy, &error))
    log_write(M_ERROR_LEVEL, "Allowed clients \"%s\": %s; local networks only\n",
              values.allowedClients.c_str(), error.c_str());
  // Pages are answered under the names the owner exported for this machine too.
  for (const std::string &name : split_list(values.hostNames))
    if (policy.host_names.size() < ACCESS_HOST_NAMES_MAX)
      policy.host_names.push_back(ascii_lowercase(name));
  if (const char *list = getenv(kLocalAddressesVariable))
    for (const std::string &text : split_list(list))
    {
      access_network network;
      if (policy.loopback.size() < ACCESS_NETWORKS_MAX && access_parse_network(text, &network))
        policy.loopback.push_back(network);
    }
  host.setAccessPolicy(policy);
  host.setLoginPolicy(LoginPolicy{values.loginGroup.empty() && m_systemService
                                      ? std::string(kPrinterAdministratorsGroup)
                                      : values.loginGroup});
}

bool CVelmoraCore::canDeliver(const PrinterItem &item) const
{
  if (item.printerType != kPrinterOpenOnPC && item.printerType != kPrinterOpenWithApp)
    return true;
  return !m_systemService && desktopSessionAvailable();
}

std::string CVelmoraCore::printerState(const PrinterItem &item,
                                       const std::vector<PrinterInfo> &infos,
                                       const std::vector<PrinterSetting> &registered) const
{
  const PrinterInfo *info = nullptr;
  for (const PrinterInfo &candidate : infos)
    if (candidate.name == item.printerTitle)
      info = &candidate;
  if (!info || !info->isEnabled)
    return "withheld";
  if (!canDeliver(item))
    return kCannotDeliverState;
  if (!serviceRunning())
    return "shared";
  for (const PrinterSetting &setting : registered)
    if (setting.settings_printerName == item.setting.settings_printerName)
      return "shared";
  return "shared (not advertised)";
}

LoginPolicy CVelmoraCore::adminLoginPolicy() const
{
  return m_systemService ? LoginPolicy{kPrinterAdministratorsGroup} : LoginPolicy{};
}

SignInResult CVelmoraCore::signIn(const PeerFacts &peer, const std::string &user,
                                  const std::string &password)
{
  bool peerMay = peerActsFor(peer, user);
  // The printers' logins and the web's sign-in take turns in one throttle, so that guesses
  // sent both ways still wait behind each other.
  LoginResult result = m_registry->host().loginThrottle().attempt(peer.address, user, [&] {
    return PamLogin().check(peerMay ? user : std::string(), password, adminLoginPolicy());
  });
  if (result == LoginResult::Busy)
    return SignInResult::Busy;
  return result == LoginResult::Accepted ? SignInResult::Accepted : SignInResult::Refused;
}

bool CVelmoraCore::peerActsFor(const PeerFacts &peer, const std::string &user)
{
  uid_t account = 0;
  if (!peer.onThisMachine)
    return !peer.local;
  return PamLogin::accountUid(user, &account) && peer.uid == account;
}

std::string CVelmoraCore::processUser()
{
  return PamLogin::processUser();
}

CVelmoraCore::AccessSettings CVelmoraCore::accessSettings() const
{
  SettingsValues values = m_settings.values();
  return AccessSettings{values.allowedClients, values.loginGroup};
}

CommandResult CVelmoraCore::setAccessSettings(const AccessSettings &settings)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  access_policy policy;
  std::string error;
  if (!access_parse_policy(settings.allowedClients, &policy, &error))
    return CommandResult::failure("Allowed clients", error);
  m_settings.update([&](SettingsValues &v) {
    v.allowedClients = access_policy_text(policy);
    v.loginGroup = settings.loginGroup;
  });
  if (!m_settings.fileSettingsSaveToMain())
    return CommandResult::failure("Settings", "The settings could not be saved");
  configureAccess();
  return {};
}

CommandResult
CVelmoraCore::changePrinterSetting(const std::string &title,
                                   const std::function<void(PrinterSetting &)> &change)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  if (!m_registry->updatePrinterSetting(title, change))
    return CommandResult::failure("Printer", "No printer named \"" + title + "\"");
  m_registry->savePrinterListIntoDisk();
  notifyPrinters();
  return {};
}

CommandResult CVelmoraCore::setRequireLogin(const std::string &title, bool on)
{
  return changePrinterSetting(title,
                              [on](PrinterSetting &s) { s.settings_requireLogin = on ? 1 : 0; });
}

CommandResult CVelmoraCore::setAskBeforeOpen(const std::string &title, bool on)
{
  int kind = printerKind(title);
  if (on && kind != kPrinterOpenOnPC && kind != kPrinterOpenWithApp)
    return CommandResult::failure("Printer", "Only open-on-PC and app printers open documents");
  return changePrinterSetting(title,
                              [on](PrinterSetting &s) { s.settings_askBeforeOpen = on ? 1 : 0; });
}

CommandResult CVelmoraCore::setAdvertisedInterfaces(const std::string &title,
                                                    const std::string &interfaces)
{
  std::string names;
  std::string error;
  if (interfaces != "all" && !parseInterfaceList(interfaces, &names, &error))
    return CommandResult::failure("Printer", error);
  return changePrinterSetting(title, [&names](PrinterSetting &s) { s.settings_interface = names; });
}

CVelmoraCore::PrinterDefaultChoices
CVelmoraCore::printerDefaultChoices(const PrinterSetting &setting)
{
  // As create_printer_attributes lists them for this setting.
  PrinterDefaultChoices choices;
  choices.media = printer_media_names();
  choices.sides = {"one-sided"};
  if (setting.settings_duplex)
    choices.sides.insert(choices.sides.end(), {"two-sided-long-edge", "two-sided-short-edge"});
  choices.colorModes = {"monochrome"};
  if (setting.settings_color > 0)
    choices.colorModes.push_back("color");
  return choices;
}

CommandResult CVelmoraCore::setPrinterDefaults(const std::string &title,
                                               const PrinterDefaults &defaults)
{
  std::optional<PrinterSetting> setting;
  for (const PrinterItem &item : m_registry->items())
    if (item.printerTitle == title)
      setting = item.setting;
  if (!setting)
    return CommandResult::failure("Printer", "No printer named \"" + title + "\"");
  PrinterDefaultChoices choices = printerDefaultChoices(*setting);
  const struct
  {
    const char *field;
    const std::string &value;
    const std::vector<std::string> &supported;
  } checks[] = {{"Paper size", defaults.media, choices.media},
                {"Two-sided", defaults.sides, choices.sides},
                {"Colour mode", defaults.colorMode, choices.colorModes}};
  for (const auto &check : checks)
    if (!check.value.empty() && std::find(check.supported.begin(), check.supported.end(),
                                          check.value) == check.supported.end())
      return CommandResult::failure(check.field,
                                    "This printer does not support \"" + check.value + "\"");
  return changePrinterSetting(title, [&defaults](PrinterSetting &s) {
    s.settings_mediaDefault = defaults.media;
    s.settings_sidesDefault = defaults.sides;
    s.settings_colorModeDefault = defaults.colorMode;
  });
}

CommandResult CVelmoraCore::answerPending(const std::string &id, bool open)
{
  if (!m_pending->answer(id, open))
    return CommandResult::failure("Velmora", "No document " + id +
                                                 " waits for an answer (answered, or discarded "
                                                 "after its time)");
  return {};
}

void CVelmoraCore::load()
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  m_settings.fileSettingsReadFromDisk();
  m_history.fileJobsReadFromDisk();
  m_scanners->readScannerList();
  configureHost();
}

namespace {
// Set once by main() before any core starts; read by start().
HttpFrontEndFactory &frontEndFactory()
{
  static HttpFrontEndFactory factory;
  return factory;
}
} // namespace

void CVelmoraCore::setHttpFrontEndFactory(HttpFrontEndFactory factory)
{
  frontEndFactory() = std::move(factory);
}

std::string CVelmoraCore::adminSignInLink()
{
  // A link to a stopped service would open nothing.
  return m_frontEnd && serviceRunning() ? m_frontEnd->signInLink() : std::string();
}

void CVelmoraCore::start()
{
  if (frontEndFactory() && !m_frontEnd)
  {
    m_frontEnd = frontEndFactory()(*this);
    // The route holds the front end, so a connection thread never sees it freed.
    if (std::shared_ptr<HttpFrontEnd> frontEnd = m_frontEnd)
      m_router.add("/admin", [frontEnd](client *request, const std::string &path) {
        return frontEnd->handle(request, path);
      });
  }
  {
    std::lock_guard<std::mutex> lock(m_viewLock);
    m_view = ServiceView{};
    m_initialStart = true;
  }
  m_started = true;
  log_write(M_INF_LEVEL,
            "Printing memory: %zu MiB for pages, %zu MiB for documents, of %llu MiB %s\n",
            m_printBudget->total() >> 20, m_printBudget->documentsTotal() >> 20,
            static_cast<unsigned long long>(m_memory.bytes >> 20),
            m_memory.fromCgroup ? "that the memory cgroup allows" : "of the machine");
  m_registry->host().startServiceThread();
}

void CVelmoraCore::loadOffline()
{
  load();
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
}

// The printer list is read once per run: at the first start of the service, or by the first
// command or the Quit that needs it when the service has not started (a launch whose service
// failed to start must not save an empty list over the user's printers). At the first run
// after installation the PC's printers are added instead.
void CVelmoraCore::ensurePrinterListLoadedLocked()
{
  if (m_listLoaded)
    return;
  if (m_observer)
    m_observer->loadingChanged(true);
  if (m_settings.values().isAppInitializingAfterInstall)
  {
    m_registry->refreshSystemPrinters();
    m_registry->addAllSystemPrinters();
    m_settings.update([](SettingsValues &v) { v.isAppInitializingAfterInstall = 0; });
    // Without a service this run may end before any other settings write.
    if (!m_registry->host().isRunning())
      m_settings.fileSettingsSaveToMain();
  }
  else
    m_registry->readPrinterListFromDiskAndRegister();
  m_listLoaded = true;
  updateDnsRecordsLocked();
  if (m_observer)
  {
    m_observer->loadingChanged(false);
    m_observer->printersChanged();
  }
}

void CVelmoraCore::quit()
{
  {
    std::lock_guard<std::mutex> lock(m_commandLock);
    if (m_quit)
      return;
    m_quit = true;
    if (m_listLoaded)
      m_registry->savePrinterListIntoDisk();
    m_history.fileJobsSaveToDisk();
    m_settings.fileSettingsSaveToMain();
  }
  // The zone's records leave while the printers still answer.
  stopDnsUpdater();
  QVIPPServer &host = m_registry->host();
  host.stopIPPServer();
  // Documents being processed are stopped (a print job is withdrawn from its queue) rather
  // than waited for: Quit and a stop signal end the program within the host's one bounded
  // wait.
  if (!host.shutdown())
    log_write(M_ERROR_LEVEL, "Quit: %d documents still being processed\n", host.runningJobs());
}

// ---- The service switch ----------------------------------------------------------------------

void CVelmoraCore::setView(const std::function<void(ServiceView &)> &change)
{
  ServiceView view;
  {
    std::lock_guard<std::mutex> lock(m_viewLock);
    change(m_view);
    view = m_view;
  }
  if (m_observer)
    m_observer->serviceChanged(view);
}

ServiceView CVelmoraCore::serviceView() const
{
  std::lock_guard<std::mutex> lock(m_viewLock);
  return m_view;
}

void CVelmoraCore::startService()
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  log_write(M_INF_LEVEL, "Open the IPP server==>\n");
  {
    std::lock_guard<std::mutex> viewLock(m_viewLock);
    m_initialStart = false;
  }
  setView([](ServiceView &v) {
    v.busy = true;
    v.message = "Server is starting up";
    v.statusText = "Starting...";
    v.serviceState = 2;
    v.switchEnabled = false;
  });
  m_registry->host().startServiceThread();
}

void CVelmoraCore::stopService()
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  if (serviceView().serviceState > 1 && m_observer)
    m_observer->beep(BeepKind::Plain);
  m_registry->host().stopIPPServer();
  m_registry->host().unregisterFirst();
}

void CVelmoraCore::toggleService()
{
  // Does what the window's switch shows: after "Failed to start" the service still runs
  // (with printers left unregistered) and the "on" switch is shown, so the tray stops it
  // as the switch would; starting instead would wait for that service to end, with both
  // switches disabled.
  ServiceView view = serviceView();
  if (view.serviceState == 2)
  {
    if (m_observer)
      m_observer->beep(BeepKind::Plain);
  }
  else if (view.switchOn)
    stopService();
  else
    startService();
}

void CVelmoraCore::onServerState(int state)
{
  if (state != 0)
    return;
  bool initial;
  {
    std::lock_guard<std::mutex> lock(m_viewLock);
    initial = m_initialStart;
  }
  bool registered = true;
  {
    std::lock_guard<std::mutex> lock(m_commandLock);
    // A service that comes up after Quit or while the core is destroyed (a restart still
    // starting when the service was stopped) must not read or register printers: the
    // registry is being torn down.
    if (m_quit)
      return;
    if (initial)
      setView([](ServiceView &v) {
        v.switchEnabled = true;
        v.statusText = "Running...";
        v.lightState = 1;
      });
    {
      std::lock_guard<std::mutex> dnsLock(m_dnsLock);
      m_dnsServing = true;
    }
    if (!m_listLoaded)
      ensurePrinterListLoadedLocked();
    else
      registered = m_registry->registerAllPrinters() != 0;
    startDnsUpdaterLocked();
  }
  // The shared scanners are served and advertised on the service's port.
  QVIPPServer &host = m_registry->host();
  m_scanners->serviceStarted(host.listeningPort(), host.usesTls(), hostName());
  // The service runs either way; with printers left unregistered it shows as failed.
  bool running = initial || registered;
  setView([running](ServiceView &v) {
    v.switchOn = true;
    v.switchEnabled = true;
    v.serviceState = running ? 1 : 0;
    v.statusText = running ? "Running..." : "Failed to start";
    v.lightState = 1;
    v.busy = false;
    v.message.clear();
  });
  if (!running && m_observer)
    m_observer->showMessage(MessageIcon::Error, "Velmora", "Failed to start printer server!");
}

void CVelmoraCore::withdrawDnsRecords()
{
  std::lock_guard<std::mutex> lock(m_dnsLock);
  m_dnsServing = false;
  if (m_dnsUpdater)
    dns_updater_set_request(m_dnsUpdater, dnssd_zone_request{});
}

void CVelmoraCore::onServerStopping()
{
  withdrawDnsRecords();
  m_scanners->serviceStopped();
  setView([](ServiceView &v) {
    v.busy = true;
    v.message = "Server is shutting down";
    v.statusText = "Stopping...";
    v.serviceState = 2;
    v.switchEnabled = false;
  });
}

void CVelmoraCore::onServerStopped()
{
  withdrawDnsRecords();
  m_scanners->serviceStopped();
  setView([](ServiceView &v) {
    v.busy = false;
    v.message = "Server has been shut down";
    v.statusText = "Stopped";
    v.switchEnabled = true;
    v.switchOn = false;
    v.lightState = 2;
    v.serviceState = 0;
  });
}

// ---- Scanners -------------------------------------------------------------------------------

std::vector<ScannerRow> CVelmoraCore::scanners()
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  return m_scanners->scanners();
}

CommandResult CVelmoraCore::shareScanner(const std::string &device, const std::string &name)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  std::string error;
  if (!m_scanners->shareScanner(device, name, &error))
    return CommandResult::failure("Velmora",
                                  error.empty() ? "The scanner list can't be saved" : error);
  if (m_observer)
    m_observer->scannersChanged();
  return CommandResult{};
}

CommandResult CVelmoraCore::unshareScanner(const std::string &name)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  std::string error;
  if (!m_scanners->unshareScanner(name, &error))
    return CommandResult::failure("Velmora",
                                  error.empty() ? "The scanner list can't be saved" : error);
  if (m_observer)
    m_observer->scannersChanged();
  return CommandResult{};
}

CommandResult CVelmoraCore::renameScanner(const std::string &oldName, const std::string &newName)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  std::string error;
  if (!m_scanners->renameScanner(oldName, newName, &error))
    return CommandResult::failure("Velmora",
                                  error.empty() ? "The scanner list can't be saved" : error);
  if (m_observer)
    m_observer->scannersChanged();
  return CommandResult{};
}

// ---- Receiving and finished jobs -------------------------------------------------------------

void CVelmoraCore::onJobWillReceive()
{
  bool first;
  {
    std::lock_guard<std::mutex> lock(m_receiveLock);
    first = ++m_receiveCount == 1;
  }
  if (first)
  {
    setView([](ServiceView &v) {
      v.busy = true;
      v.message = "Receiving...";
    });
    if (m_observer)
      m_observer->receivingChanged(true);
  }
}

void CVelmoraCore::onJobReceived(bool aborted)
{
  if (m_observer)
    m_observer->beep(aborted ? BeepKind::Default : BeepKind::Question);
  bool last;
  {
    std::lock_guard<std::mutex> lock(m_receiveLock);
    if (m_receiveCount > 0)
      m_receiveCount--;
    last = m_receiveCount == 0;
  }
  if (last)
  {
    setView([](ServiceView &v) {
      v.busy = false;
      v.message.clear();
    });
    if (m_observer)
      m_observer->receivingChanged(false);
  }
}

void CVelmoraCore::onJobFinished(const HostJob &job, int ok)
{
  ProcessedJob processed;
  processed.filePath = job.filename;
  processed.savedPath = job.savedPath;
  processed.printerName = job.printerName;
  processed.fileFormat = job.format;
  // A job that did not say printed one copy.
  processed.copies = std::max(GetJobCopies(job.attrs), 1);
  processed.sides = GetJobSides(job.attrs);
  JobRecord sender;
  sender.senderAddress = job.peer;
  sender.requestingUser = job.requestingUser;
  sender.authUser = job.authUser;
  sender.outcome = job.outcome;
  sender.message = job.message;
  JobRecord record = m_history.addProcessedJob(processed, ok != 0, sender);
  if (m_observer)
    m_observer->jobAdded(record);
}

// ---- Settings --------------------------------------------------------------------------------

std::optional<CommandResult> CVelmoraCore::checkGeneralSettings(const std::string &portText,
                                                                const std::string &folder,
                                                                const std::string &formats)
{
  bool digits = !portText.empty() && portText.size() <= 5 &&
                portText.find_first_not_of("0123456789") == std::string::npos;
  long port = digits ? std::stol(portText) : 0;
  if (!digits || port < 1024 || port > 65535)
    return CommandResult::failure("Velmora", "You can only change port number in 1024~65535!",
                                  MessageIcon::Warning);
  struct stat info;
  if (folder.empty() || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return CommandResult::failure(
        "Velmora", "The word directory does not exist. Please enter the correct directory",
        MessageIcon::Warning);
  if (formats.size() <= 5)
    return CommandResult::failure(
        "Velmora", "The print formats is wrong. Please enter the correct print formats",
        MessageIcon::Warning);
  return std::nullopt;
}

bool CVelmoraCore::applySettings(const SettingsValues &values)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  SettingsValues old = m_settings.values();
  QVIPPServer &host = m_registry->host();
  bool restart = false;
  if (values.workFolder != old.workFolder)
  {
    host.setWorkDirectory(values.workFolder);
    log_write(M_INF_LEVEL, "change word folder\n");
    restart = true;
  }
  if (values.printFormats != old.printFormats)
  {
    host.setPrintFormats(values.printFormats);
    log_write(M_INF_LEVEL, "change print formats\n");
    restart = true;
  }
  if (values.portNumber != old.portNumber)
  {
    host.setPort(values.portNumber);
    log_write(M_INF_LEVEL, "change port number: %d\n", values.portNumber);
    restart = true;
  }
  if (values.isDefaultPortNumber != old.isDefaultPortNumber)
  {
    log_write(M_INF_LEVEL, "change defualt port number\n");
    restart = true;
  }
  if (values.isAppPowerboot != old.isAppPowerboot)
  {
    std::string error;
    if (!setStartAtLogin(values.isAppPowerboot == 1, executablePath(), &error))
      log_write(M_ERROR_LEVEL, "Start at login could not be changed: %s\n", error.c_str());
  }
  m_settings.update([&values](SettingsValues &v) {
    int32_t jobId = v.printerJobID;
    std::uint8_t initializing = v.isAppInitializingAfterInstall;
    // Changed only by setDnsRegistration, which also (re)starts the updater.
    SettingsValues registration = v;
    v = values;
    v.printerJobID = jobId;
    v.isAppInitializingAfterInstall = initializing;
    v.dnsZone = registration.dnsZone;
    v.dnsServer = registration.dnsServer;
    v.dnsKeyFile = registration.dnsKeyFile;
    v.dnsAddresses = registration.dnsAddresses;
  });
  m_settings.fileSettingsSaveToMain();
  if (restart)
  {
    log_write(M_INF_LEVEL, "restart IPP Host...\n");
    host.stopIPPServer();
    {
      std::lock_guard<std::mutex> viewLock(m_viewLock);
      m_initialStart = false;
    }
    setView([](ServiceView &v) { v.statusText = "Re-starting..."; });
    host.startServiceThread();
  }
  return restart;
}

ProgramFiles CVelmoraCore::programFiles()
{
  return ProgramFiles{configurationDirectory(), log_get_path()};
}

bool CVelmoraCore::prepareConfiguration(std::string *refusal)
{
  std::string reason;
  if (prepareConfigurationFolder(&reason))
    return true;
  std::string text = "The configuration folder is refused: " + reason +
                     ". Velmora reads its settings, printer list and TLS key only from a folder "
                     "that no other user can change; choose one of your own (VELMORA_HOME or "
                     "XDG_CONFIG_HOME).";
  log_write(M_ERROR_LEVEL, "%s\n", text.c_str());
  if (refusal)
    *refusal = text;
  return false;
}

// ---- Printer commands ------------------------------------------------------------------------

bool printerNameIsBlank(const std::string &name)
{
  return name.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

void CVelmoraCore::notifyPrinters()
{
  updateDnsRecordsLocked();
  if (m_observer)
    m_observer->printersChanged();
}

std::vector<std::string> CVelmoraCore::systemPrinterNames()
{
  m_registry->refreshSystemPrinters();
  return m_registry->getSystemPrinterNames();
}

CommandResult CVelmoraCore::addedPrinter(const PrinterInfo &info)
{
  if (info.name.empty())
    return CommandResult::failure(
        "Velmora", "Failed to add printer, because the same printer already exists!");
  m_registry->savePrinterListIntoDisk();
  notifyPrinters();
  return {};
}

CommandResult CVelmoraCore::addPCPrinter(const std::string &queue)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  return addedPrinter(m_registry->addPCPrinter(queue));
}

namespace {

// What the system service answers when asked for a printer that opens documents on a desktop.
CommandResult noDesktopRefusal()
{
  return CommandResult::failure(
      "Velmora", std::string("The system service has no desktop to open documents on: "
                             "open-on-PC and app printers need Velmora running in a desktop "
                             "session (the window or the user service). A folder printer "
                             "saves what it receives instead."));
}

// Why the account that runs this process may not write into folder (or make it, when it does
// not exist yet), or "" when it may.
std::string folderWriteProblem(const std::string &folder)
{
  std::string path = folder;
  // The nearest folder that exists is the one the account writes into (or makes folders in).
  for (int depth = 0; depth < 256 && !path.empty() && access(path.c_str(), F_OK) != 0; ++depth)
  {
    std::size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : slash == std::string::npos ? "" : path.substr(0, slash);
  }
  if (path.empty())
    return "it can't be found";
  if (access(path.c_str(), W_OK | X_OK) == 0)
    return "";
  int error = errno;
  return path + ": " +
         std::string(error == EROFS ? "outside the folders its sandbox may write to"
                                    : strerror(error));
}

} // namespace

CommandResult CVelmoraCore::addOpenOnPCPrinter()
{
  if (m_systemService)
    return noDesktopRefusal();
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  return addedPrinter(m_registry->addOpenOnPCPrinter());
}

CommandResult CVelmoraCore::addSaveInFolderPrinter(const std::string &folder)
{
  // The system service's account writes only where it was given the right to, and its
  // sandbox only into folders added to it: said now rather than at the first job.
  std::string problem = m_systemService ? folderWriteProblem(folder) : "";
  if (!problem.empty())
    return CommandResult::failure(
        "Velmora", "The system service (account " + std::string(kSystemServiceAccount) +
                       ") may not write into " + folder + " (" + problem +
                       "). Give the account write access to the folder and add it to the service's "
                       "sandbox: sudo systemctl edit velmora, then ReadWritePaths=" +
                       folder + " under [Service]; restart the service.");
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  return addedPrinter(m_registry->addSaveInFolderPrinter(folder));
}

CommandResult CVelmoraCore::addOpenWithAppPrinter(const std::string &appPath)
{
  if (m_systemService)
    return noDesktopRefusal();
  // Every job to a printer whose application can't be started would fail: refused when chosen.
  std::string why;
  if (!openWithAppCommand(appPath, "", &why))
    return CommandResult::failure("Velmora", "Failed to add printer: " + why +
                                                 ".\nChoose a program or an "
                                                 "application (a .desktop file).");
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  return addedPrinter(m_registry->addOpenWithAppPrinter(appPath));
}

CommandResult CVelmoraCore::removePrinter(const std::string &title)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  bool running = m_registry->host().isRunning();
  bool removed =
      running ? m_registry->removePrinterRunning(title) : m_registry->removePrinterStopped(title);
  if (!removed)
    return CommandResult::failure("Velmora", "Failed to remove \"" + title + "\" printer" +
                                                 (running ? "(running)!" : "(stopped)!"));
  m_registry->savePrinterListIntoDisk();
  notifyPrinters();
  return {};
}

CommandResult CVelmoraCore::renamePrinter(const std::string &oldTitle, const std::string &newName)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  if (newName.find('@') != std::string::npos)
    return CommandResult::failure("ERROR", "The printer's name can't contain character '@'",
                                  MessageIcon::Warning);
  // A printer without a name has no row to show it and no name to advertise.
  if (printerNameIsBlank(newName))
    return CommandResult::failure("ERROR", kBlankNameText, MessageIcon::Warning);
  // Another printer's name in other ASCII case counts as the same name (clients and DNS-SD
  // do not tell them apart); the printer's own name in other case is a rename.
  for (const PrinterInfo &info : m_registry->getPrinterInfoArray())
    if (info.name == newName ||
        (info.name != oldTitle && ascii_equal_ignoring_case(info.name, newName)))
      return CommandResult::failure("Velmora", "The same printer name is exist.",
                                    MessageIcon::Warning);
  // Its older jobs, recorded by name only, follow it under its id.
  for (const PrinterItem &item : m_registry->items())
    if (item.printerTitle == oldTitle)
      m_history.adoptPrinterRecords(oldTitle, item.printerUUID);
  if (!m_registry->renamePrinter(oldTitle, newName))
    return CommandResult::failure("Velmora", "Failed to rename this printer!");
  // Written at once, so that a rename survives a crash before the next save.
  m_registry->savePrinterListIntoDisk();
  notifyPrinters();
  return {};
}

CommandResult CVelmoraCore::controlQueue(const std::string &title, QueueCommand command)
{
  std::optional<std::string> queue = m_registry->findItemByTitle(title);
  if (!queue)
    return CommandResult::failure("Velmora", "The printer has no CUPS queue.");
  std::string why = runQueueCommand(*queue, command);
  if (!why.empty())
    return CommandResult::failure("Velmora", why);
  // The pages and the phones see the change at once, not at the watcher's next round.
  m_registry->host().refreshQueueStates();
  return {};
}

CommandResult CVelmoraCore::printTestPage(const std::string &title)
{
  std::optional<std::string> queue = m_registry->findItemByTitle(title);
  if (!queue)
    return CommandResult::failure("Velmora", "The printer has no CUPS queue.");
  std::string why = printQueueTestPage(*queue);
  if (!why.empty())
    return CommandResult::failure("Velmora", why);
  return {};
}

CommandResult CVelmoraCore::setPrinterEnabled(const std::string &title, bool enabled)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  ensurePrinterListLoadedLocked();
  if (enabled)
    m_registry->enablePrinter(title);
  else
    m_registry->disablePrinter(title);
  std::vector<PrinterInfo> infos = m_registry->getPrinterInfoArray();
  for (PrinterInfo &info : infos)
    if (info.name == title)
      info.isEnabled = enabled ? 1 : 0;
  m_registry->setPrinterInfoArray(infos);
  m_registry->savePrinterListIntoDisk();
  notifyPrinters();
  return {};
}

void CVelmoraCore::setServicePort(int port)
{
  m_registry->host().setPort(port);
}

int CVelmoraCore::configuredPort() const
{
  return m_registry->host().port();
}

unsigned CVelmoraCore::servicePort() const
{
  return m_registry->host().servicePort();
}

bool CVelmoraCore::serviceRunning() const
{
  return m_registry->host().isRunning();
}

std::vector<PrinterSetting> CVelmoraCore::registeredPrinters() const
{
  return m_registry->host().registeredPrinters();
}

std::shared_ptr<const printer_status>
CVelmoraCore::queueStatus(const std::string &printerName) const
{
  return m_registry->host().queueStatus(printerName);
}

std::vector<ProcessingJob> CVelmoraCore::processingJobs() const
{
  return m_registry->host().processingJobs();
}

CommandResult CVelmoraCore::cancelJob(const std::string &printerName, int jobId)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  if (!m_registry->host().cancelJob(printerName, jobId))
    return CommandResult::failure("Velmora", "That job is not being processed any more.",
                                  MessageIcon::Information);
  return CommandResult{};
}

std::string CVelmoraCore::hostName()
{
  return QVPrinterManager::getHostName();
}

std::vector<PrinterInfo> CVelmoraCore::printerInfos() const
{
  return m_registry->getPrinterInfoArray();
}

int CVelmoraCore::printerKind(const std::string &title) const
{
  return m_registry->getPrinterKind(title);
}

std::vector<PrinterItem> CVelmoraCore::printerItems() const
{
  return m_registry->items();
}

// ---- Job commands ----------------------------------------------------------------------------

std::size_t CVelmoraCore::deleteJobs(const std::vector<std::string> &jobIds)
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  return m_history.deleteJobs(jobIds);
}

void CVelmoraCore::clearAllJobs()
{
  std::lock_guard<std::mutex> lock(m_commandLock);
  m_history.clearAll();
}

void CVelmoraCore::requestShowWindow()
{
  if (m_observer)
    m_observer->showWindowRequested();
}

} // namespace velmora
