/*
 * Carries out the three kinds of virtual printer, which isKind recognises from the setting's
 * resource path. Save-in-folder copies the received file into the setting's folder under the first
 * free numbered name, and removes the partial copy when anything fails. Open-on-PC runs
 * kDesktopOpener on the file. Open-with-app builds a command from the setting and runs it, limited
 * per printer name by ChildProcesses turns. Each action returns 1 on success, or 0 through failed
 * with the reason in *why, and checks the abort flag before it starts work and while it copies or
 * waits.
 */
#include "host/virtual_printers.h"

#include "diagnostics/log.h"
#include "host/desktop_entry.h"
#include "text/utf8_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace velmora {

namespace {

// Size of one read while copying a document.
constexpr size_t kCopyBlock = 262144;

// "dir/name.ext" -> "dir/name N.ext" (the extension is the text from the last "." that is
// not the name's first character).
std::string numberedName(const std::string &folder, const std::string &fileName, int number)
{
  // Number 1 gives the plain name. From 2 on: "scan.pdf" with 3 gives "folder/scan 3.pdf",
  // ".profile" with 2 gives "folder/.profile 2", and "notes" with 2 gives "folder/notes 2".
  if (number < 2)
    return folder + "/" + fileName;
  std::string::size_type dot = fileName.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return folder + "/" + fileName + " " + std::to_string(number);
  return folder + "/" + fileName.substr(0, dot) + " " + std::to_string(number) +
         fileName.substr(dot);
}

// Sets *why (when given) and returns 0: the failure of a virtual printer's action.
int failed(std::string *why, const std::string &reason)
{
  if (why)
    *why = reason;
  return 0;
}

bool aborted(const std::atomic<int> *abort)
{
  return abort && abort->load() != 0;
}

// Copies everything from in to out; false (errno set) on a read or write failure or an abort.
bool copyAll(int in, int out, const std::atomic<int> *abort)
{
  std::vector<char> buffer(kCopyBlock);
  for (;;)
  {
    // The flag is read once per block, so a cancel takes effect within one read of at most 262144
    // bytes.
    if (aborted(abort))
    {
      errno = ECANCELED;
      return false;
    }
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    // write may take only part of the block, so the loop repeats until the whole block is written.
    for (ssize_t done = 0; done < got;)
    {
      ssize_t put = write(out, buffer.data() + done, size_t(got - done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
      {
        // A write that takes nothing would repeat forever, so it is reported as a full disk.
        if (put == 0)
          errno = ENOSPC;
        return false;
      }
      done += put;
    }
  }
}

} // namespace

namespace {
// True when the setting's resource path (up to a "_") names one of kinds.
bool isKind(const PrinterSetting &setting, std::initializer_list<const char *> kinds)
{
  // Only the text before the first "_" is compared, ignoring ASCII case: "printers/Open-on-PC_2"
  // is an open-on-pc printer.
  const std::string kept = setting.settings_rp.substr(0, setting.settings_rp.find('_'));
  for (const char *kind : kinds)
    if (ascii_equal_ignoring_case(kept, std::string("ipp/print/") + kind) ||
        ascii_equal_ignoring_case(kept, std::string("printers/") + kind))
      return true;
  return false;
}
} // namespace

bool isVirtualPrinter(const PrinterSetting &setting)
{
  return isKind(setting, {"save-in-folder", "open-on-pc", "open-with-app"});
}

bool opensDocuments(const PrinterSetting &setting)
{
  return isKind(setting, {"open-on-pc", "open-with-app"});
}

int virtualSaveInFolder(const PrinterSetting &setting, const std::string &filePath,
                        std::string *savedPath, const std::atomic<int> *abort, std::string *why)
{
  log_write(M_INF_LEVEL, "Virtual Save-in-folder....\n");
  std::string folder = setting.settings_folder;
  // Trailing slashes go so "out/" and "out" name the same folder. A lone "/" is kept, so only an
  // empty setting fails below.
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  if (folder.empty())
  {
    log_write(M_ERROR_LEVEL, "Save in folder: no target folder\n");
    return failed(why, "The printer has no folder to save into");
  }
  std::error_code error;
  // Creates any missing parent folders; a folder that already exists is no error.
  std::filesystem::create_directories(folder, error);
  if (error)
  {
    log_write(M_ERROR_LEVEL, "Save in folder: can't create %s: %s\n", folder.c_str(),
              error.message().c_str());
    return failed(why, "The folder " + folder + " can't be created: " + error.message());
  }

  int in = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
  {
    log_write(M_ERROR_LEVEL, "Save in folder: can't read %s: %s\n", filePath.c_str(),
              strerror(errno));
    return failed(why, std::string("The received document can't be read: ") + strerror(errno));
  }
  std::string fileName = std::filesystem::path(filePath).filename().string();
  std::string target;
  int out = -1;
  // Tries name, name 2 and so on up to kSaveNameNumberMax. Any failure other than EEXIST ends the
  // search, and its errno goes into the message.
  for (int number = 1; number <= kSaveNameNumberMax && out < 0; number++)
  {
    target = numberedName(folder, fileName, number);
    // Exclusive creation: an existing file (or a link planted under the name) is never
    // written through; the next number is tried instead.
    out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST)
      break;
  }
  if (out < 0)
  {
    log_write(M_ERROR_LEVEL, "Save in folder: can't create a file for %s in %s: %s\n",
              fileName.c_str(), folder.c_str(), strerror(errno));
    int error = errno;
    close(in);
    return failed(why, "The folder " + folder + " can't be written: " + strerror(error));
  }
  bool copied = copyAll(in, out, abort);
  // errno is saved before the close calls can change it.
  int copyError = errno;
  close(in);
  // A failed close counts only when the copy itself succeeded, so the first error is the one
  // reported.
  if (close(out) != 0 && copied)
  {
    copied = false;
    copyError = errno;
  }
  if (!copied)
  {
    // The partial file is removed, so a failed or cancelled save leaves nothing under the chosen
    // name.
    unlink(target.c_str());
    log_write(M_ERROR_LEVEL, "Save in folder: copying %s to %s failed: %s\n", filePath.c_str(),
              target.c_str(), strerror(copyError));
    return failed(why, copyError == ECANCELED
                           ? std::string("Canceled")
                           : "Saving into " + folder + " failed: " + strerror(copyError));
  }
  log_write(M_INF_LEVEL, "Saved %s as %s\n", filePath.c_str(), target.c_str());
  // savedPath receives the name actually used, which may carry a number.
  if (savedPath)
    *savedPath = target;
  return 1;
}

int virtualOpenOnPC(ChildProcesses &children, const std::string &filePath,
                    const std::atomic<int> *abort, std::string *why)
{
  // Checked before anything starts, so a cancelled job never launches the opener.
  if (aborted(abort))
    return failed(why, "Canceled");
  log_write(M_INF_LEVEL, "Virtual Open-on-pc....\n");
  pid_t pid = children.spawn(kDesktopOpener, {filePath}, true);
  if (pid < 0)
  {
    int error = errno;
    log_write(M_ERROR_LEVEL, "Open on PC: can't start %s: %s\n", kDesktopOpener, strerror(error));
    return failed(why, std::string("No program on this PC opens documents (") + kDesktopOpener +
                           ": " + strerror(error) + ")");
  }
  // Only a known non-zero exit status is a failure. When waitFor returns no status, the document
  // still counts as opened.
  std::optional<int> status = children.waitFor(pid, kOpenerWait, abort);
  if (status && *status != 0)
  {
    log_write(M_ERROR_LEVEL, "Open on PC: %s could not open %s (exit status %d)\n", kDesktopOpener,
              filePath.c_str(), *status);
    return failed(why, std::string("No program on this PC could open it (") + kDesktopOpener +
                           " ended with status " + std::to_string(*status) + ")");
  }
  return 1;
}

int virtualOpenWithApp(ChildProcesses &children, const PrinterSetting &setting,
                       const std::string &filePath, const std::atomic<int> *abort,
                       std::chrono::milliseconds turnWait, std::string *why,
                       std::chrono::milliseconds appWait)
{
  log_write(M_INF_LEVEL, "Virtual Open-with-app....\n");
  std::string reason;
  // On success, element 0 of the command is the program and the rest are its arguments; otherwise
  // reason explains why it can't be built.
  std::optional<std::vector<std::string>> command =
      openWithAppCommand(setting.settings_folder, filePath, &reason);
  if (!command)
  {
    log_write(M_ERROR_LEVEL, "Open with app: %s\n", reason.c_str());
    return failed(why, "The printer's program can't be run: " + reason);
  }
  // The printer's programs are counted by its name: two printers of the same program have a
  // turn each.
  std::string group = "open-with-app:" + setting.settings_printerName;
  // Waits up to turnWait for fewer than kMaxAppsPerPrinter programs of this group to run. A cancel
  // or a timeout ends the wait, and the reason depends on which happened.
  if (!children.waitForTurn(group, kMaxAppsPerPrinter, turnWait, abort))
  {
    log_write(M_ERROR_LEVEL, "Open with app: %zu programs of %s still run; %s is not opened\n",
              kMaxAppsPerPrinter, setting.settings_printerName.c_str(), filePath.c_str());
    return failed(why, aborted(abort) ? std::string("Canceled")
                                      : "Too many documents are open with the printer's program");
  }
  std::vector<std::string> arguments(command->begin() + 1, command->end());
  // A desktop entry's bare program name is looked up in PATH, as the desktop would.
  bool bareName = command->front().find('/') == std::string::npos;
  pid_t pid = children.spawn(command->front(), arguments, bareName);
  if (pid < 0)
  {
    int error = errno;
    // The turn is given back when the program could not start, so it holds no slot.
    children.leaveTurn(group);
    log_write(M_ERROR_LEVEL, "Open with app: can't start %s: %s\n", command->front().c_str(),
              strerror(error));
    return failed(why, "The program " + command->front() + " can't be started: " + strerror(error));
  }
  // The group is passed along with the wait. Without a status the turn is not left here, and the
  // job still counts as done.
  std::optional<int> status = children.waitFor(pid, appWait, abort, group);
  if (!status)
    return 1;
  // The program has ended, so its turn is released before its exit status is judged.
  children.leaveTurn(group);
  if (*status != 0)
  {
    log_write(M_ERROR_LEVEL, "Open with app: %s ended with status %d for %s\n",
              command->front().c_str(), *status, filePath.c_str());
    return failed(why,
                  "The app " + command->front() + " ended with status " + std::to_string(*status));
  }
  return 1;
}

} // namespace velmora
