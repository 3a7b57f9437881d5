// Answers in the gzip content coding (RFC 1952) made of a part compressed once and shared by
// every answer, between a beginning and an end of each answer's own.
//
// Get-Printer-Attributes answers are mostly the printer's fixed description (tens of
// kilobytes of names and keywords that compress about tenfold), and libcups asks every
// server for gzip. The description is deflated once; each answer wraps it with its own head
// and changing attributes in stored (uncompressed) deflate blocks, which cost a copy of those
// few bytes and a CRC, no compression. Since only the fixed, public description is compressed,
// nothing a client sends is ever compressed beside it.
//
// Owns nothing; pure functions, safe on any thread.
#ifndef VELMORA_SERVICE_GZIP_ANSWER_H
#define VELMORA_SERVICE_GZIP_ANSWER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bytes compressed as raw deflate blocks that can stand inside a longer deflate stream: they
// refer only to their own bytes, none is the stream's last block and they end on a byte
// boundary. `crc` and `size` are those of the uncompressed bytes.
struct deflated_part
{
  std::string bytes;
  uint32_t crc = 0;
  size_t size = 0;
};

// Deflates data into part (best compression: it is done once). 0 when zlib fails.
int gzip_deflate_part(std::string_view data, deflated_part *part);

// The gzip member whose uncompressed bytes are head, then the part, then tail, as three
// pieces: *prefix (the member's header and head), part.bytes, and *suffix (tail, the last
// block and the member's trailer). Replaces what prefix and suffix held.
void gzip_wrap(std::string_view head, const deflated_part &part, std::string_view tail,
               std::string *prefix, std::string *suffix);

#endif
