// The PC's CUPS scheduler as every part of the program reaches it: a connection whose waits
// are bounded, and the addresses of its queues and jobs.
//
// Owns nothing; any thread (each caller closes its own connection).
#ifndef VELMORA_PRINTING_CUPS_SCHEDULER_H
#define VELMORA_PRINTING_CUPS_SCHEDULER_H

#include <string>

#include <cups/http.h>

namespace velmora {

// A connection to the scheduler (libcups' server, port and encryption) made within timeoutMs;
// with boundIo each later read and write waits at most as long too. nullptr when it can't be
// made. The caller closes it (httpClose).
http_t *connectScheduler(int timeoutMs, bool boundIo = true);
// The address of a queue on the scheduler, ipp://localhost:<port>/printers/<queue>; "" when
// the name can't make one.
std::string schedulerQueueUri(const std::string &queue);
// The address of one of the scheduler's jobs, ipp://localhost:<port>/jobs/<id>.
std::string schedulerJobUri(int id);

} // namespace velmora

#endif
