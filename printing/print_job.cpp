// PrintPdfJob, PrintImageJob and the printer device lookup.
#include "printing/print_job.h"

#include "diagnostics/log.h"
#include "printing/grey_pdf.h"
#include "printing/mupdf_job.h"
#include "printing/vector_pdf.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

// Fills `out` with the queue's device names (the queue's device URI serves as the port name), the
// open queue and its default device mode. Returns 1 on success. Returns 0 when `out` is null, the
// name is empty or the queue does not open; the open error text is not passed on.
int GetPrinterDevice(const std::string &printerName, std::optional<PrinterDevice> *out)
{
  if (!out || printerName.empty())
  {
    log_write(M_ERROR_LEVEL, "GetPrinterDevice: The printer name is null\n");
    return 0;
  }
  std::string error;
  std::optional<PrinterQueue> queue = PrinterQueue::open(printerName, &error);
  if (!queue)
  {
    log_write(M_ERROR_LEVEL, "GetPrinterDevice: Failed to open printer\n");
    return 0;
  }
  PrinterDevice device{"CUPS", printerName, queue->capabilities().deviceUri, *queue,
                       queue->defaultDeviceMode()};
  out->emplace(std::move(device));
  return 1;
}

namespace {

// Level of the entries that PrintImageJob writes at 1 and PrintPdfJob at 4.
unsigned char quirk_level(bool pdf)
{
  return pdf ? M_ERROR_LEVEL : M_INF_LEVEL;
}

// Takes the part after the last backslash, or after the last slash when there is no backslash. For
// example, "/spool/a/doc.pdf" gives "doc.pdf", "C:\x\y.png" gives "y.png", and a path with neither
// is returned whole.
std::string file_name(const std::string &path)
{
  std::size_t slash = path.find_last_of('\\');
  if (slash == std::string::npos)
    slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A scratch file beside the job's file (in the spool folder, where the job's disk space is
// watched), removed when it goes.
struct ScratchFile
{
  std::string path;
  int fd = -1;

  // Builds "<job file's folder>/.Temp_Grey_XXXXXX", or "./.Temp_Grey_XXXXXX" when the job path has
  // no slash. mkstemp replaces the Xs in place and creates the file. On failure the path is
  // cleared, so the destructor unlinks nothing and ok() reports false.
  explicit ScratchFile(const std::string &jobFile)
  {
    std::size_t slash = jobFile.find_last_of('/');
    path = (slash == std::string::npos ? std::string(".") : jobFile.substr(0, slash)) +
           "/.Temp_Grey_XXXXXX";
    fd = mkstemp(path.data());
    if (fd < 0)
      path.clear();
  }
  // Closes the descriptor, then unlinks the file; each step is skipped when construction failed.
  ~ScratchFile()
  {
    if (fd >= 0)
      close(fd);
    if (!path.empty())
      unlink(path.c_str());
  }
  // Copying is deleted so that one file is never closed or unlinked twice.
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;

  bool ok() const { return fd >= 0; }

  // Appends all n bytes; false on an error.
  bool write(const unsigned char *data, std::size_t n)
  {
    // Loops because write may take fewer bytes than asked. EINTR retries; any other negative
    // count, or zero, returns false and leaves the bytes written so far in the file.
    while (n > 0)
    {
      ssize_t k = ::write(fd, data, n);
      if (k < 0 && errno == EINTR)
        continue;
      if (k <= 0)
        return false;
      data += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }

  // Reads the file from its start into the sink; false when reading or the sink failed.
  bool sendTo(const ByteSink &sink) const
  {
    // Opens the file again by path with its own descriptor, so reading starts at offset 0 whatever
    // offset `fd` was left at by write().
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
      return false;
    std::vector<unsigned char> block(64 * 1024);
    bool ok = true;
    for (;;)
    {
      // Reads 64 KiB blocks. A read of 0 is end of file (true), a failed read other than EINTR
      // gives false, and a sink returning false stops at once.
      ssize_t k = read(in, block.data(), block.size());
      if (k < 0 && errno == EINTR)
        continue;
      if (k <= 0)
      {
        ok = k == 0;
        break;
      }
      if (!sink(block.data(), static_cast<std::size_t>(k)))
      {
        ok = false;
        break;
      }
    }
    // Reached on every exit from the loop, so the read descriptor is always closed.
    close(in);
    return ok;
  }
};

// One job's pages on an open device: the vector path (one PDF document) or the raster path
// (composed pages), each checking the document before the queue job exists.
struct JobRun
{
  // These references point at print_job's locals and arguments, so a JobRun must not outlive that
  // call.
  PageDevice *dc;
  PrintJobControl &control;
  const std::string &filePath;
  const std::string &docName;
  const std::string &queueName;
  bool pdf;
  bool grey;
  // Set once the job has failed for good (no raster retry).
  bool done = false;

  // Records the reason on the control and sets `done` so print_job skips the raster retry. It
  // returns false so that callers can write `return fail(...)`.
  bool fail(const std::string &reason)
  {
    control.fail(reason);
    done = true;
    return false;
  }

  // The document's pages within the job's page limit; nullptr (and the job failed) else.
  std::unique_ptr<PdfSource> openPdf(MupdfJob &job)
  {
    log_write(M_INF_LEVEL, ">> Try to open PDF file: %s\n", filePath.c_str());
    std::string why;
    std::unique_ptr<PdfSource> source = PdfSource::open(job, filePath, nullptr, &why);
    // The page count is read only when the source opened; otherwise 0 is logged.
    int pages = source ? source->pageCount() : 0;
    log_write(M_INF_LEVEL, ">> Get PDF Page Count: %d...\n", pages);
    if (!source)
    {
      log_write(M_ERROR_LEVEL, ">> Can not open pdf file.\n");
      fail(why);
      return nullptr;
    }
    // A count equal to the limit passes: with maxPages 100, 100 pages print and 101 fail.
    if (pages > control.maxPages())
    {
      fail("the PDF has " + std::to_string(pages) + " pages, more than the " +
           std::to_string(control.maxPages()) + " a print job may print");
      return nullptr;
    }
    return source;
  }

  // Stops between pages when the job was canceled or is out of time.
  bool stopped()
  {
    // No side effect while the job runs. Once the control has stopped, fails the run with a reason
    // that tells a cancel from a timeout, which also sets `done`.
    if (!control.stopped())
      return false;
    fail(control.canceled() ? "the job was canceled"
                            : "the document took longer than a print job may take");
    return true;
  }

  bool startDoc()
  {
    log_write(M_INF_LEVEL, pdf ? ">> <StartDoc>\n" : "<StartDoc>\n");
    // A refused job start is final (`done` set): the raster path would need the same queue job.
    if (!dc->startDoc(docName))
    {
      log_write(M_ERROR_LEVEL, pdf ? ">> The pc printer wouldn't initialize\n"
                                   : ">> PC Printer wouldn't initialize\n");
      return fail("the queue did not accept a new job");
    }
    return true;
  }

  bool endDoc()
  {
    // Only after the device takes the whole job are the queue name and job id reported to the
    // control.
    if (!dc->endDoc())
    {
      log_write(M_ERROR_LEVEL, pdf ? ">> The pc printer did not take the job\n"
                                   : ">> PC Printer did not take the job\n");
      return fail("the queue did not take the job");
    }
    control.queued(queueName, dc->jobId());
    return true;
  }

  // The whole document as one vector PDF, built before the queue job exists. False with
  // `done` unset when MuPDF cannot write it: the raster path takes over.
  bool vector()
  {
    // MuPDF work for this document is bounded by the control's memory limit and can be cut short
    // through the control.
    MupdfJob job(control.maxMemory(), &control);
    VectorPdf out(job);
    std::string why;
    std::unique_ptr<PdfSource> source;
    if (pdf)
    {
      source = openPdf(job);
      if (!source)
        return false;
    }
    if (!out.ok())
      return false;
    // An image job has no source, so the loop runs once for its one picture.
    int pages = pdf ? source->pageCount() : 1;
    for (int page = 1; page <= pages; ++page)
    {
      if (stopped())
        return false;
      // The share lives until the end of this page's iteration. The control is checked again after
      // reserving, because the reservation is handed the control and the job may have stopped
      // meanwhile.
      BudgetShare share = reserve(VECTOR_PAGE_BUDGET_BYTES);
      if (stopped())
        return false;
      bool written;
      if (pdf)
      {
        log_write(M_INF_LEVEL, ">> Vector page, PDF Page %d of %d...\n", page, pages);
        std::optional<PdfPageLayout> layout = layoutPdfPage(dc, *source, page);
        // When no layout was found, short-circuiting skips QVWritePDFPage and leaves `written`
        // false.
        written = layout && QVWritePDFPage(dc, *source, page, *layout, out, &why);
        if (!layout)
          why = job.reason("the size of page " + std::to_string(page) + " cannot be read");
      }
      else
      {
        log_write(M_INF_LEVEL, ">> Vector page, only 1 Image...\n");
        written = QVWriteImagePage(dc, filePath, out, &why);
      }
      if (!written)
      {
        // Memory, time and cancel end the job; a page MuPDF cannot write goes as raster, and
        // so does a picture that MuPDF cannot read but the raster loader may.
        if (job.refused() || job.aborted() || control.stopped() || out.pictureRefused())
          return fail(job.reason(why));
        // Returning false with `done` unset makes print_job run the raster path.
        log_write(M_ERROR_LEVEL, ">> Vector output not possible (%s), printing in raster\n",
                  why.c_str());
        return false;
      }
    }
    // A monochrome job's pages carry no colour: the queue may not honour print-color-mode.
    std::unique_ptr<ScratchFile> greyed;
    // greyDocument returns nullptr both when the job stopped (`done` set) and when grey vector
    // output is impossible (`done` unset, so raster prints in grey).
    if (dc->monochrome())
    {
      greyed = greyDocument(job, out);
      if (!greyed)
        return false;
    }
    // The queue job starts only after every page is written and greyed, so any failure above
    // leaves nothing on the queue.
    if (!startDoc())
      return false;
    PrintJobControl &ctl = control;
    bool sent = dc->sendDocument("application/pdf", [&](const ByteSink &sink) {
      // Each block checks the control before reaching the queue's sink, so a cancel or timeout
      // during sending ends the transfer.
      ByteSink bounded = [&](const unsigned char *data, std::size_t n) {
        return !ctl.stopped() && sink(data, n);
      };
      // A greyed job streams its scratch file; otherwise the VectorPdf writes itself to the sink.
      if (greyed)
      {
        if (greyed->sendTo(bounded))
          return true;
        why = "the grey document cannot be read back";
        return false;
      }
      return out.write(bounded, &why);
    });
    if (!sent)
    {
      // Withdraws the started queue job. stopped() then records a cancel or timeout as the reason
      // when that caused the failure.
      dc->abortDoc();
      stopped();
      return fail(why.empty() ? "the queue did not take the document" : why);
    }
    log_write(M_INF_LEVEL, ">> Vector document: %d pages\n", out.pages());
    return endDoc();
  }

  // The vector document with every colour turned grey (greyPdf), in a scratch file, checked
  // to hold every page. nullptr when it cannot be made: with `done` set when the job stopped
  // (canceled, out of time), else the raster path prints the job in grey instead.
  std::unique_ptr<ScratchFile> greyDocument(MupdfJob &job, VectorPdf &out)
  {
    // Yields nullptr when mkstemp failed, so the `colour && grey` test below covers both files.
    auto scratch = [this] {
      auto file = std::make_unique<ScratchFile>(filePath);
      return file->ok() ? std::move(file) : nullptr;
    };
    // `colour` receives the vector document as written, and `grey` receives greyPdf's output; both
    // sit beside the job's file.
    std::unique_ptr<ScratchFile> colour = scratch(), grey = scratch();
    // This reason stands when a scratch file is missing, since `written` is then false without
    // out.write being called.
    std::string why = "no scratch file beside the job's file";
    bool written =
        colour && grey &&
        out.write([&](const unsigned char *data,
                      std::size_t n) { return !control.stopped() && colour->write(data, n); },
                  &why);
    if (written)
    {
      GreyPdfResult result = greyPdf(colour->path, grey->path, control, &why);
      // Stopped only when the job was canceled or ran out of time: stopped() ends the job.
      if (stopped())
        return nullptr;
      // Any result other than Done falls through to the log below with greyPdf's reason in `why`.
      if (result == GreyPdfResult::Done)
      {
        // Ghostscript may end well and still leave pages out: every page must be there.
        std::string unreadable;
        // Reopens the output with MuPDF and compares page counts. For example, 5 pages written and
        // 4 found gives "the grey document has 4 of 5 pages".
        std::unique_ptr<PdfSource> check = PdfSource::open(job, grey->path, nullptr, &unreadable);
        if (check && check->pageCount() == out.pages())
        {
          log_write(M_INF_LEVEL, ">> Vector document greyed: %d pages\n", out.pages());
          // Returning `grey` keeps its file; `colour` is closed and unlinked as the function
          // returns.
          return grey;
        }
        why = check ? "the grey document has " + std::to_string(check->pageCount()) + " of " +
                          std::to_string(out.pages()) + " pages"
                    : "the grey document cannot be read: " + unreadable;
      }
    }
    else if (stopped())
    {
      return nullptr;
    }
    log_write(M_ERROR_LEVEL, ">> Grey vector output not possible (%s), printing in raster\n",
              why.c_str());
    return nullptr;
  }

  // With no budget on the control, an empty share is returned and nothing is reserved.
  BudgetShare reserve(std::size_t bytes)
  {
    PrintMemoryBudget *budget = control.budget();
    if (!budget)
      return BudgetShare();
    return BudgetShare(budget, budget->acquire(bytes, &control));
  }

  std::size_t pageBytes() const
  {
    // Physical width times height in device pixels, times 1 byte for grey or 3 for colour. For
    // example, 4960 × 7016 in colour is 104,398,080 bytes.
    return static_cast<std::size_t>(dc->caps(DeviceCap::PhysicalWidth)) *
           static_cast<std::size_t>(dc->caps(DeviceCap::PhysicalHeight)) * (grey ? 1 : 3);
  }

  bool raster()
  {
    MupdfJob job(control.maxMemory(), &control);
    std::unique_ptr<PdfSource> source;
    std::optional<ImageBitmap> image;
    // The document is checked before the job is created, so that one that cannot be read
    // leaves nothing on the queue.
    if (pdf)
    {
      source = openPdf(job);
      if (!source)
        return false;
    }
    else
    {
      std::string why;
      // The picture is loaded before startDoc, so a file that cannot be decoded creates no queue
      // job.
      image = loadImageFile(filePath, &job, &why);
      if (!image)
      {
        log_write(M_ERROR_LEVEL, "Failed to load image!\n");
        return fail(why);
      }
    }
    if (!startDoc())
      return false;
    if (pdf)
    {
      int pages = source->pageCount();
      for (int page = 1; page <= pages; ++page)
      {
        if (stopped())
        {
          // startDoc has already run, so each exit from the page loop must withdraw the queue job.
          dc->abortDoc();
          return false;
        }
        // The rendered bitmap and the composed page, together.
        std::optional<PdfPageLayout> size = layoutPdfPage(dc, *source, page, false);
        // For example, a 2480 × 3508 bitmap takes 26,099,520 bytes plus pageBytes(). When the size
        // cannot be read, nothing is reserved and the layout call below reports the page.
        std::size_t bytes = size ? static_cast<std::size_t>(size->bitmapWidth) * 3 *
                                           static_cast<std::size_t>(size->bitmapHeight) +
                                       pageBytes()
                                 : 0;
        BudgetShare share = reserve(bytes);
        if (stopped())
        {
          dc->abortDoc();
          return false;
        }
        if (!dc->startPage())
        {
          log_write(M_ERROR_LEVEL, ">> The pc printer can't start page.\n");
          dc->abortDoc();
          return fail("the page cannot be composed");
        }
        log_write(M_INF_LEVEL, ">> StartPage, PDF Page %d of %d...\n", page, pages);
        std::optional<PdfPageLayout> layout = layoutPdfPage(dc, *source, page);
        // A page that cannot be drawn fails the whole job: the job is withdrawn rather than
        // printed with a page missing.
        if (!layout || !QVDrawPDF2CDC(dc, *source, page, grey, *layout) || !dc->endPage())
        {
          dc->abortDoc();
          // Records a cancel or timeout as the reason when that is why drawing failed, before the
          // general page reason.
          stopped();
          return fail(job.reason("page " + std::to_string(page) + " cannot be drawn"));
        }
      }
    }
    else
    {
      // Reserves twice the decoded pixel buffer plus one composed page.
      BudgetShare share = reserve(image->pixels.size() * 2 + pageBytes());
      if (stopped() || !dc->startPage())
      {
        // `done` is already set when stopped() ended the run, so this line is logged only when
        // startPage failed.
        if (!done)
          log_write(M_ERROR_LEVEL, ">> PC Printer Could not start page\n");
        dc->abortDoc();
        return fail("the page cannot be composed");
      }
      log_write(M_INF_LEVEL, ">> StartPage, only 1 Image...\n");
      QVDrawImage2CDC(dc, *image, DRAW_MODE_FIT, grey);
      // The decoded pixels are freed as soon as they are drawn, before the queue takes the page.
      image.reset();
      if (!dc->endPage())
      {
        dc->abortDoc();
        return fail("the queue did not take the page");
      }
    }
    return endDoc();
  }
};

bool print_job(bool pdf, const PrinterLookup &findItemByTitle, const std::string &printerName,
               const std::string &filePath, ipp_t *attrs, PrintJobControl &control)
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
  // Defaults: fewer than 1 copy becomes 1, colour mode 0 becomes 2, and sides 0 becomes 1.
  if (copies <= 0)
    copies = 1;
  if (color == 0)
    color = 2;
  if (sides == 0)
    sides = 1;
  if (xres <= 0 || yres <= 0)
  {
    // Without a usable resolution, quality -4 gives 1200 dpi, -3 gives 600, and any other value
    // gives 300.
    xres = yres = quality == -4 ? 1200 : quality == -3 ? 600 : 300;
    units = IPP_RES_PER_INCH;
    log_write(quirk_level(pdf), "Job use default quality -> resolution: %d x %d dpi\n", xres, yres);
  }
  else if (units == IPP_RES_PER_CM)
  {
    // Per-centimetre values become per-inch values: 118 × 2.54 = 299.72, rounded to 300 dpi.
    xres = static_cast<int>(std::lround(xres * 2.54));
    yres = static_cast<int>(std::lround(yres * 2.54));
    units = IPP_RES_PER_INCH;
  }

  // The options are read and normalised before this check, and a missing queue fails the job here.
  if (!queueName)
  {
    log_write(M_ERROR_LEVEL, "Failed to find PC Printer\n");
    control.fail("the printer has no CUPS queue");
    return false;
  }
  std::optional<PrinterDevice> device;
  if (!GetPrinterDevice(*queueName, &device))
  {
    log_write(M_ERROR_LEVEL, "Failed to locate PC Printer\n");
    control.fail("the CUPS queue " + *queueName + " can't be reached");
    return false;
  }
  std::unique_ptr<PageDevice> dc = PageDevice::create(device->queue, device->deviceMode);
  if (!dc)
  {
    log_write(M_ERROR_LEVEL, "Failed to create Printer DC\n");
    return false;
  }
  // Starts from the device's own mode; each value set below is marked in `fields`.
  DeviceMode mode = dc->deviceMode();
  mode.copies = copies;
  mode.duplex = sides;
  mode.printQuality = quality;
  mode.fields |= DM_COPIES | DM_DUPLEX | DM_PRINTQUALITY;
  if (units == IPP_RES_PER_INCH)
  {
    // In the per-inch case, printQuality holds the x resolution, replacing the quality set above,
    // and yResolution holds y.
    mode.printQuality = xres;
    mode.yResolution = yres;
    mode.fields |= DM_YRESOLUTION;
  }
  // Only a paper code above 0 overrides the device's default paper.
  if (paper.code > 0)
  {
    mode.paperSize = paper.code;
    mode.paperWidth = paper.width;
    mode.paperLength = paper.length;
    mode.fields |= DM_PAPERSIZE | DM_PAPERWIDTH | DM_PAPERLENGTH;
  }
  else
  {
    log_write(quirk_level(pdf), "Job use system default paper size.\n");
  }
  QuerySupportedPaperSources(*queueName, device->queue);
  // The tray stays BIN_AUTO unless the mode's fields already include DM_DEFAULTSOURCE.
  mode.defaultSource = BIN_AUTO;
  if (mode.fields & DM_DEFAULTSOURCE)
  {
    log_write(M_INF_LEVEL, "Set Paper Source(input tray): ID=%d\n", bin);
    mode.defaultSource = bin;
  }
  else
  {
    log_write(M_ERROR_LEVEL,
              "The current printer does not support setting the input tray via DEVMODE.");
  }
  mode.color = color;
  mode.fields |= DM_COLOR;
  // Printing continues with the device's current mode whether or not the reset succeeds.
  if (!dc->reset(mode) && pdf)
    log_write(M_ERROR_LEVEL, "Failed to set printer options.\n");

  int dpiX = dc->caps(DeviceCap::LogPixelsX), dpiY = dc->caps(DeviceCap::LogPixelsY);
  // The viewport scales the reference screen from 96 dpi to the device's dpi. At 600 dpi the
  // factor is 6.25, so each logical unit spans 6.25 device pixels.
  int vpW = static_cast<int>(REFERENCE_SCREEN_WIDTH * static_cast<float>(dpiX / 96.0f));
  int vpH = static_cast<int>(REFERENCE_SCREEN_HEIGHT * static_cast<float>(dpiY / 96.0f));
  dc->setMapping(REFERENCE_SCREEN_WIDTH, REFERENCE_SCREEN_HEIGHT, vpW, vpH);
  log_write(M_INF_LEVEL, "Viewport: %d x %d\n", vpW, vpH);

  // Image jobs are named "Image_" plus the file name; PDF jobs use the bare file name.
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
  log_write(M_INF_LEVEL,
            pdf ? "Paper Printable area: %d x %d px\n" : "Paper Printable area: %d x %d points\n",
            printW, printH);
  log_write(M_INF_LEVEL, "Paper Width: %d mm\n", dm.paperWidth);
  log_write(M_INF_LEVEL, "Paper Length: %d mm\n", dm.paperLength);
  log_write(M_INF_LEVEL, "Color: %d\n", dm.color);
  log_write(M_INF_LEVEL, pdf ? ">> <Print options/>\n" : "<Job Print options/>\n");
  log_write(M_INF_LEVEL, "\n");
  // Converts the printable area to logical (96 dpi) units; the factor 0.75 below turns those into
  // 72 dpi points.
  int lw = dc->dpToLpX(printW), lh = dc->dpToLpY(printH);
  log_write(M_INF_LEVEL, pdf ? "Get Paper size(%ddpi): %d x %d\n" : "mediaRect1(%ddpi): %d x %d\n",
            dpiX, printW, printH);
  log_write(M_INF_LEVEL, pdf ? "Get Paper size(96dpi): %d x %d\n" : "mediaRect2(96dpi): %d x %d\n",
            lw, lh);
  log_write(M_INF_LEVEL,
            pdf ? "Get Paper size(72dpi): %0.0f x %0.0f\n" : "mediaRect3(72dpi): %0.0f x %0.0f\n",
            lw * 0.75, lh * 0.75);
  log_write(M_INF_LEVEL, "\n");

  // Read after reset, so grey follows the colour setting the device actually kept.
  bool grey = dm.color == 1;
  const char *raster = std::getenv(PRINT_RASTER_ENV);
  // Vector output requires a queue that takes PDF and an environment variable that is not exactly
  // "1".
  bool vector = dc->takes("application/pdf") && !(raster && std::strcmp(raster, "1") == 0);
  JobRun run{dc.get(), control, filePath, docName, *queueName, pdf, grey};
  // Raster runs when vector was not tried, or when it returned false with `done` unset.
  bool ok = vector ? run.vector() : false;
  if (!ok && !run.done)
    ok = run.raster();
  if (!ok)
  {
    std::string why = control.failure();
    log_write(M_ERROR_LEVEL, "Print job failed: %s\n",
              why.empty() ? "the queue did not take the job" : why.c_str());
  }
  log_write(M_INF_LEVEL, pdf ? ">> <EndDoc>\n" : "<EndDoc>\n");
  log_write(M_INF_LEVEL, pdf ? "\n\n" : "\n");
  // The device is released before the job's file is removed; the file is removed whether the job
  // succeeded or not.
  dc.reset();
  std::remove(filePath.c_str());
  return ok;
}

bool print_guarded(bool pdf, const PrinterLookup &findItemByTitle, const std::string &printerName,
                   const std::string &filePath, ipp_t *attrs, PrintJobControl *control)
{
  // Without a caller's control, a local one gives the job default limits.
  PrintJobControl own;
  PrintJobControl &ctl = control ? *control : own;
  // A job that runs out of memory fails alone; the device it opened withdraws its queue job
  // as it goes.
  try
  {
    return print_job(pdf, findItemByTitle, printerName, filePath, attrs, ctl);
  }
  catch (const std::bad_alloc &)
  {
    ctl.fail("the job ran out of memory");
    log_write(M_ERROR_LEVEL, "Print job failed: the job ran out of memory\n");
    // A throw skips print_job's own removal, so the file is deleted here.
    std::remove(filePath.c_str());
    return false;
  }
}

} // namespace

// Prints a PDF job, guarded against running out of memory.
bool PrintPdfJob(const PrinterLookup &findItemByTitle, const std::string &printerName,
                 const std::string &filePath, ipp_t *jobAttrs, PrintJobControl *control)
{
  return print_guarded(true, findItemByTitle, printerName, filePath, jobAttrs, control);
}

// Prints a picture job, guarded against running out of memory.
bool PrintImageJob(const PrinterLookup &findItemByTitle, const std::string &printerName,
                   const std::string &filePath, ipp_t *jobAttrs, PrintJobControl *control)
{
  return print_guarded(false, findItemByTitle, printerName, filePath, jobAttrs, control);
}
