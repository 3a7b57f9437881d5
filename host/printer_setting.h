// PrinterSetting: what the host registers with the IPP service for one shared printer. It
// lives inside each registry item and is written to the printer list file as the element
// "printersetting". Plain value; copied freely between threads.
#ifndef VELMORA_HOST_PRINTER_SETTING_H
#define VELMORA_HOST_PRINTER_SETTING_H

#include <cstdint>
#include <string>

namespace velmora {

struct PrinterSetting
{
  std::string settings_printerName; // advertised and registered name (exact, case-sensitive key)
  std::string settings_printerUUID; // 36-character lowercase UUID text
  std::string settings_folder;      // target folder or program path; empty for other kinds
  std::string settings_rp;          // resource path without a leading "/"
  std::string settings_model;
  std::string settings_location;
  std::string settings_make;
  std::string settings_icon;         // empty means the default
  std::int32_t settings_color = 0;   // non-zero: prints in colour
  std::int32_t settings_duplex = 0;  // non-zero: prints on both sides
  std::int32_t settings_numBins = 0; // paper trays; 0 or negative when none are reported
  // Who may use it: a login (Linux account, host/pam_login.h) for its jobs; an open-on-PC or
  // app printer asks the user before it opens a document; the network interfaces it is
  // advertised on (their names separated by commas, host/ipp_host.h parseInterfaceList;
  // empty: all).
  std::int32_t settings_requireLogin = 0;
  std::int32_t settings_askBeforeOpen = 0;
  std::string settings_interface;
  // The defaults the phone is offered (IPP keywords the printer supports: a media-supported
  // name, a sides value, a print-color-mode value); empty keeps the built-in default.
  std::string settings_mediaDefault;
  std::string settings_sidesDefault;
  std::string settings_colorModeDefault;

  bool operator==(const PrinterSetting &) const = default;
};

} // namespace velmora

#endif
