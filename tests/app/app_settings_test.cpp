// The settings file through CAppSettings: defaults, the file written from scratch, the in-place
// update of hand-edited files, the element order quirk, broken files, and the default folder.
#include "app/core/app_settings.h"
#include "app/core/job_history.h"
#include "diagnostics/log.h"
#include "app/core/user_folders.h"
#include "persistence/settings_file.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using velmora::CAppSettings;
using velmora::SettingsValues;
using velmora::test::crlf;
using velmora::test::readFile;
using velmora::test::writeFile;

namespace {

// Each test runs in a temporary home; home(), configDir() and dir_ come from TempHomeTest.
class AppSettingsTest : public velmora::test::TempHomeTest
{
protected:
  fs::path settingsFile() const { return configDir() / "Settings.xml"; }
  // With no documents setting, the work folder is the home's Documents folder plus "/Velmora"
  // (UserFoldersTest checks the other cases).
  std::string defaultFolder() const { return home() + "/Documents/Velmora"; }

  // The file the writer produces for a new file with the default values.
  std::string defaultFile() const
  {
    const std::string folder = "<workFolder>" + defaultFolder() + "</workFolder>";
    // crlf ends every line with CRLF, the root's closing line included.
    // EmptyRootIsFilledInTableOrder drops those last two bytes for its own file.
    return crlf({"<?xml version=\"1.0\" ?>", "<settings>", "<portNumber>8868</portNumber>",
                 "<isDefaultPortNumber>1</isDefaultPortNumber>", folder.c_str(),
                 "<printFormats>application/octet-stream,application/pdf,image/jpeg,image/png,"
                 "image/urf</printFormats>",
                 "<printerJobID>0</printerJobID>",
                 "<isAppInitializingAfterInstall>1</isAppInitializingAfterInstall>",
                 "<isAppPowerboot>0</isAppPowerboot>", "<updatetypeflag>1</updatetypeflag>",
                 "</settings>"});
  }
};

TEST_F(AppSettingsTest, NoFileGivesDefaultsAndTheFirstWriteTheExactFile)
{
  CAppSettings settings;
  // A missing file is not a failure: the read returns true and the defaults stand.
  EXPECT_TRUE(settings.fileSettingsReadFromDisk());
  SettingsValues v = settings.values();
  EXPECT_EQ(v.portNumber, 8868);
  EXPECT_EQ(v.isDefaultPortNumber, 1);
  EXPECT_EQ(v.workFolder, defaultFolder());
  EXPECT_EQ(v.printFormats, velmora::kDefaultPrintFormats);
  EXPECT_EQ(v.printerJobID, 0);
  EXPECT_EQ(v.isAppInitializingAfterInstall, 1);
  EXPECT_EQ(v.isAppPowerboot, 0);
  EXPECT_EQ(v.updatetypeflag, 1);
  // Reading never creates the configuration folder; only a save does.
  EXPECT_FALSE(fs::exists(configDir()));

  // The first save writes the whole default file, with its declaration, byte for byte.
  ASSERT_TRUE(settings.fileSettingsSaveToMain());
  EXPECT_EQ(readFile(settingsFile()), defaultFile());
  EXPECT_EQ(CAppSettings::filePath(), settingsFile().string());
}

TEST_F(AppSettingsTest, ValuesRoundTripAndAreUpdatedInPlace)
{
  CAppSettings settings;
  settings.fileSettingsReadFromDisk();
  ASSERT_TRUE(settings.fileSettingsSaveToMain());
  // update edits all the values in one callback.
  settings.update([](SettingsValues &v) {
    v.portNumber = 9100;
    v.isDefaultPortNumber = 0;
    // "&", "<" and ">" must be entities in the file and plain text again once read back.
    v.workFolder = "/srv/jobs & <more>";
    v.printFormats = "application/pdf";
    v.isAppInitializingAfterInstall = 0;
    v.isAppPowerboot = 1;
    v.updatetypeflag = 3;
  });
  // Two increments from 0 give 2.
  settings.incrementPrinterJobID();
  settings.incrementPrinterJobID();
  ASSERT_TRUE(settings.fileSettingsSaveToMain());
  std::string file = readFile(settingsFile());
  EXPECT_NE(file.find("<workFolder>/srv/jobs &amp; &lt;more&gt;</workFolder>\r\n"),
            std::string::npos);
  EXPECT_NE(file.find("<printerJobID>2</printerJobID>\r\n"), std::string::npos);

  // A fresh instance, so the values checked come from the file and not from memory.
  CAppSettings reread;
  EXPECT_TRUE(reread.fileSettingsReadFromDisk());
  SettingsValues v = reread.values();
  EXPECT_EQ(v.portNumber, 9100);
  EXPECT_EQ(v.isDefaultPortNumber, 0);
  EXPECT_EQ(v.workFolder, "/srv/jobs & <more>");
  EXPECT_EQ(v.printFormats, "application/pdf");
  EXPECT_EQ(v.printerJobID, 2);
  EXPECT_EQ(v.isAppInitializingAfterInstall, 0);
  EXPECT_EQ(v.isAppPowerboot, 1);
  EXPECT_EQ(v.updatetypeflag, 3);
}

TEST_F(AppSettingsTest, EmptyRootIsFilledInTableOrder)
{
  writeFile(settingsFile(), "<settings></settings>");
  CAppSettings settings;
  EXPECT_TRUE(settings.fileSettingsReadFromDisk());
  EXPECT_EQ(settings.values().portNumber, 8868);
  // Each element missing from the empty root is appended in table order, but no declaration is
  // added to a file that had none.
  ASSERT_TRUE(settings.fileSettingsSaveToMain());
  std::string expected = defaultFile();
  expected = expected.substr(expected.find("<settings>")); // no declaration in this file
  expected.resize(expected.size() - 2);                    // nor a line end after the root
  EXPECT_EQ(readFile(settingsFile()), expected);
}

TEST_F(AppSettingsTest, WrongRootIsDeletedAndRecreated)
{
  writeFile(settingsFile(), "<config><portNumber>1</portNumber></config>");
  CAppSettings settings;
  // A wrong root makes the read fail and deletes the file, so the next save writes the full
  // default file.
  EXPECT_FALSE(settings.fileSettingsReadFromDisk());
  EXPECT_FALSE(fs::exists(settingsFile()));
  EXPECT_EQ(settings.values().portNumber, 8868);
  ASSERT_TRUE(settings.fileSettingsSaveToMain());
  EXPECT_EQ(readFile(settingsFile()), defaultFile());
}

TEST_F(AppSettingsTest, BrokenFileIsNeverOverwritten)
{
  const std::string broken = "<settings><portNumber>9000</portNumber><workFolder>/mine</settings";
  writeFile(settingsFile(), broken);
  CAppSettings settings;
  // A file that does not parse leaves the defaults in memory and still reads as success. The save
  // reports success too, yet leaves the file byte for byte as it was.
  EXPECT_TRUE(settings.fileSettingsReadFromDisk());
  EXPECT_EQ(settings.values().portNumber, 8868);
  EXPECT_TRUE(settings.fileSettingsSaveToMain());
  EXPECT_EQ(readFile(settingsFile()), broken);
}

TEST_F(AppSettingsTest, FieldsAreReadInAnyOrderButWrittenInTableOrder)
{
  writeFile(settingsFile(), crlf({"<settings>", "<printerJobID>7</printerJobID>",
                                  "<portNumber>9000</portNumber>", "</settings>"}));
  CAppSettings settings;
  // Elements are found by name, so their order in the file does not matter to the read.
  ASSERT_TRUE(settings.fileSettingsReadFromDisk());
  EXPECT_EQ(settings.values().printerJobID, 7);
  EXPECT_EQ(settings.values().portNumber, 9000);
  ASSERT_TRUE(settings.fileSettingsSaveToMain());
  // portNumber is updated; the earlier printerJobID is not found after it, so a second one is
  // appended after printFormats.
  const std::string folder = "<workFolder>" + defaultFolder() + "</workFolder>";
  // The resulting file holds printerJobID twice, once where it was and once after printFormats.
  EXPECT_EQ(readFile(settingsFile()),
            crlf({"<settings>", "<printerJobID>7</printerJobID>", "<portNumber>9000</portNumber>",
                  "<isDefaultPortNumber>1</isDefaultPortNumber>", folder.c_str(),
                  "<printFormats>application/octet-stream,application/pdf,image/jpeg,image/png,"
                  "image/urf</printFormats>",
                  "<printerJobID>7</printerJobID>",
                  "<isAppInitializingAfterInstall>1</isAppInitializingAfterInstall>",
                  "<isAppPowerboot>0</isAppPowerboot>", "<updatetypeflag>1</updatetypeflag>",
                  "</settings>"}));
}

TEST_F(AppSettingsTest, HandEditedLayoutIsKept)
{
  const std::string edited = "\xEF\xBB\xBF<?xml version=\"1.0\" ?>\n"
                             "<!-- tuned by the admin -->\n"
                             "<settings>\n"
                             "  <portNumber>9000</portNumber>\n"
                             "  <extra>unknown to us</extra>\n"
                             "  <isDefaultPortNumber>0</isDefaultPortNumber>\n"
                             "  <workFolder>/data/print</workFolder>\n"
                             "  <printFormats>application/pdf</printFormats>\n"
                             "  <printerJobID>3</printerJobID>\n"
                             "  <isAppInitializingAfterInstall>0</isAppInitializingAfterInstall>\n"
                             "  <isAppPowerboot>yes</isAppPowerboot>\n"
                             "  <updatetypeflag>2</updatetypeflag>\n"
                             "</settings>\n";
  writeFile(settingsFile(), edited);
  CAppSettings settings;
  ASSERT_TRUE(settings.fileSettingsReadFromDisk());
  // The value read as 0 is written back as 0.
  EXPECT_EQ(settings.values().isAppPowerboot, 0); // "yes" is not a number
  EXPECT_EQ(settings.values().workFolder, "/data/print");
  settings.incrementPrinterJobID();
  ASSERT_TRUE(settings.fileSettingsSaveToMain());
  std::string expected = edited;
  // The save changes only the text inside existing elements: "<printerJobID>3" (15 characters)
  // becomes "<printerJobID>4" and ">yes<" becomes ">0<". The byte-order mark, comment,
  // indentation, LF line ends and the unknown element all stay.
  expected.replace(expected.find("<printerJobID>3"), 15, "<printerJobID>4");
  expected.replace(expected.find(">yes<"), 5, ">0<");
  EXPECT_EQ(readFile(settingsFile()), expected);
}

TEST_F(AppSettingsTest, UnwritableFolderReportsFailure)
{
  // A plain file where the configuration folder has to be created makes the save fail.
  writeFile(dir_ / "program" / "Configuration", "a file where the folder should be");
  CAppSettings settings;
  EXPECT_FALSE(settings.fileSettingsSaveToMain());
}

TEST_F(AppSettingsTest, ConcurrentWritersKeepTheFileWhole)
{
  CAppSettings settings;
  settings.fileSettingsReadFromDisk();
  std::vector<std::thread> threads;
  // Four threads each increment and save ten times, giving 40 increments that must not be lost.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++)
      {
        settings.incrementPrinterJobID();
        settings.fileSettingsSaveToMain();
      }
    });
  for (auto &t : threads)
    t.join();
  CAppSettings reread;
  // The file must still parse after the interleaved saves.
  ASSERT_TRUE(reread.fileSettingsReadFromDisk());
  EXPECT_EQ(reread.values().printerJobID, 40);
  std::string expected = defaultFile();
  // The file equals the default one but for the count: "<printerJobID>0" (15 characters) becomes
  // "<printerJobID>40".
  expected.replace(expected.find("<printerJobID>0"), 15, "<printerJobID>40");
  EXPECT_EQ(readFile(settingsFile()), expected);
}

TEST(DecimalValue, StopsAtTheFirstNonDigit)
{
  // Leading whitespace (newlines included) is skipped, an optional sign is taken, and digits are
  // read up to the first non-digit. No digits gives 0, so "0x10" stops at "x" with 0 and "- 3" is
  // also 0. Values out of range are held at the int limits, 2147483647 and -2147483648.
  const std::pair<const char *, int> cases[] = {
      {"8868", 8868},
      {"  42", 42},
      {"-7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"yes", 0},
      {"", 0},
      {"1.5", 1},
      {"0x10", 0},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
      {"\n3\n", 3},
      {"- 3", 0},
  };
  for (const auto &[text, value] : cases)
    EXPECT_EQ(velmora::decimalValue(text), value) << text;
}

class UserFoldersTest : public velmora::test::TempHomeTest
{};

TEST_F(UserFoldersTest, DocumentsFolderFromXdgSettings)
{
  EXPECT_EQ(velmora::defaultWorkFolder(), home() + "/Documents/Velmora");
  // In the user-dirs file, "$HOME" is replaced by the home folder, and the program's folder is
  // added to the result.
  writeFile(fs::path(home()) / ".config" / "user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(velmora::defaultWorkFolder(), home() + "/Dokumente/Velmora");
  writeFile(dir_ / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/shared/docs/\"\n");
  // XDG_CONFIG_HOME moves where the user-dirs file is read. The trailing slash of "/shared/docs/"
  // is dropped.
  setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
  EXPECT_EQ(velmora::documentsFolder(), "/shared/docs");
  // The environment variable wins over the file.
  setenv("XDG_DOCUMENTS_DIR", "/from/env", 1);
  EXPECT_EQ(velmora::defaultWorkFolder(), "/from/env/Velmora");
  // A relative value in the environment is ignored, so the file's folder is used again.
  setenv("XDG_DOCUMENTS_DIR", "relative", 1);
  EXPECT_EQ(velmora::documentsFolder(), "/shared/docs");
}

} // namespace

namespace {

// The log lines of the failures, as the user finds them in the log file.
TEST_F(AppSettingsTest, FailuresAreLogged)
{
  const fs::path logFile = dir_ / "test.log";
  // Every message from here on goes to this file until log_close.
  log_start(logFile.c_str());
  CAppSettings settings;
  settings.fileSettingsReadFromDisk(); // missing
  settings.fileSettingsSaveToMain();   // creates it
  writeFile(settingsFile(), "<config/>");
  settings.fileSettingsReadFromDisk(); // wrong root
  velmora::CJobHistory history(settings);
  history.fileJobsReadFromDisk(); // missing
  writeFile(configDir() / "PrinterJob.xml", "<printjobs>");
  history.fileJobsReadFromDisk(); // broken
  writeFile(configDir() / "PrinterJob.xml", "<jobs/>");
  history.fileJobsReadFromDisk(); // no root
  fs::remove(configDir() / "PrinterJob.xml");
  // A folder where PrinterJob.xml should be makes the history save fail.
  fs::create_directories(configDir() / "PrinterJob.xml" / "x");
  history.fileJobsSaveToDisk(); // cannot be written
  log_close();
  const std::string log = readFile(logFile);
  // Pairs of level tag and message. The "Making the settings file " message goes on with the path.
  const char *lines[] = {
      // A first start's missing files are routine, not failures.
      "[M_INF]",   "No settings file yet; the defaults are used\n",
      "[M_INF]",   "Making the settings file ",
      "[M_ERROR]", "fileSettingsReadFromDisk, settingfile is broken\n",
      "[M_INF]",   "No job history yet\n",
      "[M_ERROR]", "fileJobsReadFromDisk, xml is broken\n",
      "[M_ERROR]", "fileJobsReadFromDisk, printjobs is null\n",
      "[M_ERROR]", "fileJobsSaveToDisk, failed to save\n",
  };
  std::size_t pos = 0;
  for (const char *expected : lines)
  {
    // Each search starts after the previous match, so the lines must appear in this order.
    std::size_t found = log.find(expected, pos);
    ASSERT_NE(found, std::string::npos) << expected << "\nin:\n" << log;
    pos = found + std::strlen(expected);
  }
}

} // namespace
