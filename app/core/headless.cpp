#include "app/core/headless.h"

#include "app/core/command_line.h"
#include "app/core/single_instance.h"
#include "app/core/velmora_core.h"
#include "diagnostics/log.h"
#include "diagnostics/program_dir.h"
#include "persistence/configuration_paths.h"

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
      std::string sender = pendingSenderText(document);
      fprintf(stderr,
              "velmora: \"%s\" %s waits on \"%s\": velmora open %s, or velmora discard %s "
              "(discarded after %d minutes)\n",
              document.documentName.c_str(), sender.empty() ? "" : ("from " + sender).c_str(),
              document.printerName.c_str(), document.id.c_str(), document.id.c_str(),
              int(kPendingAnswerTime.count()));
    }
    m_pendingTold = std::move(now);
  }
  bool failedToStart() const
  {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failed;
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

int runHeadless(std::optional<int> port)
{
  SingleInstance instance;
  std::string error;
  if (!instance.acquireWhenFree(&error))
  {
    fprintf(stderr, "velmora: %s%s\n", error.c_str(),
            error == kAnotherInstanceText ? " (\"velmora printers\" talks to it)" : "");
    return 1;
  }
  if (startLog())
    fprintf(stderr, "velmora: settings in %s, log in %s\n", configurationDirectory().c_str(),
            stateDirectory().c_str());
  else
    fprintf(stderr, "velmora: settings in %s\n", configurationDirectory().c_str());
  std::string refusal;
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
    for (;;)
    {
      int signal_number = sigtimedwait(&stop, nullptr, &period);
      if (signal_number > 0)
      {
        log_write(M_INF_LEVEL, "Stopping on signal %d\n", signal_number);
        break;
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
