// The queue state watcher: one CUPS-Get-Printers round per period, its answer turned into the
// service's printer_status.
#include "host/queue_state_watcher.h"

#include "diagnostics/crash_handler.h"
#include "diagnostics/log.h"
#include "printing/cups_scheduler.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

// The attributes asked of every queue in a round. The marker-* ones feed the supply strings that
// queueStatusFromAttributes builds.
const char *const kWanted[] = {
    "printer-name",          "printer-state",         "printer-is-accepting-jobs",
    "printer-state-reasons", "printer-state-message", "marker-names",
    "marker-levels",         "marker-types",          "marker-colors"};

// Gives "" for a null attribute, for an index past its values, or for a value that is not a
// string. Callers can therefore index the parallel marker attributes without checking each one's
// count.
std::string stringAt(ipp_attribute_t *attr, int i)
{
  const char *s = attr && i < ippGetCount(attr) ? ippGetString(attr, i, nullptr) : nullptr;
  return s ? s : "";
}

// CUPS's marker-types keyword as the Printer MIB's supply type (PWG 5100.13), and whether
// the supply fills up rather than runs out.
std::string supplyType(const std::string &marker, bool &filled)
{
  // A "waste-" prefix marks a receptacle. For example, "waste-toner" gives filled true and type
  // "wasteToner", while an unlisted keyword such as "paper" gives filled false and type "other".
  filled = marker.starts_with("waste-");
  static const struct
  {
    const char *cups;
    const char *pwg;
  } kTypes[] = {
      {"toner", "toner"},
      {"ink", "ink"},
      {"ink-cartridge", "inkCartridge"},
      {"toner-cartridge", "tonerCartridge"},
      {"waste-toner", "wasteToner"},
      {"waste-ink", "wasteInk"},
      {"opc", "opc"},
      {"developer", "developer"},
      {"fuser", "fuser"},
      {"staples", "staples"},
      {"transfer-unit", "transferUnit"},
      {"band", "bandingSupply"},
  };
  for (const auto &t : kTypes)
    if (marker == t.cups)
      return t.pwg;
  return "other";
}

// The colorant name of CUPS's "#RRGGBB" marker colour, where it is one of the process colours.
std::string colorantName(const std::string &colour)
{
  // Upper-cased first, so "#00ffff" matches "#00FFFF" and gives "cyan". Any other colour,
  // including an empty one, gives "unknown".
  std::string c = colour;
  std::transform(c.begin(), c.end(), c.begin(),
                 [](unsigned char ch) { return char(std::toupper(ch)); });
  static const struct
  {
    const char *hex;
    const char *name;
  } kNames[] = {
      {"#000000", "black"}, {"#00FFFF", "cyan"}, {"#FF00FF", "magenta"}, {"#FFFF00", "yellow"}};
  for (const auto &n : kNames)
    if (c == n.hex)
      return n.name;
  return "unknown";
}

// The keywords of a state-reasons attribute (none: an empty list), "none" left out.
std::vector<std::string> reasonsOf(ipp_attribute_t *attr)
{
  std::vector<std::string> reasons;
  for (int i = 0; attr && i < ippGetCount(attr); i++)
    if (std::string reason = stringAt(attr, i); !reason.empty() && reason != "none")
      reasons.push_back(reason);
  return reasons;
}

const char *const kJobWanted[] = {"job-state", "job-state-reasons", "job-state-message"};

} // namespace

std::string queueJobStateText(const QueueJobState &state, bool queuePaused)
{
  // A processing job on a stopped queue reads as stopped. Every other job on a paused queue reads
  // as waiting before held or stopped are even looked at.
  if (state.state == IPP_JSTATE_PROCESSING)
    return queuePaused ? "Stopped: the queue is paused" : "Printing";
  if (queuePaused)
    return "Waiting: the queue is paused";
  if (state.state == IPP_JSTATE_HELD)
    return "Held in the CUPS queue";
  if (state.state == IPP_JSTATE_STOPPED)
    return "Stopped in the CUPS queue";
  return "Waiting in the CUPS queue";
}

printer_status queueStatusFromAttributes(ipp_t *group)
{
  printer_status status;
  ipp_attribute_t *a;
  // Attributes the group lacks leave printer_status's defaults in place.
  if ((a = ippFindAttribute(group, "printer-state", IPP_TAG_ENUM)))
    status.stopped = ippGetInteger(a, 0) == IPP_PSTATE_STOPPED;
  if ((a = ippFindAttribute(group, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)))
    status.accepting = ippGetBoolean(a, 0) != 0;
  status.reasons = reasonsOf(ippFindAttribute(group, "printer-state-reasons", IPP_TAG_KEYWORD));
  if ((a = ippFindAttribute(group, "printer-state-message", IPP_TAG_TEXT)))
    status.message = stringAt(a, 0);

  ipp_attribute_t *names = ippFindAttribute(group, "marker-names", IPP_TAG_ZERO);
  ipp_attribute_t *levels = ippFindAttribute(group, "marker-levels", IPP_TAG_INTEGER);
  ipp_attribute_t *types = ippFindAttribute(group, "marker-types", IPP_TAG_KEYWORD);
  ipp_attribute_t *colours = ippFindAttribute(group, "marker-colors", IPP_TAG_ZERO);
  // Only markers that have both a name and a level are reported: 3 names with 2 levels give 2
  // supplies. Types and colours may be shorter; stringAt then yields "", which becomes type
  // "other" and colorant "unknown".
  const int markers = names && levels ? std::min(ippGetCount(names), ippGetCount(levels)) : 0;
  for (int i = 0; i < markers; i++)
  {
    bool filled = false;
    const std::string type = supplyType(stringAt(types, i), filled);
    // CUPS reports -1 for an unknown level; the Printer MIB says -2.
    const int level = ippGetInteger(levels, i) < 0 ? -2 : std::min(ippGetInteger(levels, i), 100);
    // For example, the first marker, toner at level 45 with colour #000000, gives
    // "index=1;class=supplyThatIsConsumed;type=toner;unit=percent;maxcapacity=100;level=45;colorantname=black;".
    // Levels above 100 are capped at 100. Its name goes at the same index in supply_descriptions.
    status.supplies.push_back(
        "index=" + std::to_string(i + 1) +
        ";class=" + (filled ? "receptacleThatIsFilled" : "supplyThatIsConsumed") + ";type=" + type +
        ";unit=percent;maxcapacity=100;level=" + std::to_string(level) +
        ";colorantname=" + colorantName(stringAt(colours, i)) + ";");
    status.supply_descriptions.push_back(stringAt(names, i));
  }
  return status;
}

QueueStateWatcher::QueueStateWatcher(Queues queues, Report report, std::chrono::milliseconds period)
    : m_queues(std::move(queues)), m_report(std::move(report)), m_period(period)
{}

QueueStateWatcher::~QueueStateWatcher()
{
  stop();
}

// Not locked. The watcher thread reads these fields unguarded, which is why the header asks for
// this call before start.
void QueueStateWatcher::followJobs(Jobs jobs, JobSeen seen)
{
  m_jobs = std::move(jobs);
  m_jobSeen = std::move(seen);
}

void QueueStateWatcher::wake()
{
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Setting m_woken under the lock means the notification cannot slip between run's predicate
    // check and its wait.
    m_woken = true;
  }
  m_wake.notify_all();
}

bool QueueStateWatcher::refreshNow(std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock(m_lock);
  if (!m_started || m_stop)
    return false;
  // The round under way may have asked before the change: wait for one that starts after.
  const unsigned long wanted = m_rounds + 2;
  m_woken = true;
  m_wake.notify_all();
  // Gives false on timeout, and also when stop ended the wait, even if the count was already
  // reached.
  return m_roundEnded.wait_for(lock, timeout, [&] { return m_rounds >= wanted || m_stop; }) &&
         !m_stop;
}

void QueueStateWatcher::start()
{
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_started)
    return;
  m_started = true;
  m_stop = false;
  m_thread = std::thread([this] { run(); });
}

void QueueStateWatcher::stop()
{
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  // Joining happens outside the lock so run can take m_lock and see m_stop. A round already under
  // way finishes first.
  if (m_thread.joinable())
    m_thread.join();
}

void QueueStateWatcher::run()
{
  // A crash on this thread (a stack overflow too) still leaves its dump.
  CrashSignalStack crashStack;
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stop)
  {
    // The lock is released around pollOnce. This keeps the callbacks and network calls from
    // running with it held, and lets wake, refreshNow and stop proceed meanwhile.
    lock.unlock();
    pollOnce();
    lock.lock();
    m_rounds++;
    m_roundEnded.notify_all();
    // Sleeps one period unless stop or wake cuts it short. Clearing m_woken afterwards folds
    // several wakes made during one round into a single extra round.
    m_wake.wait_for(lock, m_period, [this] { return m_stop || m_woken; });
    m_woken = false;
  }
}

bool QueueStateWatcher::pollOnce()
{
  // Both lists are asked fresh each round. With nothing to watch or follow, no connection is
  // opened and the round still counts as ended.
  const Watched watched = m_queues ? m_queues() : Watched{};
  const std::vector<std::pair<std::string, int>> jobs = m_jobs ? m_jobs() : decltype(jobs){};
  if (watched.empty() && jobs.empty())
    return true;

  http_t *http = connectScheduler(kQueueStateTimeoutMs);
  if (!http)
  {
    // Logged only on the first failure of a run of failures; the flag clears after the next
    // answered round.
    if (!m_unreachableLogged)
      log_write(M_INF_LEVEL, "Queue states: the CUPS scheduler cannot be reached\n");
    m_unreachableLogged = true;
    return false;
  }
  ipp_t *request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                int(sizeof kWanted / sizeof kWanted[0]), nullptr, kWanted);
  ipp_t *response = cupsDoRequest(http, request, "/");
  // An error status is handled like no answer. The connection is closed, and the queues keep their
  // last reported state until a later round succeeds.
  if (!response || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING)
  {
    httpClose(http);
    if (!m_unreachableLogged)
      log_write(M_INF_LEVEL, "Queue states: the scheduler did not answer (%s)\n",
                cupsLastErrorString() ? cupsLastErrorString() : "no answer");
    m_unreachableLogged = true;
    ippDelete(response);
    return false;
  }
  m_unreachableLogged = false;

  // Each printer is one group of the answer; a separator or a new group tag ends it.
  ipp_t *group = nullptr;
  std::string name;
  std::vector<std::string> stopped;
  // flush evaluates the group collected so far. It reports the group to every watched printer
  // whose queue has that printer-name and remembers stopped queues for pollJobs. It then frees the
  // group and resets for the next one.
  const auto flush = [&] {
    if (group)
    {
      const printer_status status = queueStatusFromAttributes(group);
      if (status.stopped)
        stopped.push_back(name);
      for (const auto &[queue, printer] : watched)
        if (queue == name && m_report)
          m_report(printer, status);
    }
    ippDelete(group);
    group = nullptr;
    name.clear();
  };
  for (ipp_attribute_t *attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response))
  {
    // Attributes outside the printer group (the operation group) and nameless separators end the
    // current group. A flush with no group only clears the name.
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER || !ippGetName(attr))
    {
      flush();
      continue;
    }
    if (!group)
      group = ippNew();
    if (!strcmp(ippGetName(attr), "printer-name"))
      name = stringAt(attr, 0);
    // Each printer attribute is copied into a standalone ipp_t, so queueStatusFromAttributes
    // searches only this printer's values.
    ippCopyAttribute(group, attr, 0);
  }
  // The last printer has no separator after it, so it is flushed here.
  flush();
  ippDelete(response);
  if (!jobs.empty())
    pollJobs(http, jobs, stopped);
  httpClose(http);
  return true;
}

void QueueStateWatcher::pollJobs(http_t *http, const std::vector<std::pair<std::string, int>> &jobs,
                                 const std::vector<std::string> &stopped)
{
  for (const auto &[queue, id] : jobs)
  {
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
                 schedulerJobUri(id).c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(sizeof kJobWanted / sizeof kJobWanted[0]), nullptr, kJobWanted);
    ipp_t *response = cupsDoRequest(http, request, "/jobs/");
    // seen starts as pending and known, with no reasons or message. A not-found answer changes
    // only known and is still handed to m_jobSeen.
    QueueJobState seen;
    if (!response)
      return; // the scheduler went: next round
    if (ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND)
      seen.known = false;
    else if (ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING)
    {
      ippDelete(response);
      continue;
    }
    ipp_attribute_t *a;
    if ((a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)))
      seen.state = ipp_jstate_t(ippGetInteger(a, 0));
    seen.reasons = reasonsOf(ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD));
    if ((a = ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT)))
      seen.message = stringAt(a, 0);
    ippDelete(response);
    // Paused means the job's queue was among those found stopped in this round's printer groups. A
    // queue absent from the answer counts as not paused.
    const bool paused = std::find(stopped.begin(), stopped.end(), queue) != stopped.end();
    if (m_jobSeen)
      m_jobSeen(queue, id, seen, paused);
  }
}

} // namespace velmora
