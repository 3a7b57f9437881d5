// The job history file format: the text written equals the document that the element-by-element
// calling pattern of CXmlDocument builds, and long histories read and write completely.
#include "persistence/job_history_file.h"
#include "persistence/xml_document.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::JobRecord;

// The file as the append sequence builds it: declaration, root, then per record (oldest
// first) a printjob with its ten fields.
std::string builtByAppends(const std::vector<JobRecord> &records)
{
  // The expected text is built with public CXmlDocument calls only, so any difference in escaping,
  // line breaks or order shows up as a text mismatch.
  CXmlDocument doc;
  // With only a declaration this call returns false, since there is no root element yet, but the
  // text is kept and later appends go after it.
  doc.SetDocumentText("<?xml version=\"1.0\" ?>\r\n");
  // With no current element at the top level the new element is placed after the declaration.
  doc.AppendElement("printjobs", "");
  doc.Rewind();
  doc.FindNext();
  // Moving into printjobs is needed so each printjob becomes its child rather than a second
  // top-level element.
  doc.EnterElement();
  // Reverse iteration appends records.back() first, so the last vector entry leads the file.
  for (auto it = records.rbegin(); it != records.rend(); ++it)
  {
    doc.AppendElement("printjob", "");
    // AppendElement leaves the new element current, so this enters the printjob just added.
    doc.EnterElement();
    // Only these ten fields are appended; the records compared in the first test leave every later
    // string field empty, so their text has no further elements.
    doc.AppendElement("printid", it->jobId);
    doc.AppendElement("fileformat", it->fileFormat);
    doc.AppendElement("printfilename", it->fileName);
    doc.AppendElement("fullfilename", it->fullFileName);
    doc.AppendElement("printName", it->printerName);
    doc.AppendElement("printertype", it->printerType);
    doc.AppendElement("printstate", it->printState);
    // The numeric overload of AppendElement writes the number as text; copies of -1 later tests
    // the sign.
    doc.AppendElement("copies", it->copies);
    doc.AppendElement("printtime", it->printTime);
    doc.AppendElement("sides", it->sides);
    // Leaving makes the finished printjob current under printjobs, so the next AppendElement
    // places the following printjob after it.
    doc.LeaveElement();
  }
  return doc.GetDocumentText();
}

// An empty vector must still give the declaration and an empty printjobs element in both builders.
TEST(JobHistoryFile, TextEqualsTheElementByElementDocument)
{
  std::vector<JobRecord> records;
  EXPECT_EQ(velmora::jobHistoryDocumentText(records), builtByAppends(records));
  // The file names hold <, > and & and the printer name holds quotes, so both builders must escape
  // content the same way; SetText escapes &, < and > but leaves quotes as they are.
  JobRecord full{"ABCD1234",
                 "a<b>&c.pdf",
                 "/x/a<b>&c.pdf",
                 "Printer \"1\"",
                 2,
                 1,
                 "application/pdf",
                 3,
                 "2025-03-07 09:05",
                 1,
                 "",
                 "",
                 "",
                 "",
                 "",
                 ""};
  JobRecord empty;
  // A copy of full, changed to a negative count and an empty printer name; AppendElement writes an
  // empty value as a self-closing tag such as <printName/>.
  JobRecord negative = full;
  negative.copies = -1;
  negative.printerName = "";
  records = {full, empty, negative};
  EXPECT_EQ(velmora::jobHistoryDocumentText(records), builtByAppends(records));
}

class JobHistoryFileTest : public velmora::test::TempHomeTest
{};

TEST_F(JobHistoryFileTest, LongHistoryRoundTrip)
{
  // copies is set to each record's index, so back[1234].copies proves the record read at that
  // position is the one written there.
  std::vector<JobRecord> records(5000);
  for (std::size_t i = 0; i < records.size(); i++)
  {
    records[i].jobId = "ID" + std::to_string(i);
    records[i].copies = static_cast<int>(i);
  }
  const std::string path = (dir_ / "PrinterJob.xml").string();
  ASSERT_TRUE(velmora::writeJobHistoryFile(path, records));
  std::vector<JobRecord> back;
  ASSERT_TRUE(velmora::readJobHistoryFile(path, back));
  // With 5000 records, ID0 first and ID4999 last show that writing and reading keep the vector's
  // order and drop nothing.
  ASSERT_EQ(back.size(), records.size());
  EXPECT_EQ(back.front().jobId, "ID0");
  EXPECT_EQ(back.back().jobId, "ID4999");
  EXPECT_EQ(back[1234].copies, 1234);
}

} // namespace

// Each job's sender is kept; a file written before jobs had senders still loads, with them
// empty, and a job without a sender is written as before.
TEST_F(JobHistoryFileTest, SendersRoundTripAndOlderFilesStillLoad)
{
  const std::string path = (dir_ / "PrinterJob.xml").string();
  // The older file has only five of the fields and no sender elements; the fields it lacks must
  // read back as their defaults rather than failing the load.
  velmora::test::writeFile(path, "<?xml version=\"1.0\" ?>\r\n<printjobs>\r\n<printjob>\r\n"
                                 "<printid>OLD00001</printid>\r\n<fileformat>application/pdf"
                                 "</fileformat>\r\n<printfilename>a.pdf</printfilename>\r\n"
                                 "<printName>Office</printName>\r\n<copies>2</copies>\r\n"
                                 "</printjob>\r\n</printjobs>\r\n");
  std::vector<JobRecord> back;
  ASSERT_TRUE(velmora::readJobHistoryFile(path, back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].jobId, "OLD00001");
  EXPECT_EQ(back[0].copies, 2);
  EXPECT_EQ(back[0].senderAddress, "");
  EXPECT_EQ(back[0].authUser, "");

  JobRecord sent = back[0];
  sent.jobId = "NEW00002";
  sent.senderAddress = "fe80::1";
  sent.requestingUser = "Jo's iPhone <3";
  sent.authUser = "jo";
  sent.outcome = velmora::kJobOutcomeNotAnswered;
  sent.message = "The folder /srv/x can't be written: Permission denied";
  sent.printerId = "0d4f3b1e-8c2a-4b6e-9f1a-2c3d4e5f6a7b";
  // The new record is placed first, so after reading back index 0 is the one with a sender and
  // index 1 is the older one.
  std::vector<JobRecord> records = {sent, back[0]};
  ASSERT_TRUE(velmora::writeJobHistoryFile(path, records));
  ASSERT_TRUE(velmora::readJobHistoryFile(path, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].senderAddress, "fe80::1");
  EXPECT_EQ(back[0].requestingUser, "Jo's iPhone <3");
  EXPECT_EQ(back[0].authUser, "jo");
  EXPECT_EQ(back[1].senderAddress, "");
  // Requesting user, signed-in user and address are combined as "<user> (signed in as <auth>) from
  // <address>".
  EXPECT_EQ(velmora::jobSenderText(back[0]), "Jo's iPhone <3 (signed in as jo) from fe80::1");
  // A document that was not opened says why; an older record has no outcome.
  EXPECT_EQ(velmora::jobResultText(back[0]), "discarded (not answered)");
  EXPECT_EQ(back[1].outcome, "");
  EXPECT_EQ(back[0].message, "The folder /srv/x can't be written: Permission denied");
  EXPECT_EQ(back[1].message, "");
  EXPECT_EQ(back[0].printerId, "0d4f3b1e-8c2a-4b6e-9f1a-2c3d4e5f6a7b");
  EXPECT_EQ(back[1].printerId, "") << "an older record has no printer id";
  // With no outcome and no printstate element in the older file, the result text is "failed".
  EXPECT_EQ(velmora::jobResultText(back[1]), "failed");
}
