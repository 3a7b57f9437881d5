// The state of a PC queue behind a printer, as the host reports it to the service
// (set_printer_status in service/printer.h) and the web administration shows it.
//
// A plain value: owns its texts; no lock (a printer publishes it as an immutable copy).
#ifndef VELMORA_SERVICE_PRINTER_STATUS_H
#define VELMORA_SERVICE_PRINTER_STATUS_H

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

// The state of the queue behind a printer, as its host last saw it (set_printer_status):
// Get-Printer-Attributes shows it; a printer without one (a virtual printer) is idle or
// processing and accepts jobs. The bounds keep a queue's report from growing the answers.
constexpr std::size_t PRINTER_STATUS_MAX_REASONS = 32;
constexpr std::size_t PRINTER_STATUS_MAX_SUPPLIES = 32;
constexpr std::size_t PRINTER_STATUS_KEYWORD_MAX = 255; // bytes of one reason
constexpr std::size_t PRINTER_STATUS_TEXT_MAX = 1023;   // bytes of a message, supply text
struct printer_status
{
  bool stopped = false;                         // printer-state 5 (the queue is paused)
  bool accepting = true;                        // printer-is-accepting-jobs
  std::vector<std::string> reasons;             // printer-state-reasons keywords ("none" and
                                                // what is no keyword dropped)
  std::string message;                          // printer-state-message; empty: the printer's own
  std::vector<std::string> supplies;            // printer-supply values (PWG 5100.13 octetStrings)
  std::vector<std::string> supply_descriptions; // printer-supply-description, one each
  time_t changed = 0;                           // when stopped, accepting or reasons last changed
};

#endif
