#include "app/core/headless.h"

#include "app/core/command_line.h"
#include "app/core/single_instance.h"
#include "app/core/system_service.h"
#include "app/core/velmora_core.h"
#include "diagnostics/log.h"
#include "diagnostics/program_dir.h"
#include "persistence/configuration_paths.h"
#include "diagnostics/control_escaping.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <unistd.h>

namespace velmora {

namespace {

// How often the main thread looks whether the initial start failed while it waits for a signal.
constexpr long kSignalPollNanoseconds = 200000000;

// Tells the user on the standard error stream what the window would show.
class HeadlessObserver : public CoreObserver
{
public:
  void serviceChanged(const ServiceView &view) override
  {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string shown = std::to_string(view.serviceState) + view.statusText;
    if (shown == m_lastShown)
      return;
    m_lastShown = shown;
    if (view.serviceState == 1)
    {
      m_everRan = true;
      fprintf(stderr, "velmora: %s\n", view.statusText.c_str());
    }
    else if (view.serviceState == 0)
    {
      fprintf(stderr, "velmora: %s\n", view.statusText.c_str());
      if (!m_everRan)
        m_failed = true;
    }
  }
  // A message box of the window is told once per run: the same condition (the scheduler
  // being down) is met again at every save of the printer list.
  void showMessage(MessageIcon, const std::string &title, const std::string &text) override
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_told.insert(title + "\n" + text).second)
      return;
    fprintf(stderr, "velmora: %s: %s\n", title.c_str(), text.c_str());
  }
  // Nobody can answer in a window: each new waiting document is told once, with the
  // commands that answer it.
  void pendingChanged(const std::vector<PendingDocument> &pending) override
  {
    std::lock_guard<std::mutex> lock(m_lock);
    std::set<std::string> now;
    for (const PendingDocument &document : pending)
    {
      now.insert(document.id);
      if (m_pendingTold.count(document.id))
        continue;
      // Names that came from the client are shown with their control characters escaped.
      std::string sender = escape_controls(pendingSenderText(document));
      fprintf(stderr,
              "velmora: \"%s\" %s waits on \"%s\": velmora open %s, or velmora discard %s "
              "(discarded after %d minutes)\n",
              escape_controls(document.documentName).c_str(),
              sender.empty() ? "" : ("from " + sender).c_str(),
              escape_controls(document.printerName).c_str(), document.id.c_str(),
              document.id.c_str(), int(kPendingAnswerTime.count()));
    }
    m_pendingTold = std::move(now);
  }
  bool failedToStart() const
  {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failed;
  }
  bool everRan() const
  {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_everRan;
  }

private:
  mutable std::mutex m_lock;
  std::string m_lastShown;
  std::set<std::string> m_told;
  std::set<std::string> m_pendingTold; // ids of the waiting documents already told
  bool m_everRan = false;
  bool m_failed = false;
};

} // namespace

bool startLog()
{
  std::string folder = stateDirectory();
  std::string error;
  if (!preparePrivateFolder(folder, &error))
  {
    fprintf(stderr, "velmora: the log is not written: %s\n", error.c_str());
    return false;
  }
  std::string path = stateFile(LOG_FILE_NAME);
  unlink(path.c_str());
  log_start(path.c_str());
  // Every connection's details only when asked for (VELMORA_LOG=debug): a browser that shows
  // a page, or polls a list, would write lines all day.
  const char *wanted = getenv("VELMORA_LOG");
  log_set_levels(wanted && !strcmp(wanted, "debug") ? M_INF_LEVEL | M_DEBUG_LEVEL | M_ERROR_LEVEL
                                                    : M_INF_LEVEL | M_ERROR_LEVEL);
  log_write(M_INF_LEVEL, "Hello, Velmora!\n");
  log_write(M_INF_LEVEL, "Configuration folder: %s\n", configurationDirectory().c_str());
  log_write(M_INF_LEVEL, "Log and crash dump folder: %s\n", folder.c_str());
  return true;
}

std::string startRefusal(bool systemService)
{
  if (!systemService)
  {
    // Both would serve the same port, and printers would answer from two configurations.
    if (SingleInstance::send({}, InstanceScope::System))
      return std::string("the system service (") + kSystemUnitName +
             ") runs on this machine and serves the printers; \"velmora printers\" and the "
             "other commands talk to it (as root or a member of " +
             kPrinterAdministratorsGroup +
             "). To run Velmora as this user instead, stop it: "
             "systemctl disable --now " +
             kSystemUnitName;
    return "";
  }
  const char *state = getenv("STATE_DIRECTORY");
  if (!state || *state != '/')
    return std::string("--system runs as the system unit, which names its folders "
                       "($STATE_DIRECTORY); start it with: systemctl start ") +
           kSystemUnitName;
  if (geteuid() == 0)
    return std::string("the system service does not run as root (it reads documents from the "
                       "network); its unit runs it as the account ") +
           kSystemServiceAccount;
  return "";
}

int runHeadless(std::optional<int> port, bool systemService)
{
  std::string refusal = startRefusal(systemService);
  if (!refusal.empty())
  {
    fprintf(stderr, "velmora: %s\n", refusal.c_str());
    return 1;
  }
  InstanceScope scope = systemService ? InstanceScope::System : InstanceScope::User;
  SingleInstance instance(scope);
  std::string error;
  if (!instance.acquireWhenFree(&error))
  {
    fprintf(stderr, "velmora: %s%s\n", error.c_str(),
            error == kAnotherInstanceText ? " (\"velmora printers\" talks to it)" : "");
    return 1;
  }
  // The journal keeps the log's entries with their levels; the file stays for the web
  // administration's log page.
  if (systemService)
    log_to_journal_if_connected();
  if (startLog())
    fprintf(stderr, "velmora: settings in %s, log in %s\n", configurationDirectory().c_str(),
            stateDirectory().c_str());
  else
    fprintf(stderr, "velmora: settings in %s\n", configurationDirectory().c_str());
  if (!CVelmoraCore::prepareConfiguration(&refusal))
  {
    fprintf(stderr, "velmora: %s\n", refusal.c_str());
    log_close();
    return 1;
  }

  // Stop signals are taken by sigtimedwait on this thread; every thread started from here
  // on inherits the blocked set.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  HeadlessObserver observer;
  int status = 0;
  {
    CVelmoraCore core(&observer);
    core.setSystemService(systemService);
    core.load();
    if (port)
      core.setServicePort(*port);
    core.start();
    if (!instance.serve(
            [&core](const std::vector<std::string> &arguments) {
              return answerInstanceRequest(core, arguments);
            },
            &error))
      fprintf(stderr, "velmora: commands of other starts will not reach this one: %s\n",
              error.c_str());

    struct timespec period = {0, kSignalPollNanoseconds};
    // systemd hears once that the port serves, and from then on that the service lives:
    // while the server runs, the watchdog is fed; a server that stopped and does not come
    // back is restarted by systemd.
    bool told = false;
    std::optional<std::chrono::milliseconds> watchdog = watchdogPeriod();
    auto fed = std::chrono::steady_clock::now();
    for (;;)
    {
      int signal_number = sigtimedwait(&stop, nullptr, &period);
      if (signal_number > 0)
      {
        log_write(M_INF_LEVEL, "Stopping on signal %d\n", signal_number);
        notifyServiceManager("STOPPING=1");
        break;
      }
      if (!told && observer.everRan())
      {
        told = true;
        notifyServiceManager("READY=1\nSTATUS=Serving IPP on port " +
                             std::to_string(core.configuredPort()));
      }
      if (told && watchdog && core.serviceRunning() &&
          std::chrono::steady_clock::now() - fed >= *watchdog)
      {
        notifyServiceManager("WATCHDOG=1");
        fed = std::chrono::steady_clock::now();
      }
      if (observer.failedToStart())
      {
        fprintf(stderr, "velmora: the service could not start (is port %d in use?)\n",
                core.configuredPort());
        status = 1;
        break;
      }
    }
    instance.release();
    core.quit();
  }
  log_close();
  return status;
}

} // namespace velmora
