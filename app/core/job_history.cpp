/*
 * Keeps the processed-job history in memory, newest first, mirrors it to the job history file, and
 * deletes the received documents in the work folder that the history no longer lists.
 * addProcessedJob builds a record under the job-list lock, drops the oldest record when the list
 * is full, prunes kept documents by age and total size, then writes the history file and the
 * settings file. Deleting, clearing and adopting records rewrite the file too; reads return copies
 * taken under the lock. Free functions turn a record into the job list's column texts and format
 * image.
 */
#include "app/core/job_history.h"

#include "persistence/configuration_paths.h"

#include <chrono>
#include <cstdio>
#include <sys/stat.h>

namespace velmora {

namespace {

constexpr const char kIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kIdLength = 8;

} // namespace

std::string jobRowText(const JobRecord &r, int column)
{
  switch (column)
  {
  case 0: return r.printState != 0 ? "1" : "0";
  case 1:
    // The flag is appended to the name itself: "report.pdf1" for a system or unknown printer,
    // "report.pdf0" otherwise.
    return r.fileName + ((r.printerType == 0 || r.printerType == kUnknownPrinterType) ? "1" : "0");
  case 2: return r.printerName + "    " + r.printTime;
  case 3: return r.jobId;
  case 4:
    if (r.outcome == kJobOutcomeDiscarded)
      return "Discarded: " + jobSenderText(r);
    if (r.outcome == kJobOutcomeNotAnswered)
      return "Not answered: " + jobSenderText(r);
    return jobSenderText(r);
  default: return {};
  }
}

int jobRowImage(const JobRecord &r, JobRowSource source)
{
  if (r.fileFormat == "application/pdf")
    return 1;
  if (r.fileFormat == "image/jpeg")
    return 3;
  // Rows loaded from the file show the generic image for "image/jpg" and "image/png"; only rows
  // added in this run show them as JPEG.
  if (source == JobRowSource::Added && (r.fileFormat == "image/jpg" || r.fileFormat == "image/png"))
    return 3;
  return 2;
}

std::string formatPrintTime(const std::tm &t)
{
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%d-%.2d-%.2d %.2d:%.2d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min);
  return buffer;
}

CJobHistory::CJobHistory(CAppSettings &settings) : m_settings(settings)
{}

std::string CJobHistory::filePath()
{
  return configurationFile(kJobHistoryFileName);
}

void CJobHistory::setPrinterTypeLookup(PrinterTypeLookup lookup)
{
  std::lock_guard<std::mutex> guard(m_jobListLock);
  m_lookup = std::move(lookup);
}

bool CJobHistory::fileJobsReadFromDisk()
{
  std::lock_guard<std::mutex> guard(m_jobListLock);
  return readJobHistoryFile(filePath(), m_records);
}

bool CJobHistory::fileJobsSaveToDisk()
{
  std::lock_guard<std::mutex> guard(m_jobListLock);
  return saveLocked();
}

bool CJobHistory::saveLocked()
{
  std::lock_guard<std::mutex> guard(m_jobFileLock);
  return writeJobHistoryFile(filePath(), m_records);
}

std::string CJobHistory::newJobIdLocked()
{
  if (!m_randomSeeded)
  {
    auto now = std::chrono::system_clock::now().time_since_epoch().count();
    // Seeded once, on the first id, from the clock; the XOR mixes the high 32 bits of the tick
    // count into the low ones before the cast.
    m_random.seed(static_cast<std::mt19937::result_type>(now ^ (now >> 32)));
    m_randomSeeded = true;
  }
  std::string id;
  for (std::size_t i = 0; i < kIdLength; i++)
    id += kIdAlphabet[m_random() % (sizeof(kIdAlphabet) - 1)];
  return id;
}

JobRecord CJobHistory::addProcessedJob(const ProcessedJob &job, bool ok, const JobRecord &sender)
{
  JobRecord r;
  {
    std::lock_guard<std::mutex> guard(m_jobListLock);
    r.fullFileName = job.savedPath.empty() ? job.filePath : job.savedPath;
    std::size_t slash = r.fullFileName.rfind('/');
    r.fileName = slash == std::string::npos ? r.fullFileName : r.fullFileName.substr(slash + 1);
    r.printerName = job.printerName;
    std::optional<PrinterTypeEntry> printer;
    if (m_lookup)
      printer = m_lookup(r.printerName);
    // Without a lookup or a printer of that name, the type is kUnknownPrinterType and the id stays
    // empty, so isPrinterJob later matches this record by name.
    r.printerType = printer ? printer->printerType : kUnknownPrinterType;
    r.printerId = printer ? printer->printerId : std::string();
    // A path to nothing (a copy that failed, a document printed and deleted) is not kept:
    // Open and Open the Folder then say that the file does not exist.
    struct stat info;
    if (!r.fullFileName.empty() && stat(r.fullFileName.c_str(), &info) != 0)
      r.fullFileName.clear();
    r.jobId = newJobIdLocked();
    r.fileFormat = job.fileFormat;
    r.copies = job.copies;
    r.sides = job.sides;
    r.senderAddress = sender.senderAddress;
    r.requestingUser = sender.requestingUser;
    r.authUser = sender.authUser;
    r.outcome = sender.outcome;
    r.message = sender.message;
    r.printState = ok ? 1 : 0;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    r.printTime = formatPrintTime(local);

    // With 200 records held, the oldest one and its kept document go before the new one is put at
    // the front, so the list never passes kMaxRecords.
    if (m_records.size() == kMaxRecords)
    {
      removeKeptDocumentLocked(m_records.back());
      m_records.pop_back();
    }
    m_records.insert(m_records.begin(), r);
    pruneKeptDocumentsLocked();
    // Read back from the list because pruning may have cleared the new record's full path, when
    // its document alone is over the size limit.
    r = m_records.front();
    m_settings.incrementPrinterJobID();
    saveLocked();
    m_settings.fileSettingsSaveToMain();
  }
  return r;
}

void CJobHistory::adoptPrinterRecords(const std::string &oldName, const std::string &printerId)
{
  std::lock_guard<std::mutex> guard(m_jobListLock);
  bool changed = false;
  for (JobRecord &record : m_records)
    if (record.printerId.empty() && record.printerName == oldName && !printerId.empty())
    {
      record.printerId = printerId;
      changed = true;
    }
  if (changed)
    saveLocked();
}

bool CJobHistory::isPrinterJob(const JobRecord &record, const std::string &printerId,
                               const std::string &printerName)
{
  // A record with a printer id matches by id only, even when its name fits another printer.
  if (!record.printerId.empty())
    return record.printerId == printerId;
  return record.printerName == printerName;
}

bool CJobHistory::isKeptDocument(const std::string &path) const
{
  std::string folder = m_settings.values().workFolder;
  // Trailing slashes are cut, but a lone "/" stays: "/work//" becomes "/work".
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  // The file must lie directly in the folder: "/work/a.pdf" matches, while "/work/sub/a.pdf" and
  // "/work" itself do not.
  return !folder.empty() && path.size() > folder.size() + 1 &&
         path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/' &&
         path.find('/', folder.size() + 1) == std::string::npos;
}

void CJobHistory::removeKeptDocumentLocked(const JobRecord &record)
{
  // Only a document in the work folder is ours to delete: a saved copy in the user's folder
  // stays, whatever the history does.
  if (isKeptDocument(record.fullFileName))
    std::remove(record.fullFileName.c_str());
}

void CJobHistory::pruneKeptDocumentsLocked()
{
  const std::time_t now = std::time(nullptr);
  const auto keep = std::chrono::duration_cast<std::chrono::seconds>(kKeptDocumentTime).count();
  long long total = 0;
  // Walked newest first, so the running total keeps the newest documents; once it passes the limit
  // every older one is deleted, and any older than kKeptDocumentTime is deleted regardless.
  for (JobRecord &record : m_records)
  {
    struct stat info;
    if (!isKeptDocument(record.fullFileName) || stat(record.fullFileName.c_str(), &info) != 0)
      continue;
    total += info.st_size;
    if (now - info.st_mtime <= keep && total <= kKeptDocumentsMaxBytes)
      continue;
    removeKeptDocumentLocked(record);
    record.fullFileName.clear();
  }
}

std::size_t CJobHistory::deleteJobs(const std::vector<std::string> &jobIds)
{
  std::lock_guard<std::mutex> guard(m_jobListLock);
  std::size_t removed = 0;
  for (const std::string &id : jobIds)
  {
    // Erasing and then breaking keeps the loop off an invalid iterator; an id given twice removes
    // a second record with that id, if there is one.
    for (auto it = m_records.begin(); it != m_records.end(); ++it)
    {
      if (it->jobId == id)
      {
        m_records.erase(it);
        removed++;
        break;
      }
    }
  }
  saveLocked();
  m_settings.fileSettingsSaveToMain();
  return removed;
}

void CJobHistory::clearAll()
{
  std::lock_guard<std::mutex> guard(m_jobListLock);
  for (const JobRecord &record : m_records)
    removeKeptDocumentLocked(record);
  m_records.clear();
  m_settings.resetPrinterJobID();
  saveLocked();
  m_settings.fileSettingsSaveToMain();
}

std::vector<JobRecord> CJobHistory::records() const
{
  std::lock_guard<std::mutex> guard(m_jobListLock);
  return m_records;
}

std::size_t CJobHistory::size() const
{
  std::lock_guard<std::mutex> guard(m_jobListLock);
  return m_records.size();
}

std::optional<JobRecord> CJobHistory::findJob(const std::string &jobId) const
{
  std::lock_guard<std::mutex> guard(m_jobListLock);
  for (const JobRecord &r : m_records)
    if (r.jobId == jobId)
      return r;
  return std::nullopt;
}

} // namespace velmora
