// Commands on a CUPS queue, as CUPS's own printer page gives them: pause and resume it (as
// cupsdisable and cupsenable do), accept or reject jobs (cupsaccept, cupsreject), and print
// its test page. Each is one IPP request to the scheduler libcups finds (CUPS_SERVER names
// another), bounded by kQueueCommandTimeoutMs. The scheduler decides who may: a refusal
// comes back as its reason. Any thread may call; nothing is kept between calls.
#ifndef VELMORA_HOST_QUEUE_CONTROL_H
#define VELMORA_HOST_QUEUE_CONTROL_H

#include <string>

namespace velmora {

// Longest wait for the scheduler (connecting and answering) of one command, in ms.
inline constexpr int kQueueCommandTimeoutMs = 10000;
// CUPS's own test page, as installed with it.
inline constexpr char kQueueTestPage[] = "/usr/share/cups/data/default-testpage.pdf";

enum class QueueCommand
{
  Pause,
  Resume,
  Accept,
  Reject
};

// Runs the command on the queue: "" when done, else why not (in words).
std::string runQueueCommand(const std::string &queue, QueueCommand command);
// Prints CUPS's test page on the queue; its CUPS job-id through jobId (when given). "" when
// the queue took it, else why not.
std::string printQueueTestPage(const std::string &queue, int *jobId = nullptr);

} // namespace velmora

#endif
