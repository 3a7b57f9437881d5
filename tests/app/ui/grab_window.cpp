// Test tool: saves a screenshot of the X window with the given title (or of the whole screen
// for "-") from the display in DISPLAY, as the X server shows it.
//   grab_window TITLE OUT.png  -> prints "x y width height" of the window on the screen
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

#include <cstdio>

int main(int argc, char **argv)
{
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  if (argc != 3)
  {
    fprintf(stderr, "usage: grab_window TITLE OUT.png\n");
    return 2;
  }
  QScreen *screen = QGuiApplication::primaryScreen();
  QString title = QString::fromLocal8Bit(argv[1]);
  if (title == "-")
  {
    QPixmap shot = screen->grabWindow(0);
    return shot.save(argv[2]) ? 0 : 1;
  }
  // xwininfo reports the window's id and absolute place.
  QProcess info;
  info.start("xwininfo", {"-name", title});
  if (!info.waitForFinished(10000) || info.exitCode() != 0)
  {
    fprintf(stderr, "grab_window: no window \"%s\"\n", argv[1]);
    return 1;
  }
  QString text = QString::fromLocal8Bit(info.readAllStandardOutput());
  auto field = [&text](const char *name) {
    QRegularExpression re(QString(name) + ":\\s+(-?\\d+)");
    return re.match(text).captured(1).toInt();
  };
  int x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
  int w = field("Width"), h = field("Height");
  QPixmap shot = screen->grabWindow(0, x, y, w, h);
  if (shot.isNull() || !shot.save(argv[2]))
    return 1;
  printf("%d %d %d %d\n", x, y, w, h);
  return 0;
}
