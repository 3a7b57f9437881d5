// Draws the program's icon (the logo its windows show) as PNG files for the desktop's icon
// theme, at build time:
//
//   velmora_draw_icons FOLDER SIZE...
//
// writes FOLDER/<SIZE>x<SIZE>/apps/velmora.png for each size. Exit status 1 when a file can't
// be written.
#include "app/ui/skin.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
  if (argc < 3)
  {
    fputs("usage: velmora_draw_icons FOLDER SIZE...\n", stderr);
    return 2;
  }
  // The images are pixmaps, which need the GUI; no display is needed to draw them.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  for (int i = 2; i < argc; i++)
  {
    int size = atoi(argv[i]);
    if (size < 16 || size > 1024)
    {
      fprintf(stderr, "velmora_draw_icons: bad size \"%s\"\n", argv[i]);
      return 2;
    }
    QString folder = QString("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
    // Drawn at least at its natural size (128) and scaled down smoothly: the small sizes stay
    // the same picture.
    QPixmap drawn = velmora::skinImage("DEFAULT", std::max(1.0, size / 128.0));
    QImage image =
        drawn.toImage().scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!QDir().mkpath(folder) || !image.save(folder + "/velmora.png", "PNG"))
    {
      fprintf(stderr, "velmora_draw_icons: cannot write %s/velmora.png\n", qPrintable(folder));
      return 1;
    }
  }
  return 0;
}
