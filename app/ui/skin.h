// The skinned controls of Velmora's windows and their images.
//
// Every image the windows name ("DEFAULT", "HOSTON", "PNG_FINDER", ...) is drawn by this
// program with QPainter at the size the windows use it at (names match without regard to
// letter case); an unknown name gives a null pixmap, and a control without its picture draws
// nothing else wrong. Sizes given to the controls are 96-dpi pixels times the window's scale.
//
// All of it lives on the user-interface thread.
#ifndef VELMORA_APP_UI_SKIN_H
#define VELMORA_APP_UI_SKIN_H

#include <QAbstractButton>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QTimer>
#include <QTreeWidget>

namespace velmora {

// The user-interface font family.
QString uiFontFamily();
// The named image at its natural size, drawn for devicePixelRatio (null when unknown).
QPixmap skinImage(const QString &name, qreal devicePixelRatio = 1.0);
// Draws the named image scaled into target (sharp at the device's pixel ratio).
void drawSkinImage(QPainter *p, const QRectF &target, const QString &name);

// A button drawn from one image stretched over its rectangle, with an optional caption.
class CPngButton : public QAbstractButton
{
  Q_OBJECT
public:
  explicit CPngButton(const QString &imageName, QWidget *parent = nullptr);
  void setImage(const QString &imageName);

protected:
  void paintEvent(QPaintEvent *) override;
  void enterEvent(QEnterEvent *) override;
  void leaveEvent(QEvent *) override;

private:
  QString m_imageName;
  bool m_hover = false;
};

// The busy animation: a turning arc, played while shown.
class CPictureEx : public QWidget
{
  Q_OBJECT
public:
  explicit CPictureEx(QWidget *parent = nullptr);

protected:
  void paintEvent(QPaintEvent *) override;
  void showEvent(QShowEvent *) override;
  void hideEvent(QHideEvent *) override;

private:
  QTimer m_timer;
  int m_step = 0;
};

// Popup menu of the windows: white, 30-pixel items with a 30-pixel image column, the
// highlighted item in RGB(70, 153, 255), a coloured band along the left edge.
class CSkinMenu : public QMenu
{
  Q_OBJECT
public:
  CSkinMenu(double scale, QWidget *parent = nullptr);
  QAction *appendItem(int commandId, const QString &text, const QString &imageName);
  CSkinMenu *appendSubmenu(const QString &text, const QString &imageName);

private:
  double m_scale;
};

// Roles of the list items beyond Qt's own.
enum SkinRole
{
  RowImageRole = Qt::UserRole + 1, // kind (printer list) or format (job list) image number
};

// The printer list: a checkbox image and the kind image in column 0; in column 1 the name
// (the text without its last character) over the status image and the state text chosen by
// that last character.
class CSkinListCtrl : public QTreeWidget
{
  Q_OBJECT
public:
  CSkinListCtrl(double scale, QWidget *parent = nullptr);
  int rowHeight() const { return m_rowHeight; }
  // A row: check state, kind image (0-3), column 1 text (name + state digit).
  QTreeWidgetItem *appendRow(bool checked, int kind, const QString &text);
  static QString kindImage(int kind);
  static QString stateText(const QString &columnText);

Q_SIGNALS:
  void checkToggled(QTreeWidgetItem *item, bool checked);

protected:
  void mousePressEvent(QMouseEvent *event) override;

private:
  double m_scale;
  int m_rowHeight;
};

// The job list: the state image and the format image in column 0; the file name (text
// without its last character, grey when that character is not "0") in the upper 60 % of
// the row, and the printer and time below it.
class VerticalCSkinListCtrl : public QTreeWidget
{
  Q_OBJECT
public:
  VerticalCSkinListCtrl(double scale, QWidget *parent = nullptr);
  int rowHeight() const { return m_rowHeight; }
  QTreeWidgetItem *makeRow(const QStringList &columns, int formatImage);
  static QString formatImage(int format);

private:
  int m_rowHeight;
};

// The settings dialog's page list.
class CListBoxEx : public QListWidget
{
  Q_OBJECT
public:
  CListBoxEx(double scale, QWidget *parent = nullptr);
};

} // namespace velmora

#endif
