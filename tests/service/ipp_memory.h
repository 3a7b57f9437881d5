// IPP messages in memory: ippWriteIO/ippReadIO callbacks over a byte string, and reading one
// whole message from bytes. No GoogleTest here: the fuzzers use it too.
#ifndef VELMORA_TESTS_SERVICE_IPP_MEMORY_H
#define VELMORA_TESTS_SERVICE_IPP_MEMORY_H

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/types.h>

#include <cups/cups.h>

namespace velmora_test {

// Bytes written by writeIppBytes, or to be read by readIppBytes from readPos on.
struct IppBytes
{
  std::string bytes;
  size_t readPos = 0;
};

// ippWriteIO callback: appends to the IppBytes at ctx.
inline ssize_t writeIppBytes(void *ctx, ipp_uchar_t *data, size_t len)
{
  static_cast<IppBytes *>(ctx)->bytes.append(reinterpret_cast<const char *>(data), len);
  return static_cast<ssize_t>(len);
}

// ippReadIO callback: hands out the IppBytes at ctx from readPos on (0 at the end).
inline ssize_t readIppBytes(void *ctx, ipp_uchar_t *data, size_t len)
{
  auto *b = static_cast<IppBytes *>(ctx);
  const size_t n = std::min(len, b->bytes.size() - b->readPos);
  memcpy(data, b->bytes.data() + b->readPos, n);
  b->readPos += n;
  return static_cast<ssize_t>(n);
}

// The IPP encoding of a whole message (consumed: the message is deleted).
inline std::string encodeIppMessage(ipp_t *message)
{
  IppBytes out;
  ippSetState(message, IPP_STATE_IDLE);
  for (int round = 0; round < 8; round++)
  {
    ipp_state_t state = ippWriteIO(&out, writeIppBytes, 1, nullptr, message);
    if (state == IPP_STATE_DATA || state == IPP_STATE_ERROR)
      break;
  }
  ippDelete(message);
  return out.bytes;
}

// The IPP message at the start of bytes (caller frees), or none when it is not complete.
inline ipp_t *parseIppMessage(std::string bytes)
{
  IppBytes source{std::move(bytes)};
  ipp_t *message = ippNew();
  if (ippReadIO(&source, readIppBytes, 1, nullptr, message) != IPP_STATE_DATA)
  {
    ippDelete(message);
    return nullptr;
  }
  return message;
}

} // namespace velmora_test

#endif
