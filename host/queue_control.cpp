/*
 * Sends single IPP operations to the CUPS scheduler for one queue. runQueueCommand maps the
 * command to pause, resume, accept or reject and posts it to the admin resource, and
 * printQueueTestPage submits the installed test page as a job. Each call opens its own connection
 * and closes it before the result is judged. A failure is turned into text built from libcups's
 * last error.
 */
#include "host/queue_control.h"

#include "diagnostics/log.h"
#include "printing/cups_scheduler.h"

#include <cups/cups.h>

namespace velmora {

namespace {

// Falls back to "no answer" when libcups has no error text for the last request.
std::string refusal()
{
  const char *text = cupsLastErrorString();
  return std::string("CUPS refused: ") + (text && *text ? text : "no answer");
}

} // namespace

std::string runQueueCommand(const std::string &queue, QueueCommand command)
{
  // Reject is the fallback: any command other than the first three becomes
  // IPP_OP_CUPS_REJECT_JOBS.
  ipp_op_t operation = command == QueueCommand::Pause    ? IPP_OP_PAUSE_PRINTER
                       : command == QueueCommand::Resume ? IPP_OP_RESUME_PRINTER
                       : command == QueueCommand::Accept ? IPP_OP_CUPS_ACCEPT_JOBS
                                                         : IPP_OP_CUPS_REJECT_JOBS;
  http_t *http = connectScheduler(kQueueCommandTimeoutMs);
  if (!http)
    return "The CUPS scheduler can't be reached";
  ipp_t *request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               schedulerQueueUri(queue).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  // The response body is not needed. Success is judged from cupsLastError, which cupsDoRequest
  // sets, rather than from the response.
  ippDelete(cupsDoRequest(http, request, "/admin/"));
  httpClose(http);
  // Only statuses above successful-ok-conflicting-attributes count as refusals, so ok,
  // ignored-or-substituted and conflicting all count as done.
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING)
  {
    log_write(M_ERROR_LEVEL, "Queue %s: %s refused: %s\n", queue.c_str(), ippOpString(operation),
              cupsLastErrorString());
    return refusal();
  }
  log_write(M_INF_LEVEL, "Queue %s: %s\n", queue.c_str(), ippOpString(operation));
  return "";
}

std::string printQueueTestPage(const std::string &queue, int *jobId)
{
  http_t *http = connectScheduler(kQueueCommandTimeoutMs);
  if (!http)
    return "The CUPS scheduler can't be reached";
  int id = cupsPrintFile2(http, queue.c_str(), kQueueTestPage, "Test Page", 0, nullptr);
  httpClose(http);
  // cupsPrintFile2 gives 0 when no job was created.
  if (id <= 0)
  {
    log_write(M_ERROR_LEVEL, "Queue %s: the test page was refused: %s\n", queue.c_str(),
              cupsLastErrorString());
    return refusal();
  }
  log_write(M_INF_LEVEL, "Queue %s: test page sent as job %d\n", queue.c_str(), id);
  if (jobId)
    *jobId = id;
  return "";
}

} // namespace velmora
