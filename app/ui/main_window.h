// CVelmoraDlg: Velmora's main window. It shows the shared printers, the job history or the
// PC's scanners (each SANE device, its name, whether it is shared), the
// service switch with its status light, the receiving animation; it owns the tray icon and
// its menu and the application core (CVelmoraCore: settings, history, printer registry,
// service), and carries out the printer, job and scanner commands through the core.
//
// Threads: everything here runs on the user-interface thread. The core's notifications come
// from host threads; CoreBridge re-posts each one to this window as a queued call, so widgets
// are only touched on the UI thread. The core is destroyed (its threads stopped) before any
// widget.
//
// Message boxes, choosers and the rename dialog go through UiPrompts, and the desktop's
// programs through DesktopLauncher, so that tests can answer them.
#ifndef VELMORA_APP_UI_MAIN_WINDOW_H
#define VELMORA_APP_UI_MAIN_WINDOW_H

#include "app/core/desktop_integration.h"
#include "app/core/velmora_core.h"
#include "app/ui/skin.h"

#include <QLabel>
#include <QPointer>
#include <QSet>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class QVSettingsDialog;
class QVAboutSoftwareDialog;
class QVPendingDialog;

// The maker's pages are sections of the user manual (app/core/desktop_integration.h).
inline constexpr const char *kProductPage = kManualStart;
inline constexpr const char *kContactPage = kManualSupport;
inline constexpr const char *kFollowPage = kManualUpdates;
inline constexpr const char *kAvahiPage = kManualDnssd;

// Command ids of the menus.
enum MenuCommand
{
  kCmdOpenOnPC = 32771,
  kCmdSaveInFolder = 32772,
  kCmdOpenWithApp = 32773,
  kCmdSystemPrinterBase = 40000,
  kCmdPrinterDelete = 32786,
  kCmdPrinterRename = 32787,
  kCmdPrinterExportZone = 32797,
  kCmdPrinterExportProfile = 32798,
  kCmdPrinterRequireLogin = 32799,
  kCmdPrinterAskBeforeOpen = 32800,
  kCmdScannerShare = 32801,
  kCmdScannerUnshare = 32802,
  kCmdScannerRename = 32803,
  kCmdJobOpen = 32793,
  kCmdJobDelete = 32794,
  kCmdJobClearAll = 32795,
  kCmdJobOpenFolder = 32796,
  kCmdTrayToggle = 30004,
  kCmdTrayShow = 30005,
  kCmdTraySettings = 30006,
  kCmdTrayAbout = 30008,
  kCmdTrayQuit = 30009,
  kCmdTrayManual = 30010,
  kCmdTraySupport = 30000,
  kCmdTrayFollow = 30001,
  kCmdTrayUpdate = 30002,
  kCmdTrayLog = 30011,
  kCmdTrayProductPage = 30003,
  kCmdTrayWebAdmin = 30012,
};

// The window's dialogs with the user.
struct UiPrompts
{
  // A message box; with okCancel, true when OK was chosen.
  std::function<bool(MessageIcon, const QString &title, const QString &text, bool okCancel)>
      message;
  std::function<std::optional<QString>(const QString &title)> chooseFolder;
  std::function<std::optional<QString>()> chooseProgram;
  // The rename dialog with the old name in it; nullopt when cancelled.
  std::function<std::optional<QString>(const QString &oldName)> askName;
  // The domain of the DNS zone that the printers' records are exported for; nullopt when
  // cancelled.
  std::function<std::optional<QString>()> askDomain;
  // A file to save into (dialog title, suggested file name, filter); nullopt when cancelled.
  std::function<std::optional<QString>(const QString &title, const QString &name,
                                       const QString &filter)>
      chooseSaveFile;
};
UiPrompts standardPrompts(QWidget *parent);

struct WindowOptions
{
  bool autorun = false;
  std::optional<int> port;                        // replaces the settings' port for this run
  std::shared_ptr<SystemPrinters> systemPrinters; // none: the local CUPS scheduler
  std::optional<DnssdDaemon> daemon;              // none: avahi-daemon through systemd
  DesktopLauncher *launcher = nullptr;            // none: the desktop's own programs
  bool updateCheck = true;                        // the automatic update check at start
};

class CVelmoraDlg : public QWidget
{
  Q_OBJECT
public:
  explicit CVelmoraDlg(WindowOptions options, QWidget *parent = nullptr);
  ~CVelmoraDlg() override;

  // The window's initialisation: controls, tray icon, daemon check, core, service start,
  // update check; shown unless started with -autorun.
  void initialise();

  double scale() const { return m_scale; }
  CVelmoraCore *core() { return m_core.get(); }
  bool daemonMissing() const { return m_daemonMissing; }
  bool printerView() const { return m_printerViewShown; }
  bool scannerView() const { return m_scannerViewShown; }
  UiPrompts &prompts() { return m_prompts; }
  DesktopLauncher &launcher() { return *m_launcher; }
  CSkinListCtrl *printerList() const { return m_printerList; }
  VerticalCSkinListCtrl *jobList() const { return m_jobList; }
  // The scanners: column 0 the name (checked: shared; Qt::UserRole holds the SANE device),
  // column 1 the device, column 2 its state.
  QTreeWidget *scannerList() const { return m_scannerList; }
  QSystemTrayIcon *trayIcon() const { return m_tray; }
  bool trayBlinking() const { return m_blinkTimer.isActive(); }
  QPointer<QVSettingsDialog> settingsDialog() const { return m_settings; }
  // The documents waiting for Open or Discard, shown while there are any.
  QPointer<QVPendingDialog> pendingDialog() const { return m_pending; }

  // Commands.
  void showJobView();
  void showPrinterView();
  // Shows the scanners, listed afresh (SANE is asked for its devices).
  void showScannerView();
  void switchClicked();
  CSkinMenu *buildAddMenu();
  void addPrinterCommand(int commandId);
  void removeSelectedPrinters(bool fromMenu);
  void renameSelectedPrinter();
  // The selected printer's "Ask for a Password" and "Ask Before Opening" (the core refuses the
  // latter for printers that open nothing, and the window tells why).
  void setSelectedPrinterRequireLogin(bool on);
  void setSelectedPrinterAskBeforeOpen(bool on);
  // Shows the documents waiting for an answer (hides the list when none waits).
  void showPending(const std::vector<PendingDocument> &pending);
  // "Export DNS Zone...": the shared printers' DNS-SD records for a domain, saved to a file.
  void exportZoneCommand();
  // "Export iPhone Profile...": the configuration profile of the shared printers, saved.
  void exportProfileCommand();
  void printerCheckToggled(QTreeWidgetItem *item, bool checked);
  // A scanner row's box: shares the device (under the name shown) or stops sharing it; a
  // refusal is told and the row shows the list as it is.
  void scannerCheckToggled(QTreeWidgetItem *item, bool checked);
  // Asks a new name for the selected scanner and renames it through the core.
  void renameSelectedScanner();
  void openJob(QTreeWidgetItem *item, bool doubleClick);
  void revealJob();
  void deleteSelectedJobs();
  void clearAllJobs();
  CSkinMenu *buildJobMenu();
  CSkinMenu *buildTrayMenu();
  void trayCommand(int commandId);
  void showWindowCommand();
  void openSettings();
  // Opens the web administration signed in: the core's one-time link in the desktop's
  // browser; tells the user when there is no link (the service is not running).
  void openWebAdministration();
  void showAbout();
  void checkForUpdates(bool userAsked);
  // Opens a section of the user manual ("" for its beginning); tells the user when the
  // manual is missing.
  void openManual(const char *section);
  void quitCommand();
  void installAvahi();

Q_SIGNALS:
  void quitRequested();

protected:
  void paintEvent(QPaintEvent *) override;
  void closeEvent(QCloseEvent *) override;
  void changeEvent(QEvent *) override;
  void keyPressEvent(QKeyEvent *) override;
  void mousePressEvent(QMouseEvent *) override;
  void mouseMoveEvent(QMouseEvent *) override;

private:
  class CoreBridge;
  friend class CoreBridge;

  void layoutControls();
  QRect scaled(int x, int y, int w, int h) const;
  void place(QWidget *widget, int x, int y, int w, int h);
  void createTray();
  void hideToTray();
  void showDaemonError(DnssdCheck reason);
  void applyView(const ServiceView &view);
  void refreshPrinterRows();
  void refreshJobRows();
  void refreshScannerRows();
  void hideViews();
  void addJobRow(const JobRecord &record);
  void setLoading(bool loading);
  void setReceiving(bool receiving);
  void showWindowRequested();
  std::optional<JobRecord> jobOfRow(QTreeWidgetItem *item) const;
  void tell(const CommandResult &result);
  void beep(BeepKind kind);

  WindowOptions m_options;
  double m_scale = 1.0;
  UiPrompts m_prompts;
  std::unique_ptr<DesktopLauncher> m_ownLauncher;
  DesktopLauncher *m_launcher = nullptr;
  std::unique_ptr<CoreBridge> m_bridge;
  std::unique_ptr<CVelmoraCore> m_core;

  bool m_daemonMissing = false;
  bool m_printerViewShown = true;
  bool m_scannerViewShown = false;
  bool m_balloonPending = true;
  bool m_shownOnce = false;
  bool m_trayBlink = false;
  bool m_loading = false;
  bool m_quitting = false;
  int m_lightState = 1;

  CSkinListCtrl *m_printerList = nullptr;
  VerticalCSkinListCtrl *m_jobList = nullptr;
  QTreeWidget *m_scannerList = nullptr;
  CPngButton *m_toJobs = nullptr, *m_toPrinters = nullptr, *m_add = nullptr, *m_remove = nullptr;
  // While the scanners are shown: the Printers and Jobs tabs, neither chosen; the Scanners
  // tab; the Rename button under the scanner list.
  CPngButton *m_fromScanners = nullptr, *m_scannerTab = nullptr, *m_renameScanner = nullptr;
  CPngButton *m_switchOn = nullptr, *m_switchOff = nullptr, *m_advanced = nullptr,
             *m_logo = nullptr;
  QLabel *m_status = nullptr, *m_message = nullptr, *m_title = nullptr, *m_maker = nullptr,
         *m_help = nullptr, *m_empty = nullptr;
  CPictureEx *m_busy = nullptr, *m_loadingAnim = nullptr;
  QLabel *m_daemonText = nullptr, *m_daemonLink = nullptr;
  QAbstractButton *m_installAvahi = nullptr;

  QSystemTrayIcon *m_tray = nullptr;
  QTimer m_blinkTimer;
  QPointer<QVSettingsDialog> m_settings;
  QPointer<QVPendingDialog> m_pending;
  QPointer<QVAboutSoftwareDialog> m_about;
  QSet<QString> m_openMessages; // message boxes being shown
};

} // namespace velmora

#endif
