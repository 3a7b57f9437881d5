// PrintPdfJob, PrintImageJob and the printer device lookup.
#include "printing/print_job.h"

#include "diagnostics/log.h"

#include <cmath>
#include <cstdio>
#include <vector>

int GetPrinterDevice(const std::string &printerName, std::optional<PrinterDevice> *out)
{
  if (!out || printerName.empty()) {
    log_write(M_ERROR_LEVEL, "GetPrinterDevice: The printer name is null\n");
    return 0;
  }
  std::string error;
  std::optional<PrinterQueue> queue = PrinterQueue::open(printerName, &error);
  if (!queue) {
    log_write(M_ERROR_LEVEL, "GetPrinterDevice: Failed to open printer\n");
    return 0;
  }
  PrinterDevice device{"CUPS", printerName, queue->capabilities().deviceUri, *queue, queue->defaultDeviceMode()};
  out->emplace(std::move(device));
  return 1;
}

namespace {

// Level of the entries that PrintImageJob writes at 1 and PrintPdfJob at 4.
unsigned char quirk_level(bool pdf) { return pdf ? M_ERROR_LEVEL : M_INF_LEVEL; }

std::string file_name(const std::string &path)
{
  std::size_t slash = path.find_last_of('\\');
  if (slash == std::string::npos)
    slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool aborted(const std::atomic<int> *abort) { return abort && abort->load() != 0; }

bool print_job(bool pdf, const PrinterLookup &findItemByTitle, const std::string &printerName,
               const std::string &filePath, ipp_t *attrs, const std::atomic<int> *abort)
{
  log_write(M_INF_LEVEL, pdf ? "Print PDF file on PC....\n" : "Print Image file on PC....\n");
  // The queue is resolved first so that its own bins answer the tray lookups.
  std::optional<std::string> queueName;
  if (findItemByTitle)
    queueName = findItemByTitle(printerName);
  std::string binPrinter = queueName ? *queueName : printerName;

  int copies = GetJobCopies(attrs);
  int color = GetJobColorMode(attrs);
  int sides = GetJobSides(attrs);
  int quality = GetJobPrintQuality(attrs);
  int bin = MapMediaSourceToBin(attrs, binPrinter);
  int xres = 0, yres = 0, units = 0;
  GetJobPrinterResolution(attrs, xres, yres, units);
  PaperSizeEntry paper = GetJobPaper(attrs);
  log_write(M_INF_LEVEL, "Job use paper: %dx%d, %s\n", paper.width, paper.length, paper.name);
  if (copies <= 0)
    copies = 1;
  if (color == 0)
    color = 2;
  if (sides == 0)
    sides = 1;
  if (xres <= 0 || yres <= 0) {
    xres = yres = quality == -4 ? 1200 : quality == -3 ? 600 : 300;
    units = IPP_RES_PER_INCH;
    log_write(quirk_level(pdf), "Job use default quality -> resolution: %d x %d dpi\n", xres, yres);
  } else if (units == IPP_RES_PER_CM) {
    xres = static_cast<int>(std::lround(xres * 2.54));
    yres = static_cast<int>(std::lround(yres * 2.54));
    units = IPP_RES_PER_INCH;
  }

  if (!queueName) {
    log_write(M_ERROR_LEVEL, "Failed to find PC Printer\n");
    return false;
  }
  std::optional<PrinterDevice> device;
  if (!GetPrinterDevice(*queueName, &device)) {
    log_write(M_ERROR_LEVEL, "Failed to locate PC Printer\n");
    return false;
  }
  std::unique_ptr<PageDevice> dc = PageDevice::create(device->queue, device->deviceMode);
  if (!dc) {
    log_write(M_ERROR_LEVEL, "Failed to create Printer DC\n");
    return false;
  }
  DeviceMode mode = dc->deviceMode();
  mode.copies = copies;
  mode.duplex = sides;
  mode.printQuality = quality;
  mode.fields |= DM_COPIES | DM_DUPLEX | DM_PRINTQUALITY;
  if (units == IPP_RES_PER_INCH) {
    mode.printQuality = xres;
    mode.yResolution = yres;
    mode.fields |= DM_YRESOLUTION;
  }
  if (paper.code > 0) {
    mode.paperSize = paper.code;
    mode.paperWidth = paper.width;
    mode.paperLength = paper.length;
    mode.fields |= DM_PAPERSIZE | DM_PAPERWIDTH | DM_PAPERLENGTH;
  } else {
    log_write(quirk_level(pdf), "Job use system default paper size.\n");
  }
  QuerySupportedPaperSources(*queueName, device->queue);
  mode.defaultSource = BIN_AUTO;
  if (mode.fields & DM_DEFAULTSOURCE) {
    log_write(M_INF_LEVEL, "Set Paper Source(input tray): ID=%d\n", bin);
    mode.defaultSource = bin;
  } else {
    log_write(M_ERROR_LEVEL, "The current printer does not support setting the input tray via DEVMODE.");
  }
  mode.color = color;
  mode.fields |= DM_COLOR;
  if (!dc->reset(mode) && pdf)
    log_write(M_ERROR_LEVEL, "Failed to set printer options.\n");

  int dpiX = dc->caps(DeviceCap::LogPixelsX), dpiY = dc->caps(DeviceCap::LogPixelsY);
  int vpW = static_cast<int>(REFERENCE_SCREEN_WIDTH * static_cast<float>(dpiX / 96.0f));
  int vpH = static_cast<int>(REFERENCE_SCREEN_HEIGHT * static_cast<float>(dpiY / 96.0f));
  dc->setMapping(REFERENCE_SCREEN_WIDTH, REFERENCE_SCREEN_HEIGHT, vpW, vpH);
  log_write(M_INF_LEVEL, "Viewport: %d x %d\n", vpW, vpH);

  std::string docName = pdf ? file_name(filePath) : "Image_" + file_name(filePath);
  const DeviceMode &dm = dc->deviceMode();
  int printW = dc->caps(DeviceCap::HorzRes), printH = dc->caps(DeviceCap::VertRes);
  log_write(M_INF_LEVEL, "\n");
  log_write(M_INF_LEVEL, pdf ? ">> <Print options>\n" : "<Job Print options>\n");
  log_write(M_INF_LEVEL, "Copies: %d\n", dm.copies);
  log_write(M_INF_LEVEL, "Duplex: %d\n", dm.duplex);
  log_write(M_INF_LEVEL, "Print Quality: %d\n", dm.printQuality);
  log_write(M_INF_LEVEL, "Print Resolution: %d x %d dpi\n", dpiX, dpiY);
  log_write(M_INF_LEVEL, "Paper Name: %s\n", paper.name);
  log_write(M_INF_LEVEL, "Paper Size ID: %d\n", dm.paperSize);
  log_write(M_INF_LEVEL, pdf ? "Paper Printable area: %d x %d px\n" : "Paper Printable area: %d x %d points\n", printW,
            printH);
  log_write(M_INF_LEVEL, "Paper Width: %d mm\n", dm.paperWidth);
  log_write(M_INF_LEVEL, "Paper Length: %d mm\n", dm.paperLength);
  log_write(M_INF_LEVEL, "Color: %d\n", dm.color);
  log_write(M_INF_LEVEL, pdf ? ">> <Print options/>\n" : "<Job Print options/>\n");
  log_write(M_INF_LEVEL, "\n");
  int lw = dc->dpToLpX(printW), lh = dc->dpToLpY(printH);
  log_write(M_INF_LEVEL, pdf ? "Get Paper size(%ddpi): %d x %d\n" : "mediaRect1(%ddpi): %d x %d\n", dpiX, printW, printH);
  log_write(M_INF_LEVEL, pdf ? "Get Paper size(96dpi): %d x %d\n" : "mediaRect2(96dpi): %d x %d\n", lw, lh);
  log_write(M_INF_LEVEL, pdf ? "Get Paper size(72dpi): %0.0f x %0.0f\n" : "mediaRect3(72dpi): %0.0f x %0.0f\n",
            lw * 0.75, lh * 0.75);
  log_write(M_INF_LEVEL, "\n");

  bool grey = dm.color == 1;
  // The document is checked before the job is created, so that one that cannot be read
  // leaves nothing on the queue.
  int pages = 0;
  std::optional<ImageBitmap> image;
  if (pdf) {
    log_write(M_INF_LEVEL, ">> Try to open PDF file: %s\n", filePath.c_str());
    std::vector<char> path(filePath.begin(), filePath.end());
    path.push_back('\0');
    pages = pdf_page_count(path.data(), nullptr);
    log_write(M_INF_LEVEL, ">> Get PDF Page Count: %d...\n", pages);
    if (pages < 1) {
      log_write(M_ERROR_LEVEL, ">> Can not open pdf file.\n");
      std::remove(filePath.c_str());
      return false;
    }
  } else {
    image = loadImageFile(filePath);
    if (!image) {
      log_write(M_ERROR_LEVEL, "Failed to load image!\n");
      std::remove(filePath.c_str());
      return false;
    }
  }

  log_write(M_INF_LEVEL, pdf ? ">> <StartDoc>\n" : "<StartDoc>\n");
  if (aborted(abort)) {
    log_write(M_ERROR_LEVEL, ">> The job was stopped before it reached the printer.\n");
    std::remove(filePath.c_str());
    return false;
  }
  if (!dc->startDoc(docName)) {
    log_write(M_ERROR_LEVEL, pdf ? ">> The pc printer wouldn't initialize\n" : ">> PC Printer wouldn't initialize\n");
    std::remove(filePath.c_str());
    return false;
  }
  bool ok = true;
  if (pdf) {
    for (int page = 1; page <= pages && ok; ++page) {
      // A stopped job is withdrawn from the queue rather than printed in part.
      if (aborted(abort)) {
        log_write(M_ERROR_LEVEL, ">> The job was stopped at page %d.\n", page);
        dc->abortDoc();
        ok = false;
        break;
      }
      if (!dc->startPage()) {
        log_write(M_ERROR_LEVEL, ">> The pc printer can't start page.\n");
        dc->abortDoc();
        ok = false;
        break;
      }
      log_write(M_INF_LEVEL, ">> StartPage, PDF Page %d of %d...\n", page, pages);
      // A page that cannot be drawn fails the whole job: the job is withdrawn rather than
      // printed with a page missing.
      if (!QVDrawPDF2CDC(dc.get(), filePath, page, grey) || !dc->endPage()) {
        dc->abortDoc();
        ok = false;
      }
    }
  } else {
    if (!dc->startPage()) {
      log_write(M_ERROR_LEVEL, ">> PC Printer Could not start page\n");
      dc->abortDoc();
      ok = false;
    } else {
      log_write(M_INF_LEVEL, ">> StartPage, only 1 Image...\n");
      QVDrawImage2CDC(dc.get(), *image, DRAW_MODE_FIT, grey);
      image.reset();
      if (!dc->endPage()) {
        dc->abortDoc();
        ok = false;
      }
    }
  }
  if (ok && aborted(abort)) {
    log_write(M_ERROR_LEVEL, ">> The job was stopped.\n");
    dc->abortDoc();
    ok = false;
  }
  if (ok && !dc->endDoc()) {
    log_write(M_ERROR_LEVEL, pdf ? ">> The pc printer did not take the job\n" : ">> PC Printer did not take the job\n");
    ok = false;
  }
  log_write(M_INF_LEVEL, pdf ? ">> <EndDoc>\n" : "<EndDoc>\n");
  log_write(M_INF_LEVEL, pdf ? "\n\n" : "\n");
  dc.reset();
  std::remove(filePath.c_str());
  return ok;
}

} // namespace

bool PrintPdfJob(const PrinterLookup &findItemByTitle, const std::string &printerName, const std::string &filePath,
                 ipp_t *jobAttrs, const std::atomic<int> *abort)
{
  return print_job(true, findItemByTitle, printerName, filePath, jobAttrs, abort);
}

bool PrintImageJob(const PrinterLookup &findItemByTitle, const std::string &printerName, const std::string &filePath,
                   ipp_t *jobAttrs, const std::atomic<int> *abort)
{
  return print_job(false, findItemByTitle, printerName, filePath, jobAttrs, abort);
}
