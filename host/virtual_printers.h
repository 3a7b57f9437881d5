// The three virtual printers: save a received document into a folder, open it on the PC with
// the desktop's opener (xdg-open), or open it with one chosen program. Each action runs on
// the job thread that processes the document and returns 1 on success, 0 on failure (also
// when the job's abort flag, when given, is raised before the action is done), and on failure
// says why through `why` (when given), in words for the sender and the owner. The stored
// document itself is never deleted or moved here.
#ifndef VELMORA_HOST_VIRTUAL_PRINTERS_H
#define VELMORA_HOST_VIRTUAL_PRINTERS_H

#include "host/child_processes.h"
#include "host/printer_setting.h"

#include <atomic>
#include <chrono>
#include <string>

namespace velmora {

// Highest number appended to a file name already taken in the target folder ("name 2.pdf").
inline constexpr int kSaveNameNumberMax = 9999;
// The opener normally hands the document to an application and ends at once; its exit
// status tells whether it could. One that runs longer counts as started.
inline constexpr std::chrono::seconds kOpenerWait{10};
// The desktop's opener, looked up in PATH.
inline constexpr const char kDesktopOpener[] = "xdg-open";
// Programs one open-with-app printer runs at once. A further document waits until one of
// them ends, at most kAppTurnWait, and fails after it: a burst of jobs can't start a program
// per job (and waiting jobs count against the printer's jobs in process, so the service
// refuses more with server-error-busy meanwhile).
inline constexpr std::size_t kMaxAppsPerPrinter = 4;
inline constexpr std::chrono::seconds kAppTurnWait{600};
// How long the job waits for an app it started: one that ends non-zero (or by a signal)
// within it could not show the document and fails the job; one still running (a viewer
// that stays open), or that ended with status 0, has it.
inline constexpr std::chrono::seconds kAppWait{10};

// True for the three virtual printers (their resource path, up to a "_", is ipp/print/ or
// printers/ followed by save-in-folder, open-on-pc or open-with-app); false for a printer
// that shares a queue of the PC.
bool isVirtualPrinter(const PrinterSetting &setting);
// True for the open-on-PC and open-with-app printers, which open what they receive on this PC.
bool opensDocuments(const PrinterSetting &setting);

// Copies the document into settings_folder (created with its parents when missing) under its
// own file name, or the next free "name N.ext"; never overwrites a file. The copy is made in
// the process (no shell); a partial copy is removed. Returns the copy's path through
// savedPath when given.
int virtualSaveInFolder(const PrinterSetting &setting, const std::string &filePath,
                        std::string *savedPath = nullptr, const std::atomic<int> *abort = nullptr,
                        std::string *why = nullptr);
// Opens the document with the desktop's opener; 0 when it can't be started or reports failure.
int virtualOpenOnPC(ChildProcesses &children, const std::string &filePath,
                    const std::atomic<int> *abort = nullptr, std::string *why = nullptr);
// Starts the application at settings_folder with the document (openWithAppCommand: a
// program with the document as its one argument, or a desktop entry through its Exec line),
// once fewer than kMaxAppsPerPrinter programs of this printer run (waiting at most
// turnWait), and waits for it at most appWait; 0 when it can't be started, its turn does not
// come, or it ends non-zero within appWait.
int virtualOpenWithApp(ChildProcesses &children, const PrinterSetting &setting,
                       const std::string &filePath, const std::atomic<int> *abort = nullptr,
                       std::chrono::milliseconds turnWait = kAppTurnWait,
                       std::string *why = nullptr, std::chrono::milliseconds appWait = kAppWait);

} // namespace velmora

#endif
