#include "service/http/gzip_answer.h"

#include <zlib.h>

namespace {

// Largest stored block (RFC 1951 3.2.4: a 16-bit length).
constexpr size_t STORED_BLOCK_MAX = 65535;

void put_le16(std::string *out, size_t value)
{
  out->push_back((char)(value & 0xff));
  out->push_back((char)((value >> 8) & 0xff));
}

void put_le32(std::string *out, uint32_t value)
{
  put_le16(out, value & 0xffff);
  put_le16(out, value >> 16);
}

// data as stored blocks; the last of them final when final is set (an empty final block when
// data is empty). Starts and ends on a byte boundary, as every part before it ends on one.
void put_stored(std::string *out, std::string_view data, bool final)
{
  do
  {
    const size_t n = data.size() < STORED_BLOCK_MAX ? data.size() : STORED_BLOCK_MAX;
    const bool last = final && n == data.size();
    out->push_back(last ? '\1' : '\0'); // BFINAL, BTYPE 00, then the padding to the byte
    put_le16(out, n);
    put_le16(out, ~n & 0xffff);
    out->append(data.data(), n);
    data.remove_prefix(n);
  } while (!data.empty());
}

uint32_t crc_of(uint32_t crc, std::string_view data)
{
  while (!data.empty())
  {
    const uInt n = data.size() < (1u << 30) ? (uInt)data.size() : (1u << 30);
    crc = (uint32_t)crc32(crc, reinterpret_cast<const Bytef *>(data.data()), n);
    data.remove_prefix(n);
  }
  return crc;
}

} // namespace

int gzip_deflate_part(std::string_view data, deflated_part *part)
{
  z_stream z{};
  // Raw deflate (negative window bits): no zlib header, as the part sits inside a gzip member.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return 0;
  std::string out(deflateBound(&z, (uLong)data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = (uInt)data.size();
  // A sync flush ends the blocks on a byte boundary without marking any of them the last;
  // it is complete once deflate leaves room in the output.
  bool done = false;
  size_t used = 0;
  for (int round = 0; round < 64 && !done; round++)
  {
    if (round)
      out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef *>(out.data()) + used;
    z.avail_out = (uInt)(out.size() - used);
    const int rc = deflate(&z, Z_SYNC_FLUSH);
    used = out.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      break;
    done = z.avail_in == 0 && z.avail_out > 0;
  }
  out.resize(used);
  deflateEnd(&z);
  if (!done)
    return 0;
  part->bytes = std::move(out);
  part->crc = crc_of(0, data);
  part->size = data.size();
  return 1;
}

void gzip_wrap(std::string_view head, const deflated_part &part, std::string_view tail,
               std::string *prefix, std::string *suffix)
{
  // The member's header: magic, deflate, no flags, no time, no extra flags, OS unknown.
  static const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  prefix->assign(header, sizeof(header));
  if (!head.empty())
    put_stored(prefix, head, false);
  suffix->clear();
  put_stored(suffix, tail, true);
  uint32_t crc = crc_of(0, head);
  crc = (uint32_t)crc32_combine(crc, part.crc, (z_off_t)part.size);
  crc = crc_of(crc, tail);
  put_le32(suffix, crc);
  put_le32(suffix, (uint32_t)(head.size() + part.size + tail.size())); // ISIZE: modulo 2^32
}
