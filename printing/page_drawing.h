// Drawing one page's picture on a page device: an image file (one page) or one page of a
// PDF. Both turn the picture to the paper's orientation, size it to the printable area and
// draw it with one stretching transfer; grey jobs are turned grey first. Every measurement
// is logged.
//
// Owns: the picture of the page being drawn, for the length of the call. Called on the job
// thread that owns the device.
#ifndef VELMORA_PRINTING_PAGE_DRAWING_H
#define VELMORA_PRINTING_PAGE_DRAWING_H

#include "printing/image_loader.h"
#include "printing/pdf_rasteriser.h"
#include "printing/print_device.h"
#include "printing/vector_pdf.h"

#include <optional>
#include <string>

// The only draw mode the printing path uses: fit the printable area, proportions kept.
constexpr int DRAW_MODE_FIT = 6;

// A destination rectangle in 96-dpi logical units.
struct DrawRect
{
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The printer measurements the drawing uses: logical pixels per inch and the printable area
// in device pixels; the paper at 72 and 96 dpi derived from them.
struct PrinterMeasure
{
  double dpiX = 0;
  double dpiY = 0;
  int printableWidth = 0;
  int printableHeight = 0;
  double paper72Width() const { return printableWidth * 72.0 / dpiX; }
  double paper72Height() const { return printableHeight * 72.0 / dpiY; }
};

// Image fit (draw mode 6): W x H pixels into the 96-dpi paper PW x PH, centred; values
// before they are cut to whole numbers.
DrawRect fitImageRect(int width, int height, double paperWidth96, double paperHeight96);
// Whether a picture w x h is turned for paper pw x ph (one landscape, the other portrait).
bool needsTurn(double paperWidth, double paperHeight, double width, double height);

// How a PDF page of w x h points (after its turn) is rendered: zoom in device pixels per
// point, fit or natural placement.
struct PdfPlacement
{
  int rotation = 0;
  int width = 0; // page size in points after the turn
  int height = 0;
  double zoom = 0;
  bool fit = false;
};
PdfPlacement planPdfPage(int pageWidth, int pageHeight, const PrinterMeasure &m);
// The destination of a bw x bh bitmap rendered with the plan, on the 96-dpi paper PW x PH,
// limited to the paper (before rounding).
DrawRect pdfDestRect(int bitmapWidth, int bitmapHeight, const PdfPlacement &plan,
                     double paperWidth96, double paperHeight96);

// Grey rules: images take 0.11 blue + 0.59 green + 0.3 red, PDF pages pdfGrey (the page
// device's own rule, print_device.h), both cut to whole numbers.
unsigned char imageGrey(unsigned char r, unsigned char g, unsigned char b);

// Draws a loaded picture on the current page (it is turned and greyed in place). The caller
// loads it, so that a picture that cannot be loaded fails the job before anything prints.
bool QVDrawImage2CDC(PageDevice *dc, ImageBitmap &image, int drawMode, bool grey);
// Draws page `page` (from 1) of a PDF on the current page. False when the page's size or
// rendering cannot be obtained; nothing is drawn then.
bool QVDrawPDF2CDC(PageDevice *dc, const std::string &path, int page, bool grey);

// Where a PDF page goes on the device, as QVDrawPDF2CDC decides it (and logs it): the plan,
// the box of the page rendered with it (rounded outwards: the rendered bitmap's size) and
// the 96-dpi paper.
struct PdfPageLayout
{
  PdfPlacement plan;
  double boxX0 = 0;
  double boxY0 = 0;
  int bitmapWidth = 0;
  int bitmapHeight = 0;
  int pw96 = 0;
  int ph96 = 0;
};
std::optional<PdfPageLayout> layoutPdfPage(PageDevice *dc, const PdfSource &source, int page,
                                           bool logged = true);
// Renders the laid-out page and draws it on the current page (the raster path).
bool QVDrawPDF2CDC(PageDevice *dc, const PdfSource &source, int page, bool grey,
                   const PdfPageLayout &layout);
// Writes the laid-out page into a vector document, as vector content placed where the raster
// path draws its bitmap (the vector path). *error says why when it cannot.
bool QVWritePDFPage(PageDevice *dc, const PdfSource &source, int page, const PdfPageLayout &layout,
                    VectorPdf &out, std::string *error);
// Writes a picture file as one page of a vector document, turned and fitted as
// QVDrawImage2CDC draws it, the picture kept compressed where it can be.
bool QVWriteImagePage(PageDevice *dc, const std::string &path, VectorPdf &out, std::string *error);

#endif
