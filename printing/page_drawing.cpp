// Page drawing: orientation, fit, grey and the stretched transfer.
#include "printing/page_drawing.h"

#include "diagnostics/log.h"
#include "printing/mupdf_job.h"
#include "printing/pdf_rasteriser.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Reads the logical dpi and the printable area in device pixels, the device values the placement
// functions use.
PrinterMeasure measure(const PageDevice &dc)
{
  PrinterMeasure m;
  m.dpiX = dc.caps(DeviceCap::LogPixelsX);
  m.dpiY = dc.caps(DeviceCap::LogPixelsY);
  m.printableWidth = dc.caps(DeviceCap::HorzRes);
  m.printableHeight = dc.caps(DeviceCap::VertRes);
  return m;
}

} // namespace

// Scales the image to fill the paper on its limiting side while keeping its aspect, then centres
// it. Example: 1000 x 500 on 800 x 1100 paper gives ratios 0.8 and 2.2, so the width becomes 800,
// the height 400, x 0 and y 350.
DrawRect fitImageRect(int width, int height, double paperWidth96, double paperHeight96)
{
  DrawRect r;
  if (paperWidth96 / width > paperHeight96 / height)
  {
    r.height = paperHeight96;
    r.width = width * paperHeight96 / height;
  }
  else
  {
    r.width = paperWidth96;
    r.height = height * paperWidth96 / width;
  }
  r.x = (paperWidth96 - r.width) * 0.5;
  r.y = (paperHeight96 - r.height) * 0.5;
  return r;
}

// True only when paper and content have opposite orientations; a square page or square paper never
// turns.
bool needsTurn(double paperWidth, double paperHeight, double width, double height)
{
  return (paperWidth > paperHeight && width < height) ||
         (paperHeight > paperWidth && width > height);
}

PdfPlacement planPdfPage(int pageWidth, int pageHeight, const PrinterMeasure &m)
{
  PdfPlacement p;
  p.width = pageWidth;
  p.height = pageHeight;
  double pw = m.paper72Width(), ph = m.paper72Height();
  if (needsTurn(pw, ph, p.width, p.height))
  {
    p.rotation = 90;
    std::swap(p.width, p.height);
  }
  // Fit is used only when the page, after any turn, is larger than the paper on some side. The
  // zoom then maps page points onto printable pixels on the tighter side: 612 x 792 points onto
  // 4800 x 6600 pixels gives min(7.84, 8.33) = 7.84.
  if (p.width > pw || p.height > ph)
  {
    p.fit = true;
    p.zoom = std::min(static_cast<double>(m.printableWidth) / p.width,
                      static_cast<double>(m.printableHeight) / p.height);
  }
  else
  {
    // dpi / 100, not / 72: a 600 dpi printer renders 6 pixels per point.
    p.zoom = m.dpiX / 100;
  }
  // Keeps the zoom positive, for example when a printer reports 0 dpi, so later divisions by it
  // and renders at zoom × 100 never use zero.
  p.zoom = std::max(p.zoom, 0.001);
  return p;
}

DrawRect pdfDestRect(int bitmapWidth, int bitmapHeight, const PdfPlacement &plan,
                     double paperWidth96, double paperHeight96)
{
  DrawRect r;
  // Fitted bitmaps are scaled to the paper the same way fitImageRect does. Unfitted ones keep
  // their natural size: pixels / zoom gives points, and × 96 / 72 gives 96-dpi units, so 3570
  // pixels at zoom 6 is 595 points, about 793 units.
  if (plan.fit)
  {
    if (paperWidth96 / bitmapWidth > paperHeight96 / bitmapHeight)
    {
      r.height = paperHeight96;
      r.width = bitmapWidth * paperHeight96 / bitmapHeight;
    }
    else
    {
      r.width = paperWidth96;
      r.height = bitmapHeight * paperWidth96 / bitmapWidth;
    }
  }
  else
  {
    r.width = bitmapWidth / plan.zoom / 72 * 96;
    r.height = bitmapHeight / plan.zoom / 72 * 96;
  }
  r.x = (paperWidth96 - r.width) * 0.5;
  r.y = (paperHeight96 - r.height) * 0.5;
  // After centring, the width and height are cut where they pass the paper's right and bottom
  // edges.
  r.width = std::min(paperWidth96, r.x + r.width) - r.x;
  r.height = std::min(paperHeight96, r.y + r.height) - r.y;
  return r;
}

unsigned char imageGrey(unsigned char r, unsigned char g, unsigned char b)
{
  // The weights sum to 1.0, so white stays 255; the min absorbs floating-point rounding above 255.
  double v = 0.11 * b + 0.59 * g + 0.3 * r;
  return static_cast<unsigned char>(std::min(255.0, v));
}

bool QVDrawImage2CDC(PageDevice *dc, ImageBitmap &image, int drawMode, bool grey)
{
  if (!dc)
  {
    log_write(M_ERROR_LEVEL, "QVDrawPDF2CDC, pCDCA == NULL\n");
    return false;
  }
  log_write(M_INF_LEVEL, "bmp(72dpi): %d, %d\n", image.width, image.height);
  log_write(M_INF_LEVEL, "cPDFSize(%d, %d)\n", image.width, image.height);
  PrinterMeasure m = measure(*dc);
  log_write(M_INF_LEVEL, "Printer dpi: %0.2f x %0.2f, paper: %0.2f x %0.2f\n", m.dpiX, m.dpiY,
            static_cast<double>(m.printableWidth), static_cast<double>(m.printableHeight));
  log_write(M_INF_LEVEL, "mediaRect1(%0.2fdpi): %d x %d\n", m.dpiX, m.printableWidth,
            m.printableHeight);
  // Converts the printable area from device pixels into the device's logical units, which the
  // 96-dpi log lines and fitImageRect use.
  int pw96 = dc->dpToLpX(m.printableWidth), ph96 = dc->dpToLpY(m.printableHeight);
  log_write(M_INF_LEVEL, "mediaRect2(96dpi): %d x %d\n", pw96, ph96);
  log_write(M_INF_LEVEL, "mediaRect3(72dpi): %0.0f x %0.0f\n", pw96 * 0.75, ph96 * 0.75);
  int physW = dc->caps(DeviceCap::PhysicalWidth), physH = dc->caps(DeviceCap::PhysicalHeight);
  int offX = dc->caps(DeviceCap::PhysicalOffsetX), offY = dc->caps(DeviceCap::PhysicalOffsetY);
  log_write(M_INF_LEVEL,
            "Media 0dpi(left, top, right, bottom): %d, %d, %d, %d, (pWidth, pHeight): %d, %d\n",
            offX, offY, physW - m.printableWidth - offX, physH - m.printableHeight - offY, physW,
            physH);
  int cl, ct, cr, cb;
  dc->clipBox(cl, ct, cr, cb);
  log_write(M_INF_LEVEL, "GetClipBox 96dpi(left, top, right, bottom): %d, %d, %d, %d\n", cl, ct,
            cr - cl, cb - ct);
  double pw72 = m.paper72Width(), ph72 = m.paper72Height();
  // The image is turned before fitImageRect so that the fit uses its new width and height.
  if (needsTurn(pw72, ph72, image.width, image.height))
  {
    image = rotateClockwise(image);
    log_write(M_INF_LEVEL, "Need Auto Rotate, paper(%0.2f x %0.2f) != cPDFSize(%d, %d)\n", pw72,
              ph72, image.width, image.height);
  }
  log_write(M_INF_LEVEL, "drawMode: %d\n", drawMode);
  DrawRect r = fitImageRect(image.width, image.height, pw96, ph96);
  // Greying treats the pixels as consecutive three-byte RGB triples, and a trailing partial triple
  // is left as it is.
  if (grey)
    for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3)
    {
      unsigned char g = imageGrey(image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]);
      image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = g;
    }
  BitmapView view{image.pixels.data(), image.width, image.height, image.stride()};
  // The destination values are truncated toward zero.
  dc->stretchBits(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                  static_cast<int>(r.height), view);
  return true;
}

std::optional<PdfPageLayout> layoutPdfPage(PageDevice *dc, const PdfSource &source, int page,
                                           bool logged)
{
  // The same measurements, logged only when asked (a first, silent pass sizes the page).
#define note(...)                                                                                  \
  do                                                                                               \
  {                                                                                                \
    if (logged)                                                                                    \
      log_write(__VA_ARGS__);                                                                      \
  } while (0)
  // A zoom of 100 with no rotation gives the page box in points, which planPdfPage works from.
  std::optional<pdf_box> box = source.pageBounds(page, 100, 0);
  if (!box)
  {
    note(M_ERROR_LEVEL, "QVDrawPDF2CDC, failed to get the size of page %d\n", page);
    return std::nullopt;
  }
  int w = static_cast<int>(std::fabs(box->x1 - box->x0));
  int h = static_cast<int>(std::fabs(box->y1 - box->y0));
  note(M_INF_LEVEL, "PDF Page Size[Page_%d][72dpi]: %d x %d\n", page, w, h);
  PrinterMeasure m = measure(*dc);
  note(M_INF_LEVEL, "The job use dpi: %0.2f x %0.2f, paper size: %0.2f x %0.2fpx to print\n",
       m.dpiX, m.dpiY, static_cast<double>(m.printableWidth),
       static_cast<double>(m.printableHeight));
  note(M_INF_LEVEL, "Use Paper size(%0.0fdpi): %d x %dpx\n", m.dpiX, m.printableWidth,
       m.printableHeight);
  int pw96 = dc->dpToLpX(m.printableWidth), ph96 = dc->dpToLpY(m.printableHeight);
  note(M_INF_LEVEL, "Use Paper size(96dpi): %d x %dpx\n", pw96, ph96);
  note(M_INF_LEVEL, "Use Paper size(72dpi): %0.0f x %0.0fpx\n", pw96 * 0.75, ph96 * 0.75);
  note(M_INF_LEVEL, "Let's Try to Auto Rotation\n");
  PdfPageLayout layout;
  layout.plan = planPdfPage(w, h, m);
  const PdfPlacement &plan = layout.plan;
  double pw72 = m.paper72Width(), ph72 = m.paper72Height();
  if (plan.rotation)
    note(M_INF_LEVEL,
         "Need +90 Rotation, Because real Paper size(%0.2f x %0.2f) != PDF Page Size(%d x %d) "
         "rotation\n",
         pw72, ph72, w, h);
  if (plan.fit)
    note(M_INF_LEVEL,
         "Need Zoom PDF small(PDF page is bigger), paper(%0.2f x %0.2f) < cPDFSize(%d, %d)\n", pw72,
         ph72, plan.width, plan.height);
  else
    note(M_INF_LEVEL,
         "Need Zoom PDF larger(PDF page is smaller), use printer DPI (%0.0fdpi) to zoom", m.dpiX);
  note(M_INF_LEVEL, "dpiZoom: %f\n", plan.zoom);
  // The rendered bitmap's box: the page turned and zoomed, rounded outwards as the renderer
  // rounds it.
  std::optional<pdf_box> at = source.pageBounds(page, plan.zoom * 100, plan.rotation);
  if (!at)
  {
    note(M_ERROR_LEVEL, "QVDrawPDF2CDC, failed to get the size of page %d\n", page);
    return std::nullopt;
  }
  // A small tolerance before floor and ceil keeps floating-point noise from adding a pixel: x1 =
  // 3570.0004 gives 3570, not 3571. This way the layout's size agrees with the bitmap the renderer
  // produces.
  layout.boxX0 = std::floor(at->x0 + 0.001f);
  layout.boxY0 = std::floor(at->y0 + 0.001f);
  layout.bitmapWidth = static_cast<int>(std::ceil(at->x1 - 0.001f) - layout.boxX0);
  layout.bitmapHeight = static_cast<int>(std::ceil(at->y1 - 0.001f) - layout.boxY0);
  if (layout.bitmapWidth <= 0 || layout.bitmapHeight <= 0)
  {
    note(M_ERROR_LEVEL, "QVDrawPDF2CDC, failed to get the size of page %d\n", page);
    return std::nullopt;
  }
  layout.pw96 = pw96;
  layout.ph96 = ph96;
  return layout;
#undef note
}

namespace {

// The destination of a bw x bh bitmap drawn with the layout, logged; in 96-dpi units.
void destination(const PdfPageLayout &layout, int bw, int bh, int &x, int &y, int &dw, int &dh)
{
  // Unlike QVDrawImage2CDC, the destination is rounded to the nearest unit rather than truncated.
  DrawRect r = pdfDestRect(bw, bh, layout.plan, layout.pw96, layout.ph96);
  log_write(M_INF_LEVEL, "Dest[96dpi](%f, %f, %f, %f)\n", r.x, r.y, r.width, r.height);
  x = static_cast<int>(std::round(r.x));
  y = static_cast<int>(std::round(r.y));
  dw = static_cast<int>(std::round(r.width));
  dh = static_cast<int>(std::round(r.height));
}

// The device's page geometry with a destination in logical units.
DevicePlacement device_placement(const PageDevice &dc, int x, int y, int width, int height)
{
  DevicePlacement d;
  d.dpiX = dc.caps(DeviceCap::LogPixelsX);
  d.dpiY = dc.caps(DeviceCap::LogPixelsY);
  d.pageWidth = dc.caps(DeviceCap::PhysicalWidth);
  d.pageHeight = dc.caps(DeviceCap::PhysicalHeight);
  d.clipX = dc.caps(DeviceCap::PhysicalOffsetX);
  d.clipY = dc.caps(DeviceCap::PhysicalOffsetY);
  d.clipWidth = dc.caps(DeviceCap::HorzRes);
  d.clipHeight = dc.caps(DeviceCap::VertRes);
  // As stretchBits places a bitmap.
  d.destX = dc.lpToDpX(x) + d.clipX;
  d.destY = dc.lpToDpY(y) + d.clipY;
  // The far corner is converted as a point and the near corner subtracted, so the size is the
  // device distance between the two converted edges rather than a converted length.
  d.destWidth = dc.lpToDpX(static_cast<double>(x) + width) + d.clipX - d.destX;
  d.destHeight = dc.lpToDpY(static_cast<double>(y) + height) + d.clipY - d.destY;
  return d;
}

} // namespace

bool QVDrawPDF2CDC(PageDevice *dc, const PdfSource &source, int page, bool grey,
                   const PdfPageLayout &layout)
{
  if (!dc)
  {
    log_write(M_ERROR_LEVEL, "QVDrawPDF2CDC, pCDCA == NULL\n");
    return false;
  }
  const PdfPlacement &plan = layout.plan;
  // Rendered with the same zoom and rotation as layoutPdfPage's second bounds call, so the bitmap
  // matches the planned box.
  std::optional<pdf_rendered_page> bitmap =
      source.renderPage(page, plan.zoom * 100, plan.rotation, 4);
  if (!bitmap)
  {
    log_write(M_ERROR_LEVEL, "QVDrawPDF2CDC, failed to render page %d\n", page);
    return false;
  }
  int bw = bitmap->width, bh = bitmap->height;
  if (grey)
    for (int y = 0; y < bh; ++y)
    {
      // Each row starts at its stride, so any padding after a row's last pixel is skipped, with
      // three bytes per pixel.
      unsigned char *p = bitmap->samples.get() + static_cast<std::size_t>(y) * bitmap->stride;
      for (int x = 0; x < bw; ++x, p += 3)
        p[0] = p[1] = p[2] = pdfGrey(p[0], p[1], p[2]);
    }
  log_write(M_INF_LEVEL, "PDF to BMP[%0.0fdpi](%d x %d)\n",
            static_cast<double>(dc->caps(DeviceCap::LogPixelsX)), bw, bh);
  int x, y, dw, dh;
  destination(layout, bw, bh, x, y, dw, dh);
  log_write(
      M_INF_LEVEL,
      "Write to Printer, StretchDIBits: Dst[96dpi](%d, %d, %d, %d), Src(%d, %d), Bmp(%d, %d)\n", x,
      y, dw, dh, bw, bh, bw, bh);
  BitmapView view{bitmap->samples.get(), bw, bh, bitmap->stride};
  dc->stretchBits(x, y, dw, dh, view);
  return true;
}

bool QVDrawPDF2CDC(PageDevice *dc, const std::string &path, int page, bool grey)
{
  if (!dc)
  {
    log_write(M_ERROR_LEVEL, "QVDrawPDF2CDC, pCDCA == NULL\n");
    return false;
  }
  // A local job with no control, so this render cannot be canceled or time out. It is declared
  // before source, so the source is destroyed first while its context still exists.
  MupdfJob job(PRINT_JOB_MAX_MEMORY, nullptr);
  std::unique_ptr<PdfSource> source = PdfSource::open(job, path, nullptr, nullptr);
  std::optional<PdfPageLayout> layout = source ? layoutPdfPage(dc, *source, page) : std::nullopt;
  if (!layout)
  {
    // This message covers a source that did not open; a failure inside layoutPdfPage reports
    // through that function.
    if (!source)
      log_write(M_ERROR_LEVEL, "QVDrawPDF2CDC, failed to get the size of page %d\n", page);
    return false;
  }
  return QVDrawPDF2CDC(dc, *source, page, grey, *layout);
}

bool QVWritePDFPage(PageDevice *dc, const PdfSource &source, int page, const PdfPageLayout &layout,
                    VectorPdf &out, std::string *error)
{
  int x, y, dw, dh;
  // Uses the layout's predicted bitmap size instead of rendering, so the vector page lands where
  // the rendered bitmap would.
  destination(layout, layout.bitmapWidth, layout.bitmapHeight, x, y, dw, dh);
  log_write(M_INF_LEVEL, "Write to Printer, PDF page: Dst[96dpi](%d, %d, %d, %d), Page(%d, %d)\n",
            x, y, dw, dh, layout.bitmapWidth, layout.bitmapHeight);
  VectorPagePlacement p;
  p.device = device_placement(*dc, x, y, dw, dh);
  p.zoom = layout.plan.zoom;
  p.rotation = layout.plan.rotation;
  p.boxX0 = layout.boxX0;
  p.boxY0 = layout.boxY0;
  p.boxWidth = layout.bitmapWidth;
  p.boxHeight = layout.bitmapHeight;
  return out.addPdfPage(source, page, p, error);
}

bool QVWriteImagePage(PageDevice *dc, const std::string &path, VectorPdf &out, std::string *error)
{
  int w = 0, h = 0;
  if (!out.loadPicture(path, w, h, error))
    return false;
  log_write(M_INF_LEVEL, "bmp(72dpi): %d, %d\n", w, h);
  PrinterMeasure m = measure(*dc);
  int pw96 = dc->dpToLpX(m.printableWidth), ph96 = dc->dpToLpY(m.printableHeight);
  log_write(M_INF_LEVEL, "mediaRect2(96dpi): %d x %d\n", pw96, ph96);
  // A turned image swaps width and height before fitting, and turnClockwise tells addPicture to
  // rotate the picture to match.
  bool turn = needsTurn(m.paper72Width(), m.paper72Height(), w, h);
  if (turn)
  {
    std::swap(w, h);
    log_write(M_INF_LEVEL, "Need Auto Rotate, paper(%0.2f x %0.2f) != cPDFSize(%d, %d)\n",
              m.paper72Width(), m.paper72Height(), w, h);
  }
  DrawRect r = fitImageRect(w, h, pw96, ph96);
  VectorPicturePlacement p;
  p.device = device_placement(*dc, static_cast<int>(r.x), static_cast<int>(r.y),
                              static_cast<int>(r.width), static_cast<int>(r.height));
  p.turnClockwise = turn;
  return out.addPicture(p, error);
}
