// The job history file "Configuration/PrinterJob.xml": one "printjob" element per processed
// job, oldest first, under the root "printjobs".
//
// Pure file format: no state and no lock of its own. The caller serialises writers of one
// path (the application's job-file lock).
#ifndef VELMORA_PERSISTENCE_JOB_HISTORY_FILE_H
#define VELMORA_PERSISTENCE_JOB_HISTORY_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// One processed job of the history.
struct JobRecord
{
  std::string jobId;            // printid: 8 characters of A-Z and 0-9
  std::string fileName;         // printfilename: the received document's name, without folder
  std::string fullFileName;     // fullfilename: its full path
  std::string printerName;      // printName: the shared printer that received it
  std::int32_t printerType = 0; // printertype: 0 system, 1 open, 2 folder, 3 app, 4 unknown
  std::int32_t printState = 0;  // printstate: 1 processed successfully, 0 failed
  std::string fileFormat;       // fileformat: MIME type as received
  std::int32_t copies = 0;      // copies
  std::string printTime;        // printtime: local time "YYYY-MM-DD hh:mm"
  std::int32_t sides = 0;       // sides
  // Who sent it (added later: older files lack them and load with them empty; older versions
  // skip them): the client's address, its requesting-user-name, the signed-in user.
  std::string senderAddress;  // senderaddress
  std::string requestingUser; // requestinguser
  std::string authUser;       // authuser
  // Why a document of a printer that asks before it opens was not opened (added later
  // like the sender; printstate is 0 then): kJobOutcomeDiscarded or kJobOutcomeNotAnswered;
  // "" for every other job.
  std::string outcome; // outcome
  // Why the job failed, or what became of it, in words (added later like the sender): the
  // job-state-message its sender saw; "" when nothing needed saying.
  std::string message; // message
  // The stable id (UUID) of the printer that received it, which a rename keeps (added later
  // like the sender): a printer's jobs are those of its id; "" in older records, which go
  // by printName.
  std::string printerId; // printerid
};

// The outcomes of documents that were not opened: refused on this PC, or not answered in time.
inline constexpr char kJobOutcomeDiscarded[] = "discarded";
inline constexpr char kJobOutcomeNotAnswered[] = "not-answered";

// A job's result as one word or phrase: "ok", "failed", "discarded" or
// "discarded (not answered)".
std::string jobResultText(const JobRecord &record);

// Who sent a job, as one text: "user (signed in as account) from address", parts left out
// when unknown; "" when nothing is known.
std::string jobSenderText(const JobRecord &record);

// Reads the file at path into records, newest first (the file is oldest first). Missing
// elements leave their field empty or 0; no limit is applied. False (records empty) when the
// file is missing (logged as progress: a first start), not well-formed or has no "printjobs"
// root (logged at level 4).
bool readJobHistoryFile(const std::string &path, std::vector<JobRecord> &records);

// The text of the file for records (newest first in memory, written oldest first): every
// line ends in CR LF, no indentation, empty fields as empty elements.
std::string jobHistoryDocumentText(const std::vector<JobRecord> &records);

// Replaces the file at path by the records, creating its folder. The new file takes the
// place of the old one in one step, so a failed write leaves the previous file intact.
// False (logged at level 4) when it could not be written.
bool writeJobHistoryFile(const std::string &path, const std::vector<JobRecord> &records);

} // namespace velmora

#endif
