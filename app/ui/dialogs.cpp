/*
 * Builds the desktop window's dialogs: renaming a printer, the about box, a three-page settings
 * dialog and the list of documents waiting for an answer. Positions and sizes are written in units
 * at 96 dpi and multiplied by a scale factor, either from the dialog's own DPI or from the main
 * window. The settings dialog copies the core's values when it opens and checks the edited fields
 * on OK. It applies the access page first and then the general and update values, and stays open
 * on any refusal. The pending dialog draws whatever list setDocuments is given and sends each Open
 * or Discard to the core by document id.
 */
#include "app/ui/dialogs.h"

#include "app/core/desktop_integration.h"
#include "app/ui/main_window.h"
#include "app/ui/skin.h"

#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace velmora {

namespace {

// A button keeps the width the layout gives it: where its text would be clipped (a long
// label in a narrow place, a wide desktop font) the text gets a smaller font instead.
void fitButtonText(QPushButton *button)
{
  // The room is the button width minus twice (frame width + 2). For example, a 100 px button with
  // a 1 px frame leaves 94 px for the text.
  const int room =
      button->width() -
      2 * (button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button) + 2);
  QFont font = button->font();
  // The loop runs at most 12 steps of 1 px or 0.5 pt each, so a 10 pt font shrinks to 4 pt at the
  // smallest, even if the text still doesn't fit.
  for (int step = 0; step < 12 && QFontMetrics(font).horizontalAdvance(button->text()) > room;
       step++)
  {
    // pixelSize is positive only for a font set in pixels; otherwise the font has a point size,
    // which is reduced instead.
    if (font.pixelSize() > 0)
      font.setPixelSize(font.pixelSize() - 1);
    else
      font.setPointSizeF(font.pointSizeF() - 0.5);
  }
  button->setFont(font);
}

} // namespace

// ---- Rename ----------------------------------------------------------------------------------

QVInputNameDialog::QVInputNameDialog(const QString &oldName, QWidget *parent) : QDialog(parent)
{
  setWindowTitle("Rename");
  setObjectName("QVInputNameDialog");
  // The scale comes from this dialog's logical DPI, so 144 dpi gives 1.5 and a dialog 480 by 195.
  double scale = logicalDpiX() / 96.0;
  setFixedSize(int(std::lround(320 * scale)), int(std::lround(130 * scale)));
  auto *prompt = new QLabel("Please input the new name:", this);
  prompt->setGeometry(int(16 * scale), int(12 * scale), int(288 * scale), int(22 * scale));
  m_edit = new QLineEdit(oldName, this);
  m_edit->setObjectName("edit1031");
  m_edit->setGeometry(int(16 * scale), int(40 * scale), int(288 * scale), int(26 * scale));
  m_okay = new QPushButton("Okay", this);
  m_okay->setDefault(true);
  m_okay->setGeometry(int(124 * scale), int(88 * scale), int(86 * scale), int(28 * scale));
  auto *cancel = new QPushButton("Cancel", this);
  cancel->setGeometry(int(218 * scale), int(88 * scale), int(86 * scale), int(28 * scale));
  connect(m_okay, &QPushButton::clicked, this, &QVInputNameDialog::okayClicked);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Both checks show their messages through warn, which by default opens a modal warning over this
  // dialog.
  warn = [this](const QString &title, const QString &text) {
    QMessageBox::warning(this, title, text);
  };
}

void QVInputNameDialog::okayClicked()
{
  // The '@' test comes first, so a name that breaks both rules shows only the '@' message; either
  // failure returns and leaves the dialog open for editing.
  if (m_edit->text().contains('@'))
  {
    warn("ERROR", "The printer's name can't contain character '@'");
    return;
  }
  if (printerNameIsBlank(m_edit->text().toStdString()))
  {
    warn("ERROR", kBlankNameText);
    return;
  }
  // Only a name that passes both checks ends the dialog with Accepted.
  QDialog::accept();
}

// ---- About -----------------------------------------------------------------------------------

QVAboutSoftwareDialog::QVAboutSoftwareDialog(double scale, const ProgramFiles &files,
                                             QWidget *parent)
    : QDialog(parent), m_scale(scale)
{
  setWindowTitle("About");
  setObjectName("QVAboutSoftwareDialog");
  // m_scale is kept so that paintEvent can place the icon at the same scale as the labels.
  setFixedSize(int(std::lround(300 * scale)), int(std::lround(250 * scale)));
  auto *name = new QLabel("Velmora", this);
  QFont font(uiFontFamily());
  font.setPixelSize(int(std::lround(20 * scale)));
  font.setBold(true);
  name->setFont(font);
  name->setGeometry(int(115 * scale), int(30 * scale), int(170 * scale), int(28 * scale));
  auto *version = new QLabel(QString("Version ") + kVersionText, this);
  version->setObjectName("version1053");
  version->setGeometry(int(115 * scale), int(60 * scale), int(170 * scale), int(22 * scale));
  // Where the program keeps its files: settings and lists, and the log with crash dumps.
  auto *where = new QLabel(QString("Settings: %1\nLog: %2")
                               .arg(QString::fromStdString(files.configurationFolder),
                                    files.logFile.empty() ? QString("not written")
                                                          : QString::fromStdString(files.logFile)),
                           this);
  where->setObjectName("files");
  where->setWordWrap(true);
  where->setTextInteractionFlags(Qt::TextSelectableByMouse);
  where->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  where->setGeometry(int(20 * scale), int(95 * scale), int(260 * scale), int(100 * scale));
  auto *ok = new QPushButton("OK", this);
  ok->setGeometry(int(200 * scale), int(205 * scale), int(80 * scale), int(28 * scale));
  connect(ok, &QPushButton::clicked, this, &QDialog::hide);
}

void QVAboutSoftwareDialog::paintEvent(QPaintEvent *)
{
  QPainter p(this);
  p.fillRect(rect(), QColor(240, 240, 245));
  // The icon goes left of the name and version labels, which start at x = 115 units.
  drawSkinImage(&p, QRectF(50 * m_scale, 24 * m_scale, 48 * m_scale, 48 * m_scale), "DEFAULT");
}

// ---- Settings --------------------------------------------------------------------------------

QVSettingsDialog::QVSettingsDialog(CVelmoraDlg *main)
    : QDialog(main, Qt::Window), m_main(main), m_scale(main->scale())
{
  setObjectName("QVSettingsDialog");
  setWindowTitle("Settings");
  setWindowIcon(main->windowIcon());
  setFixedSize(int(std::lround(640 * m_scale)), int(std::lround(480 * m_scale)));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(240, 240, 245));
  setPalette(pal);
  setAutoFillBackground(true);
  QFont font(uiFontFamily());
  font.setPixelSize(int(std::lround(13 * m_scale)));
  setFont(font);

  // m_opened is the snapshot taken when the dialog opens. Refused fields are reset from it, and it
  // supplies the stored update flag.
  m_opened = main->core()->settingsValues();

  m_pages = new CListBoxEx(m_scale, this);
  m_pages->setObjectName("pageList30012");
  // The rows must stay in the same order as the pages added to m_stack, since the row number is
  // used as the stack index; acceptAccess relies on Access being row 2.
  m_pages->addItems({"General", "Update", "Access"});
  placeIn(m_pages, 0, 0, 130, 120);
  m_stack = new QStackedWidget(this);
  placeIn(m_stack, 131, 0, 509, 420);
  m_stack->addWidget(buildGeneralPage());
  m_stack->addWidget(buildUpdatePage());
  m_stack->addWidget(buildAccessPage());
  connect(m_pages, &QListWidget::currentRowChanged, m_stack, &QStackedWidget::setCurrentIndex);
  m_pages->setCurrentRow(0);

  m_ok = new QPushButton("OK", this);
  m_ok->setObjectName("ok1057");
  placeIn(m_ok, 520, 435, 100, 30);
  m_ok->setDefault(true);
  m_cancel = new QPushButton("Cancel", this);
  m_cancel->setObjectName("cancel1058");
  placeIn(m_cancel, 420, 435, 90, 30);
  // OK closes the dialog only when every check passed and the values were applied; Cancel closes
  // it without writing anything.
  connect(m_ok, &QPushButton::clicked, this, [this] {
    if (acceptSettings())
      close();
  });
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::close);
}

void QVSettingsDialog::placeIn(QWidget *widget, int x, int y, int w, int h)
{
  // Each unit is multiplied and rounded, for example 130 at scale 1.25 gives 162.5, which lround
  // turns into 163.
  auto s = [this](int v) { return int(std::lround(v * m_scale)); };
  widget->setGeometry(s(x), s(y), s(w), s(h));
  // Fitting comes after setGeometry because fitButtonText reads the width just set.
  if (auto *button = qobject_cast<QPushButton *>(widget))
    fitButtonText(button);
}

QLabel *QVSettingsDialog::addLabel(QWidget *page, const QString &text, int x, int y, int w, int h)
{
  auto *l = new QLabel(text, page);
  placeIn(l, x, y, w, h);
  return l;
}

void QVSettingsDialog::addHeading(QWidget *page, const QString &text)
{
  QLabel *heading = addLabel(page, text, 20, 10, 300, 26);
  QFont headingFont = font();
  headingFont.setPixelSize(int(std::lround(17 * m_scale)));
  headingFont.setBold(true);
  heading->setFont(headingFont);
}

QWidget *QVSettingsDialog::buildGeneralPage()
{
  auto *page = new QWidget;
  page->setObjectName("QVSettingsDialog_Printer");
  auto at = [this](QWidget *w, int x, int y, int width, int height) {
    placeIn(w, x, y, width, height);
  };
  auto label = [&](const QString &text, int x, int y, int w, int h) {
    return addLabel(page, text, x, y, w, h);
  };
  addHeading(page, "General Settings");

  label("Port Number :", 20, 50, 120, 24);
  m_port = new QLineEdit(QString::number(m_opened.portNumber), page);
  m_port->setObjectName("port1016");
  at(m_port, 145, 50, 90, 24);
  m_defaultPort = new QCheckBox("Use Default Port(8868)", page);
  m_defaultPort->setObjectName("defaultPort1020");
  at(m_defaultPort, 250, 50, 240, 24);
  // Only a stored 1 counts as the default port; any other value leaves the port field editable.
  m_defaultPort->setChecked(m_opened.isDefaultPortNumber == 1);
  m_port->setEnabled(m_opened.isDefaultPortNumber != 1);
  // Checking the box puts "8868" back in the field; unchecking keeps that text and only enables
  // editing.
  connect(m_defaultPort, &QCheckBox::toggled, this, [this](bool checked) {
    m_port->setEnabled(!checked);
    if (checked)
      m_port->setText("8868");
  });
  QLabel *portNote = label("The default network port number is 8868,you can change in 1024~65535",
                           20, 78, 480, 20);
  portNote->setStyleSheet("color: rgb(120,120,120);");

  label("Work Directory:  ", 20, 112, 120, 24);
  m_folder = new QLineEdit(QString::fromStdString(m_opened.workFolder), page);
  m_folder->setObjectName("folder1017");
  at(m_folder, 145, 112, 200, 24);
  auto *browse = new QPushButton("Browse", page);
  at(browse, 352, 111, 70, 26);
  auto *reveal = new QPushButton("Reveal", page);
  at(reveal, 428, 111, 70, 26);
  label("Received files would be saved here.", 145, 138, 340, 20)
      ->setStyleSheet("color: rgb(120,120,120);");
  connect(browse, &QPushButton::clicked, this, [this] {
    if (std::optional<QString> folder = m_main->prompts().chooseFolder("Select folder"))
      m_folder->setText(*folder);
  });
  connect(reveal, &QPushButton::clicked, this,
          [this] { m_main->launcher().open(m_main->core()->settingsValues().workFolder); });

  label("Print Formats:", 20, 172, 120, 24);
  m_formats = new QLineEdit(QString::fromStdString(m_opened.printFormats), page);
  m_formats->setObjectName("formats1019");
  at(m_formats, 145, 172, 277, 24);
  auto *learn = new QPushButton("Learn more...", page);
  at(learn, 428, 171, 70, 26);
  connect(learn, &QPushButton::clicked, this, [this] { m_main->openManual(kManualFormats); });
  label("Add \"image/urf\" to Print from iPhone", 145, 198, 340, 20)
      ->setStyleSheet("color: rgb(120,120,120);");

  m_startAtLogin = new QCheckBox(" Start at login", page);
  m_startAtLogin->setObjectName("startAtLogin1043");
  at(m_startAtLogin, 20, 236, 300, 24);
  m_startAtLogin->setChecked(m_opened.isAppPowerboot == 1);

  auto *firewall = new QPushButton("Open Firewall", page);
  at(firewall, 20, 280, 130, 28);
  auto *guide = new QPushButton("Visit Firewall Guide", page);
  at(guide, 160, 280, 160, 28);
  // The message names the port stored in the core, not the one typed on this page.
  connect(firewall, &QPushButton::clicked, this, [this] {
    if (!m_main->launcher().openFirewallTool())
      m_main->prompts().message(MessageIcon::Error, "Velmora",
                                QString("Error, Can't open firewall: no firewall tool is "
                                        "installed. Allow TCP port %1 (Velmora) and "
                                        "UDP port 5353 (avahi-daemon, mDNS) through your firewall.")
                                    .arg(m_main->core()->settingsValues().portNumber),
                                false);
  });
  connect(guide, &QPushButton::clicked, this, [this] { m_main->openManual(kManualFirewall); });
  QLabel *firewallNote =
      label("Please add avahi-daemon (UDP 5353) and Velmora to pass through the firewall", 20, 316,
            480, 20);
  firewallNote->setStyleSheet("color: rgb(120,120,120);");
  return page;
}

QWidget *QVSettingsDialog::buildUpdatePage()
{
  auto *page = new QWidget;
  page->setObjectName("QVSettingsDialog_Updater");
  auto label = [&](const QString &text, int x, int y, int w, int h) {
    return addLabel(page, text, x, y, w, h);
  };
  addHeading(page, "Software Update");
  m_notify = new QRadioButton("Update Notification", page);
  m_notify->setObjectName("notify1001");
  placeIn(m_notify, 20, 50, 240, 24);
  m_manual = new QRadioButton("Manual Update", page);
  m_manual->setObjectName("manual1002");
  placeIn(m_manual, 20, 80, 240, 24);
  m_frequencyLabel = label("The Update Frequency:", 40, 116, 160, 24);
  m_frequency = new QComboBox(page);
  m_frequency->setObjectName("frequency1031");
  m_frequency->addItems({"Every Boot", "Every Week", "Every Month"});
  placeIn(m_frequency, 205, 116, 150, 26);
  label("To view more information,you can access the website.", 20, 160, 480, 22);
  auto *check = new QPushButton("Check For Updates...", page);
  placeIn(check, 20, 190, 170, 28);
  connect(check, &QPushButton::clicked, this, [this] { m_main->checkForUpdates(true); });

  // A flag of 0 means manual; 1 to 3 select frequency rows 0 to 2, so 2 shows "Every Week". Any
  // other value shows notification with "Every Boot".
  int flag = m_opened.updatetypeflag;
  if (flag == 0)
  {
    m_manual->setChecked(true);
    m_frequency->setCurrentIndex(0);
  }
  else
  {
    m_notify->setChecked(true);
    m_frequency->setCurrentIndex(flag >= 1 && flag <= 3 ? flag - 1 : 0);
  }
  // The two radio buttons share a parent and are exclusive, so watching m_notify also covers a
  // click on m_manual.
  connect(m_notify, &QRadioButton::toggled, this, &QVSettingsDialog::updateModeChanged);
  // Called once here so the frequency controls start enabled or disabled to match the stored mode.
  updateModeChanged();
  return page;
}

QWidget *QVSettingsDialog::buildAccessPage()
{
  auto *page = new QWidget;
  page->setObjectName("QVSettingsDialog_Access");
  auto label = [&](const QString &text, int x, int y, int w, int h) {
    return addLabel(page, text, x, y, w, h);
  };
  addHeading(page, "Who May Print");
  // The access settings get their own snapshot, separate from m_opened, because they are read and
  // written through their own core calls.
  m_openedAccess = m_main->core()->accessSettings();
  const std::string &allowed = m_openedAccess.allowedClients;
  m_localClients = new QRadioButton("This PC's networks (recommended)", page);
  m_localClients->setObjectName("localClients");
  placeIn(m_localClients, 20, 50, 460, 24);
  label("Devices on the networks this PC is connected to, including VPNs", 42, 74, 440, 20)
      ->setStyleSheet("color: rgb(120,120,120);");
  m_anyClients = new QRadioButton("Any address", page);
  m_anyClients->setObjectName("anyClients");
  placeIn(m_anyClients, 20, 100, 460, 24);
  m_listedClients = new QRadioButton("Only these networks:", page);
  m_listedClients->setObjectName("listedClients");
  placeIn(m_listedClients, 20, 130, 170, 24);
  m_networks = new QLineEdit(page);
  m_networks->setObjectName("clientNetworks");
  m_networks->setPlaceholderText("192.168.1.0/24, fd00::/8");
  placeIn(m_networks, 195, 130, 290, 24);
  label("Networks in CIDR form, separated by commas", 195, 156, 290, 20)
      ->setStyleSheet("color: rgb(120,120,120);");
  // Only the exact words "local" and "any" pick those buttons; any other stored text is treated as
  // a network list and put in the field.
  if (allowed == "local")
    m_localClients->setChecked(true);
  else if (allowed == "any")
    m_anyClients->setChecked(true);
  else
  {
    m_listedClients->setChecked(true);
    m_networks->setText(QString::fromStdString(allowed));
  }
  m_networks->setEnabled(m_listedClients->isChecked());
  // toggled passes the checked state, so the field is enabled exactly while "Only these networks"
  // is chosen.
  connect(m_listedClients, &QRadioButton::toggled, m_networks, &QLineEdit::setEnabled);

  label("Sign-in group:", 20, 200, 120, 24);
  m_loginGroup = new QLineEdit(QString::fromStdString(m_openedAccess.loginGroup), page);
  m_loginGroup->setObjectName("loginGroup");
  placeIn(m_loginGroup, 145, 200, 200, 24);
  label("Printers that ask for a password accept this PC's account and, when a group is\n"
        "named, the accounts of its members. Turn it on per printer in its menu.",
        20, 228, 480, 40)
      ->setStyleSheet("color: rgb(120,120,120);");
  return page;
}

bool QVSettingsDialog::acceptAccess()
{
  CVelmoraCore::AccessSettings access;
  // With the list button chosen, the trimmed field text is sent as it stands; checking it is left
  // to the core.
  access.allowedClients = m_localClients->isChecked() ? "local"
                          : m_anyClients->isChecked() ? "any"
                                                      : m_networks->text().trimmed().toStdString();
  access.loginGroup = m_loginGroup->text().trimmed().toStdString();
  // When nothing changed, the core is not called and the general settings can still be applied.
  if (access.allowedClients == m_openedAccess.allowedClients &&
      access.loginGroup == m_openedAccess.loginGroup)
    return true;
  // The core checks the networks: a text it does not take keeps the dialog open.
  CommandResult result = m_main->core()->setAccessSettings(access);
  if (!result.ok)
  {
    m_main->prompts().message(result.icon, QString::fromStdString(result.title),
                              QString::fromStdString(result.text), false);
    // Shows the Access page so the refused field is in view while the dialog stays open.
    m_pages->setCurrentRow(2);
    return false;
  }
  // Read back from the core so the next comparison uses the form the core kept.
  m_openedAccess = m_main->core()->accessSettings();
  return true;
}

void QVSettingsDialog::updateModeChanged()
{
  bool notify = m_notify->isChecked();
  m_frequency->setEnabled(notify);
  m_frequencyLabel->setEnabled(notify);
}

// For example, a stored 5 opens as notification with "Every Boot". Leaving the row at 0 returns 5
// again, while choosing "Every Week" returns 2.
int QVSettingsDialog::updateTypeFlag() const
{
  // A stored value outside 0-3 shows as "Update Notification" but stays manual until changed.
  if (m_manual->isChecked())
    return 0;
  if (m_opened.updatetypeflag != 0 &&
      (m_opened.updatetypeflag < 1 || m_opened.updatetypeflag > 3) &&
      m_frequency->currentIndex() == 0)
    return m_opened.updatetypeflag;
  return m_frequency->currentIndex() + 1;
}

bool QVSettingsDialog::acceptSettings()
{
  CVelmoraCore *core = m_main->core();
  std::string portText = m_port->text().toStdString();
  std::string folder = m_folder->text().toStdString();
  std::string formats = m_formats->text().toStdString();
  // A returned result is the refusal; nullopt means the port, folder and formats all passed.
  if (std::optional<CommandResult> refused =
          CVelmoraCore::checkGeneralSettings(portText, folder, formats))
  {
    m_main->prompts().message(refused->icon, QString::fromStdString(refused->title),
                              QString::fromStdString(refused->text), false);
    // The field to reset is found by words in the refusal text: "directory" restores the folder,
    // "formats" restores the formats, and any other refusal resets nothing.
    if (refused->text.find("directory") != std::string::npos)
      m_folder->setText(QString::fromStdString(m_opened.workFolder));
    else if (refused->text.find("formats") != std::string::npos)
      m_formats->setText(QString::fromStdString(m_opened.printFormats));
    return false;
  }
  // A refusal of the access settings happens before any general value is written, so nothing from
  // this page is applied.
  if (!acceptAccess())
    return false;
  // Read after the access settings were set, which the values below must not undo.
  SettingsValues values = core->settingsValues();
  // stoi is reached only after checkGeneralSettings accepted portText.
  values.portNumber = std::stoi(portText);
  values.workFolder = folder;
  values.printFormats = formats;
  values.isDefaultPortNumber = m_defaultPort->isChecked() ? 1 : 0;
  // The core writes or removes the start-at-login entry when this changes.
  values.isAppPowerboot = m_startAtLogin->isChecked() ? 1 : 0;
  values.updatetypeflag = updateTypeFlag();
  core->applySettings(values);
  return true;
}

// ---- Documents waiting for an answer ------------------------------------------------------------

QVPendingDialog::QVPendingDialog(CVelmoraDlg *main) : QDialog(main, Qt::Window), m_main(main)
{
  setObjectName("QVPendingDialog");
  setWindowTitle("Documents waiting to be opened");
  setWindowIcon(main->windowIcon());
  double scale = main->scale();
  auto s = [scale](int v) { return int(std::lround(v * scale)); };
  // The base size of 620 by 300 units uses the main window's scale, not this dialog's DPI.
  setFixedSize(s(620), s(300));
  auto *note = new QLabel(QString("These documents were sent to printers that ask before they "
                                  "open. A document nobody opens within %1 minutes is "
                                  "discarded.")
                              .arg(int(kPendingAnswerTime.count())),
                          this);
  note->setWordWrap(true);
  note->setGeometry(s(12), s(8), s(596), s(36));
  m_list = new QTreeWidget(this);
  m_list->setObjectName("pendingList");
  m_list->setHeaderLabels({"Received", "Printer", "Document", "Sent by"});
  m_list->setRootIsDecorated(false);
  m_list->setColumnWidth(0, s(110));
  m_list->setColumnWidth(1, s(120));
  m_list->setColumnWidth(2, s(170));
  m_list->setGeometry(s(12), s(48), s(596), s(200));
  m_discard = new QPushButton("Discard", this);
  m_discard->setObjectName("pendingDiscard");
  m_discard->setGeometry(s(412), s(258), s(90), s(30));
  m_open = new QPushButton("Open", this);
  m_open->setObjectName("pendingOpen");
  m_open->setGeometry(s(512), s(258), s(96), s(30));
  m_open->setDefault(true);
  // Both buttons act on the current row only, through answerSelected.
  connect(m_open, &QPushButton::clicked, this, [this] { answerSelected(true); });
  connect(m_discard, &QPushButton::clicked, this, [this] { answerSelected(false); });
  connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] {
    bool any = !m_list->selectedItems().isEmpty();
    m_open->setEnabled(any);
    m_discard->setEnabled(any);
  });
}

void QVPendingDialog::setDocuments(const std::vector<PendingDocument> &documents)
{
  // The selected row is remembered by document id, which is stored in column 0's UserRole data, so
  // it survives the rebuild below.
  QString selected;
  if (QTreeWidgetItem *item = m_list->currentItem())
    selected = item->data(0, Qt::UserRole).toString();
  // clear deletes every row, so the current item is null until it is chosen again.
  m_list->clear();
  for (const PendingDocument &document : documents)
  {
    auto *item = new QTreeWidgetItem({QString::fromStdString(document.receivedTime),
                                      QString::fromStdString(document.printerName),
                                      QString::fromStdString(document.documentName),
                                      QString::fromStdString(pendingSenderText(document))});
    item->setData(0, Qt::UserRole, QString::fromStdString(document.id));
    for (int c = 0; c < 4; c++)
      item->setToolTip(c, item->text(c));
    m_list->addTopLevelItem(item);
    // The row whose id matches the old selection becomes current again; if that document is gone,
    // the check below picks the first row.
    if (item->data(0, Qt::UserRole).toString() == selected)
      m_list->setCurrentItem(item);
  }
  // The oldest document is the one to answer first.
  if (!m_list->currentItem() && m_list->topLevelItemCount())
    m_list->setCurrentItem(m_list->topLevelItem(0));
  // With an empty list, both buttons end up disabled.
  bool any = m_list->currentItem() != nullptr;
  m_open->setEnabled(any);
  m_discard->setEnabled(any);
}

void QVPendingDialog::answerSelected(bool open)
{
  QTreeWidgetItem *item = m_list->currentItem();
  // Nothing happens without a current row or without a core.
  if (!item || !m_main->core())
    return;
  CommandResult result =
      m_main->core()->answerPending(item->data(0, Qt::UserRole).toString().toStdString(), open);
  if (!result.ok)
    m_main->prompts().message(result.icon, QString::fromStdString(result.title),
                              QString::fromStdString(result.text), false);
  // The row goes when the core tells that the document was taken off the list.
}

void QVSettingsDialog::mousePressEvent(QMouseEvent *event)
{
  // The background moves the dialog like its title bar.
  if (event->button() == Qt::LeftButton)
    m_dragFrom = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void QVSettingsDialog::mouseMoveEvent(QMouseEvent *event)
{
  // buttons() is the set of buttons held during the move, while button() is empty for move events,
  // so the drag follows the held left button and keeps the offset taken at the press.
  if (event->buttons() & Qt::LeftButton)
    move(event->globalPosition().toPoint() - m_dragFrom);
}

} // namespace velmora
