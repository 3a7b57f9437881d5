// CJobHistory: the history of processed jobs shown in the job list, newest first, and its file
// "Configuration/PrinterJob.xml".
//
// Owns the records and two locks:
// - the job-list lock guards the records (and the printer-type lookup and the id generator);
//   every operation that reads or changes the records takes it;
// - the job-file lock guards writing the file; it is taken inside the job-list lock.
// The order is always job-list lock, then job-file lock (released), then the settings lock of
// CAppSettings (released). The printer-type lookup is called with the job-list lock held and
// must not call back into the history. A method whose name ends in Locked expects its caller
// to hold the job-list lock.
//
// addProcessedJob runs on the host's job threads; the other operations on the user-interface
// thread; fileJobsReadFromDisk once at start, before the service exists.
#ifndef VELMORA_APP_CORE_JOB_HISTORY_H
#define VELMORA_APP_CORE_JOB_HISTORY_H

#include "app/core/app_settings.h"
#include "persistence/job_history_file.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmora {

// What the printer registry knows about a shared printer, looked up by the name it was added
// with: its kind (0 system printer, 1 open on PC, 2 save in folder, 3 open with app) and,
// for kind 2, its folder.
struct PrinterTypeEntry
{
  std::int32_t printerType = 0;
  std::string printerFolder;
  std::string printerId; // its UUID
};
// Finds the first registered printer of that name; nullopt when there is none.
using PrinterTypeLookup =
    std::function<std::optional<PrinterTypeEntry>(const std::string &printerName)>;

// Printer type of a job whose printer is not (or no longer) registered under its name.
inline constexpr std::int32_t kUnknownPrinterType = 4;

// A job the host has finished processing, as the history needs it.
struct ProcessedJob
{
  std::string filePath;    // the received document's file
  std::string printerName; // name of the shared printer
  std::string fileFormat;  // MIME type as received
  std::int32_t copies = 1;
  std::int32_t sides = 0;
  std::string savedPath; // the copy a save-in-folder printer wrote (empty: none)
};

// How a row came into the job list; the format image differs between the two.
enum class JobRowSource
{
  Added,
  Loaded
};

// Text of a job list column for a record: 0 "1"/"0" by print state; 1 file name + "1" for a
// system or unknown printer (type 0 or 4) else "0"; 2 printer name, four blanks, print time;
// 3 the job id; 4 the sender (jobSenderText), after "Discarded: " or "Not answered: " for a
// document that was not opened. Empty for other columns.
std::string jobRowText(const JobRecord &record, int column);
inline constexpr int kJobRowColumns = 5;
// Image number of a row: 1 PDF, 3 JPEG (added rows also for "image/jpg" and "image/png"),
// 2 every other format.
int jobRowImage(const JobRecord &record, JobRowSource source);
// "YYYY-MM-DD hh:mm" of a local time.
std::string formatPrintTime(const std::tm &local);

class CJobHistory
{
public:
  // Records kept when a job is added to a history of exactly this size.
  static constexpr std::size_t kMaxRecords = 200;
  // Received documents the work folder keeps for the history (one an opener could not open,
  // one a folder could not take): each for at most this long, and together at most this
  // many bytes (the newest first); older ones are deleted as jobs are added.
  static constexpr std::chrono::hours kKeptDocumentTime{24 * 7};
  static constexpr long long kKeptDocumentsMaxBytes = 1LL << 30;

  explicit CJobHistory(CAppSettings &settings);

  // The registry's lookup of a printer's type; without one every printer counts as unknown.
  void setPrinterTypeLookup(PrinterTypeLookup lookup);

  // Loads the file into the history (replacing it), newest first. True when the file was read,
  // also when it holds no job; false (history empty) when missing, broken or without root.
  bool fileJobsReadFromDisk();
  // Replaces the file by the history. False when the new file could not be written (the
  // history in memory is intact and the previous file stays in place).
  bool fileJobsSaveToDisk();

  // Records a processed job at the top (dropping the oldest when exactly kMaxRecords are held),
  // counts it in the settings, then writes the job history and the settings files. Returns the
  // new record. Its file is the one the job left: the copy a save-in-folder printer wrote
  // (under the name it took, "name 2.pdf"), else the received document; the full path is left
  // empty when no such file exists, so that Open never shows another document. The received
  // document of a dropped record is deleted when it lies in the work folder: received
  // documents are kept only while the history lists them (kMaxRecords at most).
  // sender: who sent it (its senderAddress, requestingUser and authUser are copied) and,
  // for a document not opened, its outcome.
  JobRecord addProcessedJob(const ProcessedJob &job, bool ok, const JobRecord &sender = {});
  // Removes, for each id, the first record with that id; then writes both files. Returns the
  // number of records removed.
  std::size_t deleteJobs(const std::vector<std::string> &jobIds);
  // Empties the history (deleting the received documents it kept), sets the job counter to
  // 0, then writes both files.
  void clearAll();
  // A printer is renamed: its records that have no printer id yet (older ones) and carry
  // its old name get its id, so that its jobs stay its own. Writes the file when any did.
  void adoptPrinterRecords(const std::string &oldName, const std::string &printerId);
  // True when record is a job of the printer of that id and name.
  static bool isPrinterJob(const JobRecord &record, const std::string &printerId,
                           const std::string &printerName);
  // True when path is a received document the work folder keeps (a file right in it).
  bool isKeptDocument(const std::string &path) const;

  // A copy of the records, newest first (index i is row i of the job list).
  std::vector<JobRecord> records() const;
  std::size_t size() const;
  // The first record with this id.
  std::optional<JobRecord> findJob(const std::string &jobId) const;

  // The file's path: "Configuration/PrinterJob.xml" in the program directory.
  static std::string filePath();

private:
  bool saveLocked();                                      // expects the job-list lock
  void removeKeptDocumentLocked(const JobRecord &record); // expects the job-list lock
  // Deletes kept documents past kKeptDocumentTime or kKeptDocumentsMaxBytes (job-list lock).
  void pruneKeptDocumentsLocked();
  std::string newJobIdLocked();

  CAppSettings &m_settings;
  mutable std::mutex m_jobListLock; // guards m_records, m_lookup, m_random
  std::mutex m_jobFileLock;         // guards writing the file
  std::vector<JobRecord> m_records; // newest first
  PrinterTypeLookup m_lookup;
  std::mt19937 m_random;
  bool m_randomSeeded = false;
};

} // namespace velmora

#endif
