/*
 * Converts between the job history XML file and a vector of JobRecord held newest first.
 * readJobHistoryFile walks the printjobs root with CXmlDocument, fills one record per printjob
 * element and reverses the list at the end. jobHistoryDocumentText builds the whole text with
 * string appends while walking the records backwards, so the file stays oldest first.
 * writeJobHistoryFile hands that text to CXmlDocument to save. jobSenderText and jobResultText
 * turn one record into display text.
 */
#include "persistence/job_history_file.h"

#include "diagnostics/log.h"
#include "persistence/configuration_paths.h"
#include "persistence/settings_file.h"
#include "persistence/xml_document.h"

#include <sys/stat.h>

namespace velmora {

namespace {

constexpr const char kRoot[] = "printjobs";
constexpr const char kJob[] = "printjob";

} // namespace

std::string jobSenderText(const JobRecord &r)
{
  std::string text = r.requestingUser;
  if (!r.authUser.empty())
    text += (text.empty() ? "" : " ") + std::string("(signed in as ") + r.authUser + ")";
  if (!r.senderAddress.empty())
    text += (text.empty() ? "" : " ") + std::string("from ") + r.senderAddress;
  return text;
}

std::string jobResultText(const JobRecord &r)
{
  // The outcome wins over printState. Any other outcome, including an empty one, falls through to
  // printState, where only 0 reads as "failed".
  if (r.outcome == kJobOutcomeDiscarded)
    return "discarded";
  if (r.outcome == kJobOutcomeNotAnswered)
    return "discarded (not answered)";
  return r.printState ? "ok" : "failed";
}

bool readJobHistoryFile(const std::string &path, std::vector<JobRecord> &records)
{
  records.clear();
  struct stat st;
  // Any stat failure, not only a missing file, is treated as "no history yet".
  if (stat(path.c_str(), &st) != 0)
  {
    // A first start, or a history that was never written: nothing is wrong.
    log_write(M_INF_LEVEL, "No job history yet\n");
    return false;
  }
  CXmlDocument doc;
  if (!doc.LoadFile(path))
  {
    log_write(M_ERROR_LEVEL, "fileJobsReadFromDisk, xml is broken\n");
    return false;
  }
  doc.Rewind();
  if (!doc.FindNext(kRoot))
  {
    log_write(M_ERROR_LEVEL, "fileJobsReadFromDisk, printjobs is null\n");
    return false;
  }
  doc.EnterElement();
  std::vector<JobRecord> oldestFirst;
  while (doc.FindNext(kJob))
  {
    doc.EnterElement();
    // The printjob element's index. Each field lookup restarts from here, so elements after
    // printid and fileformat are found in any order.
    const CXmlDocument::Index job = doc.GetParent();
    JobRecord r;
    // fileformat is looked for after printid, without going back.
    if (doc.FindNext("printid"))
      r.jobId = doc.GetText();
    if (doc.FindNext("fileformat"))
      r.fileFormat = doc.GetText();
    auto text = [&](const char *name, std::string &field) {
      doc.SetPosition(job, 0, 0);
      if (doc.FindNext(name))
        field = doc.GetText();
    };
    auto number = [&](const char *name, std::int32_t &field) {
      doc.SetPosition(job, 0, 0);
      if (doc.FindNext(name))
        field = decimalValue(doc.GetText());
    };
    text("printfilename", r.fileName);
    text("fullfilename", r.fullFileName);
    text("printName", r.printerName);
    number("printertype", r.printerType);
    number("printstate", r.printState);
    number("copies", r.copies);
    text("printtime", r.printTime);
    number("sides", r.sides);
    text("senderaddress", r.senderAddress);
    text("requestinguser", r.requestingUser);
    text("authuser", r.authUser);
    text("outcome", r.outcome);
    text("message", r.message);
    text("printerid", r.printerId);
    oldestFirst.push_back(std::move(r));
    // The cursor is put back on the job element, the same position each lookup starts from.
    // Leaving the element then does not depend on where the last lookup stopped.
    doc.SetPosition(job, 0, 0);
    doc.LeaveElement();
  }
  doc.LeaveElement();
  // The file is oldest first, and copying from rbegin makes records newest first. Jobs A, B, C in
  // the file become C, B, A.
  records.assign(std::make_move_iterator(oldestFirst.rbegin()),
                 std::make_move_iterator(oldestFirst.rend()));
  return true;
}

std::string jobHistoryDocumentText(const std::vector<JobRecord> &records)
{
  // The text that appending each element to a new document gives (every element on a line
  // of its own, empty values as empty elements), built in one pass so that long histories
  // are written in linear time.
  std::string text = "<?xml version=\"1.0\" ?>\r\n";
  // An empty history becomes a declaration followed by a self-closing root.
  if (records.empty())
    return text + "<" + kRoot + "/>\r\n";
  auto element = [&text](const char *name, const std::string &value) {
    // An empty value is written as "<name/>", which reads back as an empty field.
    if (value.empty())
    {
      text += "<" + std::string(name) + "/>\r\n";
    }
    else
    {
      // The value is escaped through CXmlDocument::EscapeText. The element names are fixed ASCII
      // and are not escaped.
      text +=
          "<" + std::string(name) + ">" + CXmlDocument::EscapeText(value) + "</" + name + ">\r\n";
    }
  };
  auto number = [&](const char *name, std::int32_t value) { element(name, std::to_string(value)); };
  text += "<" + std::string(kRoot) + ">\r\n";
  // Walking backwards writes the oldest record first, undoing the reversal done on reading.
  for (auto it = records.rbegin(); it != records.rend(); ++it)
  {
    const JobRecord &r = *it;
    text += "<" + std::string(kJob) + ">\r\n";
    element("printid", r.jobId);
    element("fileformat", r.fileFormat);
    element("printfilename", r.fileName);
    element("fullfilename", r.fullFileName);
    element("printName", r.printerName);
    number("printertype", r.printerType);
    number("printstate", r.printState);
    number("copies", r.copies);
    element("printtime", r.printTime);
    number("sides", r.sides);
    // The sender's fields only where known: a job without them is written as before.
    for (const auto &[name, value] :
         {std::pair<const char *, const std::string &>{"senderaddress", r.senderAddress},
          {"requestinguser", r.requestingUser},
          {"authuser", r.authUser},
          {"outcome", r.outcome},
          {"message", r.message},
          {"printerid", r.printerId}})
      if (!value.empty())
        element(name, value);
    text += "</" + std::string(kJob) + ">\r\n";
  }
  text += "</" + std::string(kRoot) + ">\r\n";
  return text;
}

bool writeJobHistoryFile(const std::string &path, const std::vector<JobRecord> &records)
{
  // Its result is not checked. A folder that cannot be made shows up as a failed SaveFile.
  createFolderOf(path);
  CXmlDocument doc;
  doc.SetDocumentText(jobHistoryDocumentText(records));
  if (!doc.SaveFile(path))
  {
    log_write(M_ERROR_LEVEL, "fileJobsSaveToDisk, failed to save\n");
    return false;
  }
  return true;
}

} // namespace velmora
