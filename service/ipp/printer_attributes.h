// The printer description: the IPP printer attributes that a registered printer answers
// Get-Printer-Attributes with (formats, media, colour, duplex, resolutions, URIs).
//
// Owns nothing. create_printer_attributes builds a new IPP message once, on the thread that
// registers the printer, before the printer joins the server's list; the caller owns the
// result (ippDelete) and afterwards only reads it under the printer's rwlock. Both functions
// are pure apart from two progress lines in the log, and are safe on any thread.
//
// Texts from the host (name, uuid, location, make, model) must be UTF-8; ill-formed
// sequences are replaced by U+FFFD, and texts are cut on character boundaries to what their
// IPP syntax allows (name 255 bytes, text 1023 bytes), so the set is always valid on the
// wire. NULL texts count as "".
#ifndef VELMORA_SERVICE_PRINTER_ATTRIBUTES_H
#define VELMORA_SERVICE_PRINTER_ATTRIBUTES_H

#include <cups/ipp.h>

#include <string>
#include <vector>

// Margin of a bordered media entry (6.35 mm); borderless entries have 0.
constexpr int MEDIA_MARGIN = 635;

// Longest printer-device-id text in bytes.
constexpr int DEVICE_ID_MAX = 1023;

// The attribute set of one printer, every attribute in the printer group. hostname, port
// and resource ("/" + the host's resource path) make the printer URI
// ipp://hostname:port/resource/ipp and the http URIs resource/icon.png and resource/;
// name goes into printer-info, printer-name, printer-dns-sd-name and printer-make-and-model;
// pdl is a comma-separated list of MIME types: document-format-supported lists them and
// image/pwg-raster (see served_formats); printer-device-id names only pdl's. ppm_color above 0
// makes the printer a colour printer; duplex not 0 adds the two-sided modes; trays 1 to 7 give
// media-source-supported. icon, regtype and directory are not used. Returns a new message (never
// NULL short of memory exhaustion).
ipp_t *create_printer_attributes(const char *hostname, const char *resource, const char *name,
                                 const char *uuid, const char *location, const char *make,
                                 const char *model, const char *icon, const char *pdl, int ppm,
                                 int ppm_color, int duplex, int port, int trays,
                                 const char *regtype, const char *directory);

// One media-col collection: media-key "<size>_<type>" (plus "_borderless" when margin is 0),
// media-size (x-dimension width, y-dimension length), the four margins, media-type.
// The caller owns the result.
ipp_t *create_media_col(const char *media, const char *type, int width, int length, int margin);

// The document formats a printer takes: the pieces of the comma-separated pdl list, then
// image/pwg-raster unless the list names it (every printer converts PWG raster, whatever
// formats the host configured). Returned as a comma-separated list.
std::string served_formats(const char *pdl);

// printer-device-id for make, model and the comma-separated pdl list: "MFG:make;MDL:model;"
// then "CMD:" and one keyword per format, then ";"; at most DEVICE_ID_MAX bytes.
// application/octet-stream adds no keyword but takes the place of the first one, so the
// keyword after it starts with "," and the text has no "CMD:". Exposed for tests.
std::string printer_device_id(const char *make, const char *model, const char *pdl);

// For a printer that is also served over TLS: printer-uri-supported lists the ipp URI and the
// ipps URI (the same host, port and path), uri-security-supported "none" and "tls", and
// uri-authentication-supported "none" for both, replacing the single values.
void add_secure_printer_uri(ipp_t *attrs, const char *hostname, int port, const char *resource);

// For a printer that asks for a login: uri-authentication-supported says "basic" for its ipps
// URI (the second value after add_secure_printer_uri), or for its only URI on a server without
// TLS. The ipp URI of a TLS server keeps "none": from another machine it answers 426 Upgrade
// Required, so no client is invited to send a password in the clear.
void set_printer_login(ipp_t *attrs);

// The defaults a client is offered, chosen by the owner: media (a media-supported name) sets
// media-default and media-col-default (bordered, type "auto"), sides sides-default and
// color_mode print-color-mode-default, each in place. An empty or NULL value, or one the
// printer does not list as supported, leaves the attribute as built. 1 when every non-empty
// value was applied, 0 when one was left out.
int set_printer_defaults(ipp_t *attrs, const char *media, const char *sides,
                         const char *color_mode);

// The names media-supported lists, in its order (the same for every printer).
std::vector<std::string> printer_media_names();

#endif
