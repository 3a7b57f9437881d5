// The eSCL paths of the shared scanners (see escl_scanners.h).
#include "scanning/escl_scanners.h"

#include "diagnostics/log.h"
#include "scanning/page_encoder.h"
#include "service/http/http_exchange.h"
#include "text/random_uuid.h"
#include "text/text_list.h"

namespace {

// Adds the trailing newline and passes headers through as given, so each caller's header text must
// already end in "\r\n", as the Retry-After strings do.
http_handler_result respondText(client *c, http_status_t code, const std::string &text,
                                const char *headers = nullptr)
{
  std::string body = text + "\n";
  return http_answered(client_respond(c, code, "text/plain", headers, body.data(), body.size()));
}

http_handler_result respondXml(client *c, const std::string &xml)
{
  return http_answered(
      client_respond(c, HTTP_STATUS_OK, "text/xml", nullptr, xml.data(), xml.size()));
}

// findScanner uses this so that a first path segment naming an operation, as in "/ScanJobs",
// selects the first scanner instead of being looked up as a uuid.
bool isOperation(const std::string &segment)
{
  return segment == "ScannerCapabilities" || segment == "ScannerStatus" || segment == "ScanJobs";
}

// Takes the rows of the page taken from job (shape info) into one whole page; false when
// the page did not come whole.
bool collectPage(ScanJob &job, const ScanPageInfo &info, ScanPage *page)
{
  page->width = info.width;
  page->height = info.height;
  page->components = info.components;
  page->dpi = info.dpi;
  page->pixels.clear();
  // Reserves the whole page up front: 100 pixels wide, 3 components and 50 rows gives 15000 bytes.
  page->pixels.reserve(size_t(info.width) * size_t(info.components) * size_t(info.height));
  ScanBand band;
  ScanRows got;
  // Bands are appended until takeRows answers anything but Rows; a wait longer than
  // SCAN_NEXT_PAGE_WAIT_MAX or a failure leaves got unequal to PageEnd.
  while ((got = job.takeRows(&band, SCAN_NEXT_PAGE_WAIT_MAX)) == ScanRows::Rows)
    page->pixels.insert(page->pixels.end(), band.pixels.begin(), band.pixels.end());
  // A PageEnd counts as whole only when the byte count equals width times components times height,
  // so a short page from the device is refused.
  return got == ScanRows::PageEnd &&
         page->pixels.size() == size_t(info.width) * size_t(info.components) * size_t(info.height);
}

// The answer for a job that ended without (more) pages.
http_handler_result respondFailure(client *c, ScanFailure failure)
{
  // Feeder and cover problems are 409 and a scanner busy on the PC is 503. A cancelled, timed-out
  // or ordinary end is the 404 that means no more documents. DeviceError, and any value outside
  // the switch, fall through to 500.
  switch (failure)
  {
  case ScanFailure::FeederEmpty:
    return respondText(c, HTTP_STATUS_CONFLICT, "The document feeder is empty");
  case ScanFailure::Jammed:
    return respondText(c, HTTP_STATUS_CONFLICT, "The document feeder is jammed");
  case ScanFailure::CoverOpen:
    return respondText(c, HTTP_STATUS_CONFLICT, "The scanner's cover is open");
  case ScanFailure::Busy:
    return respondText(c, HTTP_STATUS_SERVICE_UNAVAILABLE, "The scanner is in use on the PC");
  case ScanFailure::Canceled:
  case ScanFailure::TimedOut:
  case ScanFailure::None: return respondText(c, HTTP_STATUS_NOT_FOUND, "No more documents");
  case ScanFailure::DeviceError: break;
  }
  return respondText(c, HTTP_STATUS_SERVER_ERROR, "The scanner failed");
}

} // namespace

EsclScanners::EsclScanners(SaneLibrary &library, std::chrono::milliseconds idleTimeout)
    : m_library(library), m_idleTimeout(idleTimeout)
{}

EsclScanners::~EsclScanners()
{
  // The list is swapped out under the lock and the scans are reset after it, so no thread waiting
  // on m_lock also waits for a scan thread to join.
  std::vector<std::shared_ptr<Scanner>> scanners;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    scanners.swap(m_scanners);
  }
  for (auto &scanner : scanners)
    scanner->scan.reset(); // cancels and joins
}

void EsclScanners::setScanners(const std::vector<SharedScanner> &shared)
{
  std::vector<std::shared_ptr<Scanner>> next;
  std::vector<std::unique_ptr<SaneScan>> ended;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (size_t i = 0; i < shared.size(); i++)
    {
      std::shared_ptr<Scanner> scanner;
      // A record is reused only when both device and uuid match, which keeps its capabilities,
      // running scan and job history; a changed name keeps them too, since only shared is
      // overwritten.
      for (auto &old : m_scanners)
        if (old->shared.device == shared[i].device && old->shared.uuid == shared[i].uuid)
          scanner = old;
      if (!scanner)
        scanner = std::make_shared<Scanner>();
      scanner->shared = shared[i];
      // The resource follows the position: with shares A then B, A answers at "eSCL" and B at
      // "eSCL/<B's uuid>", so reordering changes which one answers at the bare path.
      scanner->resource = i == 0 ? "eSCL" : "eSCL/" + shared[i].uuid;
      next.push_back(scanner);
    }
    for (auto &old : m_scanners)
    {
      bool kept = false;
      // Pointer identity: an old record counts as kept only when it was reused above.
      for (auto &scanner : next)
        kept = kept || scanner == old;
      // A dropped record's scan is moved out here so its thread is joined after the lock is
      // released.
      if (!kept && old->scan)
        ended.push_back(std::move(old->scan));
    }
    m_scanners = next;
  }
  ended.clear(); // cancels and joins, without the lock
  // capsOf reads only for records whose capabilities are neither known nor cached for the device;
  // a failure is logged and leaves capsKnown false, as published() then reports.
  for (auto &scanner : next)
  {
    ScannerCaps caps;
    capsOf(*scanner, &caps);
  }
}

std::vector<PublishedScanner> EsclScanners::published()
{
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<PublishedScanner> list;
  for (auto &scanner : m_scanners)
    list.push_back({scanner->shared, scanner->resource, scanner->capsKnown, scanner->caps});
  return list;
}

bool EsclScanners::capsOf(Scanner &scanner, ScannerCaps *caps)
{
  std::string device;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Three tiers: the record's own copy, then the cache shared by every record of the same
    // device, and only then the library.
    if (scanner.capsKnown)
    {
      *caps = scanner.caps;
      return true;
    }
    auto cached = m_capsCache.find(scanner.shared.device);
    if (cached != m_capsCache.end())
    {
      scanner.caps = *caps = cached->second;
      scanner.capsKnown = true;
      return true;
    }
    device = scanner.shared.device;
  }
  // The library is asked without m_lock, so a slow device does not hold up other requests; the
  // lock is taken again only to store the result.
  std::string error;
  ScannerCaps read;
  if (!m_library.readCapabilities(device, &read, &error))
  {
    log_write(M_ERROR_LEVEL, "Scanner %s: can't read what it offers: %s\n", device.c_str(),
              error.c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  // Cached by device, so sharing a known device under a new uuid does not read it again.
  m_capsCache[device] = read;
  scanner.caps = *caps = read;
  scanner.capsKnown = true;
  return true;
}

std::shared_ptr<EsclScanners::Scanner> EsclScanners::findScanner(const std::string &segment,
                                                                 std::string *rest)
{
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_scanners.empty())
    return nullptr;
  // An empty first segment or an operation name picks the first scanner and leaves rest as it is.
  if (segment.empty() || isOperation(segment))
    return m_scanners.front();
  for (auto &scanner : m_scanners)
    if (scanner->shared.uuid == segment)
    {
      // Strips "<uuid>/" from rest: with uuid "abc", "abc/ScanJobs" becomes "ScanJobs"; the min
      // keeps a bare "abc" from erasing past its end.
      rest->erase(0, std::min(rest->size(), segment.size() + 1));
      return scanner;
    }
  return nullptr;
}

http_handler_result EsclScanners::handle(client *c, const std::string &path)
{
  // Drops the leading "/": "/ScanJobs/7/NextDocument" gives rest "ScanJobs/7/NextDocument" and
  // first "ScanJobs".
  std::string rest = path.empty() ? std::string() : path.substr(1);
  std::string first = rest.substr(0, rest.find('/'));
  std::shared_ptr<Scanner> scanner = findScanner(first, &rest);
  if (!scanner)
    return respondText(c, HTTP_STATUS_NOT_FOUND, "No such scanner");
  std::vector<std::string> parts = split_list(rest, "/");
  http_state_t method = client_method(c);
  // HEAD is routed exactly as GET.
  bool get = method == HTTP_STATE_GET || method == HTTP_STATE_HEAD;
  if (parts.size() == 1 && parts[0] == "ScannerCapabilities")
    return get ? capabilities(c, *scanner)
               : respondText(c, HTTP_STATUS_METHOD_NOT_ALLOWED, "Use GET");
  if (parts.size() == 1 && parts[0] == "ScannerStatus")
    return get ? status(c, *scanner) : respondText(c, HTTP_STATUS_METHOD_NOT_ALLOWED, "Use GET");
  if (parts.size() == 1 && parts[0] == "ScanJobs")
    return method == HTTP_STATE_POST ? createJob(c, *scanner)
                                     : respondText(c, HTTP_STATUS_METHOD_NOT_ALLOWED, "Use POST");
  if (parts.size() == 2 && parts[0] == "ScanJobs")
    return method == HTTP_STATE_DELETE
               ? deleteJob(c, *scanner, parts[1])
               : respondText(c, HTTP_STATUS_METHOD_NOT_ALLOWED, "Use DELETE");
  if (parts.size() == 3 && parts[0] == "ScanJobs" && parts[2] == "NextDocument")
    return get ? nextDocument(c, *scanner, parts[1])
               : respondText(c, HTTP_STATUS_METHOD_NOT_ALLOWED, "Use GET");
  return respondText(c, HTTP_STATUS_NOT_FOUND, "Not found");
}

http_handler_result EsclScanners::capabilities(client *c, Scanner &scanner)
{
  ScannerCaps caps;
  if (!capsOf(scanner, &caps))
    return respondText(c, HTTP_STATUS_SERVICE_UNAVAILABLE, "The scanner can't be reached");
  EsclIdentity identity;
  {
    // Name and uuid are copied under the lock because setScanners may overwrite shared at any
    // time; the XML is built after the lock is released.
    std::lock_guard<std::mutex> lock(m_lock);
    identity = {scanner.shared.name, scanner.shared.uuid, client_base_uri(c)};
  }
  return respondXml(c, escl_capabilities_xml(caps, identity));
}

std::string EsclScanners::ownerOf(client *c)
{
  // The prefix makes the same peer address over TLS and over plain HTTP two different owners.
  return std::string(client_is_tls(c) ? "tls " : "plain ") + client_peer_address(c);
}

http_handler_result EsclScanners::status(client *c, Scanner &scanner)
{
  EsclStatusView view;
  const std::string owner = ownerOf(c);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    view.feeder = scanner.capsKnown && scanner.caps.feeder;
    for (size_t i = 0; i < scanner.jobs.size(); i++)
    {
      ScanJob &job = *scanner.jobs[i];
      // Each status request is also what expires an abandoned job, under the lock, before its
      // state is read.
      job.expireIfIdle();
      EsclJobView v;
      // Only the owner gets id and URI; for others both stay empty and escl_status_xml leaves them
      // out.
      if (job.owner() == owner)
      {
        v.id = job.id();
        v.uri = "/" + scanner.resource + "/ScanJobs/" + job.id();
      }
      v.age = job.ageSeconds();
      v.imagesCompleted = job.imagesCompleted();
      v.imagesToTransfer = job.imagesToTransfer();
      v.state = job.state();
      v.failure = job.failure();
      // Scanner-wide state comes from the newest job only, jobs being newest first.
      if (i == 0)
      {
        view.busy = job.active();
        view.lastFailure = v.failure;
      }
      view.jobs.push_back(v);
    }
  }
  return respondXml(c, escl_status_xml(view));
}

http_handler_result EsclScanners::createJob(client *c, Scanner &scanner)
{
  std::string body;
  int read = client_read_body(c, ESCL_SETTINGS_MAX_BYTES, &body);
  // client_read_body answers with an HTTP status, which is passed on as the response code whenever
  // it is not 200.
  if (read != 200)
    return respondText(c, http_status_t(read), "The scan settings could not be read");
  EsclScanRequest request;
  std::string error;
  int parsed = escl_read_settings(body, &request, &error);
  if (parsed != 200)
  {
    log_write(M_ERROR_LEVEL, "eSCL: refused scan settings from %s: %s\n", client_peer_address(c),
              error.c_str());
    return respondText(c, http_status_t(parsed), error);
  }
  ScannerCaps caps;
  if (!capsOf(scanner, &caps))
    return respondText(c, HTTP_STATUS_SERVICE_UNAVAILABLE, "The scanner can't be reached");
  // Clamped to what the scanner offers, so an impossible request is scanned as the nearest
  // possible one rather than refused.
  ScanSettings settings = escl_clamp_settings(request, caps);

  std::unique_ptr<SaneScan> previous;
  std::shared_ptr<ScanJob> job;
  std::string resource;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!scanner.jobs.empty())
    {
      // Expiring the newest job first lets a job nobody fetched free the scanner; only a still
      // active newest job yields the 503.
      scanner.jobs.front()->expireIfIdle();
      if (scanner.jobs.front()->active())
        return respondText(c, HTTP_STATUS_SERVICE_UNAVAILABLE, "The scanner is busy",
                           "Retry-After: 5\r\n");
    }
    // The previous scan is taken out here and joined after the lock is released, as in
    // setScanners.
    previous = std::move(scanner.scan);
    job = std::make_shared<ScanJob>(random_uuid(), settings, m_idleTimeout, ownerOf(c));
    scanner.jobs.push_front(job);
    // The new job is at the front, so the oldest are dropped until SCAN_JOBS_KEPT remain.
    while (scanner.jobs.size() > SCAN_JOBS_KEPT)
      scanner.jobs.pop_back();
    resource = scanner.resource;
  }
  previous.reset(); // its job has ended: the join is immediate
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The new scan starts only after the previous one was joined, using the capabilities read
    // before the lock.
    scanner.scan = std::make_unique<SaneScan>(scanner.shared.device, caps, job);
  }
  log_write(M_INF_LEVEL, "eSCL: job %s for %s: %s, %d dpi, %s, %dx%d, %s\n", job->id().c_str(),
            scanner.shared.name.c_str(),
            settings.source == ScanSource::Platen ? "platen" : "feeder", settings.resolution,
            settings.colour ? "colour" : "grey", settings.width, settings.height,
            scan_format_type(settings.format));
  // The Location holds the scanner's resource, so a job on a second scanner is fetched under
  // "eSCL/<uuid>/ScanJobs/<id>".
  std::string location =
      "Location: " + client_base_uri(c) + "/" + resource + "/ScanJobs/" + job->id() + "\r\n";
  return http_answered(
      client_respond(c, HTTP_STATUS_CREATED, nullptr, location.c_str(), nullptr, 0));
}

std::shared_ptr<ScanJob> EsclScanners::findJob(Scanner &scanner, const std::string &id, client *c)
{
  const std::string owner = ownerOf(c);
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto &job : scanner.jobs)
    if (job->id() == id)
      return job->owner() == owner ? job : nullptr;
  return nullptr;
}

http_handler_result EsclScanners::nextDocument(client *c, Scanner &scanner, const std::string &id)
{
  std::shared_ptr<ScanJob> job = findJob(scanner, id, c);
  if (!job)
    return respondText(c, HTTP_STATUS_NOT_FOUND, "No such job");
  ScanPageInfo info;
  // Waits up to SCAN_NEXT_DOCUMENT_WAIT; a page not yet started is a 503 with Retry-After 1 so the
  // client asks again.
  switch (job->takePage(&info, SCAN_NEXT_DOCUMENT_WAIT))
  {
  case ScanNext::NotYet:
    return respondText(c, HTTP_STATUS_SERVICE_UNAVAILABLE, "The page is being scanned",
                       "Retry-After: 1\r\n");
  case ScanNext::NoMore: return respondText(c, HTTP_STATUS_NOT_FOUND, "No more documents");
  case ScanNext::Failed: return respondFailure(c, job->failure());
  case ScanNext::Page: break;
  }
  // The answer starts as soon as the page does: its body is sent as the rows are scanned.
  const ScanSettings &settings = job->settings();
  // If the response cannot start, the job is cancelled so the scanner is not left reserved for a
  // client that is gone.
  if (!client_begin(c, HTTP_STATUS_OK, scan_format_type(settings.format), nullptr))
  {
    job->cancel();
    return HTTP_HANDLER_CLOSE;
  }
  // The encoders write through this; a zero from client_write becomes false, which ends the answer
  // below.
  ScanSink sink = [c](const void *data, size_t length) {
    return client_write(c, data, length) != 0;
  };
  bool ok = false;
  if (settings.format == ScanFormat::Pdf)
  {
    // One PDF: every page of a feeder job, each added whole once it is scanned.
    ScanPdfStream pdf(sink);
    ScanNext next = ScanNext::Page;
    ok = true;
    // A platen job stops after its one page; a feeder job asks for the next page and keeps adding
    // pages while takePage answers Page.
    while (ok && next == ScanNext::Page)
    {
      ScanPage page;
      ok = collectPage(*job, info, &page) && pdf.addPage(std::move(page));
      if (ok)
        next = settings.source == ScanSource::Feeder ? job->takePage(&info, SCAN_NEXT_PAGE_WAIT_MAX)
                                                     : ScanNext::NoMore;
    }
    // The PDF is ended only when the job answered NoMore; a failure or timeout between pages
    // leaves it unended and the answer broken off.
    ok = ok && next == ScanNext::NoMore && pdf.end();
  }
  else
  {
    // Other formats carry one page per request, streamed band by band, so a feeder's later pages
    // come from later NextDocument calls; no encoder for the format counts as failure.
    std::unique_ptr<ScanImageStream> image = scan_image_stream(settings.format, info, sink);
    ok = image != nullptr;
    ScanBand band;
    ScanRows got = ScanRows::Failed;
    while (ok && (got = job->takeRows(&band, SCAN_NEXT_PAGE_WAIT_MAX)) == ScanRows::Rows)
      ok = image->writeRows(band.pixels.data(), band.rows);
    ok = ok && got == ScanRows::PageEnd && image->finish();
  }
  if (!ok)
  {
    // A broken-off answer (no final chunk): the client sees an incomplete transfer, never a
    // short page or document.
    log_write(M_ERROR_LEVEL, "eSCL: job %s: the document could not be sent whole\n",
              job->id().c_str());
    // Cancelling frees the scanner after a broken-off answer.
    job->cancel();
    return HTTP_HANDLER_CLOSE;
  }
  return http_answered(client_end(c));
}

http_handler_result EsclScanners::deleteJob(client *c, Scanner &scanner, const std::string &id)
{
  std::shared_ptr<ScanJob> job = findJob(scanner, id, c);
  if (!job)
    return respondText(c, HTTP_STATUS_NOT_FOUND, "No such job");
  // Answers 200 also when cancel returns false, as for a job that had already ended; only an
  // actual cancellation is logged.
  if (job->cancel())
    log_write(M_INF_LEVEL, "eSCL: job %s cancelled by %s\n", id.c_str(), client_peer_address(c));
  return http_answered(client_respond(c, HTTP_STATUS_OK, nullptr, nullptr, nullptr, 0));
}
