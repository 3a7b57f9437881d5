// The host's lifecycle: settings, starting and stopping the service, registering printers.
#include "host/ipp_host.h"

#include "diagnostics/crash_handler.h"
#include "diagnostics/log.h"
#include "host/queue_state_watcher.h"
#include "host/virtual_printers.h"
#include "persistence/configuration_paths.h"
#include "service/dnssd/dnssd_registration.h"
#include "service/ipp_service.h"

#include <algorithm>
#include <net/if.h>
#include <sys/stat.h>
#include <thread>

#include <filesystem>

namespace velmora {

namespace {

int portOrDefault(int port)
{
  return port < 1 ? kDefaultServicePort : port;
}

} // namespace

unsigned systemInterfaceIndex(const std::string &name)
{
  return if_nametoindex(name.c_str());
}

bool parseInterfaceList(const std::string &text, std::string *names, std::string *error,
                        std::vector<std::uint32_t> *indexes, const InterfaceLookup &lookup)
{
  std::vector<std::string> seen;
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  for (;;)
  {
    std::size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? comma : comma - start);
    std::size_t first = name.find_first_not_of(" \t");
    name = first == std::string::npos
               ? std::string()
               : name.substr(first, name.find_last_not_of(" \t") - first + 1);
    if (name.empty())
    {
      *error = "An interface name is missing in \"" + text + "\" (names separated by commas)";
      return false;
    }
    unsigned index = lookup(name);
    if (!index)
    {
      *error = "No network interface named \"" + name + "\" (ip link lists them)";
      return false;
    }
    if (std::find(seen.begin(), seen.end(), name) == seen.end())
    {
      seen.push_back(name);
      numbers.push_back(index);
    }
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  names->clear();
  for (const std::string &name : seen)
    *names += (names->empty() ? "" : ",") + name;
  if (indexes)
    *indexes = std::move(numbers);
  return true;
}

PrinterSetting advertisedSetting(PrinterSetting setting)
{
  if (setting.settings_printerName.empty())
    setting.settings_printerName = "My WiFi Printer";
  if (setting.settings_rp.empty())
    setting.settings_rp = "ipp/print/wifiprinter";
  if (setting.settings_location.empty())
    setting.settings_location = "My Home";
  if (setting.settings_make.empty())
    setting.settings_make = "Made by China";
  if (setting.settings_icon.empty())
    setting.settings_icon = "/icon.png";
  return setting;
}

QVIPPServer::QVIPPServer(void *owner) : m_owner(owner)
{
  // The shared PC printers show their CUPS queues' state; virtual printers have none.
  m_queueStates = std::make_unique<QueueStateWatcher>(
      [this] {
        std::vector<std::string> printers;
        {
          std::lock_guard<std::mutex> lock(m_lock);
          for (const PrinterSetting &setting : m_registered)
            if (!isVirtualPrinter(setting))
              printers.push_back(setting.settings_printerName);
        }
        // The owner names the queue behind a (possibly renamed) printer; slots run without
        // m_lock.
        QueueStateWatcher::Watched watched;
        for (const std::string &printer : printers)
        {
          std::optional<std::string> queue = slots.queueName ? slots.queueName(printer) : printer;
          if (queue)
            watched.emplace_back(*queue, printer);
        }
        return watched;
      },
      [this](const std::string &printer, const printer_status &status) {
        // Under m_lock the service outlives the call (it is deleted only after _ippServer
        // is cleared under the same lock).
        std::lock_guard<std::mutex> lock(m_lock);
        if (_ippServer)
          set_printer_status(_ippServer, printer.c_str(), status);
      });
  m_queueStates->followJobs([this] { return queueJobsToAsk(); },
                            [this](const std::string &queue, int id, const QueueJobState &state,
                                   bool paused) { queueJobSeen(queue, id, state, paused); });
}

QVIPPServer::~QVIPPServer()
{
  if (!shutdown())
  {
    // Job threads use this object until they end; it can't go before them.
    log_write(M_ERROR_LEVEL, "Waiting for %d job threads before the host goes\n", runningJobs());
    std::unique_lock<std::mutex> lock(m_jobsLock);
    m_jobsChanged.wait(lock, [this] { return m_jobThreads == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    m_watchStop = true;
  }
  m_jobsChanged.notify_all();
  if (m_watcher.joinable())
    m_watcher.join();
}

bool QVIPPServer::shutdown()
{
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_shuttingDown = true;
    if (_ippServer)
      stop_server(_ippServer);
  }
  // Running jobs stop at their next check rather than keep Quit waiting for their end.
  abortJobs();
  m_startChanged.notify_all();
  m_queueStates->stop();
  // Jobs the queues still hold are CUPS's to print now; the history hears of them as such.
  std::vector<std::unique_ptr<FollowedJob>> followed;
  {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    followed.swap(m_followed);
  }
  for (std::unique_ptr<FollowedJob> &job : followed)
    endFollowed(std::move(job), IPP_JSTATE_COMPLETED, nullptr,
                "In the CUPS queue when Velmora stopped; CUPS prints it");
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_threadsLock);
    threads.swap(m_startThreads);
    m_finishedStarts.clear();
  }
  for (std::thread &thread : threads)
    thread.join();
  {
    std::unique_lock<std::mutex> lock(m_jobsLock);
    // One bounded wait: a second shutdown after one that timed out does not wait again.
    if (!m_drainFailed &&
        !m_jobsChanged.wait_for(lock, kJobDrainTimeout, [this] { return m_jobThreads == 0; }))
      m_drainFailed = true;
    if (m_jobThreads == 0)
      return true;
  }
  log_write(M_ERROR_LEVEL, "%d job threads still running at exit\n", runningJobs());
  std::lock_guard<std::mutex> gate(m_slotGate);
  m_slotsClosed = true;
  return false;
}

bool QVIPPServer::refreshQueueStates()
{
  return m_queueStates->refreshNow(std::chrono::milliseconds(3 * kQueueStateTimeoutMs));
}

void QVIPPServer::setNextJobId(int id)
{
  int seen = m_nextJobId.load();
  while (id > seen && !m_nextJobId.compare_exchange_weak(seen, id))
  {}
}

bool QVIPPServer::setWorkDirectory(const std::string &path)
{
  std::string directory = path + "/";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error)
    log_write(M_ERROR_LEVEL, "Unable to create the work folder %s: %s\n", directory.c_str(),
              error.message().c_str());
  // Documents wait here until they are delivered: nobody else of this machine looks in. A
  // shared folder (sticky, like /tmp) or one of another account is left as it is; the
  // documents in it are private all the same (SPOOL_FILE_MODE).
  struct stat st;
  if (!error && stat(path.c_str(), &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & S_ISVTX) &&
      (st.st_mode & 07777) != kWorkFolderMode && chmod(path.c_str(), kWorkFolderMode) != 0)
    log_write(M_ERROR_LEVEL, "Unable to make the work folder %s private: %s\n", path.c_str(),
              strerror(errno));
  std::lock_guard<std::mutex> lock(m_lock);
  m_workDirectory = directory;
  return !error;
}

std::string QVIPPServer::workDirectory() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_workDirectory;
}

void QVIPPServer::setPrintFormats(const std::string &list)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_printFormats = list;
}

std::string QVIPPServer::printFormats() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_printFormats;
}

void QVIPPServer::setPort(int port)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_port = port;
}

int QVIPPServer::port() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_port;
}

unsigned QVIPPServer::listeningPort() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return _ippServer ? _ippServer->port : 0;
}

unsigned QVIPPServer::servicePort() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return _ippServer ? _ippServer->port : unsigned(portOrDefault(m_port));
}

std::vector<PrinterSetting> QVIPPServer::registeredPrinters() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_registered;
}

std::shared_ptr<const printer_status> QVIPPServer::queueStatus(const std::string &printerName) const
{
  std::lock_guard<std::mutex> lock(m_lock);
  if (!_ippServer || !_ippServer->dnsservics)
    return nullptr;
  dnsservice *found = nullptr;
  {
    // The walk moves the array's cursor: a writer lock, as set_printer_status takes.
    service_write_guard guard(_ippServer->rwlock);
    for (void *p = cupsArrayFirst(_ippServer->dnsservics); p && !found;
         p = cupsArrayNext(_ippServer->dnsservics))
    {
      auto *printer = static_cast<dnsservice *>(p);
      if (printer->printer_name && printerName == printer->printer_name)
      {
        found = printer;
        dnsservice_retain(found);
      }
    }
  }
  std::shared_ptr<const printer_status> status = found ? get_printer_status(found) : nullptr;
  dnsservice_release(found);
  return status;
}

void QVIPPServer::startServiceThread()
{
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_shuttingDown)
      return;
  }
  std::lock_guard<std::mutex> lock(m_threadsLock);
  // Threads of earlier starts that have ended are joined here, so the list stays short.
  for (auto it = m_startThreads.begin(); it != m_startThreads.end();)
  {
    if (m_finishedStarts.count(it->get_id()))
    {
      m_finishedStarts.erase(it->get_id());
      it->join();
      it = m_startThreads.erase(it);
    }
    else
      ++it;
  }
  m_startThreads.emplace_back([this] {
    {
      CrashSignalStack crashStack;
      RunThreadStartIPPServer();
    }
    std::lock_guard<std::mutex> done(m_threadsLock);
    m_finishedStarts.insert(std::this_thread::get_id());
  });
}

int QVIPPServer::RunThreadStartIPPServer()
{
  {
    std::unique_lock<std::mutex> lock(m_lock);
    // A start claims the host once no service runs and no other start is creating one, so
    // that two starts in a row never create two services.
    int sleeps = 0;
    while ((m_isRunning.load() == 1 || m_creating) && !m_shuttingDown)
    {
      if (sleeps == kStartWaitSeconds)
      {
        log_write(M_INF_LEVEL, "RunThreadStartIPPServer, waiting for closing time out\n");
        return 0;
      }
      m_startChanged.wait_for(lock, std::chrono::seconds(1));
      sleeps++;
    }
    if (m_shuttingDown)
      return 0;
    m_creating = true;
  }
  createIPPHost();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_creating = false;
  }
  m_startChanged.notify_all();
  return 1;
}

bool QVIPPServer::registerSetting(const PrinterSetting &original)
{
  PrinterSetting setting = advertisedSetting(original);
  if (!_ippServer)
  {
    log_write(M_ERROR_LEVEL, "Error: _ippServer==NULL!\n");
    return false;
  }
  printer_options options;
  options.require_login = setting.settings_requireLogin != 0;
  options.media_default = setting.settings_mediaDefault;
  options.sides_default = setting.settings_sidesDefault;
  options.color_mode_default = setting.settings_colorModeDefault;
  if (!setting.settings_interface.empty())
  {
    std::string names, error;
    // An interface that is gone is no reason to advertise everywhere: the printer waits.
    if (!parseInterfaceList(setting.settings_interface, &names, &error, &options.interface_indexes))
    {
      log_write(M_ERROR_LEVEL, "%s is not advertised: %s\n", setting.settings_printerName.c_str(),
                error.c_str());
      return false;
    }
  }
  int result = register_dnsservice_with(
      _ippServer, setting.settings_printerName.c_str(), setting.settings_printerUUID.c_str(),
      setting.settings_rp.c_str(), setting.settings_location.c_str(), setting.settings_make.c_str(),
      setting.settings_model.c_str(), setting.settings_icon.c_str(), setting.settings_color,
      setting.settings_duplex, setting.settings_numBins, "_ipp._tcp,_universal", options);
  if (result < 1)
  {
    log_write(M_ERROR_LEVEL, "Error: failed to register_dnsservice!\n");
    return false;
  }
  return true;
}

void QVIPPServer::createIPPHost()
{
  log_write(M_INF_LEVEL, "create_server\n");
  server *srv = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A shutdown that came after this start was claimed found no service to stop: checked
    // here, under the lock it takes, it is never lost (the service would poll on for good).
    if (m_shuttingDown)
    {
      log_write(M_INF_LEVEL, "createIPPHost: shutting down, no service started\n");
      return;
    }
    srv = create_server(this, "My Host", m_workDirectory.c_str(), m_printFormats.c_str(),
                        unsigned(portOrDefault(m_port)));
    if (srv)
    {
      // Encrypted printing uses the key kept with the configuration; without it the
      // service goes on over plain IPP. A key another user could have put or changed there
      // is never served (they could then pose as this service).
      std::string refusal;
      if (velmora::prepareConfigurationFolder(&refusal))
        server_use_tls(srv, velmora::configurationDirectory().c_str());
      else
        log_write(M_ERROR_LEVEL, "No encrypted printing: the configuration folder is refused: %s\n",
                  refusal.c_str());
      m_usesTls = srv->tls != nullptr;
      srv->will_receive_job = will_receive_job_callback;
      srv->did_receive_job = did_receive_job_callback;
      srv->next_job_id = m_nextJobId.load();
      srv->job_id_taken = job_id_taken_callback;
      srv->did_abort_job = did_abort_job_callback;
      srv->did_identify_printer = identify_printer_callback;
      if (slots.httpRequest)
        server_set_http_handler(srv, http_request_callback, this);
      srv->check_login = check_login_callback;
      server_set_access_policy(srv, m_access);
      _ippServer = srv;
      m_isRunning = 1;
      for (const PrinterSetting &setting : m_registered)
        if (!registerSetting(setting))
          log_write(M_ERROR_LEVEL, "Can't register %s\n", setting.settings_printerName.c_str());
    }
  }
  if (!srv)
  {
    log_write(M_ERROR_LEVEL, "create_server failed\n");
    m_isRunning = 0;
    if (slots.serverState)
      slots.serverState(m_owner, 2);
    log_write(M_ERROR_LEVEL, "Can't createIPPHost\n");
    if (slots.serverStopping)
      slots.serverStopping(m_owner);
    if (slots.serverStopped)
      slots.serverStopped(m_owner);
    return;
  }
  if (slots.serverState)
    slots.serverState(m_owner, 0);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_shuttingDown)
      m_queueStates->start();
  }

  // The cancel flag is left as create_server made it (clear): a stop requested while the
  // printers were being registered must still end this run.
  run_server(srv);

  {
    std::lock_guard<std::mutex> lock(m_lock);
    _ippServer = nullptr;
  }
  empty_jobs(srv);
  delete_server(srv);
  m_isRunning = 0;
  m_startChanged.notify_all();
  if (slots.serverStopped)
    slots.serverStopped(m_owner);
}

void QVIPPServer::stopIPPServer()
{
  log_write(M_INF_LEVEL, "QVIPPServer-stopIPPServer\n");
  if (m_isRunning.load() == 1)
  {
    if (slots.serverStopping)
      slots.serverStopping(m_owner);
    std::lock_guard<std::mutex> lock(m_lock);
    if (_ippServer)
      stop_server(_ippServer);
    return;
  }
  m_isRunning = 0;
  unregisterFirst();
}

int QVIPPServer::addToRegisterPrinter(const PrinterSetting *setting)
{
  if (!setting)
    return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  for (const PrinterSetting &entry : m_registered)
    if (entry.settings_printerName == setting->settings_printerName)
      return 1;
  if (!registerSetting(*setting))
  {
    log_write(M_ERROR_LEVEL, "addToRegisterPrinter failed\n");
    return 0;
  }
  m_registered.push_back(*setting);
  return 1;
}

int QVIPPServer::updateRegisteredPrinter(const PrinterSetting &setting)
{
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_registered.begin(); it != m_registered.end(); ++it)
  {
    if (it->settings_printerName != setting.settings_printerName)
      continue;
    if (*it == setting)
      return 1;
    // Its attributes and TXT record are built once: a new login or interface takes a new
    // registration.
    if (_ippServer)
    {
      remove_dnsservice_for_name(_ippServer, it->settings_printerName.c_str());
      if (!registerSetting(setting))
      {
        m_registered.erase(it);
        return 0;
      }
    }
    *it = setting;
    return 1;
  }
  return 1;
}

void QVIPPServer::setAccessPolicy(const access_policy &policy)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_access = policy;
  if (_ippServer)
    server_set_access_policy(_ippServer, policy);
}

access_policy QVIPPServer::accessPolicy() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_access;
}

void QVIPPServer::setLoginPolicy(const LoginPolicy &policy)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_loginPolicy = policy;
}

int QVIPPServer::check_login_callback(void *data, const char *authorization, const char *peer,
                                      const char *printer, char *user, size_t size)
{
  QVIPPServer *host = static_cast<QVIPPServer *>(data);
  std::string name, password;
  if (!parseBasicCredentials(authorization ? authorization : "", &name, &password))
  {
    log_write(M_ERROR_LEVEL, "Sign-in for %s from %s: not Basic credentials\n", printer, peer);
    return 0;
  }
  LoginPolicy policy;
  {
    std::lock_guard<std::mutex> lock(host->m_lock);
    policy = host->m_loginPolicy;
  }
  // A guess waits its turn behind the others from its address and for its user (the
  // connection's thread sleeps, the loop goes on); too many waiting already: busy.
  LoginResult result = host->m_throttle.attempt(
      peer, name, [&] { return PamLogin().check(name, password, policy); });
  if (result == LoginResult::Busy)
  {
    log_write(M_ERROR_LEVEL, "Sign-in for %s from %s: too many attempts waiting\n", printer, peer);
    return -1;
  }
  if (result != LoginResult::Accepted)
  {
    log_write(M_ERROR_LEVEL, "Sign-in of \"%s\" for %s from %s failed\n", name.c_str(), printer,
              peer);
    return 0;
  }
  snprintf(user, size, "%s", name.c_str());
  return 1;
}

int QVIPPServer::unregisterPrinter(const PrinterSetting *setting)
{
  if (!setting)
    return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_registered.begin(); it != m_registered.end(); ++it)
  {
    if (it->settings_printerName != setting->settings_printerName)
      continue;
    if (remove_dnsservice_for_name(_ippServer, it->settings_printerName.c_str()) > 0)
    {
      m_registered.erase(it);
      break;
    }
  }
  return 1;
}

int QVIPPServer::unregisterFirst()
{
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_registered.begin(); it != m_registered.end(); ++it)
  {
    if (remove_dnsservice_for_name(_ippServer, it->settings_printerName.c_str()) > 0)
    {
      m_registered.erase(it);
      break;
    }
  }
  return 1;
}

} // namespace velmora
