// Fuzzes what the host's texts go through: UTF-8 repair and cutting, the attribute set and
// the TXT record. Whatever the input, texts come out valid UTF-8 within their limits, the
// set encodes and decodes, and every TXT item fits.
#include "service/dnssd/dnssd_txt.h"
#include "service/ipp/printer_attributes.h"
#include "text/utf8_text.h"
#include "tests/service/ipp_memory.h"

#include <cups/ipp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
  if (!ok)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const uint8_t flags = data[0];
  // Fields separated by newlines: name, location, make, model, pdl, resource, uuid, host.
  std::vector<std::string> fields(8);
  size_t field = 0;
  for (size_t i = 1; i < size && field < fields.size(); ++i)
  {
    if (data[i] == '\n')
      ++field;
    else if (data[i] != '\0')
      fields[field] += static_cast<char>(data[i]);
  }

  for (const std::string &f : fields)
  {
    const std::string repaired = utf8_repair(f.c_str());
    check(utf8_is_valid(repaired));
    check(!utf8_is_valid(f) || repaired == f);
    const std::string cut = utf8_cut(repaired, 7);
    check(cut.size() <= 7 && utf8_is_valid(cut) && repaired.compare(0, cut.size(), cut) == 0);
  }

  ipp_t *attrs = create_printer_attributes(
      fields[7].c_str(), ("/" + fields[5]).c_str(), fields[0].c_str(), fields[6].c_str(),
      fields[1].c_str(), fields[2].c_str(), fields[3].c_str(), nullptr, fields[4].c_str(), 10,
      (flags & 1) ? 10 : 0, flags & 2, 1 + (flags >> 2), flags % 9, nullptr, nullptr);
  for (ipp_attribute_t *a = ippFirstAttribute(attrs); a; a = ippNextAttribute(attrs))
  {
    const ipp_tag_t tag = ippGetValueTag(a);
    if (tag != IPP_TAG_TEXT && tag != IPP_TAG_NAME)
      continue;
    const char *text = ippGetString(a, 0, nullptr);
    check(text && utf8_is_valid(text) && strlen(text) <= (tag == IPP_TAG_NAME ? 255u : 1023u));
  }
  velmora_test::IppBytes buffer;
  check(ippWriteIO(&buffer, velmora_test::writeIppBytes, 1, nullptr, attrs) == IPP_STATE_DATA);
  ipp_t *back = ippNew();
  check(ippReadIO(&buffer, velmora_test::readIppBytes, 1, nullptr, back) == IPP_STATE_DATA);
  check(ippLength(back) == ippLength(attrs));
  ippDelete(back);
  ippDelete(attrs);

  TXTRecordRef txt;
  create_dnssd_txt(&txt, fields[7].c_str(), 8868, fields[5].c_str(), fields[0].c_str(),
                   fields[6].c_str(), fields[1].c_str(), fields[2].c_str(), fields[3].c_str(),
                   fields[4].c_str(), flags & 1, flags & 2, flags & 4);
  const uint16_t length = TXTRecordGetLength(&txt);
  const void *bytes = TXTRecordGetBytesPtr(&txt);
  // Keys with fixed values are always there, whatever the texts.
  for (const char *key :
       {"txtvers", "qtotal", "priority", "URF", "printer-state", "printer-type", "TLS", "PaperMax",
        "kind", "Color", "Duplex", "Binary", "Copies", "Fax", "Scan"})
    check(TXTRecordContainsKey(length, bytes, key));
  TXTRecordDeallocate(&txt);
  return 0;
}
