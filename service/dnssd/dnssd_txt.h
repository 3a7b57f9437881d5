// The TXT record of a printer's DNS-SD advertisement (the AirPrint keys a client reads
// before it asks the printer anything over IPP): its items, built once here for both the
// multicast advertisement (create_dnssd_txt) and the records written for a unicast DNS zone
// (service/dnssd/dnssd_zone.h).
//
// Owns nothing: the caller owns the TXTRecordRef it passes and releases it with
// TXTRecordDeallocate. Pure apart from log lines; any thread.
#ifndef VELMORA_SERVICE_DNSSD_TXT_H
#define VELMORA_SERVICE_DNSSD_TXT_H

#include <dns_sd.h>

#include <string>
#include <vector>

// Size hint given to TXTRecordCreate; the DNS-SD library grows the record beyond it.
constexpr unsigned DNSSD_TXT_SIZE_HINT = 1024;

// Longest "key=value" string of a TXT record (one length byte).
constexpr unsigned DNSSD_TXT_ITEM_MAX = 255;

// The URF capabilities of every printer, as in the "URF" key.
constexpr const char DNSSD_TXT_URF[] =
    "W8,SRGB24,ADOBERGB24-48,DM3,CP255,OFU0,IS1-4-5-7,IFU0,MT1-2-3-7-8-9-10-11-12,OB9,PQ3-4-5,"
    "RS300-600,V1.5";

// One "key=value" string of the record; value holds raw bytes.
struct dnssd_txt_item
{
  std::string key;
  std::string value;

  bool operator==(const dnssd_txt_item &) const = default;
};

// The items of a printer's record, in this order: txtvers, qtotal, rp, ty, adminurl, note,
// priority, product, pdl (the served formats: pdl and image/pwg-raster, see served_formats), URF,
// UUID, printer-state, printer-type, TLS, PaperMax, kind, Color, Duplex, Binary, Copies, Fax, Scan,
// usb_MFG, usb_MDL, and for a printer that asks for a login (require_login not 0) last
// air=username,password, which tells AirPrint clients to ask their user for a name and
// password (and keep them).
//
// rp is the host's resource path (a leading "/" is dropped); adminurl is
// http://hostname:port/rp. Texts are repaired to valid UTF-8. ty (the name) and product
// ("(" model ")") are cut on a character boundary so that their item fits; any other value
// whose item does not fit into DNSSD_TXT_ITEM_MAX bytes is left out (logged) and the rest
// is still set. color and duplex not 0 give "T", else "F". NULL texts count as "".
// Returns 1 when every key is in *items, 0 when one or more were left out; *items holds the
// others either way.
int dnssd_txt_items(std::vector<dnssd_txt_item> *items, const char *hostname, int port,
                    const char *rp, const char *name, const char *uuid, const char *location,
                    const char *make, const char *model, const char *pdl, int color, int duplex,
                    int require_login);

// Creates *txt (size hint DNSSD_TXT_SIZE_HINT, storage allocated by the library) holding the
// items of dnssd_txt_items for these arguments. Returns 1 when every key is in the record, 0
// when one or more were left out; *txt is usable either way.
int create_dnssd_txt(TXTRecordRef *txt, const char *hostname, int port, const char *rp,
                     const char *name, const char *uuid, const char *location, const char *make,
                     const char *model, const char *pdl, int color, int duplex, int require_login);

#endif
