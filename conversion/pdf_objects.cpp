// Counting PDF output with its cross-reference table.
#include "conversion/pdf_objects.h"

#include <cstdio>

// A zero-length put sends nothing to the sink and leaves the offset alone; it only reports whether
// an earlier refusal happened.
int pdf_put(pdf_object_writer &w, const void *data, std::size_t size)
{
  if (size == 0)
    return w.failed ? 0 : 1;
  if (!w.failed && w.sink && !w.sink(static_cast<const unsigned char *>(data), size))
    w.failed = true;
  // The offset advances even after a refusal or without a sink, so a layout-only run still yields
  // correct byte positions.
  w.offset += size;
  return w.failed ? 0 : 1;
}

int pdf_put(pdf_object_writer &w, const std::string &text)
{
  return pdf_put(w, text.data(), text.size());
}

void pdf_mark_object(pdf_object_writer &w, int number, std::uint64_t at)
{
  if (w.xref.size() <= static_cast<std::size_t>(number))
    w.xref.resize(static_cast<std::size_t>(number) + 1, 0);
  w.xref[static_cast<std::size_t>(number)] = at;
}

int pdf_put_xref(pdf_object_writer &w, int count)
{
  // Entry 0 is the head of the free list with generation 65535; it and each in-use line are
  // exactly 20 bytes.
  std::string table = "xref\n0 " + std::to_string(count) + "\n0000000000 65535 f \n";
  for (int i = 1; i < count; ++i)
  {
    const std::size_t k = static_cast<std::size_t>(i);
    char line[32];
    // An object number beyond the recorded table is written with offset 0.
    std::snprintf(line, sizeof line, "%010llu 00000 n \n",
                  static_cast<unsigned long long>(k < w.xref.size() ? w.xref[k] : 0));
    table += line;
    if (table.size() >= (1u << 16))
    {
      pdf_put(w, table);
      table.clear();
    }
  }
  return pdf_put(w, table);
}
