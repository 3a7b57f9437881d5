/*
 * Gathers the machine-side facts and files the web pages need: bounded reads of files, the
 * certificate's SHA-256 fingerprint through GnuTLS, the desktop entries found under the XDG data
 * folders, checks of a folder and a port taken from a form, a history job's document opened as a
 * descriptor, the tail of the log, and the manual. Each function stands alone and keeps no state.
 * savedDocumentAvailable runs the full openSavedDocument test, so a row offers a download link
 * only when the download itself would be served.
 */
#include "app/web/web_files.h"

#include "app/core/desktop_integration.h"
#include "diagnostics/log.h"
#include "diagnostics/program_dir.h"
#include "persistence/configuration_paths.h"
#include "service/http/tls_transport.h"
#include "text/hex_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace fs = std::filesystem;

namespace velmora::web {

namespace {

// Reads at most max bytes of a file; false when it can't be opened.
bool readBounded(const std::string &path, std::size_t max, std::string *text)
{
  // A missing or unreadable file returns false; an empty file returns true with "" as its text.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  // The string is sized to max first and then shrunk to what was read, so a file longer than max
  // is cut at max bytes rather than refused.
  text->assign(max, '\0');
  in.read(text->data(), std::streamsize(max));
  text->resize(std::size_t(in.gcount()));
  return true;
}

// The canonical path (links resolved); "" when it does not exist.
std::string realPath(const std::string &path)
{
  // realpath needs an existing path, so a missing file or folder gives "", and callers treat that
  // as not found.
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The folder of a save-in-folder printer by its title; "" when there is no such printer.
std::string printerFolder(CVelmoraCore &core, const std::string &title)
{
  // The match is by title and only among save-in-folder printers, so another kind of printer with
  // the same title gives "".
  for (const PrinterItem &item : core.printerItems())
    if (item.printerTitle == title && item.printerType == kPrinterSaveInFolder)
      return item.printerFolder;
  return "";
}

} // namespace

std::string certificateFingerprint()
{
  std::string pem;
  // No file, an unreadable file and an empty file all give "".
  if (!readBounded(configurationFile(TLS_CERTIFICATE_FILE_NAME), TLS_FILE_MAX_BYTES, &pem) ||
      pem.empty())
    return "";
  gnutls_x509_crt_t certificate;
  if (gnutls_x509_crt_init(&certificate) < 0)
    return "";
  // The datum points into pem, which outlives every GnuTLS call below.
  gnutls_datum_t data = {reinterpret_cast<unsigned char *>(pem.data()), unsigned(pem.size())};
  // 32 bytes is the SHA-256 digest size; on return, size holds the number of bytes written.
  unsigned char digest[32];
  size_t size = sizeof digest;
  std::string text;
  if (gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_PEM) >= 0 &&
      gnutls_x509_crt_get_fingerprint(certificate, GNUTLS_DIG_SHA256, digest, &size) >= 0)
  {
    // Each byte becomes hex through append_hex, with ':' between bytes, so 32 bytes give 95
    // characters. A failed import or fingerprint leaves text empty, and the certificate is freed
    // on both paths.
    for (size_t i = 0; i < size; i++)
    {
      if (i)
        text += ':';
      append_hex(text, digest[i]);
    }
  }
  gnutls_x509_crt_deinit(certificate);
  return text;
}

std::vector<DesktopApp> installedApps()
{
  // The user's data folder comes first: XDG_DATA_HOME when it is an absolute path, else
  // $HOME/.local/share. A relative or missing value is skipped rather than resolved against the
  // working folder.
  std::vector<std::string> roots;
  const char *dataHome = getenv("XDG_DATA_HOME");
  const char *home = getenv("HOME");
  if (dataHome && *dataHome == '/')
    roots.push_back(dataHome);
  else if (home && *home == '/')
    roots.push_back(std::string(home) + "/.local/share");
  const char *dataDirs = getenv("XDG_DATA_DIRS");
  // An unset or empty XDG_DATA_DIRS falls back to the usual two system folders.
  std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  // Splits on ':' and keeps only absolute entries; e.g. "/opt/share::rel:/usr/share" gives
  // /opt/share and /usr/share, dropping the empty and the relative part. When no ':' is left, end
  // is npos, the substr takes the rest, and the loop then breaks.
  for (std::size_t start = 0; start <= dirs.size();)
  {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/')
      roots.push_back(dir);
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  std::vector<DesktopApp> apps;
  for (const std::string &root : roots)
  {
    std::error_code error;
    // A missing folder or a failed step ends that root's listing quietly. The limit counts across
    // all roots together, so at most kDesktopEntriesMax apps are gathered.
    fs::directory_iterator it(root + "/applications", error), done;
    for (; !error && it != done && apps.size() < kDesktopEntriesMax; it.increment(error))
    {
      std::string path = it->path().string();
      if (it->path().extension() != ".desktop")
        continue;
      std::string text;
      if (!readBounded(path, kDesktopEntryBytesMax, &text))
        continue;
      std::string name;
      bool hidden = false, exec = false, section = false;
      std::size_t pos = 0;
      while (pos < text.size())
      {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // Keys count only inside the [Desktop Entry] group; any other group is skipped until the
        // next header line.
        if (!line.empty() && line[0] == '[')
        {
          section = line.rfind("[Desktop Entry]", 0) == 0;
          continue;
        }
        if (!section)
          continue;
        // Only the first plain Name= is kept; localised keys such as Name[de]= don't start with
        // "Name=" and are ignored. The three hiding keys are matched as whole lines.
        if (line.rfind("Name=", 0) == 0 && name.empty())
          name = line.substr(5);
        else if (line.rfind("Exec=", 0) == 0)
          exec = true;
        else if (line == "NoDisplay=true" || line == "Hidden=true" || line == "Type=Link")
          hidden = true;
      }
      // An entry is listed only when it has a name and an Exec line and is neither hidden,
      // NoDisplay nor of Type=Link.
      if (!name.empty() && exec && !hidden)
        apps.push_back({name, path});
    }
  }
  // Sorted by displayed name; entries with equal names keep no particular order.
  std::sort(apps.begin(), apps.end(),
            [](const DesktopApp &a, const DesktopApp &b) { return a.name < b.name; });
  return apps;
}

std::string checkFolder(const std::string &path)
{
  if (path.empty())
    return "Enter the folder's full path.";
  if (path.size() > kFolderPathMax)
    return "The path is too long.";
  if (path[0] != '/')
    return "Enter a full path, starting with /.";
  // lexically_normal folds "." and ".." without touching the disk; e.g. "/home/u/a/../b" becomes
  // "/home/u/b".
  fs::path folder = fs::path(path).lexically_normal();
  struct stat info;
  if (stat(folder.c_str(), &info) != 0)
  {
    // Only a missing folder is made. Any other stat failure, such as denied search permission, is
    // reported with the system's text.
    if (errno != ENOENT)
      return std::string("The folder can't be used: ") + strerror(errno) + ".";
    std::error_code error;
    // create_directories makes every missing parent; stat runs again so the checks below see the
    // new folder.
    fs::create_directories(folder, error);
    if (error || stat(folder.c_str(), &info) != 0)
      return "The folder does not exist and can't be made: " + error.message() + ".";
  }
  if (!S_ISDIR(info.st_mode))
    return "That is not a folder.";
  // The owner is compared with the effective user id, the one the service runs as.
  if (info.st_uid != geteuid())
    return "That folder belongs to another user.";
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return "Velmora can't write into that folder.";
  return "";
}

std::string checkPort(const std::string &text, unsigned currentPort, int *port)
{
  // The length test comes before stol, so at most 5 digits reach it and it can't overflow. "70000"
  // passes the digit test and is then refused by the range; ports under 1024 are refused as well.
  bool digits = !text.empty() && text.size() <= 5 &&
                text.find_first_not_of("0123456789") == std::string::npos;
  long value = digits ? std::stol(text) : 0;
  if (!digits || value < 1024 || value > 65535)
    return "Enter a port number from 1024 to 65535.";
  *port = int(value);
  // The port the service already listens on would fail the bind below, so it is accepted without
  // one.
  if (unsigned(value) == currentPort)
    return "";
  // The service listens on every address of both families; a port another program holds on
  // IPv4 can't be taken.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // When no socket can be made, the port is accepted unchecked.
  if (fd < 0)
    return "";
  int on = 1;
  // SO_REUSEADDR lets the test bind succeed over connections left in TIME_WAIT, so only a port
  // some program actually holds counts as in use.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(value));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The socket is only a probe: it is bound and closed at once and never listens.
  bool inUse = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0;
  close(fd);
  return inUse ? "Port " + text + " is in use by another program." : "";
}

int openSavedDocument(CVelmoraCore &core, const std::string &jobId, JobRecord *record, int *status,
                      bool logRefusal)
{
  *status = 404;
  // *status starts at 404 and is raised to 403 and then 200 as each stage passes, so on any -1 the
  // caller can read which stage stopped it.
  std::optional<JobRecord> found = core.history().findJob(jobId);
  if (!found || found->fullFileName.empty())
    return -1;
  // A received document the work folder keeps (one nothing could open), or a folder
  // printer's copy.
  bool kept = core.history().isKeptDocument(found->fullFileName);
  // Only two kinds of file are served: a document the work folder keeps, or a save-in-folder
  // printer's copy.
  if (!kept && found->printerType != kPrinterSaveInFolder)
    return -1;
  *record = *found;
  // Both the folder and the file are resolved through realpath before the comparison, so links in
  // either path can't lead the file out of its folder.
  std::string folder =
      realPath(kept ? core.settingsValues().workFolder : printerFolder(core, found->printerName));
  std::string file = realPath(found->fullFileName);
  if (folder.empty() || file.empty())
    return -1;
  *status = 403;
  // Inside the folder (or a folder within it), after every link is resolved.
  if (file.size() <= folder.size() + 1 || file.compare(0, folder.size(), folder) != 0 ||
      file[folder.size()] != '/' || (kept && file.find('/', folder.size() + 1) != file.npos))
  {
    if (logRefusal)
      log_write(M_ERROR_LEVEL, "Web administration: job %s's file lies outside its folder\n",
                jobId.c_str());
    return -1;
  }
  // O_NOFOLLOW refuses a final link swapped in after realpath, and O_NONBLOCK keeps the open from
  // waiting on a FIFO; fstat then checks what was actually opened.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info;
  if (fd < 0)
    return -1;
  // A file that is not regular, or that another user owns, is closed and refused with the 403
  // already set.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())
  {
    close(fd);
    return -1;
  }
  *status = 200;
  return fd;
}

bool savedDocumentAvailable(CVelmoraCore &core, const JobRecord &record, bool *kept)
{
  // Most rows have no document to offer: they are told apart here, without the lookups and
  // the file's opening below.
  *kept = !record.fullFileName.empty() && core.history().isKeptDocument(record.fullFileName);
  // Rows without a file name, and rows that are neither kept documents nor a folder printer's,
  // stop here without touching the disk.
  if (!*kept && (record.fullFileName.empty() || record.printerType != kPrinterSaveInFolder))
    return false;
  JobRecord found;
  int status = 0;
  // logRefusal is false because the jobs list is rebuilt on every live refresh; a refused file
  // would otherwise be logged each time.
  int fd = openSavedDocument(core, record.jobId, &found, &status, false);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

std::string logPath()
{
  return stateFile(LOG_FILE_NAME);
}

std::string logTail(bool errorsOnly)
{
  log_flush(); // the newest entries wait in memory for a moment
  std::ifstream in(logPath(), std::ios::binary | std::ios::ate);
  if (!in)
    return "";
  std::streamoff size = in.tellg();
  // Example: a 100000-byte log is read from byte 100000 - 32768 = 67232; a log under 32 KiB is
  // read whole.
  std::streamoff start = size > std::streamoff(kLogTailBytes) ? size - kLogTailBytes : 0;
  in.seekg(start);
  std::string text(std::size_t(size - start), '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  // When reading starts mid-file, the first line, likely partial, is dropped; a tail with no
  // newline is kept whole.
  if (start > 0)
  {
    std::size_t line = text.find('\n');
    text.erase(0, line == std::string::npos ? 0 : line + 1);
  }
  if (!errorsOnly)
    return text;
  // The failures' entries only: an entry starts with its level and runs to the next one.
  std::string errors;
  bool keep = false;
  // keep changes only on a line starting "[M_". Continuation lines therefore follow the decision
  // made for the entry above them, and lines before the first entry are dropped.
  for (std::size_t at = 0; at < text.size();)
  {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with("[M_"))
      keep = line.starts_with("[M_ERROR]");
    if (keep)
      errors.append(line);
    at = end;
  }
  return errors;
}

std::string manualText()
{
  // An empty path and an unreadable file both give ""; a file longer than kManualBytesMax is cut
  // at that size.
  std::string path = manualPath();
  std::string text;
  if (path.empty() || !readBounded(path, kManualBytesMax, &text))
    return "";
  return text;
}

} // namespace velmora::web
