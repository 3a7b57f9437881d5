/*
 * Draws every named image of the skin in code: a table maps each upper-case name to a logical size
 * and a paint function, skinImage renders one at a device pixel ratio, and drawSkinImage fits one
 * into a target rectangle. The widgets below work only through those names: CPngButton paints its
 * image over its whole area, CPictureEx spins an arc while it is visible, and CSkinMenu styles a
 * menu and gives each item an icon and a command id. The two tree lists and their row delegates
 * draw printer and job rows from packed column text, where a trailing digit carries a state or
 * flag. uiFontFamily supplies the font used throughout.
 */
#include "app/ui/skin.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

#include <cmath>
#include <functional>
#include <map>

namespace velmora {

namespace {

// Colours shared by the drawings and the row delegates; kStateText is the muted colour of the
// second line of text in a row.
const QColor kBlue(0, 122, 255);
const QColor kGreen(52, 199, 89);
const QColor kGrey(160, 160, 165);
const QColor kRed(230, 60, 50);
const QColor kYellow(255, 190, 40);
const QColor kStateText(140, 127, 118);

using Painter = std::function<void(QPainter &, const QSizeF &)>;
// One skin image: size is its logical size at scale 1, and paint always receives that same size,
// so each painter draws in its own fixed coordinates whatever the output resolution.
struct Drawing
{
  QSize size;
  Painter paint;
};

// Pixel size rather than point size, so text follows the window's scale; rounded and kept at 1 or
// more because setPixelSize needs a positive value (0.4 px becomes 1).
QFont uiFont(qreal pixels, bool bold = false)
{
  QFont font(uiFontFamily());
  font.setPixelSize(std::max(1, int(std::lround(pixels))));
  font.setBold(bold);
  return font;
}

// Leaves the pen off and the brush set to fill, so shapes drawn next without resetting them have
// no outline (printerGlyph's green dot relies on this).
void roundedBox(QPainter &p, const QRectF &r, const QColor &fill, qreal radius)
{
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(r, radius, radius);
}

// Centres the text in r, bold unless told otherwise; the font size is in pixels, usually a
// fraction of the box height.
void caption(QPainter &p, const QRectF &r, const QString &text, const QColor &colour, qreal pixels,
             bool bold = true)
{
  p.setPen(colour);
  p.setFont(uiFont(pixels, bold));
  p.drawText(r, Qt::AlignCenter, text);
}

// A printer: body, paper coming out at the top, a tray slot.
void printerGlyph(QPainter &p, const QRectF &r, const QColor &body)
{
  // Every coordinate is a fraction of r, so the glyph scales with any rectangle. The paper is
  // drawn first, filled and then outlined, so the body drawn after it hides the paper's lower part
  // (paper reaches 0.42h, body starts at 0.38h).
  qreal w = r.width(), h = r.height();
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRect(QRectF(r.x() + w * 0.28, r.y() + h * 0.12, w * 0.44, h * 0.3));
  p.setPen(QPen(QColor(120, 120, 120), std::max<qreal>(1, w / 40)));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(r.x() + w * 0.28, r.y() + h * 0.12, w * 0.44, h * 0.3));
  roundedBox(p, QRectF(r.x() + w * 0.1, r.y() + h * 0.38, w * 0.8, h * 0.36), body, w * 0.08);
  roundedBox(p, QRectF(r.x() + w * 0.25, r.y() + h * 0.66, w * 0.5, h * 0.2), Qt::white, w * 0.03);
  p.setBrush(kGreen);
  // Both sides use w, so the dot stays round even when r is not square.
  p.drawEllipse(QRectF(r.x() + w * 0.74, r.y() + h * 0.45, w * 0.07, w * 0.07));
}

void documentGlyph(QPainter &p, const QRectF &r, const QColor &band, const QString &label)
{
  qreal w = r.width(), h = r.height();
  // The page is inset from r; the coloured band is 0.08w wider than the page on each side and
  // holds the label centred at 0.17 of the height.
  QRectF page(r.x() + w * 0.18, r.y() + h * 0.06, w * 0.64, h * 0.88);
  p.setPen(QPen(QColor(190, 190, 195), std::max<qreal>(1, w / 40)));
  p.setBrush(Qt::white);
  p.drawRoundedRect(page, w * 0.05, w * 0.05);
  roundedBox(p, QRectF(page.x() - w * 0.08, r.y() + h * 0.5, page.width() + w * 0.16, h * 0.26),
             band, w * 0.04);
  caption(p, QRectF(page.x() - w * 0.08, r.y() + h * 0.5, page.width() + w * 0.16, h * 0.26), label,
          Qt::white, h * 0.17);
}

void folderGlyph(QPainter &p, const QRectF &r, const QColor &colour)
{
  qreal w = r.width(), h = r.height();
  // The darker tab is drawn first and the body overlaps its lower part, leaving only its top
  // visible.
  roundedBox(p, QRectF(r.x() + w * 0.1, r.y() + h * 0.2, w * 0.35, h * 0.2), colour.darker(115),
             w * 0.04);
  roundedBox(p, QRectF(r.x() + w * 0.1, r.y() + h * 0.3, w * 0.8, h * 0.52), colour, w * 0.06);
}

void eyeGlyph(QPainter &p, const QRectF &r, const QColor &colour)
{
  qreal w = r.width(), h = r.height();
  // A dark outer box, a coloured box inset inside it, then a small dark bar below.
  roundedBox(p, QRectF(r.x() + w * 0.1, r.y() + h * 0.16, w * 0.8, h * 0.56), QColor(60, 64, 72),
             w * 0.06);
  roundedBox(p, QRectF(r.x() + w * 0.15, r.y() + h * 0.21, w * 0.7, h * 0.46), colour, w * 0.03);
  roundedBox(p, QRectF(r.x() + w * 0.35, r.y() + h * 0.74, w * 0.3, h * 0.08), QColor(60, 64, 72),
             w * 0.02);
}

void appsGlyph(QPainter &p, const QRectF &r, const QColor &colour)
{
  qreal w = r.width(), h = r.height();
  // A 2 by 2 grid of cells starting at 0.16 and 0.54 of each side, 0.3 wide; cells on the diagonal
  // (col == row) take the full colour, the other two a lighter one.
  for (int row = 0; row < 2; row++)
    for (int col = 0; col < 2; col++)
      roundedBox(p,
                 QRectF(r.x() + w * (0.16 + col * 0.38), r.y() + h * (0.16 + row * 0.38), w * 0.3,
                        h * 0.3),
                 col == row ? colour : colour.lighter(140), w * 0.07);
}

void light(QPainter &p, const QRectF &r, const QColor &colour)
{
  // The gradient centre is moved up and left by 15% so the disc looks lit from the top left; the
  // ellipse is inset by 1 px so the outline, at least 1 px wide, is not cut at the edges.
  QRadialGradient g(r.center() - QPointF(r.width() * 0.15, r.height() * 0.15), r.width() * 0.6);
  g.setColorAt(0, colour.lighter(150));
  g.setColorAt(1, colour);
  p.setPen(QPen(colour.darker(130), std::max<qreal>(1, r.width() / 16)));
  p.setBrush(g);
  p.drawEllipse(r.adjusted(1, 1, -1, -1));
}

// The switch: a coloured pill with the knob on the left (off) or right (on), and its caption.
void serviceSwitch(QPainter &p, const QSizeF &s, bool on)
{
  // With the 180x35 HOSTON size: knob is 35 - 6 = 29, placed at x = 180 - 29 - 3 = 148 when on and
  // x = 3 when off; the caption gets the other 145 px.
  QRectF pill(0, 0, s.width(), s.height());
  roundedBox(p, pill, on ? kGreen : kGrey, s.height() / 2);
  qreal knob = s.height() - 6;
  QRectF knobRect(on ? s.width() - knob - 3 : 3, 3, knob, knob);
  p.setBrush(Qt::white);
  p.drawEllipse(knobRect);
  QRectF text = on ? QRectF(0, 0, s.width() - knob - 6, s.height())
                   : QRectF(knob + 6, 0, s.width() - knob - 6, s.height());
  caption(p, text, on ? "Service ON" : "Service OFF", Qt::white, s.height() * 0.42);
}

// The view switch: two segments, the active one filled.
void viewTabs(QPainter &p, const QSizeF &s, bool printersActive)
{
  // Half-pixel offsets put the 1 px pen on pixel centres so the outline is sharp.
  QRectF all(0.5, 0.5, s.width() - 1, s.height() - 1);
  p.setPen(QPen(kBlue, 1));
  p.setBrush(Qt::white);
  p.drawRoundedRect(all, 5, 5);
  QRectF left(0.5, 0.5, s.width() / 2, s.height() - 1),
      right(s.width() / 2, 0.5, s.width() / 2 - 0.5, s.height() - 1);
  // The fill is clipped to the rounded outline so the active half keeps its rounded corners;
  // clipping is switched off again so the captions are not clipped.
  QPainterPath clip;
  clip.addRoundedRect(all, 5, 5);
  p.setClipPath(clip);
  p.fillRect(printersActive ? left : right, kBlue);
  p.setClipping(false);
  caption(p, left, "Printers", printersActive ? Qt::white : kBlue, s.height() * 0.55, false);
  caption(p, right, "Jobs", printersActive ? kBlue : Qt::white, s.height() * 0.55, false);
}

// The Printers and Jobs tabs while neither is shown (the scanners are).
void viewTabsNone(QPainter &p, const QSizeF &s)
{
  // With neither segment active, a divider line separates the two captions instead of a fill.
  QRectF all(0.5, 0.5, s.width() - 1, s.height() - 1);
  p.setPen(QPen(kBlue, 1));
  p.setBrush(Qt::white);
  p.drawRoundedRect(all, 5, 5);
  p.drawLine(QPointF(s.width() / 2, 0.5), QPointF(s.width() / 2, s.height() - 0.5));
  QRectF left(0.5, 0.5, s.width() / 2, s.height() - 1),
      right(s.width() / 2, 0.5, s.width() / 2 - 0.5, s.height() - 1);
  caption(p, left, "Printers", kBlue, s.height() * 0.55, false);
  caption(p, right, "Jobs", kBlue, s.height() * 0.55, false);
}

// The Scanners tab beside them, filled when it is shown.
void scannerTab(QPainter &p, const QSizeF &s, bool active)
{
  // Filled blue with white text when active, white with blue text otherwise.
  QRectF all(0.5, 0.5, s.width() - 1, s.height() - 1);
  p.setPen(QPen(kBlue, 1));
  p.setBrush(active ? kBlue : QColor(Qt::white));
  p.drawRoundedRect(all, 5, 5);
  caption(p, all, "Scanners", active ? Qt::white : kBlue, s.height() * 0.55, false);
}

void menuGlyph(QPainter &p, const QSizeF &s, const QString &letter, const QColor &colour)
{
  // A rounded coloured square with the given symbol in white at 0.55 of the height.
  roundedBox(p, QRectF(2, 2, s.width() - 4, s.height() - 4), colour, s.width() * 0.2);
  caption(p, QRectF(0, 0, s.width(), s.height()), letter, Qt::white, s.height() * 0.55);
}

void logo(QPainter &p, const QSizeF &s)
{
  // A gradient square inset by 4% with the printer glyph inset by 14% over it.
  QRectF r(0, 0, s.width(), s.height());
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, QColor(64, 156, 255));
  g.setColorAt(1, QColor(0, 88, 208));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(
      r.adjusted(s.width() * 0.04, s.height() * 0.04, -s.width() * 0.04, -s.height() * 0.04),
      s.width() * 0.22, s.width() * 0.22);
  printerGlyph(
      p, r.adjusted(s.width() * 0.14, s.height() * 0.14, -s.width() * 0.14, -s.height() * 0.14),
      QColor(240, 240, 245));
}

const std::map<QString, Drawing> &drawings()
{
  // Built once, on the first call, by this lambda; later calls return the same map.
  static const std::map<QString, Drawing> all = [] {
    std::map<QString, Drawing> d;
    // DEFAULT and ICON128 share one painter at different sizes; the painter scales to whatever
    // size it is given.
    d["DEFAULT"] = {{128, 128}, logo};
    d["ICON128"] = {{64, 64}, logo};
    // The logo with a green disc, 0.42 of the size, in the lower right corner.
    d["ICON179"] = {{64, 64}, [](QPainter &p, const QSizeF &s) {
                      logo(p, s);
                      p.setPen(Qt::NoPen);
                      p.setBrush(kGreen);
                      p.drawEllipse(QRectF(s.width() * 0.55, s.height() * 0.55, s.width() * 0.42,
                                           s.height() * 0.42));
                    }};
    // The logo is painted in a square of the height (24x24) at the left; the rest of the 32 px
    // width stays transparent.
    d["BEEICON"] = {{32, 24},
                    [](QPainter &p, const QSizeF &s) { logo(p, QSizeF(s.height(), s.height())); }};
    d["PNG_ON"] = {{24, 24},
                   [](QPainter &p, const QSizeF &s) { light(p, QRectF(QPointF(), s), kGreen); }};
    d["PNG_OFF"] = {{24, 24},
                    [](QPainter &p, const QSizeF &s) { light(p, QRectF(QPointF(), s), kGrey); }};
    // The two switch states used by the service switch buttons.
    d["HOSTON"] = {{180, 35}, [](QPainter &p, const QSizeF &s) { serviceSwitch(p, s, true); }};
    d["HOSTOFF"] = {{180, 35}, [](QPainter &p, const QSizeF &s) { serviceSwitch(p, s, false); }};
    // The tab strip with Printers active and with Jobs active.
    d["PRINTERPNG"] = {{175, 23}, [](QPainter &p, const QSizeF &s) { viewTabs(p, s, true); }};
    d["PRINTERJOBPNG"] = {{175, 23}, [](QPainter &p, const QSizeF &s) { viewTabs(p, s, false); }};
    d["VIEWTABSNONE"] = {{175, 23}, [](QPainter &p, const QSizeF &s) { viewTabsNone(p, s); }};
    // The Scanners tab in its off and on states.
    d["SCANNERTAB"] = {{90, 23}, [](QPainter &p, const QSizeF &s) { scannerTab(p, s, false); }};
    d["SCANNERTABON"] = {{90, 23}, [](QPainter &p, const QSizeF &s) { scannerTab(p, s, true); }};
    // Flat light fill with a blue caption; the button shapes below follow the same pattern.
    d["RENAMESCANNER"] = {{80, 30}, [](QPainter &p, const QSizeF &s) {
                            p.fillRect(QRectF(QPointF(), s), QColor(248, 248, 250));
                            caption(p, QRectF(QPointF(), s), QString("Rename"), kBlue,
                                    s.height() * 0.45);
                          }};
    d["ADDPRINTER"] = {{64, 30}, [](QPainter &p, const QSizeF &s) {
                         p.fillRect(QRectF(QPointF(), s), QColor(248, 248, 250));
                         caption(p, QRectF(QPointF(), s), QString("+ Add"), kBlue,
                                 s.height() * 0.45);
                       }};
    // A 1 px grey line at the left edge separates it from the button beside it.
    d["DELETEPRINTER"] = {{48, 30}, [](QPainter &p, const QSizeF &s) {
                            p.fillRect(QRectF(QPointF(), s), QColor(248, 248, 250));
                            p.setPen(QPen(QColor(209, 209, 209), 1));
                            p.drawLine(QPointF(0.5, 4), QPointF(0.5, s.height() - 4));
                            caption(p, QRectF(QPointF(), s), QString::fromUtf8("\u2212"), kRed,
                                    s.height() * 0.7);
                          }};
    d["ADVANCED"] = {{160, 25}, [](QPainter &p, const QSizeF &s) {
                       p.setPen(QPen(kBlue, 1));
                       p.setBrush(Qt::white);
                       p.drawRoundedRect(QRectF(0.5, 0.5, s.width() - 1, s.height() - 1), 5, 5);
                       caption(p, QRectF(QPointF(), s), "Advanced Settings", kBlue,
                               s.height() * 0.5, false);
                     }};
    // A blue rounded square with a white tick whose stroke is a ninth of the width.
    d["CHECKED"] = {
        {22, 22}, [](QPainter &p, const QSizeF &s) {
          roundedBox(p, QRectF(2, 2, s.width() - 4, s.height() - 4), kBlue, 4);
          p.setPen(QPen(Qt::white, s.width() / 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
          p.drawPolyline(QPolygonF({QPointF(s.width() * 0.28, s.height() * 0.52),
                                    QPointF(s.width() * 0.44, s.height() * 0.68),
                                    QPointF(s.width() * 0.74, s.height() * 0.34)}));
        }};
    // Offsets of 2.5 keep the 1.5 px outline inside the 22x22 image.
    d["UNCHECKED"] = {{22, 22}, [](QPainter &p, const QSizeF &s) {
                        p.setPen(QPen(kGrey, 1.5));
                        p.setBrush(Qt::white);
                        p.drawRoundedRect(QRectF(2.5, 2.5, s.width() - 5, s.height() - 5), 4, 4);
                      }};
    // A flat 8x8 colour; drawSkinImage stretches it over the whole row.
    d["BG_SELECTED"] = {{8, 8}, [](QPainter &p, const QSizeF &s) {
                          p.fillRect(QRectF(QPointF(), s), QColor(222, 236, 255));
                        }};
    d["BG_HOVER"] = {{8, 8}, [](QPainter &p, const QSizeF &s) {
                       p.fillRect(QRectF(QPointF(), s), QColor(242, 246, 252));
                     }};
    // The four kind images of a printer row, indexed 0 to 3 by CSkinListCtrl::kindImage.
    d["PNG_PRINTER_PRINTER"] = {{46, 46}, [](QPainter &p, const QSizeF &s) {
                                  printerGlyph(p, QRectF(QPointF(), s), QColor(90, 96, 110));
                                }};
    d["PNG_PREVIEW"] = {{46, 46}, [](QPainter &p, const QSizeF &s) {
                          eyeGlyph(p, QRectF(QPointF(), s), QColor(120, 190, 255));
                        }};
    d["PNG_FINDER"] = {{46, 46}, [](QPainter &p, const QSizeF &s) {
                         folderGlyph(p, QRectF(QPointF(), s), QColor(255, 186, 60));
                       }};
    d["PNG_APPS"] = {{46, 46}, [](QPainter &p, const QSizeF &s) {
                       appsGlyph(p, QRectF(QPointF(), s), QColor(175, 82, 222));
                     }};
    // These reuse the paint functions of the entries above at 24x24, so they must come after them:
    // operator[] on a missing name would insert an empty function, and calling it would throw
    // std::bad_function_call.
    d["PRINTER_PRINTER"] = {{24, 24}, d["PNG_PRINTER_PRINTER"].paint};
    d["PRINTER_PREVIEW"] = {{24, 24}, d["PNG_PREVIEW"].paint};
    d["PRINTER_FINDER"] = {{24, 24}, d["PNG_FINDER"].paint};
    d["PRINTER_APPS"] = {{24, 24}, d["PNG_APPS"].paint};
    // Status lights drawn 2 px inside their 16x16 image.
    d["STATUS_GREEN"] = {{16, 16}, [](QPainter &p, const QSizeF &s) {
                           light(p, QRectF(2, 2, s.width() - 4, s.height() - 4), kGreen);
                         }};
    d["STATUS_YELLOW"] = {{16, 16}, [](QPainter &p, const QSizeF &s) {
                            light(p, QRectF(2, 2, s.width() - 4, s.height() - 4), kYellow);
                          }};
    d["STATUS_RED"] = {{16, 16}, [](QPainter &p, const QSizeF &s) {
                         light(p, QRectF(2, 2, s.width() - 4, s.height() - 4), kRed);
                       }};
    // The success and failure marks of a job row: a green light with a tick, a red light with a
    // cross.
    d["STATUS_JOBSUCCESS"] = {
        {22, 22}, [](QPainter &p, const QSizeF &s) {
          light(p, QRectF(QPointF(), s), kGreen);
          p.setPen(QPen(Qt::white, s.width() / 9, Qt::SolidLine, Qt::RoundCap));
          p.drawPolyline(QPolygonF({QPointF(s.width() * 0.3, s.height() * 0.52),
                                    QPointF(s.width() * 0.45, s.height() * 0.66),
                                    QPointF(s.width() * 0.72, s.height() * 0.36)}));
        }};
    d["STATUS_JOBFAIL"] = {{22, 22}, [](QPainter &p, const QSizeF &s) {
                             light(p, QRectF(QPointF(), s), kRed);
                             p.setPen(QPen(Qt::white, s.width() / 9, Qt::SolidLine, Qt::RoundCap));
                             p.drawLine(QPointF(s.width() * 0.34, s.height() * 0.34),
                                        QPointF(s.width() * 0.66, s.height() * 0.66));
                             p.drawLine(QPointF(s.width() * 0.66, s.height() * 0.34),
                                        QPointF(s.width() * 0.34, s.height() * 0.66));
                           }};
    // The four format images of a job row, indexed 0 to 3 by VerticalCSkinListCtrl::formatImage.
    d["RPG_DOCX"] = {{46, 46}, [](QPainter &p, const QSizeF &s) {
                       documentGlyph(p, QRectF(QPointF(), s), QColor(43, 87, 154), "DOC");
                     }};
    d["RPG_PDF"] = {{46, 46}, [](QPainter &p, const QSizeF &s) {
                      documentGlyph(p, QRectF(QPointF(), s), QColor(220, 50, 40), "PDF");
                    }};
    d["RPG_RTF"] = {{46, 46}, [](QPainter &p, const QSizeF &s) {
                      documentGlyph(p, QRectF(QPointF(), s), QColor(110, 110, 120), "FILE");
                    }};
    d["RPG_JPG"] = {{46, 46}, [](QPainter &p, const QSizeF &s) {
                      documentGlyph(p, QRectF(QPointF(), s), QColor(30, 160, 90), "IMG");
                    }};
    // A translucent white panel with the loading caption.
    d["LOADINGPIC"] = {{160, 50}, [](QPainter &p, const QSizeF &s) {
                         roundedBox(p, QRectF(QPointF(), s), QColor(255, 255, 255, 235), 8);
                         caption(p, QRectF(QPointF(), s), "Loading printers...", kBlue,
                                 s.height() * 0.32, false);
                       }};
    // Three arcs with radii 0.14, 0.28 and 0.42 of the width, each starting at 30 degrees and
    // spanning 120 (Qt counts in 1/16 degree), above a red light at the centre.
    d["BONJOURPIC"] = {{90, 90}, [](QPainter &p, const QSizeF &s) {
                         QRectF r(QPointF(), s);
                         p.setPen(QPen(kGrey, s.width() / 18));
                         p.setBrush(Qt::NoBrush);
                         for (int i = 1; i <= 3; i++)
                         {
                           qreal radius = s.width() * 0.14 * i;
                           p.drawArc(QRectF(r.center().x() - radius, r.center().y() - radius,
                                            2 * radius, 2 * radius),
                                     30 * 16, 120 * 16);
                         }
                         light(p,
                               QRectF(r.center().x() - s.width() * 0.08,
                                      r.center().y() - s.width() * 0.08, s.width() * 0.16,
                                      s.width() * 0.16),
                               kRed);
                       }};
    // The help line's mark: a question mark in a blue disc.
    d["HELPMARK"] = {{20, 20}, [](QPainter &p, const QSizeF &s) {
                       p.setPen(Qt::NoPen);
                       p.setBrush(kBlue);
                       p.drawEllipse(QRectF(1, 1, s.width() - 2, s.height() - 2));
                       caption(p, QRectF(QPointF(), s), "?", Qt::white, s.height() * 0.7);
                     }};
    // A plain blue strip.
    d["MENULEFTCOLOR"] = {
        {2, 30}, [](QPainter &p, const QSizeF &s) { p.fillRect(QRectF(QPointF(), s), kBlue); }};
    // One menu icon: its table name, the symbol it shows and its background colour.
    struct MenuItem
    {
      const char *name, *letter;
      QColor colour;
    };
    for (const MenuItem &m :
         {MenuItem{"MENU_SWITCH", "\u23FB", kGreen}, MenuItem{"MENU_SHOW", "\u25A1", kBlue},
          MenuItem{"MENU_SETTING", "\u2699", QColor(110, 110, 120)},
          MenuItem{"MENU_HELP", "?", kBlue}, MenuItem{"MENU_ABOUT", "i", kBlue},
          MenuItem{"MENU_QUIT", "\u00D7", kRed},
          MenuItem{"MENU_MANUAL", "M", QColor(110, 110, 120)},
          MenuItem{"MENU_FEEDBACK", "@", kBlue}, MenuItem{"MENU_FOLLOWUS", "\u2605", kYellow},
          MenuItem{"MENU_UPDATE", "\u21BB", kGreen},
          MenuItem{"MENU_LOG", "L", QColor(110, 110, 120)}, MenuItem{"MENU_WEBSITE", "W", kBlue}})
    {
      // Copied out of the loop variable so the lambda captures its own values, since each MenuItem
      // exists only during its iteration.
      QString letter = QString::fromUtf8(m.letter);
      QColor colour = m.colour;
      d[m.name] = {{24, 24}, [letter, colour](QPainter &p, const QSizeF &s) {
                     menuGlyph(p, s, letter, colour);
                   }};
    }
    return d;
  }();
  return all;
}

} // namespace

// The first of these families installed on the system, else the default font's family; decided
// once and then reused.
QString uiFontFamily()
{
  static const QString family = [] {
    for (const char *candidate : {"Noto Sans", "Cantarell", "DejaVu Sans"})
      if (QFontDatabase::families().contains(candidate))
        return QString(candidate);
    return QFont().family();
  }();
  return family;
}

// Returns a null pixmap for an unknown name. The name is upper-cased first, so lookups ignore case
// because every key is upper-case.
QPixmap skinImage(const QString &name, qreal devicePixelRatio)
{
  auto it = drawings().find(name.toUpper());
  if (it == drawings().end())
    return {};
  // The pixmap holds size times the ratio in device pixels while painting stays in logical units:
  // PNG_ON (24x24) at ratio 2 gives a 48x48 pixmap drawn at 24x24.
  QPixmap pixmap(it->second.size * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Painted at the drawing's own logical size; the ratio alone sets the resolution.
  it->second.paint(p, QSizeF(it->second.size));
  return pixmap;
}

// Does nothing for an unknown name.
void drawSkinImage(QPainter *p, const QRectF &target, const QString &name)
{
  auto it = drawings().find(name.toUpper());
  if (it == drawings().end())
    return;
  // The ratio is chosen so the pixmap's pixel width matches the target's width in device pixels:
  // CHECKED (22 wide) into a 44 px target on a ratio-1 screen renders at ratio 2, a 44x44 pixmap.
  // Height follows width, so a target of another shape stretches the image; max(1, ...) guards
  // against a zero width.
  QPixmap image = skinImage(name, p->device()->devicePixelRatioF() * target.width() /
                                      std::max<qreal>(1, it->second.size.width()));
  if (!image.isNull())
    p->drawPixmap(target, image, QRectF(QPointF(), QSizeF(image.size())));
}

// ---- CPngButton ------------------------------------------------------------------------------

CPngButton::CPngButton(const QString &imageName, QWidget *parent)
    : QAbstractButton(parent), m_imageName(imageName)
{
  // The button never takes focus, so clicking it leaves focus where it was; the object name is the
  // first image name and is not changed by setImage.
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setObjectName(imageName);
}

void CPngButton::setImage(const QString &imageName)
{
  // Only the name is stored; the image is drawn afresh from the table on each repaint.
  m_imageName = imageName;
  update();
}

void CPngButton::paintEvent(QPaintEvent *)
{
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The lowered opacity applies to the image and the text drawn after it.
  if (!isEnabled())
    p.setOpacity(0.45);
  drawSkinImage(&p, QRectF(rect()), m_imageName);
  // A faint white overlay marks the hover state, only when enabled.
  if (m_hover && isEnabled())
    p.fillRect(rect(), QColor(255, 255, 255, 40));
  // Any button text is drawn centred on top of the image.
  if (!text().isEmpty())
  {
    p.setPen(palette().color(QPalette::ButtonText));
    p.drawText(rect(), Qt::AlignCenter, text());
  }
}

// The hover flag only changes the overlay; update() makes it show at once.
void CPngButton::enterEvent(QEnterEvent *)
{
  m_hover = true;
  update();
}

void CPngButton::leaveEvent(QEvent *)
{
  m_hover = false;
  update();
}

// ---- CPictureEx ------------------------------------------------------------------------------

CPictureEx::CPictureEx(QWidget *parent) : QWidget(parent)
{
  // Each 80 ms tick advances one step and repaints.
  m_timer.setInterval(80);
  connect(&m_timer, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees make a full turn, so the step wraps from 11 back to 0.
    m_step = (m_step + 1) % 12;
    update();
  });
}

void CPictureEx::paintEvent(QPaintEvent *)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
  // The stroke is an eighth of the width, but never under 2 px.
  p.setPen(
      QPen(QColor(0, 122, 255), std::max<qreal>(2, width() / 8.0), Qt::SolidLine, Qt::RoundCap));
  // A 270-degree arc whose start moves by 30 degrees each step; angles are in 1/16 degree, and the
  // negative start makes it turn clockwise.
  p.drawArc(r, -m_step * 30 * 16, 270 * 16);
}

void CPictureEx::showEvent(QShowEvent *)
{
  // The timer runs only while the widget is visible, so a hidden spinner costs nothing.
  m_timer.start();
}

void CPictureEx::hideEvent(QHideEvent *)
{
  m_timer.stop();
}

// ---- CSkinMenu -------------------------------------------------------------------------------

CSkinMenu::CSkinMenu(double scale, QWidget *parent) : QMenu(parent), m_scale(scale)
{
  // At scale 1.5: item is 45, so the minimum item height is 45 - 6 = 39; the blue left border is 3
  // px (at least 1), the font 23 px, the padding 24 px right and 57 px left, and the margin 3 px.
  int item = int(std::lround(30 * scale));
  setStyleSheet(
      QString("QMenu { background: white; border: 1px solid rgb(209,209,209);"
              " border-left: %1px solid rgb(0,122,255); font-family: \"%2\"; font-size: %3px; }"
              " QMenu::item { min-height: %4px; padding: 0px %5px 0px %6px; margin: %7px; }"
              " QMenu::item:selected { background: rgb(70,153,255); color: white; }"
              " QMenu::item:disabled { color: rgb(180,180,180); }"
              " QMenu::icon { padding-left: %7px; }"
              " QMenu::separator { height: 1px; background: rgb(230,230,230); margin: 3px 6px; }")
          .arg(std::max(1, int(std::lround(2 * scale))))
          .arg(uiFontFamily())
          .arg(int(std::lround(15 * scale)))
          .arg(item - int(std::lround(4 * scale)))
          .arg(int(std::lround(16 * scale)))
          .arg(int(std::lround(38 * scale)))
          .arg(int(std::lround(2 * scale))));
}

QAction *CSkinMenu::appendItem(int commandId, const QString &text, const QString &imageName)
{
  // The icon is rendered at the menu's scale as its pixel ratio so it stays sharp; the command id
  // is kept in the action's data for the caller to read back, and an unknown image name gives an
  // empty icon.
  QAction *action = addAction(QIcon(skinImage(imageName, m_scale)), text);
  action->setData(commandId);
  return action;
}

CSkinMenu *CSkinMenu::appendSubmenu(const QString &text, const QString &imageName)
{
  // The submenu is parented to this menu, which owns it, and it inherits the same scale and style.
  auto *submenu = new CSkinMenu(m_scale, this);
  submenu->setTitle(text);
  submenu->setIcon(QIcon(skinImage(imageName, m_scale)));
  addMenu(submenu);
  return submenu;
}

// ---- The two lists ---------------------------------------------------------------------------

namespace {

void drawRowBackground(QPainter *p, const QStyleOptionViewItem &option)
{
  // White first, then the selected or hover overlay; selection wins when both apply.
  p->fillRect(option.rect, Qt::white);
  if (option.state & QStyle::State_Selected)
    drawSkinImage(p, option.rect, "BG_SELECTED");
  else if (option.state & QStyle::State_MouseOver)
    drawSkinImage(p, option.rect, "BG_HOVER");
}

// The rows of both lists: the list's row height and background, then the cell's own drawing.
template <class List> class RowDelegate : public QStyledItemDelegate
{
public:
  // The delegate is parented to its list, which owns and deletes it.
  RowDelegate(List *list, double scale) : QStyledItemDelegate(list), m_list(list), m_scale(scale) {}
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
  {
    // Keeps the default width but forces the list's fixed row height on every row.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), m_list->rowHeight());
  }
  void paint(QPainter *p, const QStyleOptionViewItem &option,
             const QModelIndex &index) const override
  {
    // Saved and restored so the render hint, pens and fonts set for one cell do not leak into the
    // next.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    drawRowBackground(p, option);
    paintCell(p, option.rect, index);
    p->restore();
  }

protected:
  // Draws one cell's content over the background already painted.
  virtual void paintCell(QPainter *p, const QRectF &cell, const QModelIndex &index) const = 0;

  List *m_list;
  double m_scale;
};

class PrinterRowDelegate : public RowDelegate<CSkinListCtrl>
{
public:
  using RowDelegate::RowDelegate;

protected:
  void paintCell(QPainter *p, const QRectF &cell, const QModelIndex &index) const override
  {
    qreal h = cell.height();
    if (index.column() == 0)
    {
      // Column 0 holds the check box and the kind image; the checked state comes from the item's
      // check state role.
      bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
      qreal box = 22 * m_scale;
      drawSkinImage(p, QRectF(cell.x() + 2 * m_scale, cell.y() + (h - box) / 2, box, box),
                    checked ? "CHECKED" : "UNCHECKED");
      // The kind image is a square of the row height less 4 scaled px, placed right after the box.
      qreal side = h - 4 * m_scale;
      drawSkinImage(p, QRectF(cell.x() + box + 6 * m_scale, cell.y() + 2 * m_scale, side, side),
                    CSkinListCtrl::kindImage(index.data(RowImageRole).toInt()));
    }
    else
    {
      QString text = index.data(Qt::DisplayRole).toString();
      // The text's last character is the state digit and is cut from the shown name: "Office1"
      // shows "Office" with the state "Printing".
      QString name = text.left(text.size() - 1);
      QFont font = uiFont(19 * m_scale, true);
      p->setFont(font);
      p->setPen(Qt::black);
      QRectF upper(cell.x(), cell.y(), cell.width() - 4 * m_scale, h / 2);
      p->drawText(upper, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(font).elidedText(name, Qt::ElideRight, int(upper.width())));
      qreal dot = 16 * m_scale;
      drawSkinImage(p, QRectF(cell.x(), cell.y() + h / 2 + (h / 2 - dot) / 2, dot, dot),
                    "STATUS_GREEN");
      // The state line is drawn below the name, in the lower half of the row, in the muted colour.
      p->setFont(uiFont(14 * m_scale));
      p->setPen(kStateText);
      p->drawText(
          QRectF(cell.x() + 20 * m_scale, cell.y() + h / 2, cell.width() - 20 * m_scale, h / 2),
          Qt::AlignLeft | Qt::AlignVCenter, CSkinListCtrl::stateText(text));
    }
  }
};

class JobRowDelegate : public RowDelegate<VerticalCSkinListCtrl>
{
public:
  using RowDelegate::RowDelegate;

protected:
  void paintCell(QPainter *p, const QRectF &cell, const QModelIndex &index) const override
  {
    qreal h = cell.height();
    QString text = index.data(Qt::DisplayRole).toString();
    if (index.column() == 0)
    {
      qreal mark = 22 * m_scale;
      // The column 0 text is the success flag; toInt gives 0 both for "0" and for text that is not
      // a number, and either shows the failure mark.
      drawSkinImage(p, QRectF(cell.x() + 4 * m_scale, cell.y() + (h - mark) / 2, mark, mark),
                    text.toInt() != 0 ? "STATUS_JOBSUCCESS" : "STATUS_JOBFAIL");
      qreal side = h - 4 * m_scale;
      drawSkinImage(p, QRectF(cell.x() + mark + 10 * m_scale, cell.y() + 2 * m_scale, side, side),
                    VerticalCSkinListCtrl::formatImage(index.data(RowImageRole).toInt()));
    }
    else if (index.column() == 1)
    {
      QString name = text.left(text.size() - 1);
      // Column 1's last character is a flag; any digit other than 0 greys the name, and the flag
      // is cut from the text shown.
      bool grey = text.right(1).toInt() != 0;
      QFont font = uiFont(19 * m_scale);
      p->setFont(font);
      p->setPen(grey ? QColor(180, 180, 180) : Qt::black);
      // The name takes the upper 60% of the row, elided with an ellipsis to fit.
      QRectF upper(cell.x(), cell.y(), cell.width() - 4 * m_scale, h * 0.6);
      p->drawText(upper, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(font).elidedText(name, Qt::ElideRight, int(upper.width())));
      // The printer and time (the hidden column 2) below the name.
      QString below = index.sibling(index.row(), 2).data(Qt::DisplayRole).toString();
      QFont small = uiFont(14 * m_scale);
      p->setFont(small);
      p->setPen(kStateText);
      QRectF lower(cell.x(), cell.y() + h * 0.4 + h * 0.1, cell.width() - 4 * m_scale, h * 0.5);
      p->drawText(lower, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(small).elidedText(below, Qt::ElideRight, int(lower.width())));
    }
    else if (index.column() == 4)
    {
      // Who sent the document (the whole text in the tooltip).
      QFont small = uiFont(13 * m_scale);
      // Drawn over the whole row height in a smaller muted font; the sender's full text is in the
      // cell's tooltip.
      p->setFont(small);
      p->setPen(kStateText);
      QRectF box(cell.x(), cell.y(), cell.width() - 4 * m_scale, h);
      p->drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(small).elidedText(text, Qt::ElideRight, int(box.width())));
    }
  }
};

void dressList(QTreeWidget *list, double scale, const QStringList &headers,
               const QList<int> &widths)
{
  // Sets as many columns as there are headers.
  list->setColumnCount(int(headers.size()));
  list->setHeaderLabels(headers);
  for (int i = 0; i < widths.size(); i++)
  {
    list->setColumnWidth(i, int(std::lround(widths[i] * scale)));
    // A width of 0 also hides the column, so hidden columns can still carry data for the
    // delegates.
    if (widths[i] == 0)
      list->setColumnHidden(i, true);
  }
  list->setRootIsDecorated(false);
  list->setIndentation(0);
  list->setUniformRowHeights(true);
  list->setAllColumnsShowFocus(true);
  list->setMouseTracking(true);
  list->setFrameShape(QFrame::NoFrame);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The last column stretches to fill the list, so its given width is only a minimum.
  list->header()->setStretchLastSection(true);
  list->header()->setSectionsMovable(false);
  // The header height and its text follow the scale.
  list->header()->setFixedHeight(int(std::lround(24 * scale)));
  list->header()->setStyleSheet(
      QString("QHeaderView::section { background: white; border: none;"
              " border-bottom: 1px solid rgb(209,209,209); color: rgb(140,127,118);"
              " padding-left: %1px; font-size: %2px; }")
          .arg(int(std::lround(4 * scale)))
          .arg(int(std::lround(13 * scale))));
  // The base colour is set in both the palette and the style sheet so the empty area below the
  // rows is also white.
  QPalette palette = list->palette();
  palette.setColor(QPalette::Base, Qt::white);
  list->setPalette(palette);
  list->setStyleSheet("QTreeView { background: white; outline: 0; }");
}

} // namespace

// The row height is 50 px at scale 1, read by the delegate's sizeHint.
CSkinListCtrl::CSkinListCtrl(double scale, QWidget *parent)
    : QTreeWidget(parent), m_scale(scale), m_rowHeight(int(std::lround(50 * scale)))
{
  // Two columns: the check box with the kind image, and the packed name-and-state text.
  dressList(this, scale, {"Icon", "Name"}, {90, 430});
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Several printers can be selected at once with Shift or Ctrl.
  setItemDelegate(new PrinterRowDelegate(this, scale));
}

QString CSkinListCtrl::kindImage(int kind)
{
  static const char *const names[] = {"PNG_PRINTER_PRINTER", "PNG_PREVIEW", "PNG_FINDER",
                                      "PNG_APPS"};
  // Indexes outside 0 to 3 give an empty name, which drawSkinImage does not find, so nothing is
  // drawn.
  return kind >= 0 && kind < 4 ? names[kind] : QString();
}

QString CSkinListCtrl::stateText(const QString &columnText)
{
  // Reads only the last character: "0" gives Idle, "1" Printing, anything else (another digit, a
  // letter, empty text) offline.
  QString last = columnText.right(1);
  bool number = false;
  int state = last.toInt(&number);
  if (number && state == 0)
    return "Idle";
  if (number && state == 1)
    return "Printing";
  return "offline";
}

QTreeWidgetItem *CSkinListCtrl::appendRow(bool checked, int kind, const QString &text)
{
  // The item is added to the end of this list on construction.
  auto *item = new QTreeWidgetItem(this);
  // Checkable and selectable but not editable.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
  item->setData(0, RowImageRole, kind);
  item->setText(1, text);
  // The tooltip is the name without its trailing state digit.
  item->setToolTip(1, text.left(text.size() - 1));
  return item;
}

void CSkinListCtrl::mousePressEvent(QMouseEvent *event)
{
  // Checks a left press against the row under the cursor.
  QTreeWidgetItem *item = itemAt(event->position().toPoint());
  if (item && event->button() == Qt::LeftButton)
  {
    QRect cell = visualItemRect(item);
    // A press within 26 scaled px of the row's left edge counts as hitting the check box, drawn
    // from 2 to 24 scaled px, so a little slack is allowed.
    int box = int(std::lround(26 * m_scale));
    if (event->position().x() < cell.x() + box)
    {
      // The box flips state on every hit in that zone.
      bool checked = item->checkState(0) != Qt::Checked;
      item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
      // The signal follows the new state; returning skips the base handler, so hitting the box
      // does not change the selection.
      Q_EMIT checkToggled(item, checked);
      return;
    }
  }
  QTreeWidget::mousePressEvent(event);
}

VerticalCSkinListCtrl::VerticalCSkinListCtrl(double scale, QWidget *parent)
    : QTreeWidget(parent), m_rowHeight(int(std::lround(50 * scale)))
{
  // Five columns: columns 2 and 3 are hidden by their 0 widths, and the last, the sender,
  // stretches.
  dressList(this, scale, {"Icon", "Name", "printName", "printid", "Sender"}, {85, 265, 0, 0, 150});
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setItemDelegate(new JobRowDelegate(this, scale));
}

QString VerticalCSkinListCtrl::formatImage(int format)
{
  static const char *const names[] = {"RPG_DOCX", "RPG_PDF", "RPG_RTF", "RPG_JPG"};
  // Indexes outside 0 to 3 give an empty name and no image.
  return format >= 0 && format < 4 ? names[format] : QString();
}

QTreeWidgetItem *VerticalCSkinListCtrl::makeRow(const QStringList &columns, int format)
{
  // The item has no parent; the caller must put it into the list.
  auto *item = new QTreeWidgetItem(columns);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  item->setData(0, RowImageRole, format);
  // Column 1's tooltip drops the trailing flag character; column 4's shows the sender in full.
  item->setToolTip(1, columns.value(1).left(columns.value(1).size() - 1));
  item->setToolTip(4, columns.value(4));
  return item;
}

CListBoxEx::CListBoxEx(double scale, QWidget *parent) : QListWidget(parent)
{
  // Row height, padding and font follow the scale; selection uses the same blue as the menus.
  setStyleSheet(
      QString("QListWidget { background: white; border: 1px solid rgb(209,209,209); outline: 0;"
              " font-size: %1px; }"
              " QListWidget::item { height: %2px; padding-left: %3px; }"
              " QListWidget::item:selected { background: rgb(70,153,255); color: white; }")
          .arg(int(std::lround(14 * scale)))
          .arg(int(std::lround(32 * scale)))
          .arg(int(std::lround(10 * scale))));
  // Both scroll bars are off, so everything must fit in the box.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

} // namespace velmora
