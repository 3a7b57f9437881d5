// The printer's TXT record.
#include "service/dnssd/dnssd_txt.h"

#include "service/ipp/printer_attributes.h"

#include "diagnostics/log.h"
#include "text/utf8_text.h"

#include <cups/http.h>

#include <cstring>
#include <string>

namespace {

// Appends key=value unless the item would not fit; returns 1 when appended.
int append_item(std::vector<dnssd_txt_item> *items, const char *key, std::string value)
{
  // The item's size is the key, one byte for "=" and the value: for "ty" and a 40-byte name, 2 + 1
  // + 40 = 43.
  const std::size_t item = std::strlen(key) + 1 + value.size();
  // An item over the limit is dropped whole rather than cut, and the 0 lets the caller report that
  // the record is incomplete.
  if (item > DNSSD_TXT_ITEM_MAX)
  {
    log_write(M_ERROR_LEVEL, "TXT key \"%s\" left out: its value has %zu bytes\n", key,
              value.size());
    return 0;
  }
  items->push_back({key, std::move(value)});
  return 1;
}

// The longest prefix of text that, after key and "=", fits into one item.
std::string fit(const char *key, const std::string &text, std::size_t extra = 0)
{
  // The room left after the key, "=" and extra bytes the caller adds around the text (2 for the
  // parentheses of "product"), cut by utf8_cut.
  return utf8_cut(text, DNSSD_TXT_ITEM_MAX - std::strlen(key) - 1 - extra);
}

} // namespace

int dnssd_txt_items(std::vector<dnssd_txt_item> *out, const char *hostname, int port,
                    const char *rp, const char *name, const char *uuid, const char *location,
                    const char *make, const char *model, const char *pdl, int color, int duplex,
                    int require_login)
{
  // Cleared first, so the result holds only this call's items.
  out->clear();
  std::string path = utf8_repair(rp);
  while (!path.empty() && path.front() == '/')
    path.erase(0, 1);
  char adminurl[HTTP_MAX_URI];
  // When the URI can't be assembled, adminurl is made empty and its item is still appended with an
  // empty value.
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, adminurl, sizeof(adminurl), "http", nullptr,
                       hostname ? hostname : "", port, "/%s", path.c_str()) < HTTP_URI_STATUS_OK)
    adminurl[0] = '\0';

  const struct
  {
    const char *key;
    std::string value;
  } items[] = {
      {"txtvers", "1"},
      {"qtotal", "1"},
      {"rp", path},
      {"ty", fit("ty", utf8_repair(name))},
      {"adminurl", adminurl},
      {"note", utf8_repair(location)},
      {"priority", "30"},
      {"product", "(" + fit("product", utf8_repair(model), 2) + ")"},
      {"pdl", utf8_repair(served_formats(pdl).c_str())},
      {"URF", DNSSD_TXT_URF},
      {"UUID", utf8_repair(uuid)},
      {"printer-state", "3"},
      {"printer-type", "0xC090DE"},
      {"TLS", "1.2"},
      {"PaperMax", "legal-A3"},
      {"kind", "document,envelope,photo"},
      {"Color", color ? "T" : "F"},
      {"Duplex", duplex ? "T" : "F"},
      {"Binary", "T"},
      {"Copies", "T"},
      {"Fax", "F"},
      {"Scan", "F"},
      {"usb_MFG", utf8_repair(make)},
      {"usb_MDL", utf8_repair(model)},
  };
  int all = 1;
  // The loop goes on after a refused item, so the rest are still appended.
  for (const auto &item : items)
    if (!append_item(out, item.key, item.value))
      all = 0;
  if (require_login && !append_item(out, "air", "username,password"))
    all = 0;
  return all;
}

int create_dnssd_txt(TXTRecordRef *txt, const char *hostname, int port, const char *rp,
                     const char *name, const char *uuid, const char *location, const char *make,
                     const char *model, const char *pdl, int color, int duplex, int require_login)
{
  // With a null buffer the library allocates the record itself.
  TXTRecordCreate(txt, DNSSD_TXT_SIZE_HINT, nullptr);
  std::vector<dnssd_txt_item> items;
  int all = dnssd_txt_items(&items, hostname, port, rp, name, uuid, location, make, model, pdl,
                            color, duplex, require_login);
  for (const dnssd_txt_item &item : items)
  {
    const DNSServiceErrorType err = TXTRecordSetValue(
        txt, item.key.c_str(), static_cast<uint8_t>(item.value.size()), item.value.data());
    // A value the library refuses is logged and skipped; the other keys are still set.
    if (err != kDNSServiceErr_NoError)
    {
      log_write(M_ERROR_LEVEL, "TXT key \"%s\" left out: error %d\n", item.key.c_str(),
                static_cast<int>(err));
      all = 0;
    }
  }
  // 1 only when every item was built and set.
  return all;
}
