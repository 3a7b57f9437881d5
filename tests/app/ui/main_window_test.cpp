// The main window's flows that carry logic, on Qt's offscreen platform with the real core
// and a real service on loopback: the launch, the printer commands with their refusals, the
// share checkbox, the job commands, the settings dialog's checks and which changes restart
// the service, the service switch, -autorun and a request to show the window, and the
// missing-daemon state. The PC's printers are a stand-in; message boxes, choosers and the
// desktop's programs are answered by the test.
#include "app/ui/dialogs.h"
#include "app/ui/main_window.h"

#include "app/core/headless.h"
#include "app/web/web_admin.h"
#include "diagnostics/log.h"
#include "diagnostics/program_dir.h"
#include "persistence/job_history_file.h"
#include "tests/host/host_test_support.h"
#include "tests/service/dnssd_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_home.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora {
namespace {

class RecordingLauncher : public DesktopLauncher
{
public:
  bool open(const std::string &target) override
  {
    opened.push_back(target);
    return true;
  }
  bool reveal(const std::string &path) override
  {
    revealed.push_back(path);
    return true;
  }
  bool openFirewallTool() override { return firewall; }
  bool startUpdater(bool userAsked) override
  {
    updaters.push_back(userAsked);
    return updater;
  }
  std::vector<std::string> opened, revealed;
  std::vector<bool> updaters;
  bool firewall = false;
  bool updater = true; // an updater lies beside the program
};

struct Message
{
  MessageIcon icon;
  std::string title, text;
};

// Runs the event loop until done() (bounded).
bool pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done())
  {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Window : public test::TempHomeTest
{
protected:
  void SetUp() override
  {
    TempHomeTest::SetUp();
    setenv("XDG_DOCUMENTS_DIR", (dir_ / "home" / "Documents").c_str(), 1);
    setenv("CUPS_SERVER", "127.0.0.1:1", 1);
    // Printers that open documents need a desktop session: the tests name one.
    setenv("WAYLAND_DISPLAY", "velmora-test", 1);
    fs::create_directories(dir_ / "spool");
    stub = std::make_shared<test::StubPrinters>();
    stub->setQueues(
        {{"Laser", {"file:/dev/null", 1, 0, 2}}, {"Ink Jet", {"file:/dev/null", 0, 1, 0}}});
    port = int(test::freePort());
    startLog();
  }
  void TearDown() override
  {
    window.reset();
    log_close();
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("WAYLAND_DISPLAY");
    TempHomeTest::TearDown();
  }
  void writeSettings(int firstRun, const std::string &extra = "")
  {
    test::writeFile(configDir() / "Settings.xml",
                    test::crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<settings>"}) +
                        "<portNumber>" + std::to_string(port) +
                        "</portNumber>\r\n<isDefaultPortNumber>0</isDefaultPortNumber>\r\n" +
                        "<workFolder>" + (dir_ / "spool").string() + "</workFolder>\r\n" +
                        "<isAppInitializingAfterInstall>" + std::to_string(firstRun) +
                        "</isAppInitializingAfterInstall>\r\n" + extra + "</settings>\r\n");
  }
  // Opens the window the way a start of the program does and waits for the service.
  void launch(bool autorun = false, bool daemonAnswers = true)
  {
    WindowOptions options;
    options.autorun = autorun;
    options.systemPrinters = stub;
    options.launcher = &launcher;
    options.daemon =
        DnssdDaemon{[daemonAnswers] { return daemonAnswers; }, [] { return DaemonStart::Failed; }};
    window = std::make_unique<CVelmoraDlg>(options);
    UiPrompts &prompts = window->prompts();
    prompts.message = [this](MessageIcon icon, const QString &title, const QString &text,
                             bool okCancel) {
      messages.push_back({icon, title.toStdString(), text.toStdString()});
      if (!okCancel || answers.empty())
        return true;
      bool answer = answers.front();
      answers.pop_front();
      return answer;
    };
    prompts.chooseFolder = [this](const QString &) { return chosenFolder; };
    prompts.chooseProgram = [this]() { return chosenProgram; };
    prompts.askName = [this](const QString &) { return newName; };
    prompts.askDomain = [this]() { return domainAnswer; };
    prompts.chooseSaveFile = [this](const QString &, const QString &name, const QString &) {
      suggestedNames.push_back(name.toStdString());
      return saveAs;
    };
    window->initialise();
    if (daemonAnswers)
      ASSERT_TRUE(pumpUntil([&] { return window->core()->serviceView().serviceState == 1; }));
    pumpUntil([] { return false; }, 100ms);
  }
  QStringList printerRows() const
  {
    QStringList rows;
    for (int i = 0; i < window->printerList()->topLevelItemCount(); i++)
      rows << window->printerList()->topLevelItem(i)->text(1);
    return rows;
  }
  QTreeWidgetItem *printerRow(const QString &name) const
  {
    for (int i = 0; i < window->printerList()->topLevelItemCount(); i++)
      if (window->printerList()->topLevelItem(i)->text(1).chopped(1) == name)
        return window->printerList()->topLevelItem(i);
    return nullptr;
  }
  void select(const QStringList &names)
  {
    window->printerList()->clearSelection();
    for (const QString &name : names)
      printerRow(name)->setSelected(true);
  }
  std::string logText()
  {
    log_flush();
    return test::readFile(dir_ / "program" / LOG_FILE_NAME);
  }
  std::vector<std::string> messageTexts() const
  {
    std::vector<std::string> texts;
    for (const Message &m : messages)
      texts.push_back(m.text);
    return texts;
  }

  std::shared_ptr<test::StubPrinters> stub;
  int port = 0;
  RecordingLauncher launcher;
  std::unique_ptr<CVelmoraDlg> window;
  std::vector<Message> messages;
  std::deque<bool> answers;
  std::optional<QString> chosenFolder, chosenProgram, newName, domainAnswer, saveAs;
  std::vector<std::string> suggestedNames;
};

TEST_F(Window, FirstLaunchListsThePCsPrintersAndRunsTheService)
{
  writeSettings(1);
  launch();
  EXPECT_EQ(printerRows(), (QStringList{"Ink Jet0", "Laser0"}));
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->findChild<QLabel *>("status")->text(), "Running...");
  EXPECT_TRUE(window->findChild<CPngButton *>("HOSTON")->isVisible());
  EXPECT_FALSE(window->findChild<CPngButton *>("HOSTOFF")->isVisible());
  EXPECT_EQ(test::printerStatus(unsigned(port), "/"), IPP_STATUS_OK);
  EXPECT_EQ(window->size(), QSize(780, 580));
  // Every shared printer's row is checked and shows the system-printer image.
  for (int i = 0; i < window->printerList()->topLevelItemCount(); i++)
  {
    EXPECT_EQ(window->printerList()->topLevelItem(i)->checkState(0), Qt::Checked);
    EXPECT_EQ(window->printerList()->topLevelItem(i)->data(0, RowImageRole).toInt(), 0);
  }
}

// The window shows only what is there: no web address that leads nowhere (the program has
// no web site), and no character the machine has no font for (it would show as an empty
// box); the help line's mark is drawn like the other images.
TEST_F(Window, EveryTextHasAGlyphAndNamesNoAddressThatLeadsNowhere)
{
  writeSettings(0);
  launch();
  for (QLabel *label : window->findChildren<QLabel *>())
  {
    QString text = label->text();
    SCOPED_TRACE(label->objectName().toStdString() + ": " + text.toStdString());
    EXPECT_FALSE(text.contains("example.", Qt::CaseInsensitive));
    EXPECT_FALSE(text.contains("http", Qt::CaseInsensitive));
    EXPECT_FALSE(text.contains("www.", Qt::CaseInsensitive));
    QFontMetrics metrics(label->font());
    for (char32_t c : text.toUcs4())
      if (c != '\n')
        EXPECT_TRUE(metrics.inFontUcs4(c)) << "no glyph for U+" << std::hex << unsigned(c);
  }
  EXPECT_EQ(window->findChild<QLabel *>("maker")->text().toStdString(), "Velmora project");
  EXPECT_EQ(window->findChild<QLabel *>("help")->text().toStdString(),
            "Need help? contact us now..");
  EXPECT_FALSE(skinImage("HELPMARK").isNull());
}

TEST_F(Window, AddMenuListsTheQueuesThenTheThreeVirtualPrinters)
{
  writeSettings(0);
  launch();
  std::unique_ptr<CSkinMenu> menu(window->buildAddMenu());
  std::vector<std::pair<int, std::string>> items;
  for (QAction *action : menu->actions())
    items.push_back(
        {action->isSeparator() ? -1 : action->data().toInt(), action->text().toStdString()});
  std::vector<std::pair<int, std::string>> expected = {{40000, "Ink Jet"},
                                                       {40001, "Laser"},
                                                       {-1, ""},
                                                       {32771, "Open on PC"},
                                                       {32772, "Save in folder on PC"},
                                                       {32773, "Open with App"}};
  EXPECT_EQ(items, expected);
}

TEST_F(Window, AddingPrintersWithTheirRefusals)
{
  writeSettings(0);
  launch();
  ASSERT_TRUE(printerRows().isEmpty());

  window->addPrinterCommand(kCmdSystemPrinterBase + 1); // Laser
  window->addPrinterCommand(kCmdSystemPrinterBase + 1); // Laser again: refused
  window->addPrinterCommand(kCmdSystemPrinterBase + 7); // no such queue: ignored
  chosenFolder.reset();
  window->addPrinterCommand(kCmdSaveInFolder); // chooser cancelled
  chosenFolder = QString::fromStdString((dir_ / "saved").string());
  fs::create_directories(dir_ / "saved");
  window->addPrinterCommand(kCmdSaveInFolder);
  window->addPrinterCommand(kCmdOpenOnPC);
  chosenProgram = "/bin/true";
  window->addPrinterCommand(kCmdOpenWithApp);
  pumpUntil([] { return false; }, 200ms);

  EXPECT_EQ(messageTexts(), std::vector<std::string>{
                                "Failed to add printer, because the same printer already exists!"});
  ASSERT_EQ(printerRows().size(), 4) << printerRows().join("|").toStdString();
  std::vector<int> kinds;
  for (int i = 0; i < window->printerList()->topLevelItemCount(); i++)
    kinds.push_back(window->printerList()->topLevelItem(i)->data(0, RowImageRole).toInt());
  EXPECT_EQ(kinds, (std::vector<int>{0, 2, 1, 3}));
  // Each add wrote the printer list.
  std::string list = test::readFile(configDir() / "PrinterList.xml");
  EXPECT_NE(list.find("Laser"), std::string::npos);
  EXPECT_NE(list.find((dir_ / "saved").string()), std::string::npos);
}

TEST_F(Window, RemovingWithoutASelectionTellsWhichCommandWasUsed)
{
  writeSettings(1);
  launch();
  window->printerList()->clearSelection();
  window->removeSelectedPrinters(false);
  window->removeSelectedPrinters(true);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].title, "Remove Printer");
  EXPECT_EQ(messages[0].text,
            "Failed to delete printer, you haven't selected which printer to delete yet. Please "
            "select a printer first, and then click the delete button.");
  EXPECT_EQ(messages[1].text, "Sorry, you haven't selected which printer to delete yet");
  EXPECT_EQ(printerRows().size(), 2);
}

TEST_F(Window, RemovingThreePrintersAsksForEachAndACancelStopsThere)
{
  writeSettings(1);
  launch();
  window->addPrinterCommand(kCmdOpenOnPC);
  pumpUntil([&] { return printerRows().size() == 3; });
  select({"Ink Jet", "Laser", "Open on PC"});
  answers = {true, false};
  window->removeSelectedPrinters(false);
  pumpUntil([] { return false; }, 200ms);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "Are you sure you want to remove \"Ink Jet\" printer?");
  EXPECT_EQ(messages[1].text, "Are you sure you want to remove \"Laser\" printer?");
  EXPECT_EQ(printerRows(), (QStringList{"Laser0", "Open on PC0"}));
  EXPECT_EQ(test::readFile(configDir() / "PrinterList.xml").find("Ink Jet"), std::string::npos);

  // All confirmed: both go.
  messages.clear();
  select({"Laser", "Open on PC"});
  answers = {true, true};
  window->removeSelectedPrinters(true);
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(printerRows().isEmpty());
}

TEST_F(Window, RenameRefusesTakenNamesAndKeepsTheRowsState)
{
  writeSettings(1);
  launch();
  struct Case
  {
    const char *newName;
    const char *message; // "" when accepted
  };
  const Case cases[] = {
      {"Ink Jet", "The same printer name is exist."}, // another printer's name
      {"INK JET", "The same printer name is exist."}, // the same in other ASCII case
      {"Laser", "The same printer name is exist."},   // its own name
      {"  ", "The printer's name can't be empty"},    // blank: the row would vanish
      {"Front Desk 2", ""},                           // a name ending in a digit
  };
  for (const Case &c : cases)
  {
    messages.clear();
    select({printerRow("Laser") ? "Laser" : "Front Desk 2"});
    newName = QString(c.newName);
    window->renameSelectedPrinter();
    pumpUntil([] { return false; }, 100ms);
    if (*c.message)
    {
      ASSERT_EQ(messages.size(), 1u) << c.newName;
      EXPECT_EQ(messages[0].text, c.message);
      EXPECT_EQ(messages[0].title, std::string(c.newName) == "  " ? "ERROR" : "Velmora");
      EXPECT_EQ(printerRows().size(), 2) << c.newName;
    }
    else
      EXPECT_TRUE(messages.empty()) << c.newName;
  }
  // The row carries the state digit after the new name, and the list drops exactly one character.
  ASSERT_NE(printerRow("Front Desk 2"), nullptr);
  EXPECT_EQ(printerRow("Front Desk 2")->text(1), "Front Desk 20");
  EXPECT_EQ(CSkinListCtrl::stateText("Front Desk 20"), "Idle");
  EXPECT_EQ(CSkinListCtrl::stateText("Front Desk 21"), "Printing");
  EXPECT_EQ(CSkinListCtrl::stateText("Front Desk 2x"), "offline");
  // Cancelling the dialog changes nothing.
  newName.reset();
  select({"Front Desk 2"});
  window->renameSelectedPrinter();
  EXPECT_NE(printerRow("Front Desk 2"), nullptr);
}

TEST(RenameDialog, ANameWithAnAtSignOrABlankNameKeepsTheDialogOpen)
{
  QVInputNameDialog dialog("Laser");
  EXPECT_EQ(dialog.windowTitle(), "Rename");
  std::vector<std::string> warnings;
  dialog.warn = [&](const QString &title, const QString &text) {
    warnings.push_back(title.toStdString() + ": " + text.toStdString());
  };
  dialog.show();
  dialog.edit()->setText("Laser@home");
  dialog.okay()->click();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);
  EXPECT_EQ(warnings,
            std::vector<std::string>{"ERROR: The printer's name can't contain character '@'"});
  // An empty or blank name is refused the same way: such a printer would have no row.
  for (const char *blank : {"", "   ", " \t"})
  {
    warnings.clear();
    dialog.edit()->setText(blank);
    dialog.okay()->click();
    EXPECT_TRUE(dialog.isVisible()) << "\"" << blank << "\"";
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_EQ(warnings, std::vector<std::string>{"ERROR: The printer's name can't be empty"});
  }
  // Any other text is taken.
  dialog.edit()->setText(" Front ");
  dialog.okay()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.name(), " Front ");
}

TEST_F(Window, TheCheckboxSharesAndWithholdsAPrinter)
{
  writeSettings(1);
  launch();
  CSkinListCtrl *list = window->printerList();
  QTreeWidgetItem *laser = printerRow("Laser");
  ASSERT_NE(laser, nullptr);
  QRect cell = list->visualItemRect(laser);
  // A click on the checkbox image (left of the kind image) toggles it.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(cell.x() + 12, cell.center().y()));
  pumpUntil([] { return false; }, 100ms);
  auto enabled = [&](const std::string &name) {
    for (const PrinterInfo &info : window->core()->printerInfos())
      if (info.name == name)
        return info.isEnabled;
    return -1;
  };
  EXPECT_EQ(enabled("Laser"), 0);
  EXPECT_EQ(enabled("Ink Jet"), 1);
  EXPECT_EQ(printerRow("Laser")->checkState(0), Qt::Unchecked);
  // A click on the name only selects.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    QPoint(list->columnWidth(0) + 40, cell.center().y()));
  EXPECT_EQ(enabled("Laser"), 0);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(cell.x() + 12, cell.center().y()));
  pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(enabled("Laser"), 1);
}

class Jobs : public Window
{
protected:
  void SetUp() override
  {
    Window::SetUp();
    writeSettings(0, "<printerJobID>7</printerJobID>\r\n");
    fs::create_directories(dir_ / "spool");
    test::writeFile(dir_ / "spool" / "photo.jpg", "jpeg");
    auto record = [&](const char *id, const char *file, int type, bool exists) {
      JobRecord r;
      r.jobId = id;
      r.fileName = file;
      r.fullFileName = (dir_ / "spool" / file).string();
      if (!exists)
        r.fullFileName = (dir_ / "gone" / file).string();
      r.printerName = type == 0 ? "Laser" : "Folder";
      r.printerType = type;
      r.printState = 1;
      r.fileFormat = "image/jpeg";
      r.printTime = "2026-12-01 10:00";
      return r;
    };
    // Newest first.
    writeJobHistoryFile((configDir() / "PrinterJob.xml").string(),
                        {record("AAAAAAA1", "photo.jpg", 2, true),
                         record("AAAAAAA2", "report.pdf", 0, true),
                         record("AAAAAAA3", "lost.pdf", 2, false)});
    launch();
  }
  QTreeWidgetItem *jobRow(int i) { return window->jobList()->topLevelItem(i); }
};

TEST_F(Jobs, OpenRevealAndTheirRefusals)
{
  ASSERT_EQ(window->jobList()->topLevelItemCount(), 3);
  EXPECT_EQ(jobRow(0)->text(1), "photo.jpg0");
  EXPECT_EQ(jobRow(1)->text(1), "report.pdf1"); // went to a PC printer: drawn grey
  EXPECT_EQ(jobRow(0)->text(3), "AAAAAAA1");

  // The menu's first two items are greyed for a job that went to a PC printer.
  for (int row : {0, 1})
  {
    window->jobList()->clearSelection();
    jobRow(row)->setSelected(true);
    std::unique_ptr<CSkinMenu> menu(window->buildJobMenu());
    QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Open");
    EXPECT_EQ(actions[0]->isEnabled(), row == 0);
    EXPECT_EQ(actions[1]->isEnabled(), row == 0);
    EXPECT_TRUE(actions[2]->isEnabled());
    EXPECT_TRUE(actions[3]->isEnabled());
  }

  window->openJob(jobRow(1), true); // double click on a PC printer's job: nothing
  EXPECT_TRUE(launcher.opened.empty());
  EXPECT_TRUE(messages.empty());
  window->openJob(jobRow(0), true);
  EXPECT_EQ(launcher.opened, std::vector<std::string>{(dir_ / "spool" / "photo.jpg").string()});
  window->openJob(jobRow(2), false); // its file is gone
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "The file does not exist or is damaged!");
  window->jobList()->clearSelection();
  jobRow(0)->setSelected(true);
  window->revealJob();
  EXPECT_EQ(launcher.revealed, std::vector<std::string>{(dir_ / "spool" / "photo.jpg").string()});
  window->jobList()->clearSelection();
  jobRow(2)->setSelected(true);
  window->revealJob();
  EXPECT_EQ(messages.size(), 2u);
}

TEST_F(Jobs, DeleteAndClearAllEditTheHistoryAndKeepTheDocuments)
{
  window->jobList()->clearSelection();
  jobRow(0)->setSelected(true);
  jobRow(2)->setSelected(true);
  window->deleteSelectedJobs();
  ASSERT_EQ(window->jobList()->topLevelItemCount(), 1);
  EXPECT_EQ(jobRow(0)->text(3), "AAAAAAA2");
  std::string history = test::readFile(configDir() / "PrinterJob.xml");
  EXPECT_EQ(history.find("AAAAAAA1"), std::string::npos);
  EXPECT_NE(history.find("AAAAAAA2"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "spool" / "photo.jpg"));

  window->clearAllJobs();
  EXPECT_EQ(window->jobList()->topLevelItemCount(), 0);
  EXPECT_EQ(test::readFile(configDir() / "PrinterJob.xml").find("AAAAAAA2"), std::string::npos);
  EXPECT_NE(test::readFile(configDir() / "Settings.xml").find("<printerJobID>0</printerJobID>"),
            std::string::npos);
}

// The printer menu's exports: the core's texts land in the files chosen; a cancel at any step
// writes nothing, and a bad domain is refused with the reason.
TEST_F(Window, ExportsTheZoneAndTheProfileIntoTheChosenFiles)
{
  writeSettings(1);
  launch();
  const fs::path zoneFile = dir_ / "exports" / "printers.zone";
  const fs::path profileFile = dir_ / "exports" / "Velmora.mobileconfig";
  fs::create_directories(zoneFile.parent_path());

  domainAnswer.reset();
  saveAs = QString::fromStdString(zoneFile.string());
  window->exportZoneCommand();
  domainAnswer = "print.example.com";
  saveAs.reset();
  window->exportZoneCommand();
  EXPECT_FALSE(fs::exists(zoneFile)) << "cancelled";
  EXPECT_TRUE(messages.empty());

  saveAs = QString::fromStdString(zoneFile.string());
  window->exportZoneCommand();
  EXPECT_EQ(suggestedNames.back(), "print.example.com.zone");
  const std::string zone = test::readFile(zoneFile);
  for (const char *instance : {"Laser", "Ink\\032Jet"})
    for (const char *type : {"_ipp._tcp", "_ipps._tcp"})
      EXPECT_NE(zone.find(std::string("\n") + type + ".print.example.com.\t3600\tIN\tPTR\t" +
                          instance + "." + type + ".print.example.com.\n"),
                std::string::npos)
          << zone;

  domainAnswer = "bad domain";
  window->exportZoneCommand();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Can't export the records: the domain \"bad domain\" holds \" \"; "
                              "only letters, digits, \"-\" and \"_\" are allowed.");
  messages.clear();

  // The profile names this machine's first address; without one it is refused.
  saveAs = QString::fromStdString(profileFile.string());
  window->exportProfileCommand();
  if (machineAddresses().empty())
  {
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find("No network address of this machine is known"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(profileFile));
  }
  else
  {
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(suggestedNames.back(), "Velmora.mobileconfig");
    const std::string profile = test::readFile(profileFile);
    EXPECT_NE(profile.find("<string>com.apple.airprint</string>"), std::string::npos);
    EXPECT_NE(profile.find("<string>" + machineAddresses().front() + "</string>"),
              std::string::npos);
  }
}

TEST_F(Window, ADocumentPrintedToAFolderPrinterShowsUpInTheJobView)
{
  writeSettings(0);
  launch();
  fs::create_directories(dir_ / "saved");
  chosenFolder = QString::fromStdString((dir_ / "saved").string());
  window->addPrinterCommand(kCmdSaveInFolder);
  ASSERT_EQ(printerRows().size(), 1);
  std::string resource;
  for (const PrinterItem &item : window->core()->printerItems())
    resource = item.printerResourceURL.rfind('/', 0) == 0 ? item.printerResourceURL
                                                          : "/" + item.printerResourceURL;
  ASSERT_FALSE(resource.empty());
  test::writeFile(dir_ / "page.pdf", "%PDF-1.4\n%%EOF\n");
  ASSERT_EQ(test::printFile(unsigned(port), resource, (dir_ / "page.pdf").string(),
                            "application/pdf", "page"),
            IPP_STATUS_OK);
  ASSERT_TRUE(pumpUntil([&] { return window->jobList()->topLevelItemCount() == 1; }));
  EXPECT_EQ(window->jobList()->topLevelItem(0)->text(0), "1");
  // The receiving animation and the blinking stop once the document is in.
  ASSERT_TRUE(pumpUntil([&] { return !window->trayBlinking(); }));
  EXPECT_FALSE(window->findChild<CPictureEx *>("busy")->isVisible());

  window->showJobView();
  EXPECT_TRUE(window->jobList()->isVisible());
  EXPECT_FALSE(window->printerList()->isVisible());
  EXPECT_FALSE(window->findChild<CPngButton *>("ADDPRINTER")->isVisible());
  EXPECT_TRUE(window->findChild<CPngButton *>("PRINTERJOBPNG")->isVisible());
  window->showPrinterView();
  EXPECT_TRUE(window->printerList()->isVisible());
  EXPECT_TRUE(window->findChild<CPngButton *>("DELETEPRINTER")->isVisible());
}

// An upload that ends without a document (the client goes away in the middle) still ends
// "Receiving...", the busy animation and the tray blink.
TEST_F(Window, AnUploadCutOffEndsTheReceivingIndicator)
{
  writeSettings(0);
  launch();
  window->addPrinterCommand(kCmdOpenOnPC);
  ASSERT_EQ(printerRows().size(), 1);
  ipp_t *req = ippNewRequest(IPP_OP_PRINT_JOB);
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/open-on-pc";
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  http_t *http =
      httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  ASSERT_NE(http, nullptr);
  ASSERT_EQ(cupsSendRequest(http, req, "/ipp/print/open-on-pc", ippLength(req) + (1 << 20)),
            HTTP_STATUS_CONTINUE);
  std::string part = "%PDF-1.4 " + std::string(4000, 'x');
  cupsWriteRequestData(http, part.data(), part.size());
  httpFlushWrite(http);
  ASSERT_TRUE(pumpUntil([&] { return window->trayBlinking(); }));
  EXPECT_EQ(window->findChild<QLabel *>("message")->text(), "Receiving...");
  httpClose(http);
  ippDelete(req);
  ASSERT_TRUE(pumpUntil([&] { return !window->trayBlinking(); }));
  EXPECT_FALSE(window->findChild<CPictureEx *>("busy")->isVisible());
  EXPECT_EQ(window->findChild<QLabel *>("message")->text(), "");
}

// The program chooser of "Open with App" takes an application's desktop entry or a program;
// a file that can't be started is refused when chosen, with the reason.
TEST_F(Window, OpenWithAppRefusesWhatCannotBeStarted)
{
  writeSettings(0);
  launch();
  test::writeFile(dir_ / "notes.sh", "#!/bin/sh\n"); // a script without the execute bit
  test::writeFile(dir_ / "link.desktop", "[Desktop Entry]\nType=Link\nURL=https://example.org\n");
  test::writeFile(dir_ / "viewer.desktop",
                  "[Desktop Entry]\nType=Application\nName=Viewer\nExec=true %f\n");
  for (const char *refused : {"notes.sh", "link.desktop"})
  {
    messages.clear();
    chosenProgram = QString::fromStdString((dir_ / refused).string());
    window->addPrinterCommand(kCmdOpenWithApp);
    ASSERT_EQ(messages.size(), 1u) << refused;
    EXPECT_EQ(messages[0].text.rfind("Failed to add printer: ", 0), 0u) << messages[0].text;
    EXPECT_NE(messages[0].text.find(refused), std::string::npos) << messages[0].text;
    EXPECT_TRUE(printerRows().isEmpty());
  }
  messages.clear();
  chosenProgram = QString::fromStdString((dir_ / "viewer.desktop").string());
  window->addPrinterCommand(kCmdOpenWithApp);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(printerRows(), QStringList{"Open With \"viewer\"0"});
}

TEST_F(Window, TheSwitchStopsAndStartsTheService)
{
  writeSettings(1);
  launch();
  window->findChild<CPngButton *>("HOSTON")->click();
  ASSERT_TRUE(
      pumpUntil([&] { return window->findChild<QLabel *>("status")->text() == "Stopped"; }));
  EXPECT_TRUE(window->findChild<CPngButton *>("HOSTOFF")->isVisible());
  EXPECT_FALSE(window->findChild<CPngButton *>("HOSTON")->isVisible());
  EXPECT_EQ(window->findChild<QLabel *>("message")->text(), "Server has been shut down");
  EXPECT_NE(test::printerStatus(unsigned(port), "/"), IPP_STATUS_OK);

  window->findChild<CPngButton *>("HOSTOFF")->click();
  ASSERT_TRUE(
      pumpUntil([&] { return window->findChild<QLabel *>("status")->text() == "Running..."; }));
  EXPECT_TRUE(window->findChild<CPngButton *>("HOSTON")->isVisible());
  EXPECT_EQ(printerRows().size(), 2);
  ASSERT_TRUE(
      test::waitUntil([&] { return test::printerStatus(unsigned(port), "/") == IPP_STATUS_OK; }));
}

TEST_F(Window, AutorunStartsHiddenAndAnotherStartShowsTheWindow)
{
  writeSettings(1);
  launch(true);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(printerRows().size(), 2); // the service started all the same
  window->core()->requestShowWindow();
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));
}

TEST_F(Window, WithoutTheDaemonTheWindowShowsHowToInstallItAndQuitWritesNothing)
{
  writeSettings(1);
  fs::remove(configDir() / "Settings.xml");
  launch(false, false);
  EXPECT_TRUE(window->daemonMissing());
  EXPECT_EQ(window->core(), nullptr);
  EXPECT_FALSE(window->printerList()->isVisible());
  EXPECT_FALSE(window->findChild<CPngButton *>("HOSTON")->isVisible());
  EXPECT_FALSE(window->findChild<CPngButton *>("ADVANCED")->isVisible());
  QLabel *text = window->findChild<QLabel *>("daemonText");
  ASSERT_TRUE(text->isVisible());
  EXPECT_EQ(text->text().toStdString(), dnssdErrorText(DnssdCheck::CannotStart));
  EXPECT_TRUE(window->findChild<QAbstractButton *>("installAvahi")->isVisible());
  EXPECT_NE(logText().find("Can not start avahi-daemon!"), std::string::npos);
  // The picture of the error state, kept with the other screenshots.
  QImage shot = window->grab().toImage();
  fs::create_directories(VELMORA_BINARY_DIR "/tests/app/ui/screenshots");
  shot.save(VELMORA_BINARY_DIR "/tests/app/ui/screenshots/offscreen-daemon-missing.png");
  EXPECT_EQ(shot.pixelColor(455, 20), QColor(240, 240, 245)); // no view switch
  EXPECT_EQ(shot.pixelColor(14, 317), QColor(240, 240, 245)); // no service switch
  // The window's links (the Avahi note, the contact line, the logo) open the manual's sections.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(450, 435));
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(60, 430));
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(60, 505));
  std::string manual = fileUri(executableDirectory() + "/" + kManualFileName);
  EXPECT_EQ(launcher.opened,
            (std::vector<std::string>{manual + "#avahi", manual + "#support", manual}));
  // "Install Avahi" explains; OK quits without writing any file.
  bool quit = false;
  QObject::connect(window.get(), &CVelmoraDlg::quitRequested, [&] { quit = true; });
  answers = {true};
  window->findChild<QAbstractButton *>("installAvahi")->click();
  EXPECT_TRUE(quit);
  EXPECT_FALSE(fs::exists(configDir() / "Settings.xml"));
  EXPECT_FALSE(fs::exists(configDir() / "PrinterList.xml"));
  EXPECT_FALSE(fs::exists(configDir() / "PrinterJob.xml"));
}

TEST_F(Window, QuitSavesTheFilesAndStopsTheService)
{
  writeSettings(1);
  launch();
  bool quit = false;
  QObject::connect(window.get(), &CVelmoraDlg::quitRequested, [&] { quit = true; });
  window->trayCommand(kCmdTrayQuit);
  EXPECT_TRUE(quit);
  EXPECT_NE(test::readFile(configDir() / "PrinterList.xml").find("Laser"), std::string::npos);
  EXPECT_TRUE(fs::exists(configDir() / "PrinterJob.xml"));
  EXPECT_NE(test::printerStatus(unsigned(port), "/"), IPP_STATUS_OK);
  EXPECT_NE(logText().find("notifyAppIconDelete"), std::string::npos);
}

// Quit with a document still being opened stops it rather than wait for it: the window is
// gone at once and the job is in the history as not done.
TEST_F(Window, QuitStopsADocumentStillBeingProcessed)
{
  // The opener runs until its marker goes (the test removes it, or the test's folder goes).
  fs::path bin = dir_ / "bin", started = dir_ / "opener-started";
  test::writeFile(bin / "xdg-open", "#!/bin/sh\ntouch '" + started.string() +
                                        "'\ni=0\n"
                                        "while [ -e '" +
                                        started.string() +
                                        "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  writeSettings(1);
  launch();
  ASSERT_TRUE(window->core()->addOpenOnPCPrinter().ok);
  std::string resource;
  for (const PrinterItem &item : window->core()->printerItems())
    if (item.printerType == 1)
      resource = "/" + item.setting.settings_rp;
  ASSERT_FALSE(resource.empty());
  fs::path source = dir_ / "memo.pdf";
  test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  ASSERT_EQ(test::printFile(unsigned(port), resource, source.string(), "application/pdf", "memo"),
            IPP_STATUS_OK);
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(started); }));

  bool quit = false;
  QObject::connect(window.get(), &CVelmoraDlg::quitRequested, [&] { quit = true; });
  window->trayCommand(kCmdTrayQuit);
  EXPECT_TRUE(quit);
  EXPECT_FALSE(window->isVisible());
  std::vector<JobRecord> jobs = window->core()->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].printState, 0);
  fs::remove(started);
  setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(Window, TrayCommandsAndClosingOnlyHides)
{
  writeSettings(1);
  launch();
  std::unique_ptr<CSkinMenu> menu(window->buildTrayMenu());
  QStringList texts;
  for (QAction *action : menu->actions())
    texts << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(texts, (QStringList{"Turn ON/OFF Server", "Show Window", "Settings",
                                "Web Administration", "-", "Help", "-", "About", "Quit"}));

  window->trayCommand(kCmdTrayAbout);
  auto *about = window->findChild<QVAboutSoftwareDialog *>();
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->isVisible());
  EXPECT_EQ(about->findChild<QLabel *>("version1053")->text(), "Version 2.8.3.0");
  // About tells where the files are.
  EXPECT_EQ(about->findChild<QLabel *>("files")->text().toStdString(),
            "Settings: " + configDir().string() +
                "\nLog: " + (dir_ / "program" / LOG_FILE_NAME).string());
  window->trayCommand(kCmdTrayLog);
  EXPECT_EQ(launcher.revealed,
            std::vector<std::string>{(dir_ / "program" / LOG_FILE_NAME).string()});
  // The maker's pages are the local manual's sections (the test's build puts the manual
  // beside it, as the program's does).
  window->trayCommand(kCmdTrayProductPage);
  window->trayCommand(kCmdTraySupport);
  window->trayCommand(kCmdTrayFollow);
  window->trayCommand(kCmdTrayManual);
  std::string manual = fileUri(executableDirectory() + "/" + kManualFileName);
  EXPECT_EQ(launcher.opened,
            (std::vector<std::string>{manual, manual + "#support", manual + "#updates", manual}));
  window->trayCommand(kCmdTrayUpdate);
  ASSERT_FALSE(launcher.updaters.empty());
  EXPECT_TRUE(launcher.updaters.back());
  EXPECT_TRUE(messages.empty());

  // The close box hides the window (to the tray, or minimised where there is none); the
  // service runs on.
  window->close();
  pumpUntil([] { return false; }, 100ms);
  EXPECT_TRUE(!window->isVisible() || window->isMinimized());
  EXPECT_EQ(test::printerStatus(unsigned(port), "/"), IPP_STATUS_OK);
  window->trayCommand(kCmdTrayShow);
  EXPECT_TRUE(window->isVisible());

  // "Turn ON/OFF Server" stops a running service.
  window->trayCommand(kCmdTrayToggle);
  ASSERT_TRUE(
      pumpUntil([&] { return window->findChild<QLabel *>("status")->text() == "Stopped"; }));
}

// The answer's head of a plain GET to the window's service on 127.0.0.1 (path with query).
std::string httpHead(unsigned port, const std::string &path)
{
  int fd = test::connectLoopback(port);
  if (fd < 0)
    return "";
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (write(fd, request.data(), request.size()) == ssize_t(request.size()))
  {
    char buffer[4096];
    for (ssize_t got; answer.find("\r\n\r\n") == std::string::npos &&
                      (got = read(fd, buffer, sizeof buffer)) > 0;)
      answer.append(buffer, std::size_t(got));
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n\r\n"));
}

// "Web Administration" in the tray menu opens the core's one-time sign-in link with the
// desktop's opener: the link is the running service's own (it opens a session once).
TEST_F(Window, WebAdministrationOpensTheSignInLinkInTheBrowser)
{
  web::WebAdmin::install();
  writeSettings(0);
  launch();
  window->trayCommand(kCmdTrayWebAdmin);
  ASSERT_EQ(launcher.opened.size(), 1u);
  std::string prefix = "http://127.0.0.1:" + std::to_string(port);
  std::string link = launcher.opened[0];
  ASSERT_EQ(link.rfind(prefix + "/admin/link?t=", 0), 0u) << link;
  EXPECT_TRUE(messages.empty());
  std::string head = httpHead(unsigned(port), link.substr(prefix.size()));
  EXPECT_EQ(head.rfind("HTTP/1.1 303", 0), 0u) << head;
  EXPECT_NE(head.find("Set-Cookie: velmora_session="), std::string::npos) << head;
  // Used once: the same link opens nothing again; the next command gets a new one.
  EXPECT_EQ(httpHead(unsigned(port), link.substr(prefix.size())).rfind("HTTP/1.1 403", 0), 0u);
  window->trayCommand(kCmdTrayWebAdmin);
  ASSERT_EQ(launcher.opened.size(), 2u);
  EXPECT_NE(launcher.opened[1], link);
  EXPECT_EQ(
      httpHead(unsigned(port), launcher.opened[1].substr(prefix.size())).rfind("HTTP/1.1 303", 0),
      0u);

  // With the service stopped there is nothing to open: the user is told why.
  window->trayCommand(kCmdTrayToggle);
  ASSERT_TRUE(pumpUntil([&] { return !window->core()->serviceRunning(); }));
  window->trayCommand(kCmdTrayWebAdmin);
  EXPECT_EQ(launcher.opened.size(), 2u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].text.find("while the service runs"), std::string::npos);
  CVelmoraCore::setHttpFrontEndFactory(nullptr);
}

// ---- Settings --------------------------------------------------------------------------------

class Settings : public Window
{
protected:
  void SetUp() override
  {
    Window::SetUp();
    writeSettings(1);
    launch();
    window->openSettings();
    dialog = window->settingsDialog();
    ASSERT_TRUE(dialog);
  }
  // Count of service restarts the log tells of.
  int restarts()
  {
    std::string log = logText();
    int n = 0;
    for (std::size_t at = log.find("restart IPP Host"); at != std::string::npos;
         at = log.find("restart IPP Host", at + 1))
      n++;
    return n;
  }
  QPointer<QVSettingsDialog> dialog;
};

TEST_F(Settings, TheGeneralPagesChecks)
{
  fs::create_directories(dir_ / "other");
  struct Case
  {
    const char *port, *folder, *formats;
    const char *refusal; // "" when accepted
  };
  const std::string spool = (dir_ / "spool").string(), missing = (dir_ / "missing").string(),
                    other = (dir_ / "other").string();
  const std::string formats = "application/pdf,image/urf";
  const Case cases[] = {
      {"1023", spool.c_str(), formats.c_str(), "You can only change port number in 1024~65535!"},
      {"65536", spool.c_str(), formats.c_str(), "You can only change port number in 1024~65535!"},
      {"8868 ", spool.c_str(), formats.c_str(), "You can only change port number in 1024~65535!"},
      {"", spool.c_str(), formats.c_str(), "You can only change port number in 1024~65535!"},
      {"-1024", spool.c_str(), formats.c_str(), "You can only change port number in 1024~65535!"},
      {"010240", spool.c_str(), formats.c_str(), "You can only change port number in 1024~65535!"},
      {"01024", missing.c_str(), formats.c_str(),
       "The word directory does not exist. Please enter the correct directory"},
      {"01024", spool.c_str(), "a,b,c",
       "The print formats is wrong. Please enter the correct print formats"},
      {"01024", other.c_str(), "a,b,cd", ""},
  };
  for (const Case &c : cases)
  {
    messages.clear();
    dialog->portEdit()->setText(c.port);
    dialog->folderEdit()->setText(QString::fromStdString(c.folder));
    dialog->formatsEdit()->setText(c.formats);
    bool accepted = dialog->acceptSettings();
    EXPECT_EQ(accepted, !*c.refusal) << c.port << " " << c.formats;
    if (*c.refusal)
    {
      ASSERT_EQ(messages.size(), 1u) << c.port;
      EXPECT_EQ(messages[0].text, c.refusal);
      EXPECT_EQ(messages[0].icon, MessageIcon::Warning);
      // A refused folder or format list gets its value at opening back.
      if (std::string(c.refusal).find("directory") != std::string::npos)
        EXPECT_EQ(dialog->folderEdit()->text().toStdString(), spool);
      if (std::string(c.refusal).find("formats") != std::string::npos)
        EXPECT_NE(dialog->formatsEdit()->text().toStdString(), "a,b,c");
    }
  }
  SettingsValues values = window->core()->settingsValues();
  EXPECT_EQ(values.portNumber, 1024);
  EXPECT_EQ(values.workFolder, other);
  EXPECT_EQ(values.printFormats, "a,b,cd");
}

// A listening socket on 127.0.0.1:port, or -1 when the port is taken already.
int holdLoopbackPort(unsigned port)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 &&
      (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0))
  {
    close(fd);
    fd = -1;
  }
  return fd;
}

TEST_F(Settings, TheDefaultPortTickWritesThePortAndRestartsTheService)
{
  EXPECT_TRUE(dialog->portEdit()->isEnabled());
  dialog->defaultPort()->setChecked(true);
  EXPECT_EQ(dialog->portEdit()->text(), "8868");
  EXPECT_FALSE(dialog->portEdit()->isEnabled());
  int before = restarts();
  // The test holds 8868 on loopback (unless another program has it already), so that the
  // restarted service cannot listen on the product's port on every interface of this machine.
  int held = holdLoopbackPort(8868);
  dialog->okButton()->click();
  EXPECT_TRUE(
      pumpUntil([&] { return window->findChild<QLabel *>("status")->text() == "Stopped"; }));
  if (held >= 0)
    close(held);
  EXPECT_FALSE(dialog);
  EXPECT_EQ(restarts(), before + 1);
  SettingsValues values = window->core()->settingsValues();
  EXPECT_EQ(values.portNumber, 8868);
  EXPECT_EQ(values.isDefaultPortNumber, 1);
  EXPECT_NE(test::readFile(configDir() / "Settings.xml").find("<portNumber>8868</portNumber>"),
            std::string::npos);
}

TEST_F(Settings, AChangedPortMovesTheService)
{
  int newPort = int(test::freePort());
  dialog->portEdit()->setText(QString::number(newPort));
  ASSERT_TRUE(dialog->acceptSettings());
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::printerStatus(unsigned(newPort), "/") == IPP_STATUS_OK; }, 20s));
  ASSERT_TRUE(
      pumpUntil([&] { return window->findChild<QLabel *>("status")->text() == "Running..."; }));
  EXPECT_NE(test::printerStatus(unsigned(port), "/"), IPP_STATUS_OK);
}

// A restart on a port another program holds: the service cannot come up there and the window
// says so (stopped, the switch off) instead of showing it restarting for ever; the old port
// is let go.
TEST_F(Settings, ARestartOnATakenPortEndsStopped)
{
  int taken = 0;
  int holder = test::listenLoopback(&taken);
  ASSERT_GE(holder, 0);
  int before = restarts();
  dialog->portEdit()->setText(QString::number(taken));
  ASSERT_TRUE(dialog->acceptSettings());
  EXPECT_TRUE(
      pumpUntil([&] { return window->findChild<QLabel *>("status")->text() == "Stopped"; }));
  EXPECT_EQ(restarts(), before + 1);
  EXPECT_TRUE(window->findChild<CPngButton *>("HOSTOFF")->isVisible());
  EXPECT_FALSE(window->findChild<CPngButton *>("HOSTON")->isVisible());
  EXPECT_NE(test::printerStatus(unsigned(port), "/"), IPP_STATUS_OK);
  EXPECT_EQ(window->core()->settingsValues().portNumber, taken);
  close(holder);
}

TEST_F(Settings, StartAtLoginAndTheUpdateFrequencyRestartNothing)
{
  int before = restarts();
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  EXPECT_FALSE(dialog->startAtLogin()->isChecked());
  dialog->startAtLogin()->setChecked(true);
  dialog->manualUpdates()->setChecked(true);
  EXPECT_FALSE(dialog->frequency()->isEnabled());
  dialog->okButton()->click();
  ASSERT_TRUE(pumpUntil([&] { return !dialog; }));
  std::string entry = test::readFile(dir_ / "config" / "autostart" / "velmora.desktop");
  EXPECT_NE(entry.find("Exec=\"" + executablePath() + "\" -autorun\n"), std::string::npos) << entry;
  EXPECT_EQ(window->core()->settingsValues().isAppPowerboot, 1);
  EXPECT_EQ(window->core()->settingsValues().updatetypeflag, 0);
  EXPECT_NE(test::readFile(configDir() / "Settings.xml").find("<updatetypeflag>0</updatetypeflag>"),
            std::string::npos);

  // Turned off again, and weekly checks: the entry goes.
  window->openSettings();
  QPointer<QVSettingsDialog> second = window->settingsDialog();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->startAtLogin()->isChecked());
  EXPECT_TRUE(second->manualUpdates()->isChecked());
  second->startAtLogin()->setChecked(false);
  second->notifyUpdates()->setChecked(true);
  second->frequency()->setCurrentIndex(1);
  EXPECT_EQ(second->updateTypeFlag(), 2);
  ASSERT_TRUE(second->acceptSettings());
  EXPECT_FALSE(fs::exists(dir_ / "config" / "autostart" / "velmora.desktop"));
  EXPECT_EQ(window->core()->settingsValues().updatetypeflag, 2);
  EXPECT_EQ(restarts(), before);
  EXPECT_EQ(window->findChild<QLabel *>("status")->text(), "Running...");
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Settings, PagesFirewallAndUpdates)
{
  EXPECT_EQ(dialog->windowTitle(), "Settings");
  ASSERT_EQ(dialog->pageList()->count(), 3);
  EXPECT_EQ(dialog->pageStack()->currentIndex(), 0);
  dialog->pageList()->setCurrentRow(1);
  EXPECT_EQ(dialog->pageStack()->currentWidget()->objectName(), "QVSettingsDialog_Updater");
  // Update notification every boot by default.
  EXPECT_TRUE(dialog->notifyUpdates()->isChecked());
  EXPECT_EQ(dialog->frequency()->currentText(), "Every Boot");
  EXPECT_EQ(dialog->updateTypeFlag(), 1);

  // Every button shows its whole text at its fixed width ("Learn more..." has 70 pixels).
  for (QPushButton *button : dialog->findChildren<QPushButton *>())
    EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width() - 4)
        << button->text().toStdString();

  // "Learn more..." and the firewall guide open the manual's sections.
  for (QPushButton *button : dialog->findChildren<QPushButton *>())
    if (button->text() == "Learn more..." || button->text() == "Visit Firewall Guide")
      button->click();
  std::string manual = fileUri(executableDirectory() + "/" + kManualFileName);
  EXPECT_EQ(launcher.opened, (std::vector<std::string>{manual + "#formats", manual + "#firewall"}));

  // No firewall tool: the box says which ports to open.
  for (QPushButton *button : dialog->findChildren<QPushButton *>())
    if (button->text() == "Open Firewall")
      button->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].text.find("TCP port " + std::to_string(port)), std::string::npos)
      << messages[0].text;
  for (QPushButton *button : dialog->findChildren<QPushButton *>())
    if (button->text() == "Check For Updates...")
      button->click();
  // The automatic check at start (every boot) and the one asked for.
  pumpUntil([&] { return launcher.updaters.size() == 2; }, 2s);
  EXPECT_EQ(launcher.updaters, (std::vector<bool>{false, true}));
  // Opening again while it is open brings the same dialog forward.
  window->openSettings();
  EXPECT_EQ(window->settingsDialog(), dialog);
  dialog->cancelButton()->click();
  pumpUntil([&] { return !dialog; }, 2s);
  EXPECT_FALSE(dialog);
}

TEST_F(Window, WithoutAnUpdaterUpdatesComeWithThePackageManager)
{
  writeSettings(0);
  launcher.updater = false;
  launch();
  // The automatic check at start (every boot by default) stays silent.
  ASSERT_TRUE(pumpUntil([&] { return launcher.updaters.size() == 1; }, 2s));
  EXPECT_TRUE(messages.empty());
  window->trayCommand(kCmdTrayUpdate);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Check for Updates");
  EXPECT_EQ(messages[0].text, kPackageUpdateText);
}

// The access page: the core checks the listed networks (a refusal keeps the dialog open and
// changes nothing); the choice and the sign-in group reach the running service, and the
// general page's values do not undo them.
TEST_F(Settings, TheAccessPageSetsWhoMayPrintThroughTheCore)
{
  EXPECT_TRUE(dialog->localClients()->isChecked());
  EXPECT_FALSE(dialog->clientNetworks()->isEnabled());
  dialog->listedClients()->setChecked(true);
  EXPECT_TRUE(dialog->clientNetworks()->isEnabled());
  dialog->clientNetworks()->setText("10.0.0.0/33");
  dialog->loginGroup()->setText("printing");
  EXPECT_FALSE(dialog->acceptSettings());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].text.find("10.0.0.0/33"), std::string::npos) << messages[0].text;
  EXPECT_EQ(dialog->pageStack()->currentIndex(), 2);
  EXPECT_EQ(window->core()->accessSettings().allowedClients, "local");

  dialog->clientNetworks()->setText(" 127.0.0.1/32, ::1 ");
  EXPECT_TRUE(dialog->acceptSettings());
  EXPECT_EQ(window->core()->accessSettings().allowedClients, "127.0.0.1/32,::1/128");
  EXPECT_EQ(window->core()->accessSettings().loginGroup, "printing");
  EXPECT_EQ(access_policy_text(window->core()->registry().host().accessPolicy()),
            "127.0.0.1/32,::1/128");
  // Opened again, the dialog shows what is set.
  dialog->close();
  pumpUntil([&] { return !window->settingsDialog(); }, 2s);
  window->openSettings();
  dialog = window->settingsDialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->listedClients()->isChecked());
  EXPECT_EQ(dialog->clientNetworks()->text(), "127.0.0.1/32,::1/128");
  dialog->anyClients()->setChecked(true);
  EXPECT_TRUE(dialog->acceptSettings());
  EXPECT_EQ(window->core()->accessSettings().allowedClients, "any");
}

// The printer menu's toggles go through the core; a document for a printer that asks
// before opening waits in the list of waiting documents with its sender, Discard and Open
// answer it, and the job list shows who sent each job.
TEST_F(Window, AskingPrintersListWaitingDocumentsAndJobsShowTheirSender)
{
  writeSettings(0);
  launch();
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  test::writeFile(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string oldPath = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  window->addPrinterCommand(kCmdOpenOnPC);
  chosenFolder = QString::fromStdString((dir_ / "saved").string());
  fs::create_directories(dir_ / "saved");
  window->addPrinterCommand(kCmdSaveInFolder);
  ASSERT_EQ(printerRows().size(), 2);

  // A folder printer opens nothing: the core refuses, and the window tells why.
  QString folderPrinter = printerRows()[1].chopped(1);
  QString openPrinter = printerRows()[0].chopped(1);
  if (!folderPrinter.startsWith("Save"))
    std::swap(folderPrinter, openPrinter);
  select({folderPrinter});
  window->setSelectedPrinterAskBeforeOpen(true);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Only open-on-PC and app printers open documents");
  select({openPrinter});
  window->setSelectedPrinterRequireLogin(true);
  window->setSelectedPrinterRequireLogin(false);
  window->setSelectedPrinterAskBeforeOpen(true);
  for (const PrinterItem &item : window->core()->printerItems())
  {
    EXPECT_EQ(item.setting.settings_requireLogin, 0) << item.printerTitle;
    EXPECT_EQ(item.setting.settings_askBeforeOpen, item.printerTitle == openPrinter.toStdString())
        << item.printerTitle;
  }

  test::writeFile(dir_ / "page.pdf", "%PDF-1.4\n%%EOF\n");
  for (const char *name : {"refused", "wanted"})
  {
    ASSERT_EQ(test::printFile(unsigned(port), "/ipp/print/open-on-pc", (dir_ / "page.pdf").string(),
                              "application/pdf", name),
              IPP_STATUS_OK);
    ASSERT_TRUE(pumpUntil([&] {
      return window->pendingDialog() && window->pendingDialog()->list()->topLevelItemCount() == 1;
    }));
    QVPendingDialog *pending = window->pendingDialog();
    EXPECT_TRUE(pending->isVisible());
    QTreeWidgetItem *row = pending->list()->topLevelItem(0);
    EXPECT_EQ(row->text(1), openPrinter);
    EXPECT_EQ(row->text(2), name);
    EXPECT_EQ(row->text(3), "jo from 127.0.0.1");
    EXPECT_TRUE(pending->openButton()->isEnabled());
    QTest::mouseClick(std::string(name) == "wanted" ? pending->openButton()
                                                    : pending->discardButton(),
                      Qt::LeftButton);
    // Answered, the list closes.
    ASSERT_TRUE(pumpUntil([&] { return !window->pendingDialog(); }));
  }
  ASSERT_TRUE(pumpUntil([&] { return window->jobList()->topLevelItemCount() == 2; }));
  EXPECT_EQ(window->jobList()->topLevelItem(0)->text(4), "jo from 127.0.0.1");
  EXPECT_EQ(window->jobList()->topLevelItem(0)->text(0), "1");
  EXPECT_EQ(window->jobList()->topLevelItem(1)->text(4), "Discarded: jo from 127.0.0.1");
  EXPECT_EQ(window->jobList()->topLevelItem(1)->text(0), "0");
  setenv("PATH", oldPath.c_str(), 1);
}

// The whole answer (head and body) of a plain GET to the window's service on 127.0.0.1.
std::string httpGet(unsigned port, const std::string &path)
{
  int fd = test::connectLoopback(port);
  if (fd < 0)
    return "";
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (write(fd, request.data(), request.size()) == ssize_t(request.size()))
  {
    char buffer[4096];
    for (ssize_t got; answer.size() < (1u << 20) && (got = read(fd, buffer, sizeof buffer)) > 0;)
      answer.append(buffer, std::size_t(got));
  }
  close(fd);
  return answer;
}

// The Scanners tab lists every SANE device (SANE's test backend, two devices, from a private
// configuration) with its name and whether it is shared; its box shares and unshares, Rename
// renames, a taken name is refused with the list unchanged, and each change reaches the
// running service's eSCL answers at once. A change made through the core (as the command
// line makes it) shows in the open list.
TEST_F(Window, TheScannerTabSharesRenamesAndStopsSharingThePCsScanners)
{
  fs::path sane = dir_ / "sane";
  fs::create_directories(sane);
  test::writeFile(sane / "dll.conf", "test\n");
  test::writeFile(sane / "test.conf", "number_of_devices 2\n");
  setenv("SANE_CONFIG_DIR", sane.c_str(), 1);
  writeSettings(0);
  launch();
  unsigned servicePort = unsigned(port);
  auto capabilities = [&] { return httpGet(servicePort, "/eSCL/ScannerCapabilities"); };
  auto rowOf = [&](const char *device) -> QTreeWidgetItem * {
    QTreeWidget *list = window->scannerList();
    for (int i = 0; i < list->topLevelItemCount(); i++)
      if (list->topLevelItem(i)->data(0, Qt::UserRole).toString() == device)
        return list->topLevelItem(i);
    return nullptr;
  };

  window->showScannerView();
  EXPECT_TRUE(window->scannerView());
  EXPECT_FALSE(window->printerView());
  EXPECT_TRUE(window->scannerList()->isVisible());
  EXPECT_FALSE(window->printerList()->isVisible());
  EXPECT_TRUE(window->findChild<CPngButton *>("RENAMESCANNER")->isVisible());
  EXPECT_FALSE(window->findChild<CPngButton *>("ADDPRINTER")->isVisible());
  ASSERT_EQ(window->scannerList()->topLevelItemCount(), 2);
  for (const char *device : {"test:0", "test:1"})
  {
    QTreeWidgetItem *row = rowOf(device);
    ASSERT_NE(row, nullptr) << device;
    EXPECT_EQ(row->checkState(0), Qt::Unchecked) << device;
    EXPECT_EQ(row->text(1).toStdString(), device);
    EXPECT_EQ(row->text(2).toStdString(), "Not shared") << device;
  }
  EXPECT_EQ(capabilities().rfind("HTTP/1.1 404", 0), 0u);

  // Ticking the box shares the scanner under the name shown; the service answers for it.
  rowOf("test:0")->setCheckState(0, Qt::Checked);
  ASSERT_TRUE(pumpUntil([&] { return rowOf("test:0")->text(2) == "Shared"; }));
  EXPECT_TRUE(messages.empty());
  std::string answer = capabilities();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("<pwg:MakeAndModel>"), std::string::npos);

  // Rename: the list, the core and the service's answer carry the new name.
  window->scannerList()->setCurrentItem(rowOf("test:0"));
  newName = "Office Scanner";
  window->renameSelectedScanner();
  EXPECT_EQ(rowOf("test:0")->text(0).toStdString(), "Office Scanner");
  EXPECT_NE(capabilities().find("Office Scanner"), std::string::npos);

  // A name another scanner has is refused and told; nothing changes.
  window->scannerList()->setCurrentItem(rowOf("test:1"));
  window->renameSelectedScanner();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].text.find("another scanner is called"), std::string::npos)
      << messages[0].text;
  EXPECT_NE(rowOf("test:1")->text(0).toStdString(), "Office Scanner");
  EXPECT_EQ(rowOf("test:1")->checkState(0), Qt::Unchecked);

  // A device never shared can be renamed too: it keeps the name when shared later.
  newName = "Back Office";
  window->renameSelectedScanner();
  EXPECT_EQ(rowOf("test:1")->text(0).toStdString(), "Back Office");
  EXPECT_EQ(rowOf("test:1")->checkState(0), Qt::Unchecked);

  // Through the core, as the command line does it: the open list follows.
  EXPECT_TRUE(window->core()->shareScanner("test:1", "").ok);
  ASSERT_TRUE(pumpUntil([&] { return rowOf("test:1")->text(2) == "Shared"; }));
  EXPECT_EQ(rowOf("test:1")->text(0).toStdString(), "Back Office");
  EXPECT_EQ(rowOf("test:1")->checkState(0), Qt::Checked);

  // Unticking stops sharing: the first scanner's resource is gone from the service.
  rowOf("test:0")->setCheckState(0, Qt::Unchecked);
  ASSERT_TRUE(pumpUntil([&] { return rowOf("test:0")->text(2) == "Not shared"; }));
  EXPECT_EQ(capabilities().find("Office Scanner<"), std::string::npos);
  EXPECT_NE(capabilities().find("Back Office"), std::string::npos);
  rowOf("test:1")->setCheckState(0, Qt::Unchecked);
  ASSERT_TRUE(pumpUntil([&] { return rowOf("test:1")->text(2) == "Not shared"; }));
  EXPECT_EQ(capabilities().rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(messages.size(), 1u);

  // Back to the printers by the tab pair's left half.
  window->showPrinterView();
  EXPECT_FALSE(window->scannerList()->isVisible());
  EXPECT_TRUE(window->printerList()->isVisible());
  unsetenv("SANE_CONFIG_DIR");
}

} // namespace
} // namespace velmora

// fontconfig keeps a few allocations of its caches until the process ends.
extern "C" const char *__lsan_default_suppressions()
{
  return "leak:libfontconfig.so\n";
}

int main(int argc, char **argv)
{
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Qt's own runtime folder (the tests give Velmora theirs).
  std::string runtime = "/tmp/vq-" + std::to_string(getpid());
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
