// Printing a job on a local CUPS printer: the chief header of printing. PrintPdfJob and
// PrintImageJob fill the host's printPdf and printImage slots: they find the CUPS queue bound
// to the shared printer, build a device mode from the job's options, open a page device on
// the queue and draw every page (a PDF's pages, or the one picture) as ONE job, then delete
// the job's file. Every step is logged.
//
// A PDF or picture goes to a queue that takes PDF as one vector PDF (the source pages'
// content and the compressed pictures, placed as the raster path places its bitmaps); the
// raster path composes pages when the queue takes no PDF, when MuPDF cannot write the
// document back as vector content, and for every job while VELMORA_PRINT_RASTER=1.
//
// Grey means grey on every queue: a job that goes to the queue as monochrome carries no
// colour itself, since a queue's driver may ignore print-color-mode (a PDF or file queue, a
// PPD without a colour option or with one of another name). Its vector document is greyed
// by Ghostscript (grey_pdf.h) before the queue job exists; when that cannot be done
// (Ghostscript missing or failing), the raster path composes its pages in grey.
//
// Called on the job thread of each received job; two jobs print side by side, each with its
// own queue, device, pages and MuPDF context. They share the log (which locks itself) and
// the memory budget of their controls. A job's control (print_control.h) bounds its memory,
// time and pages, lets another thread cancel it, and tells why it failed.
#ifndef VELMORA_PRINTING_PRINT_JOB_H
#define VELMORA_PRINTING_PRINT_JOB_H

#include "printing/job_options.h"
#include "printing/page_drawing.h"
#include "printing/pdf_rasteriser.h"
#include "printing/print_control.h"
#include "printing/print_device.h"

#include <cups/ipp.h>

#include <functional>
#include <optional>
#include <string>

// Set to 1, every job is sent as raster (a way out for a printer that mishandles some PDF).
constexpr const char *PRINT_RASTER_ENV = "VELMORA_PRINT_RASTER";

// Resolves a shared printer's title to the CUPS queue name bound to it (the printer
// registry's findItemByTitle); nullopt when none.
using PrinterLookup = std::function<std::optional<std::string>(const std::string &title)>;

// The two movable blocks that describe a printer to a print dialog: its device names and its
// default device mode.
struct PrinterDevice
{
  std::string driverName;
  std::string deviceName;
  std::string portName;
  PrinterQueue queue;
  DeviceMode deviceMode;
};

// Reads the queue (GetPrinterDevice). Returns 1 and fills `out`, or 0 (logged).
int GetPrinterDevice(const std::string &printerName, std::optional<PrinterDevice> *out);

// Print the file (UTF-8 path) of a job that arrived for the shared printer `printerName`
// with the job's attributes (may be null). True when every page reached the queue and the
// file is deleted. A document that cannot be read (a PDF that does not open, needs a
// password or has no page; a picture that cannot be loaded) fails the job and prints
// nothing; so does one beyond the control's limits (memory, pages, time, a picture's declared
// size), or a canceled job, which withdraws its queue job. `control` may be null: the job
// then has the default limits, no budget and no way to be canceled.
bool PrintPdfJob(const PrinterLookup &findItemByTitle, const std::string &printerName,
                 const std::string &filePath, ipp_t *jobAttrs, PrintJobControl *control = nullptr);
bool PrintImageJob(const PrinterLookup &findItemByTitle, const std::string &printerName,
                   const std::string &filePath, ipp_t *jobAttrs,
                   PrintJobControl *control = nullptr);

#endif
