// The CUPS scheduler's connection and addresses (see cups_scheduler.h).
#include "printing/cups_scheduler.h"

#include <cups/cups.h>

namespace velmora {

http_t *connectScheduler(int timeoutMs, bool boundIo)
{
  http_t *http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              timeoutMs, nullptr);
  if (http && boundIo)
    httpSetTimeout(http, timeoutMs / 1000.0, nullptr, nullptr);
  return http;
}

std::string schedulerQueueUri(const std::string &queue)
{
  char uri[1024];
  // Percent-encodes the queue name into the path; a negative status, such as a bad name or an
  // address longer than the 1024-byte buffer, gives "".
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                       "/printers/%s", queue.c_str()) < HTTP_URI_STATUS_OK)
    return "";
  return uri;
}

std::string schedulerJobUri(int id)
{
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/jobs/%d", id);
  return uri;
}

} // namespace velmora
