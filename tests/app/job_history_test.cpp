// The job history: the file's exact form, reading (order, missing fields, broken files),
// adding processed jobs (printer type lookup, the 200-record limit, ids and times), deleting
// and clearing, the job list's column texts and images, and concurrent job threads.
#include "app/core/app_settings.h"
#include "app/core/job_history.h"
#include "persistence/job_history_file.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using velmora::CAppSettings;
using velmora::CJobHistory;
using velmora::JobRecord;
using velmora::JobRowSource;
using velmora::ProcessedJob;
using velmora::test::crlf;
using velmora::test::readFile;
using velmora::test::writeFile;

namespace {

// Sets each of the ten fields the file holds, so that the exact-file test and the row tests
// compare against known values.
JobRecord exampleRecord()
{
  JobRecord r;
  r.jobId = "Q7K2M9XA";
  r.fileFormat = "application/pdf";
  r.fileName = "report.pdf";
  r.fullFileName = "D:\\Jobs\\report.pdf";
  r.printerName = "Office Laser";
  r.printerType = 0;
  r.printState = 1;
  r.copies = 1;
  r.printTime = "2025-03-07 09:05";
  r.sides = 0;
  return r;
}

// Builds the expected text of one printjob element, with its fields in the order the writer uses
// and CRLF after every line, so that whole files can be compared byte for byte.
std::string exampleJobLines(const JobRecord &r)
{
  // An empty value is expected as a self-closing element: an empty printerName gives
  // "<printName/>" and not an open and close pair.
  auto line = [](const std::string &name, const std::string &value) {
    return value.empty() ? "<" + name + "/>\r\n" : "<" + name + ">" + value + "</" + name + ">\r\n";
  };
  // Numeric fields are expected as decimal text, so copies 3 must appear as <copies>3</copies>.
  return "<printjob>\r\n" + line("printid", r.jobId) + line("fileformat", r.fileFormat) +
         line("printfilename", r.fileName) + line("fullfilename", r.fullFileName) +
         line("printName", r.printerName) + line("printertype", std::to_string(r.printerType)) +
         line("printstate", std::to_string(r.printState)) +
         line("copies", std::to_string(r.copies)) + line("printtime", r.printTime) +
         line("sides", std::to_string(r.sides)) + "</printjob>\r\n";
}

class JobHistoryTest : public velmora::test::TempHomeTest
{
protected:
  // This is the file that CJobHistory reads and saves. Tests write it directly to set up a
  // history, and read it raw to check what was saved.
  fs::path historyFile() const { return configDir() / "PrinterJob.xml"; }

  // A history file of n records, oldest first, with ids J0000000...
  void writeHistory(int n)
  {
    // writeJobHistoryFile takes records newest first and stores them oldest first, so the loop
    // counts down. For n=3 it passes J0000002, J0000001, J0000000, and the file then lists
    // J0000000 first.
    std::vector<JobRecord> newestFirst;
    for (int i = n - 1; i >= 0; i--)
    {
      JobRecord r = exampleRecord();
      char id[16];
      // "J" plus seven zero-padded digits gives eight characters, the same width as generated ids.
      snprintf(id, sizeof(id), "J%07d", i);
      r.jobId = id;
      newestFirst.push_back(r);
    }
    // A fatal assertion in this helper only returns from the helper, so the calling test goes on
    // after a failed write.
    ASSERT_TRUE(velmora::writeJobHistoryFile(historyFile().string(), newestFirst));
  }

  // Counts "<printjob>" start tags in the raw file. "<printjobs>" and "</printjob>" do not match
  // this text, so an empty "<printjobs/>" file counts 0. Moving p one past each hit lets the
  // search go on past the match.
  int jobsInFile() const
  {
    std::string s = readFile(historyFile());
    int n = 0;
    for (std::size_t p = 0; (p = s.find("<printjob>", p)) != std::string::npos; p++)
      n++;
    return n;
  }

  // Made after the temporary home is in place, so the default folder is never the user's.
  void SetUp() override
  {
    TempHomeTest::SetUp();
    settingsStorage_.emplace();
  }
  CAppSettings &settings() { return *settingsStorage_; }

  // Held in an optional because a plain member would be built in the fixture's constructor, which
  // gtest runs before SetUp.
  std::optional<CAppSettings> settingsStorage_;
};

TEST_F(JobHistoryTest, FileIsWrittenExactlyOldestFirst)
{
  JobRecord older = exampleRecord();
  JobRecord newer = exampleRecord();
  newer.jobId = "ZZ00ZZ00";
  newer.printerName = "";
  newer.fileFormat = "image/png";
  newer.fullFileName = "/home/u/Documents/Velmora/a&b.png";
  newer.printState = 0;
  newer.copies = 3;
  newer.sides = 2;
  // The records are passed newest first as {newer, older}, yet the expected file lists older
  // first.
  ASSERT_TRUE(velmora::writeJobHistoryFile(historyFile().string(), {newer, older}));
  JobRecord newerEscaped = newer;
  // Only the stored text is escaped: the & in the path is written as &amp;.
  newerEscaped.fullFileName = "/home/u/Documents/Velmora/a&amp;b.png";
  EXPECT_EQ(readFile(historyFile()), "<?xml version=\"1.0\" ?>\r\n<printjobs>\r\n" +
                                         exampleJobLines(older) + exampleJobLines(newerEscaped) +
                                         "</printjobs>\r\n");
  // The worked example, line by line.
  ASSERT_TRUE(velmora::writeJobHistoryFile(historyFile().string(), {exampleRecord()}));
  EXPECT_EQ(
      readFile(historyFile()),
      crlf({"<?xml version=\"1.0\" ?>", "<printjobs>", "<printjob>", "<printid>Q7K2M9XA</printid>",
            "<fileformat>application/pdf</fileformat>", "<printfilename>report.pdf</printfilename>",
            "<fullfilename>D:\\Jobs\\report.pdf</fullfilename>",
            "<printName>Office Laser</printName>", "<printertype>0</printertype>",
            "<printstate>1</printstate>", "<copies>1</copies>",
            "<printtime>2025-03-07 09:05</printtime>", "<sides>0</sides>", "</printjob>",
            "</printjobs>"}));

  // Reading back returns the backslashes and the space in the time unchanged.
  std::vector<JobRecord> back;
  ASSERT_TRUE(velmora::readJobHistoryFile(historyFile().string(), back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].fullFileName, "D:\\Jobs\\report.pdf");
  EXPECT_EQ(back[0].printTime, "2025-03-07 09:05");
}

// The file uses LF line ends and indentation, and holds an XML comment and unknown elements; the
// reader accepts all of these.
TEST_F(JobHistoryTest, ReadingGivesNewestFirstAndToleratesMissingFields)
{
  writeFile(historyFile(),
            "<?xml version=\"1.0\" ?>\n<printjobs>\n"
            "  <printjob><printid>OLD</printid><printName>P1</printName><copies>x2</copies>"
            "<sides>1</sides><!-- note --></printjob>\n"
            "  <other>ignored</other>\n"
            "  <printjob><fileformat>image/png</fileformat><printid>MID</printid>"
            "<printertype>2</printertype></printjob>\n"
            "  <printjob><printid>NEW</printid><unknown/><fileformat>image/jpeg</fileformat>"
            "<printstate>1</printstate><printtime>2026-01-02 03:04</printtime>"
            "<fullfilename>/a/b.jpg</fullfilename><printfilename>b.jpg</printfilename></printjob>\n"
            "</printjobs>\n");
  CJobHistory history(settings());
  ASSERT_TRUE(history.fileJobsReadFromDisk());
  // records() is newest first, the reverse of file order, so the last printjob, NEW, is at index
  // 0.
  std::vector<JobRecord> r = history.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].jobId, "NEW");
  EXPECT_EQ(r[0].fileFormat, "image/jpeg");
  EXPECT_EQ(r[0].printState, 1);
  EXPECT_EQ(r[0].fullFileName, "/a/b.jpg");
  EXPECT_EQ(r[0].fileName, "b.jpg");
  EXPECT_EQ(r[0].printTime, "2026-01-02 03:04");
  // fileformat is only looked for after printid.
  EXPECT_EQ(r[1].jobId, "MID");
  EXPECT_EQ(r[1].fileFormat, "");
  // printertype is still read even though it follows a fileformat that was missed.
  EXPECT_EQ(r[1].printerType, 2);
  EXPECT_EQ(r[2].jobId, "OLD");
  EXPECT_EQ(r[2].printerName, "P1");
  EXPECT_EQ(r[2].copies, 0); // not a number
  EXPECT_EQ(r[2].sides, 1);
  // Missing elements leave the defaults: empty strings, and 0 for numbers, as printertype shows on
  // the next line.
  EXPECT_EQ(r[2].fileName, "");
  EXPECT_EQ(r[2].printerType, 0);
}

TEST_F(JobHistoryTest, MissingOrBrokenFilesGiveAnEmptyHistory)
{
  CJobHistory history(settings());
  EXPECT_FALSE(history.fileJobsReadFromDisk()); // no file
  // The three inputs are an unclosed printjob, a wrong root element and an empty file. Each one
  // makes the read report failure and leaves no records.
  for (const char *bytes : {"<printjobs><printjob></printjobs>", "<jobs><printjob/></jobs>", ""})
  {
    writeFile(historyFile(), bytes);
    EXPECT_FALSE(history.fileJobsReadFromDisk()) << bytes;
    EXPECT_EQ(history.size(), 0u);
  }
  // Replaced at the next write.
  ASSERT_TRUE(history.fileJobsSaveToDisk());
  // With no records the root is written self-closed. Unlike the empty file above, that form reads
  // back as a success with zero records.
  EXPECT_EQ(readFile(historyFile()), crlf({"<?xml version=\"1.0\" ?>", "<printjobs/>"}));
  EXPECT_TRUE(history.fileJobsReadFromDisk());
  EXPECT_EQ(history.size(), 0u);
}

TEST_F(JobHistoryTest, AddingAJobRecordsItAndWritesBothFiles)
{
  CJobHistory history(settings());
  std::vector<std::string> asked;
  // The lookup maps a printer name to an entry whose first value becomes the record's printerType.
  // nullopt means no printer of that name.
  history.setPrinterTypeLookup(
      [&](const std::string &name) -> std::optional<velmora::PrinterTypeEntry> {
        asked.push_back(name);
        if (name == "Folder")
          return velmora::PrinterTypeEntry{2, "/srv/saved", ""};
        if (name == "Viewer")
          return velmora::PrinterTypeEntry{1, "", ""};
        return std::nullopt;
      });
  // The folder printer wrote its copy under the next free name; the viewer's document is in
  // the work folder; the failed job's document is gone.
  fs::path work = dir_ / "work", saved = dir_ / "saved";
  writeFile(work / "job-1.pdf", "%PDF");
  writeFile(saved / "job-1 2.pdf", "%PDF");
  writeFile(work / "job-3.jpg", "jpeg");
  // ProcessedJob holds the document path, printer name, format, copies, sides, and the path of a
  // copy written by a folder printer. The bool becomes printState: true gives 1, false gives 0.
  JobRecord a = history.addProcessedJob({(work / "job-1.pdf").string(), "Folder", "application/pdf",
                                         2, 1, (saved / "job-1 2.pdf").string()},
                                        true);
  JobRecord b = history.addProcessedJob(
      {(work / "job-2.png").string(), "Gone", "image/png", 1, 0, ""}, false);
  JobRecord c = history.addProcessedJob(
      {(work / "job-3.jpg").string(), "Viewer", "image/jpeg", 1, 0, ""}, true);
  // The lookup is asked once per added job, in call order, even for the job that failed.
  EXPECT_EQ(asked, (std::vector<std::string>{"Folder", "Gone", "Viewer"}));

  EXPECT_EQ(a.printerType, 2);
  EXPECT_EQ(a.fullFileName, (saved / "job-1 2.pdf").string()); // the file actually written
  EXPECT_EQ(a.fileName, "job-1 2.pdf");
  EXPECT_EQ(a.copies, 2);
  EXPECT_EQ(a.sides, 1);
  EXPECT_EQ(a.printState, 1);
  EXPECT_EQ(b.printerType, 4);   // no registered printer of that name
  EXPECT_EQ(b.fullFileName, ""); // no path to a file that does not exist
  EXPECT_EQ(b.fileName, "job-2.png");
  EXPECT_EQ(b.printState, 0);
  EXPECT_EQ(c.printerType, 1);
  EXPECT_EQ(c.fullFileName, (work / "job-3.jpg").string());

  // Ids are eight upper-case letters or digits, and times are given to the minute.
  const std::regex id("[A-Z0-9]{8}"), time(R"(\d{4}-\d\d-\d\d \d\d:\d\d)");
  for (const JobRecord &r : {a, b, c})
  {
    EXPECT_TRUE(std::regex_match(r.jobId, id)) << r.jobId;
    EXPECT_TRUE(std::regex_match(r.printTime, time)) << r.printTime;
  }
  EXPECT_NE(a.jobId, b.jobId);

  // Newest first: c, then b, then a.
  std::vector<JobRecord> records = history.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].jobId, c.jobId);
  EXPECT_EQ(records[2].jobId, a.jobId);
  // Each added job raises printerJobID by one, and the new count is written straight to
  // Settings.xml.
  EXPECT_EQ(settings().values().printerJobID, 3);
  EXPECT_NE(readFile(configDir() / "Settings.xml").find("<printerJobID>3</printerJobID>"),
            std::string::npos);

  std::vector<JobRecord> fromFile;
  // The file is read directly, without CJobHistory, to show that every add was also saved.
  ASSERT_TRUE(velmora::readJobHistoryFile(historyFile().string(), fromFile));
  ASSERT_EQ(fromFile.size(), 3u);
  EXPECT_EQ(fromFile[0].jobId, c.jobId);
  EXPECT_EQ(fromFile[2].fullFileName, (saved / "job-1 2.pdf").string());
  EXPECT_EQ(fromFile[1].printerName, "Gone");

  // A save-in-folder job whose copy failed records no path in the printer's folder.
  JobRecord failed = history.addProcessedJob(
      {(dir_ / "gone.pdf").string(), "Folder", "application/pdf", 1, 1, ""}, false);
  // A failed job records no path, even for a folder printer.
  EXPECT_EQ(failed.fullFileName, "");
  EXPECT_EQ(failed.fileName, "gone.pdf");
}

TEST_F(JobHistoryTest, WithoutALookupEveryPrinterIsUnknown)
{
  CJobHistory history(settings());
  JobRecord r = history.addProcessedJob({"job.pdf", "P", "application/pdf", 1, 0, ""}, true);
  // With no lookup set, the type is 4, the same as for a name a lookup does not know. Column 1
  // then ends in "1", the digit that type 4 gives.
  EXPECT_EQ(r.printerType, 4);
  EXPECT_EQ(r.fileName, "job.pdf");
  EXPECT_EQ(velmora::jobRowText(r, 1), "job.pdf1");
}

TEST_F(JobHistoryTest, TwoHundredRecordsAreTheLimit)
{
  writeHistory(200);
  CJobHistory history(settings());
  ASSERT_TRUE(history.fileJobsReadFromDisk());
  ASSERT_EQ(history.size(), 200u);
  // J0000000 is first in the file and so oldest, which puts it last in records().
  EXPECT_EQ(history.records().back().jobId, "J0000000");
  // At exactly 200 records, adding one drops the oldest and the count stays 200. J0000000 goes and
  // J0000001 becomes last.
  JobRecord added = history.addProcessedJob({"/w/new.pdf", "P", "application/pdf", 1, 0, ""}, true);
  std::vector<JobRecord> r = history.records();
  ASSERT_EQ(r.size(), 200u);
  EXPECT_EQ(r.front().jobId, added.jobId);
  EXPECT_EQ(r.back().jobId, "J0000001"); // the oldest is gone
  EXPECT_EQ(jobsInFile(), 200);
}

// Received documents are kept while the history lists them: the document of a record that
// the limit drops goes with it when it lies in the work folder, and nothing else is touched.
TEST_F(JobHistoryTest, ADroppedRecordTakesItsReceivedDocumentAlong)
{
  fs::path work = dir_ / "work", mine = dir_ / "mine";
  // The work folder is given with a trailing slash. Only files directly in it are removed, so
  // "sub" and "work2" are kept, even though work2's path begins with the same text as the work
  // folder without the slash.
  settings().update([&](velmora::SettingsValues &v) { v.workFolder = work.string() + "/"; });
  struct Case
  {
    fs::path file;
    bool deleted;
  };
  const Case cases[] = {
      {work / "photo.jpg", true},
      {mine / "photo.jpg", false},         // a saved copy in the user's folder
      {work / "sub" / "photo.jpg", false}, // not a received document of the work folder
      {dir_ / "work2" / "photo.jpg", false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.file.string());
    // Each case starts from 199 records, so the case's own job becomes the 200th and drops
    // nothing.
    writeHistory(199);
    CJobHistory history(settings());
    ASSERT_TRUE(history.fileJobsReadFromDisk());
    writeFile(c.file, "bytes");
    history.addProcessedJob({c.file.string(), "P", "image/jpeg", 1, 0, ""}, true);
    ASSERT_EQ(history.size(), 200u);
    EXPECT_TRUE(fs::exists(c.file)); // still listed
    // Each of these 199 adds drops one of the 199 older records, which leaves the case's record as
    // the oldest of 200.
    for (int i = 0; i < 199; i++)
      history.addProcessedJob({(dir_ / "elsewhere.pdf").string(), "P", "application/pdf", 1, 0, ""},
                              true);
    EXPECT_TRUE(fs::exists(c.file)); // the newest 200 still hold it
    // This add drops the case's record, so only now is its document removed, and only when it lies
    // directly in the work folder.
    history.addProcessedJob({(dir_ / "elsewhere.pdf").string(), "P", "application/pdf", 1, 0, ""},
                            true);
    EXPECT_EQ(!fs::exists(c.file), c.deleted);
  }
}

TEST_F(JobHistoryTest, LongerHandEditedHistoryIsNotTrimmed)
{
  // 250 is above 200. The trim runs only at exactly 200, so the history grows to 251 and all 251
  // records are saved.
  writeHistory(250);
  CJobHistory history(settings());
  ASSERT_TRUE(history.fileJobsReadFromDisk());
  EXPECT_EQ(history.size(), 250u);
  history.addProcessedJob({"/w/new.pdf", "P", "application/pdf", 1, 0, ""}, true);
  EXPECT_EQ(history.size(), 251u); // the limit applies only at exactly 200
  EXPECT_EQ(jobsInFile(), 251);
}

TEST_F(JobHistoryTest, DeletingAndClearing)
{
  writeHistory(3);
  CJobHistory history(settings());
  ASSERT_TRUE(history.fileJobsReadFromDisk());
  // The count is set by hand so the test can see that deleting leaves it alone.
  settings().update([](velmora::SettingsValues &v) { v.printerJobID = 3; });
  // deleteJobs returns how many ids matched; an unknown id is skipped without failing the rest.
  EXPECT_EQ(history.deleteJobs({"J0000001", "NOSUCHID"}), 1u);
  EXPECT_EQ(history.size(), 2u);
  EXPECT_FALSE(history.findJob("J0000001"));
  EXPECT_TRUE(history.findJob("J0000002"));
  EXPECT_EQ(jobsInFile(), 2);
  EXPECT_EQ(settings().values().printerJobID, 3); // deleting keeps the count

  EXPECT_EQ(history.deleteJobs({"J0000000", "J0000002"}), 2u);
  // Deleting the last records saves the empty self-closed root.
  EXPECT_EQ(readFile(historyFile()), crlf({"<?xml version=\"1.0\" ?>", "<printjobs/>"}));
  CJobHistory reread(settings());
  EXPECT_TRUE(reread.fileJobsReadFromDisk());
  EXPECT_EQ(reread.size(), 0u);

  history.addProcessedJob({"/w/a.pdf", "P", "application/pdf", 1, 0, ""}, true);
  // clearAll empties the records, resets printerJobID to 0, and saves both files.
  history.clearAll();
  EXPECT_EQ(history.size(), 0u);
  EXPECT_EQ(settings().values().printerJobID, 0);
  EXPECT_NE(readFile(configDir() / "Settings.xml").find("<printerJobID>0</printerJobID>"),
            std::string::npos);
  EXPECT_EQ(jobsInFile(), 0);
}

TEST_F(JobHistoryTest, DuplicateIdsDeleteTheFirstOnly)
{
  // Both records carry the same id, and records[0] is treated as the newer.
  std::vector<JobRecord> records(2, exampleRecord());
  records[1].printerName = "second";
  ASSERT_TRUE(velmora::writeJobHistoryFile(historyFile().string(), records));
  CJobHistory history(settings());
  ASSERT_TRUE(history.fileJobsReadFromDisk());
  // Only the first match in records() order is removed, which is the record passed first, so
  // "second" remains.
  history.deleteJobs({"Q7K2M9XA"});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.records()[0].printerName, "second");
}

TEST_F(JobHistoryTest, FailedWriteKeepsTheRecordsForTheNextWrite)
{
  writeHistory(2);
  CJobHistory history(settings());
  ASSERT_TRUE(history.fileJobsReadFromDisk());
  const std::string before = readFile(historyFile());
  // A folder in the file's place makes the write fail.
  fs::remove(historyFile());
  // A non-empty folder at the file's path cannot be replaced by a file, so the save fails.
  fs::create_directories(historyFile() / "blocker");
  EXPECT_FALSE(history.fileJobsSaveToDisk());
  // A failed save keeps the records in memory. Once the blocker is gone, the next save writes the
  // same bytes as before.
  EXPECT_EQ(history.size(), 2u);
  fs::remove_all(historyFile());
  EXPECT_TRUE(history.fileJobsSaveToDisk());
  EXPECT_EQ(readFile(historyFile()), before);
}

TEST_F(JobHistoryTest, ConcurrentJobThreads)
{
  CJobHistory history(settings());
  std::vector<std::thread> threads;
  // 4 threads times 15 jobs gives 60. No record and no counter increment may be lost, and both
  // files must end up holding 60.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&history, t] {
      for (int i = 0; i < 15; i++)
        history.addProcessedJob({"/w/t" + std::to_string(t) + "-" + std::to_string(i) + ".pdf", "P",
                                 "application/pdf", 1, 0, ""},
                                true);
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(history.size(), 60u);
  EXPECT_EQ(settings().values().printerJobID, 60);
  CJobHistory reread(settings());
  ASSERT_TRUE(reread.fileJobsReadFromDisk());
  EXPECT_EQ(reread.size(), 60u);
  // A new settings object reads the count from disk, which shows that the last value written was
  // 60 and not an older one.
  CAppSettings settingsFromFile;
  settingsFromFile.fileSettingsReadFromDisk();
  EXPECT_EQ(settingsFromFile.values().printerJobID, 60);
}

TEST(JobRow, ColumnTextsAndImages)
{
  JobRecord r = exampleRecord();
  // Column 0 is the printState digit.
  EXPECT_EQ(velmora::jobRowText(r, 0), "1");
  // Column 1 is the file name followed by a digit from printerType: 1 for types 0 and 4, 0 for
  // types 1 to 3.
  EXPECT_EQ(velmora::jobRowText(r, 1), "report.pdf1");
  // Column 2 is the printer name, four spaces, then the time. Column 3 is the id, and column 4 is
  // empty.
  EXPECT_EQ(velmora::jobRowText(r, 2), "Office Laser    2025-03-07 09:05");
  EXPECT_EQ(velmora::jobRowText(r, 3), "Q7K2M9XA");
  EXPECT_EQ(velmora::jobRowText(r, 4), "");
  r.printState = 0;
  EXPECT_EQ(velmora::jobRowText(r, 0), "0");
  const std::pair<int, const char *> types[] = {{0, "1"}, {1, "0"}, {2, "0"}, {3, "0"}, {4, "1"}};
  for (const auto &[type, digit] : types)
  {
    r.printerType = type;
    EXPECT_EQ(velmora::jobRowText(r, 1), std::string("report.pdf") + digit) << type;
  }

  // The expected image index depends on the format: pdf gives 1, and jpeg gives 3 from either
  // source. "image/jpg" and "image/png" give 3 when the record was added and 2 when it was loaded.
  // Every other format, including empty, gives 2.
  struct Case
  {
    const char *format;
    int added, loaded;
  } cases[] = {
      {"application/pdf", 1, 1},
      {"image/jpeg", 3, 3},
      {"image/jpg", 3, 2},
      {"image/png", 3, 2},
      {"image/urf", 2, 2},
      {"application/octet-stream", 2, 2},
      {"", 2, 2},
  };
  for (const Case &c : cases)
  {
    r.fileFormat = c.format;
    EXPECT_EQ(velmora::jobRowImage(r, JobRowSource::Added), c.added) << c.format;
    EXPECT_EQ(velmora::jobRowImage(r, JobRowSource::Loaded), c.loaded) << c.format;
  }

  // std::tm counts years from 1900 and months from 0, so tm_mon 2 prints as month 03. Each field
  // is zero-padded to two digits, so hour 9 prints as 09 and minute 5 as 05.
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  EXPECT_EQ(velmora::formatPrintTime(t), "2025-03-07 09:05");
}

} // namespace
