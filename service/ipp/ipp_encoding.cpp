// Appending IPP attributes in their wire form.
#include "service/ipp/ipp_encoding.h"

#include "text/utf8_text.h"

#include <cstring>

namespace {

// Writes the low 16 bits of value, high byte first. Callers keep value at or below IPP_VALUE_MAX,
// so nothing is lost: 32767 becomes 0x7F 0xFF.
void append_u16(std::string *out, size_t value)
{
  out->push_back((char)((value >> 8) & 0xff));
  out->push_back((char)(value & 0xff));
}

// value-tag, name-length, name, value-length and value.
void append_value(std::string *out, ipp_tag_t tag, std::string_view name, const void *value,
                  size_t length)
{
  out->push_back((char)tag);
  append_u16(out, name.size());
  out->append(name);
  append_u16(out, length);
  out->append(static_cast<const char *>(value), length);
}

// A null name counts as empty. A longer name is cut to IPP_VALUE_MAX bytes so its length fits the
// two-byte field.
std::string_view name_of(const char *name)
{
  std::string_view text = name ? name : "";
  return text.substr(0, IPP_VALUE_MAX);
}

} // namespace

void ipp_append_integer(std::string *out, ipp_tag_t tag, const char *name, int value)
{
  // Casting through uint32_t yields two's-complement bytes, so -1 becomes FF FF FF FF.
  const uint32_t bits = (uint32_t)value;
  const unsigned char bytes[4] = {(unsigned char)(bits >> 24), (unsigned char)(bits >> 16),
                                  (unsigned char)(bits >> 8), (unsigned char)bits};
  // Any tag other than enum is written as integer.
  append_value(out, tag == IPP_TAG_ENUM ? IPP_TAG_ENUM : IPP_TAG_INTEGER, name_of(name), bytes,
               sizeof(bytes));
}

void ipp_append_boolean(std::string *out, const char *name, bool value)
{
  const unsigned char byte = value ? 1 : 0;
  append_value(out, IPP_TAG_BOOLEAN, name_of(name), &byte, 1);
}

void ipp_append_date(std::string *out, const char *name, time_t time)
{
  append_value(out, IPP_TAG_DATE, name_of(name), ippTimeToDate(time), 11);
}

void ipp_append_strings(std::string *out, ipp_tag_t tag, const char *name,
                        const std::vector<std::string_view> &values)
{
  const bool octets = tag == IPP_TAG_STRING;
  std::string_view first = name_of(name);
  for (size_t i = 0; i < values.size(); i++)
  {
    std::string_view value = values[i];
    // cut owns the shortened bytes, so value stays valid until it is appended.
    std::string cut;
    if (value.size() > IPP_VALUE_MAX)
    {
      // octetString values are raw bytes and may be cut anywhere. Other syntaxes are cut on a
      // UTF-8 character boundary.
      cut = octets ? std::string(value.substr(0, IPP_VALUE_MAX)) : utf8_cut(value, IPP_VALUE_MAX);
      value = cut;
    }
    // Only the first value carries the name. Later values get an empty name, marking them as
    // further values of the same attribute.
    append_value(out, tag, i == 0 ? first : std::string_view(), value.data(), value.size());
  }
}
