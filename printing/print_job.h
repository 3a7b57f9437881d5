// Printing a job on a local CUPS printer: the chief header of printing. PrintPdfJob and
// PrintImageJob fill the host's printPdf and printImage slots: they find the CUPS queue bound
// to the shared printer, build a device mode from the job's options, open a page device on
// the queue and draw every page (a PDF's pages, or the one picture) as ONE job, then delete
// the job's file. Every step is logged.
//
// Called on the job thread of each received job; two jobs print side by side, each with its
// own queue, device and pages. Nothing is shared but the log (which locks itself).
#ifndef VELMORA_PRINTING_PRINT_JOB_H
#define VELMORA_PRINTING_PRINT_JOB_H

#include "printing/job_options.h"
#include "printing/page_drawing.h"
#include "printing/pdf_rasteriser.h"
#include "printing/print_device.h"

#include <cups/ipp.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

// Resolves a shared printer's title to the CUPS queue name bound to it (the printer
// registry's findItemByTitle); nullopt when none.
using PrinterLookup = std::function<std::optional<std::string>(const std::string &title)>;

// The two movable blocks that describe a printer to a print dialog: its device names and its
// default device mode.
struct PrinterDevice {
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
// nothing. Once *abort (when given) is non-zero the job stops at its next page: a job already
// on the queue is withdrawn from it, and the call fails.
bool PrintPdfJob(const PrinterLookup &findItemByTitle, const std::string &printerName,
                 const std::string &filePath, ipp_t *jobAttrs,
                 const std::atomic<int> *abort = nullptr);
bool PrintImageJob(const PrinterLookup &findItemByTitle, const std::string &printerName,
                   const std::string &filePath, ipp_t *jobAttrs,
                   const std::atomic<int> *abort = nullptr);

#endif
