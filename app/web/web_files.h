// What the web administration reads from disk and checks on this machine: the certificate's
// fingerprint, the installed applications, a folder a printer may use, a port a setting may
// take, a saved document of the history, the log and the manual. Nothing here takes a path
// from a request except checkFolder, which only checks and makes folders for this user.
//
// Threads: plain functions, called on connection threads.
#ifndef VELMORA_APP_WEB_WEB_FILES_H
#define VELMORA_APP_WEB_WEB_FILES_H

#include "app/core/velmora_core.h"

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::web {

// Most applications listed for an app printer, and the longest desktop entry read.
inline constexpr std::size_t kDesktopEntriesMax = 400;
inline constexpr std::size_t kDesktopEntryBytesMax = 64 * 1024;
// The part of the log a page shows, in bytes (the download has it all).
inline constexpr std::size_t kLogTailBytes = 32 * 1024;
// Largest manual served.
inline constexpr std::size_t kManualBytesMax = 2 * 1024 * 1024;
// Longest folder path taken from a form.
inline constexpr std::size_t kFolderPathMax = 1024;

// The SHA-256 fingerprint of the service's certificate in the configuration folder, as
// "AB:CD:..."; "" when there is none yet.
std::string certificateFingerprint();

struct DesktopApp
{
  std::string name; // Name= of its entry
  std::string path; // the .desktop file
};
// The installed applications (desktop entries that can be started and are shown), by name.
std::vector<DesktopApp> installedApps();

// Checks a folder for a save-in-folder printer: an absolute path; it exists or is made (for
// this user); it is a folder, this user's, and writable. "" when usable, else why not.
std::string checkFolder(const std::string &path);
// "" when the service may listen on port (a free port, or the one it listens on), else why not.
std::string checkPort(const std::string &text, unsigned currentPort, int *port);

// The saved document of a job in the history, when it is a folder printer's and its file,
// with links resolved, lies inside that printer's folder, or the received document the work
// folder keeps for it (CJobHistory::isKeptDocument): an open descriptor (-1 otherwise,
// with the HTTP status in *status: 404 unknown, 403 outside the folder or not a document).
// A file outside its folder is logged when logRefusal (a download asked for it).
int openSavedDocument(CVelmoraCore &core, const std::string &jobId, JobRecord *record, int *status,
                      bool logRefusal = true);
// True when openSavedDocument would serve that job's document (for the download link); *kept
// tells whether it is a received document the work folder keeps for a while.
bool savedDocumentAvailable(CVelmoraCore &core, const JobRecord &record, bool *kept);

// The last kLogTailBytes of the log, from a line start (with errorsOnly, only the failures'
// entries of it); "" when there is no log.
std::string logTail(bool errorsOnly = false);
// The log file's path.
std::string logPath();
// The manual's text; "" when none is installed.
std::string manualText();

} // namespace velmora::web

#endif
