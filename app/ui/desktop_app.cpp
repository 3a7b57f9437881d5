/*
 * Runs the desktop program: after the per-user instance lock is taken, it builds the QApplication,
 * checks the configuration, creates the main window and runs the event loop until the window asks
 * to quit. SIGINT and SIGTERM reach the loop through a pipe: the handler only writes a byte, and a
 * QSocketNotifier on the read end calls the window's quitCommand on the main thread. While the
 * loop runs, the instance socket answers other starts. With a core it answers through
 * answerInstanceRequest; without one it only shows the window.
 */
#include "app/ui/desktop_app.h"

#include "app/core/command_line.h"
#include "app/core/desktop_integration.h"
#include "app/core/headless.h"
#include "app/core/single_instance.h"
#include "app/ui/main_window.h"
#include "host/desktop_session.h"
#include "diagnostics/log.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace velmora {

namespace {

// SIGINT and SIGTERM (a logout, a service manager) end the program through "Quit", so the
// printer list, the history and the settings are saved: the handler only writes a byte that
// the event loop reads.
int g_stopPipe[2] = {-1, -1};

void stopSignal(int)
{
  // The interrupted code may be reading errno, and write can change it, so the handler restores it
  // before returning.
  int saved = errno;
  char byte = 1;
  // The write end is non-blocking, so a full pipe drops the byte instead of stopping the handler;
  // one unread byte is enough to make the loop quit.
  ssize_t ignored = write(g_stopPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

} // namespace

// Chooses the check by the prefix of QT_QPA_PLATFORM. For example, "xcb" needs DISPLAY set and an
// X server that answers, "wayland-egl" only needs WAYLAND_DISPLAY to be non-empty, and an unset
// variable leaves the choice to desktopSessionAvailable.
bool displayAvailable()
{
  auto value = [](const char *name) {
    const char *text = getenv(name);
    return std::string(text ? text : "");
  };
  std::string platform = value("QT_QPA_PLATFORM");
  std::string display = value("DISPLAY"), wayland = value("WAYLAND_DISPLAY");
  if (platform.empty())
    return desktopSessionAvailable();
  // rfind from position 0 tests for a prefix, so "xcb:..." variants count too.
  if (platform.rfind("xcb", 0) == 0)
    return !display.empty() && xServerAnswers(display);
  if (platform.rfind("wayland", 0) == 0)
    return !wayland.empty();
  return true; // offscreen, vnc, ...: no display server needed
}

int runDesktop(int &argc, char **argv, bool autorun, std::optional<int> port)
{
  SingleInstance instance;
  std::string error;
  // When the lock is taken, asking the holder to show its window is all this start does. The lock
  // error is printed only when that request also fails, and the exit status is 0 either way.
  if (!instance.acquireWhenFree(&error))
  {
    // Another Velmora runs: it shows its window; this start ends either way.
    if (!SingleInstance::send({"show"}))
      fprintf(stderr, "velmora: %s\n", error.c_str());
    return 0;
  }
  startLog();
  // Ignoring SIGPIPE turns a write to a closed socket or pipe into an error return instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  QApplication app(argc, argv);
  QApplication::setApplicationName(kProductName);
  QApplication::setApplicationVersion(kVersionText);
  // Closing the window leaves the program in the tray; the loop ends only through quitRequested or
  // a stop signal.
  QApplication::setQuitOnLastWindowClosed(false);
  // Matches the installed desktop entry, whose icon the desktop then shows for the window.
  QApplication::setDesktopFileName("velmora");

  std::string refusal;
  if (!CVelmoraCore::prepareConfiguration(&refusal))
  {
    fprintf(stderr, "velmora: %s\n", refusal.c_str());
    QMessageBox::critical(nullptr, kProductName, QString::fromStdString(refusal));
    // startLog opened the log above, so this early return closes it too.
    log_close();
    return 1;
  }

  WindowOptions options;
  options.autorun = autorun;
  options.port = port;
  int status = 0;
  {
    CVelmoraDlg window(options);
    QObject::connect(&window, &CVelmoraDlg::quitRequested, &app, [&app] { app.exit(0); });
    window.initialise();
    std::unique_ptr<QSocketNotifier> stopNotifier;
    // If the pipe can't be made, no handlers are installed and both signals keep their default
    // action of ending the process.
    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) == 0)
    {
      stopNotifier = std::make_unique<QSocketNotifier>(g_stopPipe[0], QSocketNotifier::Read);
      QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &window, [&window] {
        char byte;
        // Reads until the non-blocking pipe is empty, so several pending signals lead to a single
        // quitCommand call.
        while (read(g_stopPipe[0], &byte, 1) > 0)
        {}
        log_write(M_INF_LEVEL, "Quitting on a stop signal\n");
        window.quitCommand();
      });
      struct sigaction action;
      memset(&action, 0, sizeof action);
      action.sa_handler = stopSignal;
      sigemptyset(&action.sa_mask);
      // SA_RESTART restarts system calls the signal interrupts, so they don't fail with EINTR.
      action.sa_flags = SA_RESTART;
      sigaction(SIGINT, &action, nullptr);
      sigaction(SIGTERM, &action, nullptr);
    }
    if (CVelmoraCore *core = window.core())
    {
      if (!instance.serve(
              [core](const std::vector<std::string> &arguments) {
                return answerInstanceRequest(*core, arguments);
              },
              &error))
        fprintf(stderr, "velmora: commands of other starts will not reach this one: %s\n",
                error.c_str());
    }
    else if (!instance.serve(
                 [&window](const std::vector<std::string> &arguments) -> InstanceReply {
                   if (arguments.size() == 1 && arguments[0] == "show")
                   {
                     // The request is answered on the socket's thread, so showing the window is
                     // queued to the window's own thread.
                     QMetaObject::invokeMethod(
                         &window, [&window] { window.showWindowCommand(); }, Qt::QueuedConnection);
                     return {kExitOk, ""};
                   }
                   return {kExitFailed,
                           "velmora: the print service is not running (avahi-daemon is missing)\n"};
                 },
                 &error))
      fprintf(stderr, "velmora: other starts will not reach this one: %s\n", error.c_str());
    // Returns the code given to exit, which is 0 when the window requests quit.
    status = app.exec();
    // The socket's thread calls into the window: it stops first.
    instance.release();
  }
  log_close();
  return status;
}

} // namespace velmora
