// Velmora's entry point. Without arguments it opens the desktop program (or, with no display
// to open, runs headless); "-autorun" starts it hidden in the tray. "--headless" runs the
// print service without a window until SIGINT or SIGTERM; a command word ("printers",
// "add-folder", ...) lists or changes the shared printers, through the running Velmora when
// there is one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <optional>
#include <string>
#include <vector>

#include "app/core/command_line.h"
#include "app/core/headless.h"
#include "app/ui/desktop_app.h"
#include "app/web/web_admin.h"
#include "diagnostics/crash_handler.h"

int main(int argc, char **argv)
{
  // Avahi's compatibility library prints a warning banner unless told not to.
  setenv("AVAHI_COMPAT_NOWARN", "1", 0);

  if (argc > 1 && velmora::isCommand(argv[1]))
  {
    velmora::SystemLauncher launcher;
    velmora::InstanceReply reply =
        velmora::runCommandLine(std::vector<std::string>(argv + 1, argv + argc), launcher);
    fputs(reply.text.c_str(), reply.status == velmora::kExitOk ? stdout : stderr);
    return reply.status;
  }

  std::optional<int> port;
  bool headless = false, autorun = false, systemService = false;
  for (int i = 1; i < argc; i++)
  {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h"))
    {
      fputs(velmora::usageText().c_str(), stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--headless"))
    {
      headless = true;
      continue;
    }
    // As the system unit runs it: headless, as its own account, with systemd's folders.
    if (!strcmp(argv[i], "--system"))
    {
      headless = systemService = true;
      continue;
    }
    // Compared case-sensitively, as the autostart entry writes it: another spelling does not
    // count, and the window is shown.
    if (!strcmp(argv[i], "-autorun"))
    {
      autorun = true;
      continue;
    }
    if (!strcasecmp(argv[i], "-autorun"))
      continue;
    if (!strcmp(argv[i], "--port") && i + 1 < argc)
    {
      char *end = nullptr;
      errno = 0;
      unsigned long value = strtoul(argv[++i], &end, 10);
      if (errno || !*argv[i] || *end || value < 1 || value > 65535)
      {
        fprintf(stderr, "velmora: bad port \"%s\"\n", argv[i]);
        return 2;
      }
      port = int(value);
      continue;
    }
    fprintf(stderr, "velmora: unknown argument \"%s\"\n%s", argv[i], velmora::usageText().c_str());
    return 2;
  }
  if (!headless && !velmora::displayAvailable())
  {
    fputs("velmora: no display to open a window on; running the print service without one "
          "(stop it with Ctrl+C)\n",
          stderr);
    headless = true;
  }
  std::string error;
  if (!velmora::installCrashDumpHandler("Velmora", &error))
    fprintf(stderr, "velmora: no crash dump will be written: %s\n", error.c_str());
  // The service's port serves the web administration too, headless or with a window.
  velmora::web::WebAdmin::install();
  if (headless)
    return velmora::runHeadless(port, systemService);
  std::string refusal = velmora::startRefusal(false);
  if (!refusal.empty())
  {
    fprintf(stderr, "velmora: %s\n", refusal.c_str());
    return 1;
  }
  return velmora::runDesktop(argc, argv, autorun, port);
}
