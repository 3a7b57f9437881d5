// What the desktop program asks of the system beside the print service: the DNS-SD daemon
// check (avahi-daemon must answer before the service may start), the update check and the
// updater's command line, start at login (an XDG autostart entry), where the user manual and
// its sections are, and opening documents, folders, web pages and the firewall tool with the
// desktop's own programs.
//
// No Qt. The daemon check and the launcher are interfaces so that the window's tests can
// stand in for the system; the real ones are systemDnssdDaemon() and SystemLauncher.
// Any thread; SystemLauncher's children are reaped by its ChildProcesses.
#ifndef VELMORA_APP_CORE_DESKTOP_INTEGRATION_H
#define VELMORA_APP_CORE_DESKTOP_INTEGRATION_H

#include "host/child_processes.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

inline constexpr char kProductName[] = "Velmora";
inline constexpr char kVersionText[] = "2.8.3.0";

// ---- The DNS-SD daemon -----------------------------------------------------------------------

// How long the check waits for avahi-daemon to answer after asking systemd to start it.
inline constexpr std::chrono::seconds kDaemonStartWait{10};

// Outcome of the check, numbered as the window's error texts are chosen.
enum class DnssdCheck
{
  Available = 0,
  NoServiceManager = 1, // systemd cannot be asked (not installed, not running)
  NotInstalled = 2,     // the avahi-daemon program is not installed
  CannotStart = 3,      // installed, but it does not run and could not be started
};

enum class DaemonStart
{
  Started,
  NoServiceManager,
  NotInstalled,
  Failed
};

struct DnssdDaemon
{
  std::function<bool()> answers;      // the daemon answers DNS-SD requests now
  std::function<DaemonStart()> start; // asks the service manager to start it (waits for it)
};

// avahi-daemon through the DNS-SD library and systemd ("systemctl --no-ask-password start").
DnssdDaemon systemDnssdDaemon();
// The check: available when the daemon answers, or once it answers after a start. Logs the
// step that failed at level 4.
DnssdCheck checkDnssdDaemon(const DnssdDaemon &daemon,
                            std::chrono::milliseconds startWait = kDaemonStartWait);
// The window's error text for a failed check.
std::string dnssdErrorText(DnssdCheck reason);
// What "Install Avahi" tells the user.
std::string dnssdInstallText();

// ---- The user manual ------------------------------------------------------------------------

// The manual: beside the executable in a build, in the installed data folder once installed.
inline constexpr char kManualFileName[] = "help.html";
// Sections of the manual (element ids) the window's links open; "" is its beginning. The
// maker's pages of the window are the manual's sections: the program has no web site.
inline constexpr char kManualStart[] = "";
inline constexpr char kManualFormats[] = "formats";
inline constexpr char kManualFirewall[] = "firewall";
inline constexpr char kManualSupport[] = "support";
inline constexpr char kManualUpdates[] = "updates";
inline constexpr char kManualDnssd[] = "avahi";
inline constexpr char kManualWeb[] = "web";
inline constexpr const char *kManualSections[] = {kManualFormats, kManualFirewall, kManualSupport,
                                                  kManualUpdates, kManualDnssd,    kManualWeb};

// The manual's path: executableDirectory()/help.html when there, else the installed data
// folder's; "" when neither exists.
std::string manualPath();
// The address that opens a section of the manual (a file URI, the section as its fragment);
// "" when there is no manual.
std::string manualAddress(const std::string &section);

// ---- Updates ---------------------------------------------------------------------------------

// The updater program, beside the executable. Without one (an installed program), updates come
// with the package manager; kPackageUpdateText tells the user so when they ask for a check.
inline constexpr char kUpdaterName[] = "Auto_Update";
inline constexpr char kUpdateDescriptionName[] = "App_Update.xml";
inline constexpr char kPackageUpdateText[] =
    "Velmora is updated with the system's other programs, by its package manager "
    "(for example: sudo apt update && sudo apt upgrade).";

// Whether the automatic check is due at start: 1 always, 2 on Mondays, 3 on the first day of
// the month, anything else never.
bool updateCheckDue(int updatetypeflag, const std::tm &local);
// The folder the updater fetches releases from (an HTTPS folder address ending in "/"), as the
// build was configured with it (cmake -DVELMORA_RELEASE_FOLDER=...); "" when none was: the
// program has no web site of its own, so a build names none unless its maker gives one, and
// without one the updater is not started.
std::string releaseFolder();
// The updater's six arguments: version, program path, release folder, description file,
// product name, "1" when the user asked (else "0").
std::vector<std::string> updaterArguments(const std::string &version,
                                          const std::string &programPath,
                                          const std::string &releaseFolder, bool userAsked);

// ---- Start at login --------------------------------------------------------------------------

// $XDG_CONFIG_HOME/autostart/velmora.desktop (~/.config when unset or not absolute).
std::string autostartEntryPath();
// The entry's text: starts programPath with "-autorun" (hidden in the tray).
std::string autostartEntryText(const std::string &programPath);
// Writes or removes the entry. False with a reason when it could not.
bool setStartAtLogin(bool on, const std::string &programPath, std::string *error = nullptr);
bool startAtLoginEnabled();

// The running executable's path (empty when unknown).
std::string executablePath();

// ---- The desktop's programs ------------------------------------------------------------------

class DesktopLauncher
{
public:
  virtual ~DesktopLauncher() = default;
  // Opens a document, folder or address with the desktop's default program (xdg-open).
  virtual bool open(const std::string &pathOrUrl) = 0;
  // Shows a file selected in its folder (the file manager's ShowItems), else opens the folder.
  virtual bool reveal(const std::string &path) = 0;
  // Starts the desktop's firewall tool; false when none is installed.
  virtual bool openFirewallTool() = 0;
  // Starts the updater beside the program with updaterArguments; false when there is none or
  // no release folder is configured.
  virtual bool startUpdater(bool userAsked) = 0;
};

class SystemLauncher : public DesktopLauncher
{
public:
  bool open(const std::string &pathOrUrl) override;
  bool reveal(const std::string &path) override;
  bool openFirewallTool() override;
  bool startUpdater(bool userAsked) override;

private:
  ChildProcesses m_children;
};

// "file://" URI of an absolute path, with the bytes a URI may not hold percent-encoded.
std::string fileUri(const std::string &path);

} // namespace velmora

#endif
