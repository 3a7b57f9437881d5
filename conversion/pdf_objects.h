// Sequential PDF output, shared by the image-to-PDF writer and the printing page stream: the
// bytes go to a sink in order; the writer counts them, records where each object starts and
// writes the cross-reference table from those records. What the objects say is the caller's.
//
// Owns: the byte count and the object offsets of one document. A writer belongs to the thread
// that builds its document.
//
// Results: the put functions return 1 when the bytes went out (or were only counted, without
// a sink) and 0 once the sink has refused any; nothing is sent after a refusal.
#ifndef VELMORA_CONVERSION_PDF_OBJECTS_H
#define VELMORA_CONVERSION_PDF_OBJECTS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Takes the next bytes of the document; false when they could not be written.
using pdf_sink = std::function<bool(const unsigned char *data, std::size_t size)>;

// Largest offset a cross-reference entry can hold (ten digits).
constexpr std::uint64_t PDF_XREF_MAX_OFFSET = 9999999999ULL;

struct pdf_object_writer
{
  pdf_sink sink;                   // none: the document is only laid out (bytes counted)
  std::uint64_t offset = 0;        // bytes of the document so far
  std::vector<std::uint64_t> xref; // where each object starts, by object number
  bool failed = false;             // the sink refused bytes
};

// Sends size bytes and counts them.
int pdf_put(pdf_object_writer &w, const void *data, std::size_t size);
int pdf_put(pdf_object_writer &w, const std::string &text);

// Records that object `number` starts at byte `at` of the document (the table grows to hold it).
void pdf_mark_object(pdf_object_writer &w, int number, std::uint64_t at);

// Writes the cross-reference table of objects 0 to count - 1: "xref", the free head of
// entry 0 and one in-use entry per object, in blocks of about 64 KiB. The trailer is the
// caller's. Returns as pdf_put.
int pdf_put_xref(pdf_object_writer &w, int count);

#endif
