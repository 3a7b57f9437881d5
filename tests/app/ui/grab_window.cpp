// Test tool for screenshots under a real X server (the display in DISPLAY):
//   grab_window TITLE OUT.png        saves the window with that title as the server shows it
//                                    and prints "x y width height" of it on the screen
//                                    ("-" saves the whole screen)
//   grab_window --probe PNG X,Y ...  prints "r g b" of each pixel of a saved picture
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

#include <cstdio>

int main(int argc, char **argv)
{
  if (argc >= 3 && QString(argv[1]) == "--probe")
  {
    QImage image(QString::fromLocal8Bit(argv[2]));
    if (image.isNull())
      return 1;
    for (int i = 3; i < argc; i++)
    {
      QStringList xy = QString(argv[i]).split(',');
      int x = xy.value(0).toInt(), y = xy.value(1).toInt();
      if (xy.size() != 2 || !image.valid(x, y))
      {
        fprintf(stderr, "grab_window: no pixel %s\n", argv[i]);
        return 1;
      }
      QColor c = image.pixelColor(x, y);
      printf("%d %d %d\n", c.red(), c.green(), c.blue());
    }
    return 0;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  // Positions and sizes are the X server's pixels: no scaling of this tool's own.
  qunsetenv("QT_FONT_DPI");
  qunsetenv("QT_SCALE_FACTOR");
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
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
