/*
 * Implements the helpers the desktop program needs beyond the print service: probing and starting
 * avahi-daemon, finding the manual, deciding update checks, writing the XDG autostart entry and
 * starting desktop programs. systemDnssdDaemon supplies the probe and the start as two lambdas.
 * checkDnssdDaemon calls the probe, then the start, then polls the probe until its deadline.
 * SystemLauncher starts each external program through its m_children: it hands long-lived children
 * to adopt, and waits with waitFor only where the exit status decides the next step. fileUri
 * builds the addresses used by both manualAddress and reveal.
 */
#include "app/core/desktop_integration.h"

#include "diagnostics/log.h"
#include "diagnostics/program_dir.h"
#include "text/hex_text.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <dns_sd.h>

namespace fs = std::filesystem;

namespace velmora {

namespace {

// How long systemctl may take to start the daemon.
constexpr std::chrono::seconds kServiceManagerWait{30};

bool executableExists(const std::string &path)
{
  // X_OK tests execute permission, so a file that exists but cannot be run counts as absent.
  return access(path.c_str(), X_OK) == 0;
}

// A program in PATH; empty when there is none.
std::string findInPath(const std::string &name)
{
  // An unset or empty PATH falls back to a fixed list of system folders.
  const char *path = getenv("PATH");
  std::string paths = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The loop runs while start equals size so that a trailing entry is read; empty entries, such as
  // the one between the colons of "/a::/b", are skipped.
  while (start <= paths.size())
  {
    std::size_t end = paths.find(':', start);
    if (end == std::string::npos)
      end = paths.size();
    std::string folder = paths.substr(start, end - start);
    if (!folder.empty() && executableExists(folder + "/" + name))
      return folder + "/" + name;
    // After the last entry end equals size, so start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  return {};
}

// The browse is opened only to see whether the daemon accepts it, and nothing here processes its
// results, so the reply callback does nothing.
void browseReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *,
                 const char *, const char *, void *)
{}

} // namespace

// ---- The DNS-SD daemon -----------------------------------------------------------------------

DnssdDaemon systemDnssdDaemon()
{
  DnssdDaemon daemon;
  // The compatibility library connects to avahi-daemon when a browse starts: it fails at once
  // when the daemon does not answer on the system bus.
  daemon.answers = [] {
    // ref is freed whether or not the browse succeeded, so each probe keeps no connection open;
    // the answer rests only on the error code.
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType error =
        DNSServiceBrowse(&ref, 0, 0, "_ipp._tcp", nullptr, browseReply, nullptr);
    if (ref)
      DNSServiceRefDeallocate(ref);
    return error == kDNSServiceErr_NoError;
  };
  daemon.start = []() -> DaemonStart {
    // The daemon counts as installed when it is found in either system folder or anywhere on PATH.
    if (!executableExists("/usr/sbin/avahi-daemon") && !executableExists("/sbin/avahi-daemon") &&
        findInPath("avahi-daemon").empty())
      return DaemonStart::NotInstalled;
    std::string systemctl = findInPath("systemctl");
    // /run/systemd/system exists only when systemd is the running init, so having systemctl on
    // PATH is not enough.
    if (systemctl.empty() || !fs::is_directory("/run/systemd/system"))
      return DaemonStart::NoServiceManager;
    ChildProcesses children;
    pid_t pid =
        children.spawn(systemctl, {"--no-ask-password", "start", "avahi-daemon.service"}, false);
    if (pid < 0)
      return DaemonStart::NoServiceManager;
    // waitFor gives no status once 30 seconds pass, and that is reported as Failed, just like a
    // nonzero exit.
    std::optional<int> status = children.waitFor(pid, kServiceManagerWait);
    return status && *status == 0 ? DaemonStart::Started : DaemonStart::Failed;
  };
  return daemon;
}

DnssdCheck checkDnssdDaemon(const DnssdDaemon &daemon, std::chrono::milliseconds startWait)
{
  // A daemon that already answers is never started.
  if (daemon.answers())
    return DnssdCheck::Available;
  switch (daemon.start())
  {
  case DaemonStart::NoServiceManager:
    log_write(M_ERROR_LEVEL, "Failed to connect to the service manager!\n");
    return DnssdCheck::NoServiceManager;
  case DaemonStart::NotInstalled:
    log_write(M_ERROR_LEVEL, "Can not find avahi-daemon!\n");
    return DnssdCheck::NotInstalled;
  case DaemonStart::Failed:
    log_write(M_ERROR_LEVEL, "Can not start avahi-daemon!\n");
    return DnssdCheck::CannotStart;
  case DaemonStart::Started: break;
  }
  // systemd reports the start before the daemon has joined the bus.
  auto deadline = std::chrono::steady_clock::now() + startWait;
  // The loop probes at least once even when startWait is zero, then every 100 ms; with the default
  // 10 s that is about 100 probes before CannotStart.
  for (;;)
  {
    if (daemon.answers())
      return DnssdCheck::Available;
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log_write(M_ERROR_LEVEL, "Can not start avahi-daemon!\n");
  return DnssdCheck::CannotStart;
}

std::string dnssdErrorText(DnssdCheck reason)
{
  // Only CannotStart has its own text; NoServiceManager and NotInstalled both get the install
  // advice.
  if (reason == DnssdCheck::CannotStart)
    return "Failed to start the Avahi service (avahi-daemon), please start or re-install "
           "avahi-daemon again!";
  return "Opps! The Avahi networking service (avahi-daemon) is not installed properly yet, \r\n"
         "click \"Install Avahi\" button to see how to install it, then launch Velmora again.";
}

std::string dnssdInstallText()
{
  return "Velmora announces its printers through avahi-daemon. Install the \"avahi-daemon\" "
         "package "
         "with your package manager (for example: sudo apt install avahi-daemon), start it "
         "(sudo systemctl enable --now avahi-daemon) and launch Velmora again.\n\nQuit Velmora "
         "now?";
}

// ---- The user manual ------------------------------------------------------------------------

std::string manualPath()
{
  std::error_code ec;
  // A copy beside the executable (a build) wins over the installed one.
  std::string beside = executableDirectory() + "/" + kManualFileName;
  if (fs::is_regular_file(beside, ec))
    return beside;
  std::string data = installedDataDirectory();
  if (!data.empty() && fs::is_regular_file(data + "/" + kManualFileName, ec))
    return data + "/" + kManualFileName;
  return "";
}

std::string manualAddress(const std::string &section)
{
  std::string path = manualPath();
  if (path.empty())
    return "";
  // For section "firewall" this gives the manual's file URI followed by "#firewall".
  return section.empty() ? fileUri(path) : fileUri(path) + "#" + section;
}

// ---- Updates ---------------------------------------------------------------------------------

bool updateCheckDue(int updatetypeflag, const std::tm &local)
{
  // tm_wday counts from Sunday as 0, so 1 is Monday; tm_mday starts at 1.
  switch (updatetypeflag)
  {
  case 1: return true;
  case 2: return local.tm_wday == 1;
  case 3: return local.tm_mday == 1;
  default: return false;
  }
}

std::string releaseFolder()
{
  return VELMORA_RELEASE_FOLDER;
}

std::vector<std::string> updaterArguments(const std::string &version,
                                          const std::string &programPath,
                                          const std::string &releaseFolder, bool userAsked)
{
  // The order is the updater's positional order, so reordering changes what the updater reads.
  return {version,      programPath,          releaseFolder, kUpdateDescriptionName,
          kProductName, userAsked ? "1" : "0"};
}

// ---- Start at login --------------------------------------------------------------------------

std::string autostartEntryPath()
{
  return xdgConfigHome() + "/autostart/velmora.desktop";
}

namespace {

// A desktop entry's Exec argument: quoted, with the characters the entry format reserves
// inside quotes escaped, and "%" doubled.
std::string execQuoted(const std::string &argument)
{
  std::string quoted = "\"";
  for (char c : argument)
  {
    // Each reserved character gets two backslashes: the entry format first undoes string escapes,
    // which leaves one, and the Exec quoting rule then reads that one as escaping the character;
    // /opt/a$b is written as "/opt/a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += "\\\\";
    // "%" starts a field code in Exec, so a literal one is written doubled, as in "100%%".
    if (c == '%')
      quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

} // namespace

std::string autostartEntryText(const std::string &programPath)
{
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmora\n"
         "Comment=Share this computer's printers with iPhone, iPad and Mac\n"
         "Exec=" +
         execQuoted(programPath) +
         " -autorun\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool setStartAtLogin(bool on, const std::string &programPath, std::string *error)
{
  fs::path entry = autostartEntryPath();
  std::error_code ec;
  if (!on)
  {
    // Removing an entry that does not exist is not an error, so turning the option off twice
    // succeeds.
    fs::remove(entry, ec);
    if (ec && error)
      *error = ec.message();
    return !ec;
  }
  // A line break would end the Exec line early and leave the rest of the path on a line of its
  // own.
  if (programPath.empty() || programPath.find_first_of("\n\r") != std::string::npos)
  {
    if (error)
      *error = "the program's path cannot be written into a desktop entry";
    return false;
  }
  // A failure here is not reported by itself; the write below then fails and reports it.
  fs::create_directories(entry.parent_path(), ec);
  // Written beside and renamed, so a full disk never leaves half an entry.
  fs::path temporary = entry;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << autostartEntryText(programPath);
    out.flush();
    if (!out)
    {
      if (error)
        *error = "cannot write " + temporary.string();
      fs::remove(temporary, ec);
      return false;
    }
  }
  // rename replaces an existing entry in one step, so readers see either the old entry or the new
  // one.
  fs::rename(temporary, entry, ec);
  if (ec)
  {
    if (error)
      *error = ec.message();
    // The rename's reason has already been copied out before ec is reused by this removal.
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

bool startAtLoginEnabled()
{
  // Only the entry's existence is checked, not its contents or the program path it names.
  return fs::exists(autostartEntryPath());
}

std::string executablePath()
{
  std::error_code ec;
  // /proc/self/exe is the kernel's link to the running binary; any error reading it gives "".
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// ---- The desktop's programs ------------------------------------------------------------------

std::string fileUri(const std::string &path)
{
  std::string uri = "file://";
  for (unsigned char c : path)
  {
    // Letters, digits and "/-_.~" pass through unchanged; every other byte, including each byte of
    // a multi-byte UTF-8 character, becomes "%" followed by append_hex's text for it.
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      uri += char(c);
    else
    {
      uri += '%';
      append_hex(uri, c);
    }
  }
  return uri;
}

bool SystemLauncher::open(const std::string &pathOrUrl)
{
  // The child is handed to m_children with adopt instead of being waited for, so open returns as
  // soon as xdg-open is started.
  pid_t pid = m_children.spawn("xdg-open", {pathOrUrl}, true);
  if (pid < 0)
    return false;
  m_children.adopt(pid);
  return true;
}

bool SystemLauncher::reveal(const std::string &path)
{
  std::error_code ec;
  // A missing path is refused before any program is started.
  if (!fs::exists(path, ec))
    return false;
  // The freedesktop file manager interface selects the file; without a file manager that
  // offers it, dbus-send fails and the folder is opened instead.
  pid_t pid = m_children.spawn(
      "dbus-send",
      {"--session", "--print-reply", "--reply-timeout=3000", "--dest=org.freedesktop.FileManager1",
       "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
       "array:string:" + fileUri(path), "string:"},
      true);
  if (pid >= 0)
  {
    // The wait allows up to 5 seconds, which is longer than dbus-send's own 3-second reply timeout
    // given above.
    std::optional<int> status = m_children.waitFor(pid, std::chrono::seconds(5));
    if (status && *status == 0)
      return true;
  }
  // If dbus-send cannot be started, exits nonzero or does not exit within the wait, the containing
  // folder is opened instead.
  return open(fs::path(path).parent_path().string());
}

bool SystemLauncher::openFirewallTool()
{
  // firewall-config is tried before gufw; if a tool is found on PATH but cannot be spawned, the
  // next one is tried.
  for (const char *tool : {"firewall-config", "gufw"})
    if (!findInPath(tool).empty())
    {
      pid_t pid = m_children.spawn(tool, {}, true);
      if (pid >= 0)
      {
        m_children.adopt(pid);
        return true;
      }
    }
  return false;
}

bool SystemLauncher::startUpdater(bool userAsked)
{
  std::string updater = programFile(kUpdaterName);
  // The updater must be present and executable at programFile's path; without it the result is
  // false.
  if (!executableExists(updater))
    return false;
  std::string folder = releaseFolder();
  // A build configured without VELMORA_RELEASE_FOLDER has an empty folder here and never starts
  // the updater.
  if (folder.empty())
  {
    log_write(M_INF_LEVEL, "No release folder is configured: the updater is not started\n");
    return false;
  }
  pid_t pid = m_children.spawn(
      updater, updaterArguments(kVersionText, executablePath(), folder, userAsked), false);
  if (pid < 0)
    return false;
  m_children.adopt(pid);
  return true;
}

} // namespace velmora
