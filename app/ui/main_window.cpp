/*
 * The main window: it builds the printer, job and scanner lists, the buttons, labels and tray icon
 * at fixed 96-dpi positions scaled by the screen, and turns clicks and menus into calls on
 * CVelmoraCore, showing each refused CommandResult through the UiPrompts. The core reports back on
 * its own threads through CoreBridge, which queues every notification onto the window's thread
 * before any widget is touched. initialise must run once after construction: it lays out the
 * controls, then either shows the Avahi error state or creates, loads and starts the core. Without
 * a core, every command returns early, and quitCommand shuts the dialogs, the icon and then the
 * core.
 */
#include "app/ui/main_window.h"

#include "app/ui/dialogs.h"
#include "diagnostics/log.h"
#include "diagnostics/program_dir.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>

#include <cmath>
#include <ctime>
#include <filesystem>

namespace velmora {

// ---- The core's notifications, moved to the window's thread -----------------------------------

class CVelmoraDlg::CoreBridge : public CoreObserver
{
public:
  // Holds a raw pointer only; post checks a QPointer taken from it before each queued call, so
  // calls arriving after the window is destroyed are skipped.
  explicit CoreBridge(CVelmoraDlg *window) : m_window(window) {}
  void serviceChanged(const ServiceView &view) override
  {
    // The view is captured by value, because the core's copy may change before the queued call
    // runs on the window's thread.
    post([view](CVelmoraDlg *w) { w->applyView(view); });
  }
  void receivingChanged(bool receiving) override
  {
    post([receiving](CVelmoraDlg *w) { w->setReceiving(receiving); });
  }
  void beep(BeepKind kind) override
  {
    post([kind](CVelmoraDlg *w) { w->beep(kind); });
  }
  void printersChanged() override
  {
    post([](CVelmoraDlg *w) { w->refreshPrinterRows(); });
  }
  void scannersChanged() override
  {
    // Runs later on the window's thread, so the check reads the flag as it is when the
    // notification is handled.
    post([](CVelmoraDlg *w) {
      // Only a list on screen is read again: listing asks every SANE backend.
      if (w->m_scannerViewShown)
        w->refreshScannerRows();
    });
  }
  void loadingChanged(bool loading) override
  {
    post([loading](CVelmoraDlg *w) { w->setLoading(loading); });
  }
  void jobAdded(const JobRecord &record) override
  {
    post([record](CVelmoraDlg *w) { w->addJobRow(record); });
  }
  void showMessage(MessageIcon icon, const std::string &title, const std::string &text) override
  {
    // The strings are captured by value, because the core's references don't outlive this call.
    post([icon, title, text](CVelmoraDlg *w) {
      // The same condition (the scheduler being down) is met again at every save of the
      // printer list: one box of a kind at a time.
      QString key = QString::fromStdString(title + "\n" + text);
      // The key holds the title and text joined by a newline, so two boxes with the same title and
      // different texts still both appear.
      if (w->m_openMessages.contains(key))
        return;
      // message runs a modal loop, so the key stays in the set while the box is open; a repeat
      // posted meanwhile is handled inside that loop and returns here. The key is removed once the
      // user closes the box.
      w->m_openMessages.insert(key);
      w->m_prompts.message(icon, QString::fromStdString(title), QString::fromStdString(text),
                           false);
      w->m_openMessages.remove(key);
    });
  }
  void showWindowRequested() override
  {
    post([](CVelmoraDlg *w) { w->showWindowRequested(); });
  }
  void pendingChanged(const std::vector<PendingDocument> &pending) override
  {
    post([pending](CVelmoraDlg *w) { w->showPending(pending); });
  }

private:
  // Each notification becomes a functor queued with Qt::QueuedConnection on m_window, so it runs
  // later in the window's event loop even when the core calls from the window's own thread.
  void post(std::function<void(CVelmoraDlg *)> call)
  {
    // Queued on the window: dropped when the window is gone.
    QPointer<CVelmoraDlg> window = m_window;
    QMetaObject::invokeMethod(
        m_window,
        [window, call = std::move(call)] {
          // The QPointer becomes null once the window is destroyed, so a call still in the queue
          // does nothing.
          if (window)
            call(window.data());
        },
        Qt::QueuedConnection);
  }
  CVelmoraDlg *m_window;
};

// ---- The tab pair while the scanners are shown --------------------------------------------------

namespace {

// The Printers and Jobs tabs as one picture: a click chooses the half it lands on.
class TabPairButton : public CPngButton
{
public:
  using CPngButton::CPngButton;
  // True when the last press was on the left half (Printers).
  bool leftHalf() const { return m_left; }

protected:
  void mousePressEvent(QMouseEvent *event) override
  {
    // The half is recorded before the base class handles the press, so the clicked handler can
    // read leftHalf. At width 175 the split is at x = 87.5, and a press at x = 87 counts as
    // Printers.
    m_left = event->position().x() < width() / 2.0;
    CPngButton::mousePressEvent(event);
  }

private:
  bool m_left = true;
};

} // namespace

// ---- Prompts ---------------------------------------------------------------------------------

UiPrompts standardPrompts(QWidget *parent)
{
  // Builds the prompts the window uses by default; every lambda captures parent, so each dialog is
  // modal over that widget.
  UiPrompts prompts;
  prompts.message = [parent](MessageIcon icon, const QString &title, const QString &text,
                             bool okCancel) {
    // The three core icons map onto message box icons, and anything other than Error or Warning
    // shows as Information.
    QMessageBox box(icon == MessageIcon::Error     ? QMessageBox::Critical
                    : icon == MessageIcon::Warning ? QMessageBox::Warning
                                                   : QMessageBox::Information,
                    title, text, okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok,
                    parent);
    // True only for Ok, so closing the box or pressing Cancel counts as refusal, and a box with
    // only Ok returns true once closed with Ok.
    return box.exec() == QMessageBox::Ok;
  };
  prompts.chooseFolder = [parent](const QString &title) -> std::optional<QString> {
    QString folder =
        QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
    // The file dialog returns an empty string on cancel, which becomes nullopt so callers can tell
    // cancelling apart from a choice.
    if (folder.isEmpty())
      return std::nullopt;
    return folder;
  };
  prompts.chooseProgram = [parent]() -> std::optional<QString> {
    // Applications as the desktop lists them, or any program; what can't be started is
    // refused once chosen (the dialog can't filter by the executable bit).
    QString start =
        QFileInfo::exists("/usr/share/applications") ? "/usr/share/applications" : QString();
    // The start folder is empty when the applications folder is absent, which leaves the starting
    // place to the file dialog.
    QString program = QFileDialog::getOpenFileName(parent, "Open", start,
                                                   "Applications (*.desktop);;Programs (*)");
    if (program.isEmpty())
      return std::nullopt;
    return program;
  };
  prompts.askName = [parent](const QString &oldName) -> std::optional<QString> {
    QVInputNameDialog dialog(oldName, parent);
    // Cancelling or closing the rename dialog gives nullopt; an accepted name has already passed
    // the dialog's own checks.
    if (dialog.exec() != QDialog::Accepted)
      return std::nullopt;
    return dialog.name();
  };
  prompts.askDomain = [parent]() -> std::optional<QString> {
    bool ok = false;
    QString domain = QInputDialog::getText(
        parent, "Export DNS Zone",
        "The DNS domain to publish the printers in (for example print.example.com):",
        QLineEdit::Normal, QString(), &ok);
    // ok is false only on cancel. An accepted blank field returns an empty string after trimming,
    // and the core's export gets it as is.
    if (!ok)
      return std::nullopt;
    return domain.trimmed();
  };
  prompts.chooseSaveFile = [parent](const QString &title, const QString &name,
                                    const QString &filter) -> std::optional<QString> {
    // name is the suggested file name, and the dialog gives an empty string on cancel.
    QString file = QFileDialog::getSaveFileName(parent, title, name, filter);
    if (file.isEmpty())
      return std::nullopt;
    return file;
  };
  return prompts;
}

// ---- Construction ----------------------------------------------------------------------------

CVelmoraDlg::CVelmoraDlg(WindowOptions options, QWidget *parent)
    : QWidget(parent, Qt::Window), m_options(std::move(options))
{
  // The object name lets tests and style sheets find the window.
  setObjectName("QVAppMainClass");
  // Tests can replace m_prompts after construction; until then every prompt is a real dialog.
  m_prompts = standardPrompts(this);
  // A launcher given in the options is used but not owned; otherwise the window owns a
  // SystemLauncher for its lifetime.
  if (m_options.launcher)
    m_launcher = m_options.launcher;
  else
  {
    m_ownLauncher = std::make_unique<SystemLauncher>();
    m_launcher = m_ownLauncher.get();
  }
  // While documents arrive the tray icon switches between two images every 400 ms; setReceiving
  // starts and stops the timer.
  m_blinkTimer.setInterval(400);
  connect(&m_blinkTimer, &QTimer::timeout, this, [this] {
    // The timer runs even without a tray, and the flag still toggles so setReceiving can reset it.
    m_trayBlink = !m_trayBlink;
    if (m_tray)
      m_tray->setIcon(QIcon(skinImage(m_trayBlink ? "ICON179" : "ICON128")));
  });
}

// The members would otherwise be destroyed in declaration order, which need not put the core
// before the bridge it holds a pointer to.
CVelmoraDlg::~CVelmoraDlg()
{
  // The core's threads call into the bridge: both go before the widgets.
  m_core.reset();
  // Reset after the core, so no core thread can still call into a destroyed bridge.
  m_bridge.reset();
}

QRect CVelmoraDlg::scaled(int x, int y, int w, int h) const
{
  // Each value is scaled and rounded on its own. At scale 1.25, (200, 50, 520, 390) becomes (250,
  // 63, 650, 488); 62.5 rounds up to 63.
  auto s = [this](int v) { return int(std::lround(v * m_scale)); };
  return QRect(s(x), s(y), s(w), s(h));
}

void CVelmoraDlg::place(QWidget *widget, int x, int y, int w, int h)
{
  // Every child is placed in 96-dpi units through this, so the whole layout follows m_scale.
  widget->setGeometry(scaled(x, y, w, h));
}

void CVelmoraDlg::initialise()
{
  // The layout is in 96-dpi pixels; a screen with a larger logical dpi scales it.
  m_scale = logicalDpiX() / 96.0;
  // Guards against a zero or negative dpi, which would collapse every rectangle to nothing.
  if (m_scale <= 0)
    m_scale = 1.0;
  setWindowIcon(QIcon(skinImage("DEFAULT")));
  // At a logical dpi of 120 the scale is 1.25 and the fixed size is 975 by 725.
  setFixedSize(scaled(0, 0, 780, 580).size());
  log_write(M_INF_LEVEL, "dpiScale = %0.2f\n", m_scale);
  setWindowTitle(QString("Velmora ") + kVersionText);
  log_write(M_INF_LEVEL, "App Version: %s\n", windowTitle().toUtf8().constData());

  // The controls exist before the daemon check, because showDaemonError hides and fills them.
  layoutControls();
  createTray();

  // Tests pass their own daemon check through the options; otherwise the system's is asked.
  DnssdCheck check = checkDnssdDaemon(m_options.daemon ? *m_options.daemon : systemDnssdDaemon());
  if (check != DnssdCheck::Available)
  {
    // Without the daemon no core is made, so m_core stays null and every command that needs it
    // returns early.
    showDaemonError(check);
  }
  else
  {
    // The bridge is made before the core, which receives it and may notify as soon as it loads.
    m_bridge = std::make_unique<CoreBridge>(this);
    m_core = std::make_unique<CVelmoraCore>(m_bridge.get(), m_options.systemPrinters);
    // The saved settings and printers are loaded before a port from the options replaces the saved
    // one.
    m_core->load();
    if (m_options.port)
      m_core->setServicePort(*m_options.port);
    // The job list is filled once from the loaded history; later jobs arrive through jobAdded.
    refreshJobRows();
    // A default view clears the status texts and the switch until the core reports its first
    // state.
    applyView(ServiceView{});
    m_core->start();

    if (m_options.updateCheck)
    {
      std::time_t now = std::time(nullptr);
      std::tm local{};
      // localtime_r fills the broken-down local time that updateCheckDue compares with the saved
      // frequency flag.
      localtime_r(&now, &local);
      if (updateCheckDue(m_core->settingsValues().updatetypeflag, local))
        checkForUpdates(false);
    }
  }

  // An autorun start leaves the window hidden with only the tray icon, and m_shownOnce stays false
  // so the first later show centers it.
  if (!m_options.autorun)
  {
    show();
    raise();
    activateWindow();
    m_shownOnce = true;
  }
}

void CVelmoraDlg::layoutControls()
{
  QFont font(uiFontFamily());
  // A pixel size keeps the font in step with the scaled layout. At scale 1.25 it is 16 px.
  font.setPixelSize(int(std::lround(13 * m_scale)));
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(240, 240, 245));
  setPalette(pal);
  setAutoFillBackground(false);
  // Mouse tracking lets mouseMoveEvent change the cursor over the link areas without a button
  // held.
  setMouseTracking(true);

  m_printerList = new CSkinListCtrl(m_scale, this);
  m_printerList->setObjectName("printerList");
  place(m_printerList, 200, 50, 520, 390);
  m_printerList->setContextMenuPolicy(Qt::CustomContextMenu);
  // checkToggled carries a row whose tick changed; printerCheckToggled turns it into
  // setPrinterEnabled.
  connect(m_printerList, &CSkinListCtrl::checkToggled, this, &CVelmoraDlg::printerCheckToggled);
  connect(m_printerList, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
    // A right click on empty space opens no menu.
    if (!m_printerList->itemAt(pos))
      return;
    CSkinMenu menu(m_scale, this);
    menu.appendItem(kCmdPrinterDelete, "Delete", "");
    menu.appendItem(kCmdPrinterRename, "Rename", "");
    menu.appendItem(kCmdPrinterExportZone, "Export DNS Zone...", "");
    menu.appendItem(kCmdPrinterExportProfile, "Export iPhone Profile...", "");
    // Who may use the printer under the mouse, ticked as it is set now.
    QString rowText = m_printerList->itemAt(pos)->text(1);
    // Column 1 holds the printer name followed by its state number (see refreshPrinterRows), and
    // one character is cut off. For "Office3" the title is "Office".
    std::string title = rowText.left(rowText.size() - 1).toStdString();
    std::optional<PrinterItem> item;
    // If several items share the title, the last one found is used.
    if (m_core)
      for (const PrinterItem &candidate : m_core->printerItems())
        if (candidate.printerTitle == title)
          item = candidate;
    menu.addSeparator();
    QAction *login = menu.appendItem(kCmdPrinterRequireLogin, "Ask for a Password", "");
    login->setCheckable(true);
    // With no matching item the entry shows unticked.
    login->setChecked(item && item->setting.settings_requireLogin);
    // The Ask Before Opening entry is offered only for printers that open the document, on the PC
    // or with an app.
    if (item && (item->printerType == kPrinterOpenOnPC || item->printerType == kPrinterOpenWithApp))
    {
      QAction *ask = menu.appendItem(kCmdPrinterAskBeforeOpen, "Ask Before Opening", "");
      ask->setCheckable(true);
      ask->setChecked(item->setting.settings_askBeforeOpen);
    }
    // A checkable action has already flipped its own tick when it is chosen, so isChecked is the
    // new value to set.
    QAction *chosen = menu.exec(m_printerList->viewport()->mapToGlobal(pos));
    if (chosen && chosen->data().toInt() == kCmdPrinterRequireLogin)
      setSelectedPrinterRequireLogin(chosen->isChecked());
    else if (chosen && chosen->data().toInt() == kCmdPrinterAskBeforeOpen)
      setSelectedPrinterAskBeforeOpen(chosen->isChecked());
    else if (chosen && chosen->data().toInt() == kCmdPrinterDelete)
      removeSelectedPrinters(true);
    else if (chosen && chosen->data().toInt() == kCmdPrinterRename)
      renameSelectedPrinter();
    else if (chosen && chosen->data().toInt() == kCmdPrinterExportZone)
      exportZoneCommand();
    else if (chosen && chosen->data().toInt() == kCmdPrinterExportProfile)
      exportProfileCommand();
  });

  m_jobList = new VerticalCSkinListCtrl(m_scale, this);
  m_jobList->setObjectName("jobList");
  // The job list is taller than the printer list (419 against 390) because its view has no add and
  // remove buttons below it.
  place(m_jobList, 200, 50, 520, 419);
  m_jobList->hide();
  m_jobList->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(m_jobList, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem *item, int) { openJob(item, true); });
  connect(m_jobList, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
    if (!m_jobList->itemAt(pos))
      return;
    // buildJobMenu returns a new menu, and the unique_ptr deletes it once exec returns.
    std::unique_ptr<CSkinMenu> menu(buildJobMenu());
    QAction *chosen = menu->exec(m_jobList->viewport()->mapToGlobal(pos));
    if (!chosen)
      return;
    switch (chosen->data().toInt())
    {
    // The menu's Open passes false, but buildJobMenu has already disabled it for printer jobs.
    case kCmdJobOpen: openJob(m_jobList->selectedItems().value(0), false); break;
    case kCmdJobOpenFolder: revealJob(); break;
    case kCmdJobDelete: deleteSelectedJobs(); break;
    case kCmdJobClearAll: clearAllJobs(); break;
    }
  });

  m_scannerList = new QTreeWidget(this);
  m_scannerList->setObjectName("scannerList");
  place(m_scannerList, 200, 50, 520, 390);
  m_scannerList->setColumnCount(3);
  // Column 0 carries the tick and name, and the device is repeated in column 1 for display; the
  // device key itself is kept in column 0's user data.
  m_scannerList->setHeaderLabels({"Shared scanner", "Device", "State"});
  m_scannerList->setColumnWidth(0, int(std::lround(220 * m_scale)));
  m_scannerList->setColumnWidth(1, int(std::lround(190 * m_scale)));
  m_scannerList->setRootIsDecorated(false);
  m_scannerList->setIndentation(int(std::lround(4 * m_scale)));
  m_scannerList->setFrameShape(QFrame::NoFrame);
  m_scannerList->setStyleSheet("QTreeWidget { background: white; }");
  m_scannerList->hide();
  m_scannerList->setContextMenuPolicy(Qt::CustomContextMenu);
  // Fires for every change to a row, including text edits, so only changes to column 0, where the
  // tick is, are acted on. refreshScannerRows blocks these signals while it rebuilds.
  connect(m_scannerList, &QTreeWidget::itemChanged, this,
          [this](QTreeWidgetItem *item, int column) {
            if (column == 0)
              scannerCheckToggled(item, item->checkState(0) == Qt::Checked);
          });
  connect(m_scannerList, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
    QTreeWidgetItem *item = m_scannerList->itemAt(pos);
    if (!item)
      return;
    // The row under the mouse becomes current, so renameSelectedScanner acts on it.
    m_scannerList->setCurrentItem(item);
    bool shared = item->checkState(0) == Qt::Checked;
    CSkinMenu menu(m_scale, this);
    menu.appendItem(shared ? kCmdScannerUnshare : kCmdScannerShare,
                    shared ? "Stop Sharing" : "Share", "");
    menu.appendItem(kCmdScannerRename, "Rename", "");
    QAction *chosen = menu.exec(m_scannerList->viewport()->mapToGlobal(pos));
    if (!chosen)
      return;
    // Any chosen entry other than Rename is Share or Stop Sharing.
    if (chosen->data().toInt() == kCmdScannerRename)
      renameSelectedScanner();
    else
      item->setCheckState(0, shared ? Qt::Unchecked : Qt::Checked); // itemChanged acts
  });

  // Every picture button is made through this so it is scaled like the other controls.
  auto button = [this](const char *image, int x, int y, int w, int h) {
    auto *b = new CPngButton(image, this);
    place(b, x, y, w, h);
    return b;
  };
  // m_toJobs, m_toPrinters and m_fromScanners share one rectangle, and the view functions keep
  // exactly one of them visible.
  m_toJobs = button("PRINTERPNG", 370, 20, 175, 23);
  m_toPrinters = button("PRINTERJOBPNG", 370, 20, 175, 23);
  m_toPrinters->hide();
  m_fromScanners = new TabPairButton("VIEWTABSNONE", this);
  place(m_fromScanners, 370, 20, 175, 23);
  m_fromScanners->hide();
  m_scannerTab = button("SCANNERTAB", 551, 20, 90, 23);
  m_scannerTab->setObjectName("scannerTab");
  // Rename shares the add button's place and shows only in the scanner view, where the add and
  // remove buttons are hidden.
  m_renameScanner = button("RENAMESCANNER", 199, 440, 80, 30);
  m_renameScanner->hide();
  connect(m_fromScanners, &QAbstractButton::clicked, this, [this] {
    // The cast relies on m_fromScanners being made as a TabPairButton just above.
    if (static_cast<TabPairButton *>(m_fromScanners)->leftHalf())
      showPrinterView();
    else
      showJobView();
  });
  connect(m_scannerTab, &QAbstractButton::clicked, this, &CVelmoraDlg::showScannerView);
  connect(m_renameScanner, &QAbstractButton::clicked, this, &CVelmoraDlg::renameSelectedScanner);
  // Add and remove sit side by side under the printer list, in the strip framed in paintEvent.
  m_add = button("ADDPRINTER", 199, 440, 64, 30);
  m_remove = button("DELETEPRINTER", 262, 440, 48, 30);
  // Both switch buttons share one place, and applyView shows the one that matches the service
  // state.
  m_switchOn = button("HOSTON", 5, 300, 180, 35);
  m_switchOff = button("HOSTOFF", 5, 300, 180, 35);
  m_switchOff->hide();
  m_advanced = button("ADVANCED", 20, 360, 160, 25);
  m_logo = button("BEEICON", 9, 495, 32, 24);
  connect(m_toJobs, &QAbstractButton::clicked, this, &CVelmoraDlg::showJobView);
  connect(m_toPrinters, &QAbstractButton::clicked, this, &CVelmoraDlg::showPrinterView);
  connect(m_add, &QAbstractButton::clicked, this, [this] {
    std::unique_ptr<CSkinMenu> menu(buildAddMenu());
    // The menu opens under the button's bottom-left corner.
    QAction *chosen = menu->exec(m_add->mapToGlobal(QPoint(0, m_add->height())));
    if (chosen)
      addPrinterCommand(chosen->data().toInt());
  });
  // false selects the wording for the button in removeSelectedPrinters.
  connect(m_remove, &QAbstractButton::clicked, this, [this] { removeSelectedPrinters(false); });
  connect(m_switchOn, &QAbstractButton::clicked, this, &CVelmoraDlg::switchClicked);
  connect(m_switchOff, &QAbstractButton::clicked, this, &CVelmoraDlg::switchClicked);
  connect(m_advanced, &QAbstractButton::clicked, this, &CVelmoraDlg::openSettings);
  connect(m_logo, &QAbstractButton::clicked, this, [this] { openManual(kProductPage); });

  auto label = [this](const QString &text, const char *name, int x, int y, int w, int h) {
    auto *l = new QLabel(text, this);
    l->setObjectName(name);
    // The labels draw on the background painted by paintEvent.
    l->setAttribute(Qt::WA_TranslucentBackground);
    place(l, x, y, w, h);
    return l;
  };
  m_status = label("Running...", "status", 70, 230, 80, 20);
  m_message = label("", "message", 40, 270, 180, 20);
  m_title = label("Velmora", "title", 20, 180, 160, 30);
  QFont titleFont(uiFontFamily());
  // A point size is used here, scaled the same way as the pixel size of the window font.
  titleFont.setPointSizeF(15 * m_scale);
  titleFont.setBold(true);
  m_title->setFont(titleFont);
  m_title->setAlignment(Qt::AlignCenter);
  // The program has no web site: the maker's line names no address, and its link opens the
  // manual (as the help line does).
  m_maker = label("Velmora project", "maker", 45, 490, 150, 36);
  // The help mark before the text is drawn (paintEvent), not a character some fonts lack.
  m_help = label("Need help? contact us now..", "help", 44, 420, 256, 22);
  m_empty = label("", "empty", 245, 490, 280, 22);
  // These two labels let clicks through, so mousePressEvent on the window gets them and opens the
  // pages.
  for (QLabel *l : {m_maker, m_help})
    l->setAttribute(Qt::WA_TransparentForMouseEvents);

  // The small busy picture sits just left of the message label at (40, 270).
  m_busy = new CPictureEx(this);
  m_busy->setObjectName("busy");
  place(m_busy, 20, 272, 20, 20);
  m_busy->hide();
  m_loadingAnim = new CPictureEx(this);
  m_loadingAnim->setObjectName("loading");
  place(m_loadingAnim, 460, 170, 35, 35);
  m_loadingAnim->hide();

  m_daemonText = label("", "daemonText", 270, 182, 400, 75);
  m_daemonText->setWordWrap(true);
  m_daemonText->hide();
  // Shown only in the daemon error state; a click leads to installAvahi.
  auto *install = new QPushButton("Install Avahi", this);
  install->setObjectName("installAvahi");
  place(install, 420, 250, 100, 24);
  install->hide();
  connect(install, &QPushButton::clicked, this, &CVelmoraDlg::installAvahi);
  m_installAvahi = install;
  m_daemonLink =
      label("For more infomation about Avahi, please click here.", "daemonLink", 400, 420, 300, 36);
  m_daemonLink->setStyleSheet("color: rgb(0,0,204);");
  m_daemonLink->setWordWrap(true);
  // Like the maker and help lines, the link's clicks fall through to the window's mousePressEvent,
  // which opens the page only while the daemon is missing.
  m_daemonLink->setAttribute(Qt::WA_TransparentForMouseEvents);
  m_daemonLink->hide();
}

void CVelmoraDlg::createTray()
{
  log_write(M_INF_LEVEL, "notifyAppIconCreate\n");
  // Without a system tray m_tray stays null: closing then minimises, and the blink timer changes
  // no icon.
  if (!QSystemTrayIcon::isSystemTrayAvailable())
  {
    log_write(M_INF_LEVEL, "Shell_NotifyIcon failed, Error Code: %d\n", 0);
    log_write(M_INF_LEVEL, "Error Message: %s\n", "no system tray on this desktop");
    return;
  }
  m_tray = new QSystemTrayIcon(QIcon(skinImage("ICON128")), this);
  m_tray->setToolTip("Velmora");
  connect(m_tray, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Both a single and a double click restore the window; a right click opens the tray
            // menu at the cursor.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
              showWindowCommand();
            else if (reason == QSystemTrayIcon::Context)
            {
              // The menu is deleted when exec returns, and the chosen action's data carries the
              // command id.
              std::unique_ptr<CSkinMenu> menu(buildTrayMenu());
              QAction *chosen = menu->exec(QCursor::pos());
              if (chosen)
                trayCommand(chosen->data().toInt());
            }
          });
  m_tray->show();
  log_write(M_INF_LEVEL, "Shell_NotifyIcon: Successfully added tray icon.\n");
}

// ---- Painting and window events --------------------------------------------------------------

void CVelmoraDlg::paintEvent(QPaintEvent *)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The whole window is filled first, because the labels are translucent and
  // WA_TranslucentBackground leaves the background to this paint.
  p.fillRect(rect(), QColor(240, 240, 245));
  drawSkinImage(&p, scaled(32, 40, 128, 128), "DEFAULT");
  QRect lightRect = scaled(45, 220, 24, 24);
  // The light's square is cleared before drawing, so applyView can repaint just this rectangle.
  p.fillRect(lightRect, QColor(240, 240, 245));
  // 255 leaves the square empty; 2 draws the off light, and any other value the on light.
  if (m_lightState != 255)
    drawSkinImage(&p, lightRect, m_lightState == 2 ? "PNG_OFF" : "PNG_ON");
  p.setRenderHint(QPainter::Antialiasing, false);
  // The frame lines grow with the scale, but are never thinner than one pixel.
  p.setPen(QPen(QColor(209, 209, 209), std::max(1, int(std::lround(m_scale)))));
  p.setBrush(Qt::NoBrush);
  // Frames the list area from (199, 49) to (721, 470), and a second rectangle from (199, 440)
  // closes the strip where the list buttons sit.
  p.drawRect(QRect(scaled(199, 49, 0, 0).topLeft(), scaled(721, 470, 0, 0).topLeft()));
  p.drawRect(QRect(scaled(199, 440, 0, 0).topLeft(), scaled(721, 470, 0, 0).topLeft()));
  p.setRenderHint(QPainter::Antialiasing);
  drawSkinImage(&p, scaled(20, 421, 20, 20), "HELPMARK");
  // The picture for the missing daemon and the loading picture appear only in those states.
  if (m_daemonMissing)
    drawSkinImage(&p, scaled(420, 80, 90, 90), "BONJOURPIC");
  if (m_loading)
    drawSkinImage(&p, scaled(378, 215, 160, 50), "LOADINGPIC");
}

void CVelmoraDlg::hideToTray()
{
  // Without a tray there would be no way back to a hidden window: it is minimised instead.
  if (!m_tray)
  {
    showMinimized();
    return;
  }
  hide();
  // The balloon is shown only after a showWindowRequested, and once for each request.
  if (m_balloonPending)
  {
    m_tray->showMessage(
        "Velmora has been minimized to the system tray.",
        "Left-click on the icon to restore the window, right-click on the icon to pop up the "
        "menu, or select quit app",
        QSystemTrayIcon::Information, 3000);
    // Cleared after one balloon so later hides stay silent.
    m_balloonPending = false;
  }
}

void CVelmoraDlg::closeEvent(QCloseEvent *event)
{
  // Only quitCommand sets m_quitting, and until then every close hides the window to the tray
  // instead.
  if (m_quitting)
  {
    event->accept();
    return;
  }
  event->ignore();
  hideToTray();
}

void CVelmoraDlg::changeEvent(QEvent *event)
{
  // Minimising is turned into hiding only when a tray exists; without one the window stays
  // minimised in the usual way.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && m_tray)
    QTimer::singleShot(0, this, [this] {
      // Runs after the event is handled; the minimised flag is cleared so the next show restores a
      // normal window instead of a minimised one.
      setWindowState(windowState() & ~Qt::WindowMinimized);
      hideToTray();
    });
  QWidget::changeEvent(event);
}

void CVelmoraDlg::keyPressEvent(QKeyEvent *event)
{
  // Escape does not close the window.
  event->ignore();
}

// Only left clicks count; the rectangles cover the maker line, the help line and, in the daemon
// error state, the Avahi link.
void CVelmoraDlg::mousePressEvent(QMouseEvent *event)
{
  if (event->button() != Qt::LeftButton)
    return;
  QPoint at = event->position().toPoint();
  // The maker area is checked first; the help area (20, 420, 280, 22) does not overlap it, and the
  // Avahi rectangle lies to the right of both.
  if (QRect(scaled(10, 490, 175, 36)).contains(at))
    openManual(kProductPage);
  else if (QRect(scaled(20, 420, 280, 22)).contains(at))
    openManual(kContactPage);
  else if (m_daemonMissing && QRect(scaled(400, 420, 300, 36)).contains(at))
    openManual(kAvahiPage);
}

// The rectangles must stay the same as in mousePressEvent, so the hand cursor appears exactly
// where a click opens a page.
void CVelmoraDlg::mouseMoveEvent(QMouseEvent *event)
{
  QPoint at = event->position().toPoint();
  bool link = QRect(scaled(10, 490, 175, 36)).contains(at) ||
              QRect(scaled(20, 420, 280, 22)).contains(at) ||
              (m_daemonMissing && QRect(scaled(400, 420, 300, 36)).contains(at));
  setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// ---- The daemon's error state ----------------------------------------------------------------

void CVelmoraDlg::showDaemonError(DnssdCheck reason)
{
  // Set first: applyView then ignores every later view, and the paint and mouse handlers add the
  // Avahi picture and link.
  m_daemonMissing = true;
  // The list of every control of the working views; a control added there and missing here would
  // stay visible over the error text.
  for (QWidget *w : std::initializer_list<QWidget *>{
           m_switchOn, m_switchOff, m_toJobs, m_toPrinters, m_add, m_advanced, m_remove,
           m_printerList, m_jobList, m_scannerList, m_fromScanners, m_scannerTab, m_renameScanner})
    w->hide();
  m_status->setText("Stopped");
  // 2 draws the off light in paintEvent.
  m_lightState = 2;
  m_installAvahi->show();
  // Carriage returns are stripped from the core's error text before it is shown in the label.
  m_daemonText->setText(QString::fromStdString(dnssdErrorText(reason)).remove('\r'));
  m_daemonText->show();
  m_daemonLink->show();
  update();
}

void CVelmoraDlg::installAvahi()
{
  // Only OK quits, so the user can install the daemon and start the program again.
  if (m_prompts.message(MessageIcon::Information, "Velmora",
                        QString::fromStdString(dnssdInstallText()), true))
    quitCommand();
}

// ---- The service -----------------------------------------------------------------------------

void CVelmoraDlg::applyView(const ServiceView &view)
{
  // Once the daemon error is shown no view may bring back the hidden controls.
  if (m_daemonMissing)
    return;
  m_status->setText(QString::fromStdString(view.statusText));
  m_message->setText(QString::fromStdString(view.message));
  m_busy->setVisible(view.busy);
  m_switchOn->setVisible(view.switchOn);
  // Exactly one of the two switch buttons is visible, as view.switchOn says.
  m_switchOff->setVisible(!view.switchOn);
  m_switchOn->setEnabled(view.switchEnabled);
  m_switchOff->setEnabled(view.switchEnabled);
  // Only a changed light repaints, and then only its 24-pixel square.
  if (m_lightState != view.lightState)
  {
    m_lightState = view.lightState;
    update(scaled(45, 220, 24, 24));
  }
}

void CVelmoraDlg::switchClicked()
{
  if (!m_core)
    return;
  // The visible button says which way the service is to go: the on picture stops it, the off
  // picture starts it.
  if (m_switchOn->isVisible())
    m_core->stopService();
  else
    m_core->startService();
}

void CVelmoraDlg::setReceiving(bool receiving)
{
  if (receiving)
    m_blinkTimer.start();
  else
  {
    m_blinkTimer.stop();
    // The flag and icon are reset, so a stop during the blink phase never leaves the alternate
    // image up.
    m_trayBlink = false;
    if (m_tray)
      m_tray->setIcon(QIcon(skinImage("ICON128")));
  }
}

void CVelmoraDlg::beep(BeepKind)
{
  // Every kind of beep sounds the same system beep.
  QApplication::beep();
}

void CVelmoraDlg::setLoading(bool loading)
{
  m_loading = loading;
  m_loadingAnim->setVisible(loading);
  for (QWidget *w :
       std::initializer_list<QWidget *>{m_add, m_remove, m_toJobs, m_toPrinters, m_switchOn,
                                        m_switchOff, m_fromScanners, m_scannerTab, m_renameScanner})
    w->setEnabled(!loading);
  // The repaint covers the loading picture drawn at (378, 215, 160, 50) in paintEvent.
  update(scaled(378, 215, 180, 100));
}

void CVelmoraDlg::tell(const CommandResult &result)
{
  // Successes stay silent; only a failure opens a box with the result's own icon, title and text.
  if (!result.ok)
    m_prompts.message(result.icon, QString::fromStdString(result.title),
                      QString::fromStdString(result.text), false);
}

// ---- Views -----------------------------------------------------------------------------------

void CVelmoraDlg::hideViews()
{
  // Every view control is hidden first, so each show function only lists what its own view adds.
  for (QWidget *w : std::initializer_list<QWidget *>{m_toJobs, m_toPrinters, m_fromScanners,
                                                     m_jobList, m_printerList, m_scannerList, m_add,
                                                     m_remove, m_renameScanner})
    w->hide();
  m_scannerTab->setImage("SCANNERTAB");
  // Neither flag is set in the job view; m_scannerViewShown decides whether scannersChanged reads
  // the scanners again.
  m_printerViewShown = m_scannerViewShown = false;
}

void CVelmoraDlg::showJobView()
{
  hideViews();
  m_toPrinters->show();
  m_jobList->show();
}

void CVelmoraDlg::showPrinterView()
{
  hideViews();
  m_toJobs->show();
  m_printerList->show();
  m_add->show();
  m_remove->show();
  m_printerViewShown = true;
}

void CVelmoraDlg::showScannerView()
{
  hideViews();
  m_fromScanners->show();
  m_scannerTab->setImage("SCANNERTABON");
  m_scannerList->show();
  m_renameScanner->show();
  m_scannerViewShown = true;
  // The scanners are read when the view opens, and afterwards only on the core's notifications.
  refreshScannerRows();
}

// ---- Scanner rows and commands ---------------------------------------------------------------

void CVelmoraDlg::refreshScannerRows()
{
  if (!m_core)
    return;
  // The current row is remembered by its device, the key kept in column 0's user data, so it
  // survives the rebuild.
  QString current = m_scannerList->currentItem()
                        ? m_scannerList->currentItem()->data(0, Qt::UserRole).toString()
                        : QString();
  // Without the blocker, setting each row's tick would emit itemChanged and share or unshare the
  // scanner again.
  QSignalBlocker block(m_scannerList);
  m_scannerList->clear();
  for (const ScannerRow &row : m_core->scanners())
  {
    auto *item = new QTreeWidgetItem(m_scannerList);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setText(0, QString::fromStdString(row.name));
    item->setData(0, Qt::UserRole, QString::fromStdString(row.device));
    item->setCheckState(0, row.shared ? Qt::Checked : Qt::Unchecked);
    item->setText(1, QString::fromStdString(row.device));
    // A scanner that is not connected reads "Not connected" whether or not it is shared.
    item->setText(2, !row.present ? "Not connected" : row.shared ? "Shared" : "Not shared");
    if (item->data(0, Qt::UserRole).toString() == current)
      m_scannerList->setCurrentItem(item);
  }
  if (m_scannerList->topLevelItemCount() == 0)
  {
    // A row that says so, with no box to tick and no device behind it.
    auto *none = new QTreeWidgetItem(m_scannerList);
    // The placeholder has no user-checkable flag and no device data, and the commands skip rows
    // whose device is empty.
    none->setFlags(Qt::ItemIsEnabled);
    none->setText(0, "No scanner found on this PC");
  }
}

void CVelmoraDlg::scannerCheckToggled(QTreeWidgetItem *item, bool checked)
{
  // An empty device means the placeholder row.
  if (!m_core || !item || item->data(0, Qt::UserRole).toString().isEmpty())
    return;
  std::string device = item->data(0, Qt::UserRole).toString().toStdString();
  // Shared under the name it is listed with (its make and model when it never was).
  CommandResult result = checked ? m_core->shareScanner(device, item->text(0).toStdString())
                                 : m_core->unshareScanner(device);
  tell(result);
  // The rows follow the list as the core keeps it (a refusal unticks the box again).
  QTimer::singleShot(0, this, [this] { refreshScannerRows(); });
}

void CVelmoraDlg::renameSelectedScanner()
{
  QTreeWidgetItem *item = m_scannerList->currentItem();
  if (!m_core || !item || item->data(0, Qt::UserRole).toString().isEmpty())
    return;
  // A nullopt means the user cancelled, and nothing is sent to the core.
  std::optional<QString> newName = m_prompts.askName(item->text(0));
  if (!newName)
    return;
  CommandResult result = m_core->renameScanner(item->data(0, Qt::UserRole).toString().toStdString(),
                                               newName->toStdString());
  tell(result);
  // The rows are read again whatever the result, so the list shows the name the core kept.
  refreshScannerRows();
}

// ---- Printer rows and commands ---------------------------------------------------------------

void CVelmoraDlg::refreshPrinterRows()
{
  if (!m_core)
    return;
  QStringList selected;
  // The selection is remembered by the full row text, name plus state number; a row whose state
  // changed meanwhile is not selected again.
  for (QTreeWidgetItem *item : m_printerList->selectedItems())
    selected << item->text(1);
  // Blocking keeps appendRow's tick from emitting checkToggled and setting the printer's state
  // again.
  QSignalBlocker block(m_printerList);
  m_printerList->clear();
  for (const PrinterInfo &info : m_core->printerInfos())
  {
    // Printers without a name get no row.
    if (info.name.empty())
      continue;
    // The name gets its state number appended, and every handler cuts one character back off. For
    // name "Office" and state 3 the row reads "Office3".
    QString text = QString::fromStdString(info.name) + QString::number(info.state);
    QTreeWidgetItem *item =
        m_printerList->appendRow(info.isEnabled != 0, m_core->printerKind(info.name), text);
    item->setSelected(selected.contains(text));
  }
}

CSkinMenu *CVelmoraDlg::buildAddMenu()
{
  auto *menu = new CSkinMenu(m_scale, this);
  if (m_core)
  {
    std::vector<std::string> names = m_core->systemPrinterNames();
    // Each system printer gets the id kCmdSystemPrinterBase plus its index; the third name, for
    // instance, gets base + 2.
    for (std::size_t i = 0; i < names.size(); i++)
      menu->appendItem(kCmdSystemPrinterBase + int(i), QString::fromStdString(names[i]),
                       "PRINTER_PRINTER");
  }
  menu->addSeparator();
  menu->appendItem(kCmdOpenOnPC, "Open on PC", "PRINTER_PREVIEW");
  menu->appendItem(kCmdSaveInFolder, "Save in folder on PC", "PRINTER_FINDER");
  menu->appendItem(kCmdOpenWithApp, "Open with App", "PRINTER_APPS");
  return menu;
}

void CVelmoraDlg::addPrinterCommand(int commandId)
{
  if (!m_core)
    return;
  CommandResult result;
  // The fixed ids have to stay below kCmdSystemPrinterBase, or this branch would read them as
  // system printers.
  if (commandId >= kCmdSystemPrinterBase)
  {
    // The names are read again, and an index the current list no longer has ends the command
    // silently.
    std::vector<std::string> names = m_core->systemPrinterNames();
    std::size_t index = std::size_t(commandId - kCmdSystemPrinterBase);
    if (index >= names.size())
      return;
    result = m_core->addPCPrinter(names[index]);
  }
  else if (commandId == kCmdOpenOnPC)
    result = m_core->addOpenOnPCPrinter();
  else if (commandId == kCmdSaveInFolder)
  {
    // Cancelling the folder or program choice adds nothing and shows nothing.
    std::optional<QString> folder = m_prompts.chooseFolder("Select folder");
    if (!folder)
      return;
    result = m_core->addSaveInFolderPrinter(folder->toStdString());
  }
  else if (commandId == kCmdOpenWithApp)
  {
    std::optional<QString> program = m_prompts.chooseProgram();
    if (!program)
      return;
    result = m_core->addOpenWithAppPrinter(program->toStdString());
  }
  else
    return;
  tell(result);
  // The rows are rebuilt only when the core took the printer.
  if (result.ok)
    refreshPrinterRows();
}

void CVelmoraDlg::removeSelectedPrinters(bool fromMenu)
{
  if (!m_core)
    return;
  QStringList names;
  for (QTreeWidgetItem *item : m_printerList->selectedItems())
    names << item->text(1).left(item->text(1).size() - 1);
  // Nothing selected gets a box; the wording depends on whether the request came from the menu or
  // the button.
  if (names.isEmpty())
  {
    m_prompts.message(
        MessageIcon::Error, "Remove Printer",
        fromMenu
            ? "Sorry, you haven't selected which printer to delete yet"
            : "Failed to delete printer, you haven't selected which printer to delete yet. Please "
              "select a printer first, and then click the delete button.",
        false);
    return;
  }
  for (const QString &name : names)
  {
    // Each printer is confirmed on its own; Cancel keeps this one and the rest.
    if (!m_prompts.message(MessageIcon::Warning, "Remove Printer",
                           "Are you sure you want to remove \"" + name + "\" printer?", true))
      break;
    CommandResult result = m_core->removePrinter(name.toStdString());
    // A refused removal is told and ends the loop, so printers after it are kept.
    if (!result.ok)
    {
      tell(result);
      break;
    }
    // MatchStartsWith also finds rows such as "Office B1" for "Office", and the exact comparison
    // after cutting the state character keeps only the removed printer's row.
    for (QTreeWidgetItem *item : m_printerList->findItems(name, Qt::MatchStartsWith, 1))
      if (item->text(1).left(item->text(1).size() - 1) == name)
        delete item;
  }
}

void CVelmoraDlg::setSelectedPrinterRequireLogin(bool on)
{
  // Only the first selected printer is changed, as the context menu names a single printer.
  QList<QTreeWidgetItem *> selected = m_printerList->selectedItems();
  if (!m_core || selected.isEmpty())
    return;
  QString text = selected.first()->text(1);
  tell(m_core->setRequireLogin(text.left(text.size() - 1).toStdString(), on));
}

void CVelmoraDlg::setSelectedPrinterAskBeforeOpen(bool on)
{
  QList<QTreeWidgetItem *> selected = m_printerList->selectedItems();
  if (!m_core || selected.isEmpty())
    return;
  QString text = selected.first()->text(1);
  tell(m_core->setAskBeforeOpen(text.left(text.size() - 1).toStdString(), on));
}

void CVelmoraDlg::showPending(const std::vector<PendingDocument> &pending)
{
  // An empty list closes an open dialog and opens none.
  if (pending.empty())
  {
    if (m_pending)
      m_pending->close();
    return;
  }
  if (!m_pending)
  {
    // The dialog is deleted when it closes, and later documents make a new one.
    m_pending = new QVPendingDialog(this);
    m_pending->setAttribute(Qt::WA_DeleteOnClose);
  }
  m_pending->setDocuments(pending);
  // A new document is a question to the user: the list comes to the front.
  m_pending->show();
  m_pending->raise();
  m_pending->activateWindow();
}

void CVelmoraDlg::renameSelectedPrinter()
{
  if (!m_core)
    return;
  QList<QTreeWidgetItem *> selected = m_printerList->selectedItems();
  if (selected.isEmpty())
    return;
  QString text = selected.first()->text(1);
  // The state character is cut off, so the rename dialog shows the bare name.
  QString oldName = text.left(text.size() - 1);
  std::optional<QString> newName = m_prompts.askName(oldName);
  if (!newName)
    return;
  CommandResult result = m_core->renamePrinter(oldName.toStdString(), newName->toStdString());
  tell(result);
  // On success the rows are rebuilt so the new name shows.
  if (result.ok)
    refreshPrinterRows();
}

// Both exports: the core makes the text, the file chosen here receives it.
void CVelmoraDlg::exportZoneCommand()
{
  // Without a core no domain is asked for, and the command ends.
  std::optional<QString> domain = m_core ? m_prompts.askDomain() : std::nullopt;
  if (!domain)
    return;
  ZoneExportOptions options;
  options.domain = domain->toStdString();
  std::string zone;
  // The core builds the zone text into zone; a refusal is told before any file is chosen.
  CommandResult result = m_core->exportZone(options, &zone);
  if (!result.ok)
    return tell(result);
  // The suggested file name is the domain plus ".zone", for example "print.example.com.zone".
  std::optional<QString> file = m_prompts.chooseSaveFile("Export DNS Zone", *domain + ".zone",
                                                         "Zone files (*.zone *.db);;All Files (*)");
  std::string error;
  // Cancelling the file choice ends quietly, and only a failed write is told, with the writer's
  // error text.
  if (file && !saveExportFile(file->toStdString(), zone, &error))
    tell(CommandResult::failure("Velmora", "Failed to save the records: " + error));
}

void CVelmoraDlg::exportProfileCommand()
{
  std::string profile;
  // Without a core no export is tried and the default result goes to tell.
  CommandResult result = m_core ? m_core->exportProfile({}, &profile) : CommandResult{};
  if (!m_core || !result.ok)
    return tell(result);
  std::optional<QString> file =
      m_prompts.chooseSaveFile("Export iPhone Profile", "Velmora.mobileconfig",
                               "Configuration profiles (*.mobileconfig);;All Files (*)");
  std::string error;
  if (file && !saveExportFile(file->toStdString(), profile, &error))
    tell(CommandResult::failure("Velmora", "Failed to save the profile: " + error));
}

void CVelmoraDlg::printerCheckToggled(QTreeWidgetItem *item, bool checked)
{
  if (!m_core || !item)
    return;
  QString text = item->text(1);
  // The row's state character is cut off before the name reaches the core, and a refusal is told.
  tell(m_core->setPrinterEnabled(text.left(text.size() - 1).toStdString(), checked));
}

// ---- Job rows and commands -------------------------------------------------------------------

void CVelmoraDlg::refreshJobRows()
{
  // The rows are cleared even without a core, so the list is then empty.
  m_jobList->clear();
  if (!m_core)
    return;
  for (const JobRecord &record : m_core->jobs())
  {
    QStringList columns;
    // Each row has kJobRowColumns columns of text from jobRowText; column 3 is read back as the
    // job id by jobOfRow and deleteSelectedJobs.
    for (int c = 0; c < kJobRowColumns; c++)
      columns << QString::fromStdString(jobRowText(record, c));
    m_jobList->addTopLevelItem(
        m_jobList->makeRow(columns, jobRowImage(record, JobRowSource::Loaded)));
  }
}

void CVelmoraDlg::addJobRow(const JobRecord &record)
{
  QStringList columns;
  for (int c = 0; c < kJobRowColumns; c++)
    columns << QString::fromStdString(jobRowText(record, c));
  // New jobs go to the top, marked as added and not loaded, so newest first.
  m_jobList->insertTopLevelItem(
      0, m_jobList->makeRow(columns, jobRowImage(record, JobRowSource::Added)));
  // The history keeps a bounded number of records; the list follows it.
  if (m_core)
    while (std::size_t(m_jobList->topLevelItemCount()) > m_core->history().size())
      delete m_jobList->takeTopLevelItem(m_jobList->topLevelItemCount() - 1);
}

std::optional<JobRecord> CVelmoraDlg::jobOfRow(QTreeWidgetItem *item) const
{
  if (!m_core || !item)
    return std::nullopt;
  // The row's column 3 is looked up in the core's history, and a job gone from it gives nullopt.
  return m_core->history().findJob(item->text(3).toStdString());
}

CSkinMenu *CVelmoraDlg::buildJobMenu()
{
  auto *menu = new CSkinMenu(m_scale, this);
  QAction *open = menu->appendItem(kCmdJobOpen, "Open", "");
  QAction *folder = menu->appendItem(kCmdJobOpenFolder, "Open the Folder", "");
  menu->appendItem(kCmdJobDelete, "Delete", "");
  menu->appendItem(kCmdJobClearAll, "Clear All", "");
  std::optional<JobRecord> job = jobOfRow(m_jobList->selectedItems().value(0));
  // Jobs sent to a printer, of type 0 or unknown, have no file to open, and with no job selected
  // both entries are disabled too.
  bool toPrinter = !job || job->printerType == 0 || job->printerType == kUnknownPrinterType;
  open->setEnabled(!toPrinter);
  folder->setEnabled(!toPrinter);
  return menu;
}

void CVelmoraDlg::openJob(QTreeWidgetItem *item, bool doubleClick)
{
  std::optional<JobRecord> job = jobOfRow(item);
  if (!job)
    return;
  // A double-click on a printer job does nothing, not even the error box.
  if (doubleClick && (job->printerType == 0 || job->printerType == kUnknownPrinterType))
    return;
  std::error_code ec;
  // The error_code form makes a failing check return false instead of throwing, and a missing file
  // or a failed open gives the same box.
  if (!std::filesystem::is_regular_file(job->fullFileName, ec) ||
      !m_launcher->open(job->fullFileName))
    m_prompts.message(MessageIcon::Error, "Velmora", "The file does not exist or is damaged!",
                      false);
}

void CVelmoraDlg::revealJob()
{
  std::optional<JobRecord> job = jobOfRow(m_jobList->selectedItems().value(0));
  if (!job)
    return;
  std::error_code ec;
  // Reveal needs the path only to exist, not to be a regular file.
  if (!std::filesystem::exists(job->fullFileName, ec) || !m_launcher->reveal(job->fullFileName))
    m_prompts.message(MessageIcon::Error, "Velmora", "The file does not exist or is damaged!",
                      false);
}

void CVelmoraDlg::deleteSelectedJobs()
{
  if (!m_core)
    return;
  std::vector<std::string> ids;
  QList<QTreeWidgetItem *> rows = m_jobList->selectedItems();
  for (QTreeWidgetItem *item : rows)
    ids.push_back(item->text(3).toStdString());
  if (ids.empty())
    return;
  // The core forgets the jobs first; then the selected rows are deleted directly, and no rebuild
  // follows.
  m_core->deleteJobs(ids);
  qDeleteAll(rows);
}

void CVelmoraDlg::clearAllJobs()
{
  if (!m_core)
    return;
  m_core->clearAllJobs();
  // The rows are cleared here without waiting for a notification from the core.
  m_jobList->clear();
}

// ---- Tray, window and the other commands -----------------------------------------------------

CSkinMenu *CVelmoraDlg::buildTrayMenu()
{
  auto *menu = new CSkinMenu(m_scale, this);
  menu->appendItem(kCmdTrayToggle, "Turn ON/OFF Server", "MENU_SwITCH");
  menu->appendItem(kCmdTrayShow, "Show Window", "MENU_SHOW");
  menu->appendItem(kCmdTraySettings, "Settings", "MENU_SETTING");
  menu->appendItem(kCmdTrayWebAdmin, "Web Administration", "MENU_WEBSITE");
  menu->addSeparator();
  // The Help submenu is owned by the menu and goes with it.
  CSkinMenu *help = menu->appendSubmenu("Help", "MENU_HELP");
  help->appendItem(kCmdTrayManual, "User Manual", "MENU_MANUAL");
  help->appendItem(kCmdTraySupport, "Technical Support", "MENU_FEEDBACK");
  help->appendItem(kCmdTrayFollow, "Follow us", "MENU_FOLLOWUS");
  help->addSeparator();
  help->appendItem(kCmdTrayUpdate, "Check for Updates", "MENU_UPDATE");
  help->addSeparator();
  help->appendItem(kCmdTrayLog, "Open Log", "MENU_LOG");
  help->appendItem(kCmdTrayProductPage, "Vist Product Page", "MENU_WEBSITE");
  menu->addSeparator();
  menu->appendItem(kCmdTrayAbout, "About", "MENU_ABOUT");
  menu->appendItem(kCmdTrayQuit, "Quit", "MENU_QUIT");
  return menu;
}

void CVelmoraDlg::trayCommand(int commandId)
{
  switch (commandId)
  {
  case kCmdTrayToggle:
    // Without a core the toggle does nothing.
    if (m_core)
      m_core->toggleService();
    break;
  case kCmdTrayShow: showWindowCommand(); break;
  case kCmdTraySettings: openSettings(); break;
  case kCmdTrayAbout: showAbout(); break;
  case kCmdTrayQuit: quitCommand(); break;
  case kCmdTrayManual: openManual(kManualStart); break;
  case kCmdTraySupport: openManual(kContactPage); break;
  case kCmdTrayFollow: openManual(kFollowPage); break;
  case kCmdTrayUpdate: checkForUpdates(true); break;
  case kCmdTrayLog:
    // The log is flushed first, so the file shown has every line written so far.
    log_flush();
    m_launcher->reveal(log_get_path());
    break;
  case kCmdTrayProductPage: openManual(kProductPage); break;
  case kCmdTrayWebAdmin: openWebAdministration(); break;
  }
}

void CVelmoraDlg::openWebAdministration()
{
  if (!m_core)
    return;
  std::string link = m_core->adminSignInLink();
  // An empty link means the service isn't running, as the message tells.
  if (link.empty())
  {
    m_prompts.message(MessageIcon::Information, "Velmora",
                      "The web administration is served while the service runs. Start the "
                      "service first.",
                      false);
    return;
  }
  // The link goes into the message so the user can open it in a browser by hand.
  if (!m_launcher->open(link))
    m_prompts.message(MessageIcon::Warning, "Velmora",
                      QString::fromStdString("No browser could be started. Open this link in a "
                                             "browser on this PC (it works once, for two "
                                             "minutes):\n" +
                                             link),
                      false);
}

void CVelmoraDlg::showWindowCommand()
{
  // Read before show and cleared after, so centering happens on the first show only.
  bool firstShow = !m_shownOnce;
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
  // A window started hidden in the tray opens in the middle of the screen.
  if (firstShow && screen())
    move(screen()->availableGeometry().center() - rect().center());
  m_shownOnce = true;
}

void CVelmoraDlg::showWindowRequested()
{
  // A request from the core also shows the tray balloon the next time the window is hidden.
  m_balloonPending = true;
  showWindowCommand();
}

void CVelmoraDlg::openSettings()
{
  if (!m_core)
    return;
  // A single settings dialog at a time; a second request brings the open one to the front.
  if (m_settings)
  {
    m_settings->show();
    m_settings->raise();
    m_settings->activateWindow();
    return;
  }
  m_settings = new QVSettingsDialog(this);
  // The dialog is deleted when it closes, so the next opening reads the current values again.
  m_settings->setAttribute(Qt::WA_DeleteOnClose);
  m_settings->show();
}

void CVelmoraDlg::showAbout()
{
  // Made once and reused: it has no delete-on-close, so later requests show the same dialog again.
  if (!m_about)
    m_about = new QVAboutSoftwareDialog(m_scale, CVelmoraCore::programFiles(), this);
  m_about->show();
  m_about->raise();
  m_about->activateWindow();
}

void CVelmoraDlg::checkForUpdates(bool userAsked)
{
  if (userAsked)
  {
    // A user's request starts the updater at once; if it can't start, the message shown is
    // kPackageUpdateText.
    if (!m_launcher->startUpdater(true))
      m_prompts.message(MessageIcon::Information, "Check for Updates", kPackageUpdateText, false);
    return;
  }
  // The automatic check never holds up the window's start: the updater is started (never
  // waited for) once the event loop runs.
  QTimer::singleShot(0, this, [this] { m_launcher->startUpdater(false); });
}

void CVelmoraDlg::openManual(const char *section)
{
  // An empty address means the installed manual file was not found, and the error box names it.
  std::string address = manualAddress(section);
  if (address.empty())
  {
    m_prompts.message(MessageIcon::Error, "Velmora",
                      QString("The user manual (%1) is missing: it is installed with the program.")
                          .arg(kManualFileName),
                      false);
    return;
  }
  // A failed open is only logged; the user sees no box.
  if (!m_launcher->open(address))
    log_write(M_ERROR_LEVEL, "cannot open the manual: %s\n", address.c_str());
}

void CVelmoraDlg::quitCommand()
{
  // The flag stops a second quit, and makes closeEvent accept the close once it is set.
  if (m_quitting)
    return;
  m_quitting = true;
  // The windows and the icon go first: the core's quit stops the documents still being
  // processed and waits for them (bounded), and nothing on screen should seem frozen meanwhile.
  log_write(M_INF_LEVEL, "notifyAppIconDelete\n");
  if (m_tray)
    m_tray->hide();
  if (m_about)
    m_about->close();
  if (m_settings)
    m_settings->close();
  if (m_pending)
    m_pending->close();
  hide();
  // The core quits after everything is off screen, because its quit may wait for documents still
  // in progress.
  if (m_core)
    m_core->quit();
  // Ending the program is left to whoever connects quitRequested; the window itself is only
  // hidden.
  Q_EMIT quitRequested();
}

} // namespace velmora
