// The secondary windows: the settings dialog (pages "General" and "Update"), the rename
// dialog and the about dialog. All on the user-interface thread. They only show and command
// the core: the settings dialog reads and applies the values through it (the core writes the
// files and the start-at-login entry), the about dialog shows where the core keeps its
// files; the settings dialog asks the user through the main window's UiPrompts.
#ifndef VELMORA_APP_UI_DIALOGS_H
#define VELMORA_APP_UI_DIALOGS_H

#include "app/core/velmora_core.h"
#include "persistence/settings_file.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTreeWidget>

#include <functional>

namespace velmora {

class CVelmoraDlg;
class CListBoxEx;

// Rename: "Please input the new name:"; "Okay" refuses a name with "@" or a blank one and
// stays open.
class QVInputNameDialog : public QDialog
{
  Q_OBJECT
public:
  QVInputNameDialog(const QString &oldName, QWidget *parent = nullptr);
  QString name() const { return m_edit->text(); }
  QLineEdit *edit() const { return m_edit; }
  QPushButton *okay() const { return m_okay; }
  // Warns about a refused name (a message box unless a test replaces it).
  std::function<void(const QString &title, const QString &text)> warn;

private:
  void okayClicked();
  QLineEdit *m_edit;
  QPushButton *m_okay;
};

class QVAboutSoftwareDialog : public QDialog
{
  Q_OBJECT
public:
  // files: where the core keeps the settings and the log.
  QVAboutSoftwareDialog(double scale, const ProgramFiles &files, QWidget *parent = nullptr);

protected:
  void paintEvent(QPaintEvent *) override;

private:
  double m_scale;
};

// Settings: modeless, built from the main window's values when opened; "OK" checks the
// general page, applies both pages (restarting the service when the core says so), updates
// the start-at-login entry and writes the settings file.
class QVSettingsDialog : public QDialog
{
  Q_OBJECT
public:
  explicit QVSettingsDialog(CVelmoraDlg *main);

  // The controls, for the window's tests.
  QLineEdit *portEdit() const { return m_port; }
  QCheckBox *defaultPort() const { return m_defaultPort; }
  QLineEdit *folderEdit() const { return m_folder; }
  QLineEdit *formatsEdit() const { return m_formats; }
  QCheckBox *startAtLogin() const { return m_startAtLogin; }
  QRadioButton *notifyUpdates() const { return m_notify; }
  QRadioButton *manualUpdates() const { return m_manual; }
  QComboBox *frequency() const { return m_frequency; }
  // The access page: allowed clients (local networks, any, the networks listed) and the
  // group whose members may sign in.
  QRadioButton *localClients() const { return m_localClients; }
  QRadioButton *anyClients() const { return m_anyClients; }
  QRadioButton *listedClients() const { return m_listedClients; }
  QLineEdit *clientNetworks() const { return m_networks; }
  QLineEdit *loginGroup() const { return m_loginGroup; }
  CListBoxEx *pageList() const { return m_pages; }
  QStackedWidget *pageStack() const { return m_stack; }
  QPushButton *okButton() const { return m_ok; }
  QPushButton *cancelButton() const { return m_cancel; }
  // The update frequency the update page gives.
  int updateTypeFlag() const;

  // "OK": false when a check refused (the dialog stays open).
  bool acceptSettings();

protected:
  void mousePressEvent(QMouseEvent *) override;
  void mouseMoveEvent(QMouseEvent *) override;

private:
  QWidget *buildGeneralPage();
  QWidget *buildUpdatePage();
  QWidget *buildAccessPage();
  // "OK" on the access page: sets what changed through the core; false (told) when refused.
  bool acceptAccess();
  void placeIn(QWidget *widget, int x, int y, int w, int h);
  // A label on a page, placed like placeIn; a page's bold heading at the top.
  QLabel *addLabel(QWidget *page, const QString &text, int x, int y, int w, int h);
  void addHeading(QWidget *page, const QString &text);
  void updateModeChanged();

  CVelmoraDlg *m_main;
  double m_scale;
  SettingsValues m_opened; // values at opening
  QPoint m_dragFrom;

  CListBoxEx *m_pages = nullptr;
  QStackedWidget *m_stack = nullptr;
  QLineEdit *m_port = nullptr, *m_folder = nullptr, *m_formats = nullptr;
  QCheckBox *m_defaultPort = nullptr, *m_startAtLogin = nullptr;
  QRadioButton *m_notify = nullptr, *m_manual = nullptr;
  QLabel *m_frequencyLabel = nullptr;
  QComboBox *m_frequency = nullptr;
  QRadioButton *m_localClients = nullptr, *m_anyClients = nullptr, *m_listedClients = nullptr;
  QLineEdit *m_networks = nullptr, *m_loginGroup = nullptr;
  CVelmoraCore::AccessSettings m_openedAccess; // at opening
  QPushButton *m_ok = nullptr, *m_cancel = nullptr;
};

// The documents that printers which ask before they open hold: who sent what to which
// printer, with Open and Discard for the selected one. Thin: each button only answers through
// the core, and the list follows the core's notifications (setDocuments).
class QVPendingDialog : public QDialog
{
  Q_OBJECT
public:
  explicit QVPendingDialog(CVelmoraDlg *main);
  // Shows these documents (the selection stays on the same document where it can).
  void setDocuments(const std::vector<PendingDocument> &documents);
  QTreeWidget *list() const { return m_list; }
  QPushButton *openButton() const { return m_open; }
  QPushButton *discardButton() const { return m_discard; }

private:
  // Answers the selected document; a refusal (answered meanwhile, or gone) is told.
  void answerSelected(bool open);

  CVelmoraDlg *m_main;
  QTreeWidget *m_list = nullptr;
  QPushButton *m_open = nullptr, *m_discard = nullptr;
};

} // namespace velmora

#endif
