// The job history file format: the text written equals the document that the element-by-element
// calling pattern of CXmlDocument builds, and long histories read and write completely.
#include "persistence/job_history_file.h"
#include "persistence/xml_document.h"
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
  CXmlDocument doc;
  doc.SetDocumentText("<?xml version=\"1.0\" ?>\r\n");
  doc.AppendElement("printjobs", "");
  doc.Rewind();
  doc.FindNext();
  doc.EnterElement();
  for (auto it = records.rbegin(); it != records.rend(); ++it)
  {
    doc.AppendElement("printjob", "");
    doc.EnterElement();
    doc.AppendElement("printid", it->jobId);
    doc.AppendElement("fileformat", it->fileFormat);
    doc.AppendElement("printfilename", it->fileName);
    doc.AppendElement("fullfilename", it->fullFileName);
    doc.AppendElement("printName", it->printerName);
    doc.AppendElement("printertype", it->printerType);
    doc.AppendElement("printstate", it->printState);
    doc.AppendElement("copies", it->copies);
    doc.AppendElement("printtime", it->printTime);
    doc.AppendElement("sides", it->sides);
    doc.LeaveElement();
  }
  return doc.GetDocumentText();
}

TEST(JobHistoryFile, TextEqualsTheElementByElementDocument)
{
  std::vector<JobRecord> records;
  EXPECT_EQ(velmora::jobHistoryDocumentText(records), builtByAppends(records));
  JobRecord full{"ABCD1234",
                 "a<b>&c.pdf",
                 "/x/a<b>&c.pdf",
                 "Printer \"1\"",
                 2,
                 1,
                 "application/pdf",
                 3,
                 "2025-03-07 09:05",
                 1};
  JobRecord empty;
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
  ASSERT_EQ(back.size(), records.size());
  EXPECT_EQ(back.front().jobId, "ID0");
  EXPECT_EQ(back.back().jobId, "ID4999");
  EXPECT_EQ(back[1234].copies, 1234);
}

} // namespace
