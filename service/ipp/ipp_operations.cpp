// IPP request processing: checks, printer lookup, the operations and their answers.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "diagnostics/log.h"
#include "service/client_login.h"
#include "service/ipp/ipp_encoding.h"
#include "service/ipp/ipp_jobs.h"
#include "service/ipp/ipp_operations.h"

namespace {

// The attributes an answer "with the job" carries.
const char *const JOB_ANSWER_NAMES[] = {"job-id", "job-state", "job-state-reasons", "job-uri"};

const char *const JOB_TEMPLATE_GROUP[] = {"copies",
                                          "copies-default",
                                          "copies-supported",
                                          "color-supported",
                                          "finishings",
                                          "finishings-default",
                                          "finishings-supported",
                                          "job-hold-until",
                                          "job-hold-until-default",
                                          "job-hold-until-supported",
                                          "job-priority",
                                          "job-priority-default",
                                          "job-priority-supported",
                                          "job-sheets",
                                          "job-sheets-default",
                                          "job-sheets-supported",
                                          "media",
                                          "media-col",
                                          "media-col-default",
                                          "media-col-supported",
                                          "media-default",
                                          "media-source-supported",
                                          "media-supported",
                                          "media-type-supported",
                                          "multiple-document-handling",
                                          "multiple-document-handling-default",
                                          "multiple-document-handling-supported",
                                          "number-up",
                                          "number-up-default",
                                          "number-up-supported",
                                          "orientation-requested",
                                          "orientation-requested-default",
                                          "orientation-requested-supported",
                                          "output-mode",
                                          "output-mode-default",
                                          "output-mode-supported",
                                          "page-ranges",
                                          "page-ranges-supported",
                                          "printer-resolution",
                                          "printer-resolution-default",
                                          "printer-resolution-supported",
                                          "print-quality",
                                          "print-quality-default",
                                          "print-quality-supported",
                                          "sides",
                                          "sides-default",
                                          "sides-supported"};

const char *const JOB_DESCRIPTION_GROUP[] = {"date-time-at-completed",
                                             "date-time-at-creation",
                                             "date-time-at-processing",
                                             "job-detailed-status-message",
                                             "job-document-access-errors",
                                             "job-id",
                                             "job-impressions",
                                             "job-impressions-completed",
                                             "job-k-octets",
                                             "job-k-octets-processed",
                                             "job-media-sheets",
                                             "job-media-sheets-completed",
                                             "job-message-from-operator",
                                             "job-more-info",
                                             "job-name",
                                             "job-originating-user-name",
                                             "job-printer-up-time",
                                             "job-printer-uri",
                                             "job-state",
                                             "job-state-message",
                                             "job-state-reasons",
                                             "job-uri",
                                             "number-of-documents",
                                             "number-of-intervening-jobs",
                                             "output-device-assigned",
                                             "time-at-completed",
                                             "time-at-creation",
                                             "time-at-processing"};

const char *const PRINTER_DESCRIPTION_GROUP[] = {"charset-configured",
                                                 "charset-supported",
                                                 "color-supported",
                                                 "compression-supported",
                                                 "document-format-default",
                                                 "document-format-supported",
                                                 "generated-natural-language-supported",
                                                 "ipp-versions-supported",
                                                 "job-impressions-supported",
                                                 "job-k-octets-supported",
                                                 "job-media-sheets-supported",
                                                 "multiple-document-jobs-supported",
                                                 "multiple-operation-time-out",
                                                 "natural-language-configured",
                                                 "notify-attributes-supported",
                                                 "notify-lease-duration-default",
                                                 "notify-lease-duration-supported",
                                                 "notify-max-events-supported",
                                                 "notify-events-default",
                                                 "notify-events-supported",
                                                 "notify-pull-method-supported",
                                                 "notify-schemes-supported",
                                                 "operations-supported",
                                                 "output-mode-supported",
                                                 "sides-supported",
                                                 "pages-per-minute",
                                                 "pages-per-minute-color",
                                                 "pdl-override-supported",
                                                 "printer-alert",
                                                 "printer-alert-description",
                                                 "printer-current-time",
                                                 "printer-driver-installer",
                                                 "printer-info",
                                                 "printer-is-accepting-jobs",
                                                 "printer-location",
                                                 "printer-make-and-model",
                                                 "printer-message-from-operator",
                                                 "printer-more-info",
                                                 "printer-more-info-manufacturer",
                                                 "printer-name",
                                                 "printer-state",
                                                 "printer-state-message",
                                                 "printer-state-reasons",
                                                 "printer-up-time",
                                                 "printer-uri-supported",
                                                 "queued-job-count",
                                                 "printer-config-change-date-time",
                                                 "printer-config-change-time",
                                                 "printer-state-change-date-time",
                                                 "printer-state-change-time",
                                                 "printer-supply",
                                                 "printer-supply-description",
                                                 "reference-uri-schemes-supported",
                                                 "uri-authentication-supported",
                                                 "uri-security-supported"};

const char *const PRINTER_DEFAULTS_GROUP[] = {"copies-default",
                                              "output-mode-supported",
                                              "print-color-mode-default",
                                              "document-format-default",
                                              "finishings-default",
                                              "job-hold-until-default",
                                              "job-priority-default",
                                              "job-sheets-default",
                                              "media-default",
                                              "media-col-default",
                                              "number-up-default",
                                              "orientation-requested-default",
                                              "sides-default"};

const char *const SUBSCRIPTION_TEMPLATE_GROUP[] = {
    "notify-attributes",     "notify-charset",          "notify-events",
    "notify-lease-duration", "notify-natural-language", "notify-pull-method",
    "notify-recipient-uri",  "notify-time-interval",    "notify-user-data"};

const char *const PRINTER_STATE_REASONS[] = {"other",
                                             "cover-open",
                                             "input-tray-missing",
                                             "marker-supply-empty-warning",
                                             "marker-supply-low-report",
                                             "marker-waste-almost-full-report",
                                             "marker-waste-full-warning",
                                             "media-empty-warning",
                                             "media-jam-warning",
                                             "media-low-report",
                                             "media-needed-report",
                                             "moving-to-paused",
                                             "paused",
                                             "spool-area-full",
                                             "toner-empty-warning",
                                             "toner-low-report"};

int compare_names(void *a, void *b, void *)
{
  return strcmp((char *)a, (char *)b);
}

// Fixed attributes whose value the queue's state overrides: answered with the changing ones.
bool answered_live(const char *name)
{
  return !strcmp(name, "printer-is-accepting-jobs");
}

void add_name(cups_array_t *set, const char *name)
{
  if (!cupsArrayFind(set, (void *)name))
    cupsArrayAdd(set, (void *)name);
}

template <size_t N> void add_group(cups_array_t *set, const char *const (&names)[N])
{
  for (const char *name : names)
    add_name(set, name);
}

bool wanted(cups_array_t *set, const char *name)
{
  return !set || cupsArrayFind(set, (void *)name);
}

cups_array_t *job_answer_set()
{
  cups_array_t *set = cupsArrayNew(compare_names, nullptr);
  add_group(set, JOB_ANSWER_NAMES);
  return set;
}

// Answers with the job: job-id, job-state, job-state-reasons and job-uri.
void add_job_answer(client *c, job *j)
{
  cups_array_t *set = job_answer_set();
  {
    service_write_guard guard(j->dnsservice->rwlock);
    copy_job_attributes(c, j, set);
  }
  cupsArrayDelete(set);
}

// Collects what ippWriteIO writes.
ssize_t append_bytes(void *context, ipp_uchar_t *buffer, size_t size)
{
  static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(buffer), size);
  return (ssize_t)size;
}

// The IPP encoding of a message: header, groups, end tag.
std::string encode(ipp_t *message)
{
  std::string bytes;
  ippSetState(message, IPP_STATE_IDLE);
  ipp_state_t state;
  for (int round = 0; round < 8 && (state = ippWriteIO(&bytes, append_bytes, 1, nullptr,
                                                       message)) != IPP_STATE_DATA;
       round++)
    if (state == IPP_STATE_ERROR)
      return "";
  return bytes;
}

// An answer encoded ahead of its sending (Get-Printer-Attributes), sent in one vectored
// write: its own head, ranges of a printer's encoded description, its own tail.
struct ready_answer
{
  std::string head;         // header and operation group, without the end tag
  std::string tail;         // the changing attributes and the end tag
  std::vector<iovec> parts; // head, ranges of the description, tail (none: no answer ready)
  size_t size = 0;          // bytes of all parts
  // In the gzip content coding (the whole description, to a client that accepts it): the
  // parts are gzip_start, the description deflated once, gzip_end.
  bool gzip = false;
  std::string gzip_start, gzip_end;
};

// The printer's description in its wire form, built on first use and then shared by every
// answer without a lock. The caller holds a reference to the printer; the bytes live as
// long as it.
const encoded_description *encoded_printer_description(dnsservice *printer)
{
  if (const encoded_description *done = printer->attrs_encoded.load(std::memory_order_acquire))
    return done;

  // Walking `attrs` moves its cursor, which takes the lock for writing (once per printer).
  service_write_guard guard(printer->rwlock);
  if (const encoded_description *done = printer->attrs_encoded.load(std::memory_order_relaxed))
    return done;
  encoded_description *built = new encoded_description();
  built->bytes.push_back((char)IPP_TAG_PRINTER);
  for (ipp_attribute_t *attr = ippFirstAttribute(printer->attrs); attr;
       attr = ippNextAttribute(printer->attrs))
  {
    const char *name = ippGetName(attr);
    if (!name || answered_live(name))
      continue;
    // Each attribute alone, as libcups encodes it inside a message: without the 8-byte
    // header, its group tag and the end tag. One after the other they are the group.
    ipp_t *one = ippNew();
    copy_attribute(one, attr, IPP_TAG_PRINTER, 1);
    std::string message = encode(one);
    ippDelete(one);
    if (message.size() < 10)
    {
      log_write(M_ERROR_LEVEL, "The attribute %s can't be encoded; it is left out\n", name);
      continue;
    }
    built->attributes.push_back({name, built->bytes.size(), message.size() - 10});
    built->bytes.append(message, 9, message.size() - 10);
  }
  if (!gzip_deflate_part(built->bytes, &built->deflated))
    log_write(M_ERROR_LEVEL, "The printer's description can't be compressed; answers go "
                             "uncompressed\n");
  printer->attrs_encoded.store(built, std::memory_order_release);
  return built;
}

// 1 when document data follows the IPP message in the request body.
int has_document_data(client *c)
{
  unsigned char byte;
  return wire_peek(&c->wire, &byte, 1) > 0;
}

const char *uri_status_text(http_uri_status_t status)
{
  switch (status)
  {
  case HTTP_URI_STATUS_OVERFLOW: return "URI too large.";
  case HTTP_URI_STATUS_BAD_ARGUMENTS: return "Bad arguments to function.";
  case HTTP_URI_STATUS_BAD_RESOURCE: return "Bad resource in URI.";
  case HTTP_URI_STATUS_BAD_PORT: return "Bad port number in URI.";
  case HTTP_URI_STATUS_BAD_HOSTNAME: return "Bad hostname in URI.";
  case HTTP_URI_STATUS_BAD_USERNAME: return "Bad username in URI.";
  case HTTP_URI_STATUS_BAD_SCHEME: return "Bad scheme in URI.";
  default: return "Bad/empty URI.";
  }
}

// Takes the format from document-format, auto-typing an octet stream from the body's first
// bytes. The format points into the request, a job's attrs or at a constant.
const char *document_format(client *c, ipp_t *message, int send_document, service_rwlock *lock)
{
  if (lock)
    service_rwlock_write(lock);
  ipp_attribute_t *attr = ippFindAttribute(message, "document-format", IPP_TAG_MIMETYPE);
  const char *format = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  if (lock)
    service_rwlock_unlock(lock);
  if (!format)
  {
    log_write(M_ERROR_LEVEL, "Not found \"document-format\"\n");
    format = "application/octet-stream";
  }
  if (strcmp(format, "application/octet-stream"))
    return format;

  log_write(M_INF_LEVEL, "Try to Auto-type the file\n");
  unsigned char header[16] = {0};
  ssize_t n = wire_peek(&c->wire, header, send_document ? 7 : 16);
  if (n < 0)
    memset(header, 0, sizeof(header));
  const char *typed = send_document ? auto_type_send_document(header) : auto_type_print_job(header);
  if (typed)
  {
    log_write(M_INF_LEVEL, "%s Auto-typed document-format=\"%s\"\n", c->hostname, typed);
    return typed;
  }
  if (!send_document)
  {
    char octal[16 * 4 + 1], hex[16 * 2 + 1];
    for (int i = 0; i < 16; i++)
    {
      snprintf(octal + i * 4, 5, "\\%3o", header[i]);
      snprintf(hex + i * 2, 3, "%2X", header[i]);
    }
    log_write(M_INF_LEVEL, "header1:%s\n", octal);
    log_write(M_INF_LEVEL, "header2:%s\n", hex);
  }
  return format;
}

// Answers client-error-document-format-not-supported for a format the printer does not take,
// with the request's document-format (when it has one) as the unsupported attribute.
void respond_format_not_supported(client *c, const char *format)
{
  respond_ipp(c, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED,
              "Unsupported document-format \"%s\".", format ? format : "");
  ipp_attribute_t *attr =
      c->request ? ippFindAttribute(c->request, "document-format", IPP_TAG_ZERO) : nullptr;
  if (attr)
    copy_attribute(c->response, attr, IPP_TAG_UNSUPPORTED_GROUP, 0);
}

// The stored document of a job sent as application/octet-stream without a look at its first
// bytes (Print-URI) gets the type those bytes show. 1 when the printer takes the job's
// format; else the job is aborted, its file removed and the client answered.
int stored_format_taken(client *c, job *j)
{
  dnsservice *printer = j->dnsservice;
  const char *format;
  char path[SPOOL_PATH_MAX] = "";
  {
    service_write_guard guard(printer->rwlock);
    format = j->format;
    snprintf(path, sizeof(path), "%s", j->filename ? j->filename : "");
  }
  if (format && !strcasecmp(format, "application/octet-stream") && path[0])
  {
    unsigned char header[16] = {0};
    if (FILE *f = spool_file_open(path, "rb"))
    {
      size_t got = fread(header, 1, sizeof(header), f);
      (void)got;
      fclose(f);
    }
    if (const char *typed = auto_type_print_job(header))
    {
      service_write_guard guard(printer->rwlock);
      j->format = typed;
      format = typed;
    }
  }
  if (printer_takes_format(printer, format))
    return 1;
  j->abort_reason = "document-format-error";
  set_job_state(j, IPP_JSTATE_ABORTED);
  if (path[0])
    spool_file_remove(path);
  respond_format_not_supported(c, format);
  add_job_answer(c, j);
  tell_job_aborted(c->server, j);
  return 0;
}

// Valid documents are handed over; invalid ones are aborted, removed, answered 0x0411 and
// still handed over (the host learns of the failed job).
void finish_received_job(client *c, job *j, const char *log_line)
{
  if (valid_job_document(j))
  {
    // The printer takes the next job while this one is converted and processed.
    release_received_job(j);
    process_job(j);
    if (log_line)
      log_write(M_INF_LEVEL, "%s", log_line);
    // A document that could not be converted ends the job aborted: the answer says so. A job
    // the host took was received: its outcome (which may come before this answer) is the
    // job's state, not the answer's status.
    const char *reason = j->abort_reason;
    bool taken = j->processing_time != 0;
    if (j->state == IPP_JSTATE_ABORTED && reason && !strcmp(reason, "resources-are-not-ready"))
      respond_ipp(c, IPP_STATUS_ERROR_BUSY, "Too many jobs are being processed.");
    else if (taken)
      respond_ipp(c, IPP_STATUS_OK, "Return Successful OK");
    else if (j->state == IPP_JSTATE_ABORTED && reason && !strcmp(reason, "document-format-error"))
      respond_ipp(c, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR, "The document format is invalid.");
    else if (j->state == IPP_JSTATE_ABORTED && reason &&
             !strcmp(reason, "document-unprintable-error"))
      respond_ipp(c, IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE, "The document is too large to print.");
    else if (j->state == IPP_JSTATE_ABORTED)
      respond_ipp(c, IPP_STATUS_ERROR_INTERNAL, "Unable to process job.");
    else
      respond_ipp(c, IPP_STATUS_OK, "Return Successful OK");
    add_job_answer(c, j);
    return;
  }
  set_job_state(j, IPP_JSTATE_ABORTED);
  if (j->filename)
    spool_file_remove(j->filename);
  respond_ipp(c, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR, "The document format is invalid.");
  add_job_answer(c, j);
  process_job(j);
}

// Ends the job for a format the printer does not list, before its document is stored.
void refuse_document_format(client *c, job *j, const char *format)
{
  {
    service_write_guard guard(j->dnsservice->rwlock);
    j->receiving = 0;
    j->abort_reason = "document-format-error";
    set_job_state_locked(j, IPP_JSTATE_ABORTED);
  }
  respond_format_not_supported(c, format);
  add_job_answer(c, j);
}

void ipp_print_job(client *c)
{
  if (!has_document_data(c))
  {
    respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "No file in request.");
    return;
  }
  job *j = create_job(c);
  if (!j)
  {
    respond_ipp(c, IPP_STATUS_ERROR_BUSY, "Currently printing another job.");
    return;
  }
  const char *format = document_format(c, j->attrs, 0, &j->dnsservice->rwlock);
  {
    service_write_guard guard(j->dnsservice->rwlock);
    j->format = format;
  }
  // A format the printer does not list ends the job before a byte is stored.
  if (!printer_takes_format(j->dnsservice, format))
  {
    refuse_document_format(c, j, format);
    job_release(j);
    return;
  }
  if (store_print_document(c, j))
    finish_received_job(c, j, nullptr);
  job_release(j);
}

void ipp_print_uri(client *c)
{
  if (has_document_data(c))
  {
    respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "Unexpected document data following request.");
    return;
  }
  ipp_attribute_t *attr = ippFindAttribute(c->request, "document-uri", IPP_TAG_URI);
  if (!attr)
  {
    respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "Missing document-uri.");
    return;
  }
  if (ippGetCount(attr) != 1)
  {
    respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "Too many document-uri values.");
    return;
  }
  char uri[2048];
  snprintf(uri, sizeof(uri), "%s", ippGetString(attr, 0, nullptr));
  char scheme[256], user[256], host[256], resource[1024];
  int port = 0;
  http_uri_status_t status =
      httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof(scheme), user, sizeof(user), host,
                      sizeof(host), &port, resource, sizeof(resource));
  if (status < HTTP_URI_STATUS_OK)
  {
    respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "Bad document-uri: %s", uri_status_text(status));
    return;
  }
  // "file" would let any network client make the server read its local files.
  if (strcmp(scheme, "http"))
  {
    respond_ipp(c, IPP_STATUS_ERROR_URI_SCHEME, "URI scheme \"%s\" not supported.", scheme);
    return;
  }
  // A stated format must be listed; an octet stream is typed once it is fetched.
  ipp_attribute_t *stated = ippFindAttribute(c->request, "document-format", IPP_TAG_MIMETYPE);
  const char *stated_format = stated ? ippGetString(stated, 0, nullptr) : nullptr;
  if (stated_format && strcasecmp(stated_format, "application/octet-stream") &&
      !printer_takes_format(c->dnsservice, stated_format))
  {
    respond_format_not_supported(c, stated_format);
    return;
  }
  job *j = create_job(c);
  if (!j)
  {
    respond_ipp(c, IPP_STATUS_ERROR_BUSY, "Currently printing another job.");
    return;
  }
  if (store_uri_document(c, j, uri, scheme, host, port, resource) && stored_format_taken(c, j))
    finish_received_job(c, j, "Return the job info...ipp_send_url\n");
  job_release(j);
}

// Validate-Job: a stated format must be one the printer takes (an octet stream is typed when
// its document comes).
void ipp_validate_job(client *c)
{
  ipp_attribute_t *stated = ippFindAttribute(c->request, "document-format", IPP_TAG_MIMETYPE);
  const char *format = stated ? ippGetString(stated, 0, nullptr) : nullptr;
  if (format && strcasecmp(format, "application/octet-stream") &&
      !printer_takes_format(c->dnsservice, format))
  {
    respond_format_not_supported(c, format);
    return;
  }
  respond_ipp(c, IPP_STATUS_OK, "Return Successful OK");
}

void ipp_create_job(client *c)
{
  if (has_document_data(c))
  {
    respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "Unexpected document data following request.");
    return;
  }
  job *j = create_job(c);
  if (!j)
  {
    respond_ipp(c, IPP_STATUS_ERROR_BUSY, "Currently printing another job.");
    return;
  }
  respond_ipp(c, IPP_STATUS_OK, "Return Successful OK");
  add_job_answer(c, j);
  job_release(j);
}

// The reference find_job gave an operation: released on every way out of it.
struct found_job
{
  explicit found_job(job *found) : j(found) {}
  ~found_job()
  {
    if (j)
      job_release(j);
  }
  found_job(const found_job &) = delete;
  found_job &operator=(const found_job &) = delete;
  job *j;
};

// Takes the request's last-document attribute. Answers a missing or bad one; 0 then.
int take_last_document(client *c, int *last_document)
{
  ipp_attribute_t *last = ippFindAttribute(c->request, "last-document", IPP_TAG_BOOLEAN);
  if (!last)
  {
    respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "Missing required last-document attribute.");
    return 0;
  }
  if (ippGetCount(last) > 1)
  {
    respond_unsupported(c, last);
    return 0;
  }
  *last_document = ippGetBoolean(last, 0);
  return 1;
}

// Claims the job for this upload, or learns that it already has a document. Only a job made
// by Create-Job waits for a document: a Print-Job or Print-URI job has its writer already,
// even before its spool file exists. Tells the job's state and origin as they were; 1 when
// claimed.
int claim_for_upload(client *c, job *j, ipp_jstate_t *state, int *from_create_job)
{
  service_write_guard guard(j->dnsservice->rwlock);
  *state = j->state;
  *from_create_job = j->from_create_job;
  if (!*from_create_job || *state > IPP_JSTATE_HELD || j->filename || j->spool || j->receiving)
    return 0;
  j->receiving = 1;
  j->progress_time = time(nullptr);
  copy_job_defined_attributes(j->attrs, c->request);
  return 1;
}

// One document per job: a further document (or one while another upload runs) is refused;
// a closing request without a format ends the job.
void answer_further_document(client *c, job *j, int last_document)
{
  int aborted = 0;
  if (last_document && !ippFindAttribute(c->request, "document-format", IPP_TAG_ZERO))
  {
    service_write_guard guard(j->dnsservice->rwlock);
    if (!j->receiving && j->state <= IPP_JSTATE_HELD)
    {
      set_job_state_locked(j, IPP_JSTATE_ABORTED);
      aborted = 1;
    }
  }
  if (aborted)
  {
    respond_ipp(c, IPP_STATUS_OK, "Send-Document Successful OK");
    add_job_answer(c, j);
  }
  else
    respond_ipp(c, IPP_STATUS_ERROR_MULTIPLE_JOBS_NOT_SUPPORTED,
                "Multiple document jobs are not supported.");
}

// Sets the job's document format. The format must outlive the request: it is kept in the
// job's attributes.
const char *keep_document_format(client *c, job *j)
{
  const char *format = document_format(c, c->request, 1, nullptr);
  service_write_guard guard(j->dnsservice->rwlock);
  ipp_attribute_t *given = ippFindAttribute(c->request, "document-format", IPP_TAG_MIMETYPE);
  if (given && format == ippGetString(given, 0, nullptr))
  {
    ipp_attribute_t *old;
    while ((old = ippFindAttribute(j->attrs, "document-format", IPP_TAG_ZERO)))
      ippDeleteAttribute(j->attrs, old);
    ipp_attribute_t *kept =
        ippAddString(j->attrs, IPP_TAG_JOB, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
    format = ippGetString(kept, 0, nullptr);
  }
  j->format = format;
  return format;
}

// Ends a job whose document was received aborted: its state, the answer `answer` writes, then
// the host hears of it (it was told the document was coming) and the document goes: nothing
// prints it, and it would stay in the spool folder for good.
template <typename Answer> void abort_received_job(client *c, job *j, Answer answer)
{
  set_job_state(j, IPP_JSTATE_ABORTED);
  answer();
  tell_job_aborted(c->server, j);
  if (j->filename)
    spool_file_remove(j->filename);
}

// Aborts a job whose stored document is not valid.
void abort_invalid_document(client *c, job *j)
{
  log_write(M_ERROR_LEVEL, "Error, Abort invalid document...\n");
  abort_received_job(c, j, [&] {
    respond_ipp(c, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR, "The document format is invalid.");
    add_job_answer(c, j);
  });
}

// Hands the received job to a thread of its own that processes it, and answers.
void hand_over_received_job(client *c, job *j)
{
  server *srv = c->server;
  dnsservice *printer = j->dnsservice;
  // The printer is free before the answer: a client that creates its next job at once is
  // not told that the printer is busy with this one while it is handed over.
  release_received_job(j);
  job_retain(j);
  dnsservice_retain(printer);
  if (!start_service_thread(srv, process_job_thread, j))
  {
    job_release(j);
    dnsservice_release(printer);
    abort_received_job(
        c, j, [&] { respond_ipp(c, IPP_STATUS_ERROR_INTERNAL, "Unable to process job."); });
    return;
  }
  log_write(M_INF_LEVEL, "Return the job info...\n");
  respond_ipp(c, IPP_STATUS_OK, "Send-Document Successful OK");
  add_job_answer(c, j);
}

void ipp_send_document(client *c)
{
  log_write(M_INF_LEVEL, "send_document-------------------->\n");
  int last_document;
  if (!take_last_document(c, &last_document))
    return;

  found_job found(find_job(c));
  job *j = found.j;
  if (!j)
  {
    respond_ipp(c, IPP_STATUS_ERROR_NOT_FOUND, "Job does not exist.");
    return;
  }
  // A document another user sends could end the owner's job (aborted when it is bad).
  if (!may_end_job(c, j))
  {
    respond_ipp(c, IPP_STATUS_ERROR_NOT_AUTHORIZED, "Not authorized to send a document to job #%d.",
                j->id);
    return;
  }

  ipp_jstate_t state;
  int from_create_job;
  int claimed = claim_for_upload(c, j, &state, &from_create_job);
  if (!from_create_job)
  {
    respond_ipp(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #%d was not created by Create-Job.", j->id);
    return;
  }
  if (state > IPP_JSTATE_HELD)
  {
    respond_ipp(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job is not in a pending state.");
    return;
  }
  if (!claimed)
  {
    answer_further_document(c, j, last_document);
    return;
  }

  const char *format = keep_document_format(c, j);
  if (!printer_takes_format(j->dnsservice, format))
  {
    refuse_document_format(c, j, format);
    return;
  }
  if (!store_send_document(c, j))
    return;
  if (!valid_job_document(j))
  {
    abort_invalid_document(c, j);
    return;
  }
  // The first document always completes the job, whatever last-document says.
  hand_over_received_job(c, j);
}

void ipp_cancel_job(client *c)
{
  log_write(M_INF_LEVEL, "ipp_cancel_job==>\n");
  job *j = find_job(c);
  if (!j)
  {
    respond_ipp(c, IPP_STATUS_ERROR_NOT_FOUND, "Job does not exist.");
    return;
  }
  if (!may_end_job(c, j))
  {
    respond_ipp(c, IPP_STATUS_ERROR_NOT_AUTHORIZED, "Not authorized to cancel job #%d.", j->id);
    job_release(j);
    return;
  }
  dnsservice *printer = j->dnsservice;
  service_rwlock_write(&printer->rwlock);
  ipp_jstate_t state = j->state;
  if (state == IPP_JSTATE_PROCESSING || (state == IPP_JSTATE_HELD && (j->spool || j->receiving)))
    j->cancel = 1;
  else if (state < IPP_JSTATE_CANCELED)
  {
    set_job_state_locked(j, IPP_JSTATE_CANCELED);
    // A pending job may be converting its document: the conversion stops at this flag.
    j->cancel = 1;
  }
  service_rwlock_unlock(&printer->rwlock);

  switch (state)
  {
  case IPP_JSTATE_CANCELED:
    respond_ipp(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #%d is already canceled - can't cancel.",
                j->id);
    break;
  case IPP_JSTATE_ABORTED:
    respond_ipp(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #%d is already aborted - can't cancel.",
                j->id);
    break;
  case IPP_JSTATE_COMPLETED:
    respond_ipp(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #%d is already completed - can't cancel.",
                j->id);
    break;
  default: respond_ipp(c, IPP_STATUS_OK, "Return Successful OK"); break;
  }
  job_release(j);
}

void ipp_get_job_attributes(client *c)
{
  job *j = find_job(c);
  if (!j)
  {
    respond_ipp(c, IPP_STATUS_ERROR_NOT_FOUND, "Job not found.");
    return;
  }
  respond_ipp(c, IPP_STATUS_OK, "Return Successful OK");
  cups_array_t *set = create_requested_array(c);
  {
    service_write_guard guard(j->dnsservice->rwlock);
    copy_job_attributes(c, j, set);
  }
  cupsArrayDelete(set);
  job_release(j);
}

void ipp_get_jobs(client *c)
{
  ipp_attribute_t *attr = ippFindAttribute(c->request, "which-jobs", IPP_TAG_KEYWORD);
  const char *which = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  if (which)
    log_write(M_INF_LEVEL, "%s Get-Jobs which-jobs=%s", c->hostname, which);
  int low = IPP_JSTATE_PENDING, high = IPP_JSTATE_STOPPED;
  if (which)
  {
    static const struct
    {
      const char *name;
      int low, high;
    } table[] = {{"not-completed", 3, 6}, {"completed", 7, 9},  {"aborted", 8, 8},
                 {"all", 3, 9},           {"canceled", 7, 7},   {"pending", 3, 3},
                 {"pending-held", 4, 4},  {"processing", 5, 5}, {"processing-stopped", 6, 6}};
    bool known = false;
    for (const auto &row : table)
      if (!strcmp(which, row.name))
      {
        low = row.low;
        high = row.high;
        known = true;
        break;
      }
    if (!known)
    {
      respond_ipp(c, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
                  "The which-jobs value \"%s\" is not supported.", which);
      ippAddString(c->response, IPP_TAG_UNSUPPORTED_GROUP, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                   which);
      return;
    }
  }

  attr = ippFindAttribute(c->request, "limit", IPP_TAG_INTEGER);
  int limit = attr ? ippGetInteger(attr, 0) : 0;
  attr = ippFindAttribute(c->request, "first-job-id", IPP_TAG_INTEGER);
  int first_job_id = attr ? ippGetInteger(attr, 0) : 1;

  // job-ids names the jobs wanted; without which-jobs they are wanted in any state.
  ipp_attribute_t *job_ids = ippFindAttribute(c->request, "job-ids", IPP_TAG_INTEGER);
  if (job_ids && !which)
  {
    low = IPP_JSTATE_PENDING;
    high = IPP_JSTATE_COMPLETED;
  }
  // Sorted before the printer's lock is taken: each job is then looked up in log time.
  std::vector<int> ids;
  for (int i = 0, n = job_ids ? ippGetCount(job_ids) : 0; i < n; i++)
    ids.push_back(ippGetInteger(job_ids, i));
  std::sort(ids.begin(), ids.end());
  const auto listed = [job_ids, &ids](int id) {
    return !job_ids || std::binary_search(ids.begin(), ids.end(), id);
  };

  const char *user = nullptr;
  attr = ippFindAttribute(c->request, "my-jobs", IPP_TAG_BOOLEAN);
  if (attr && ippGetBoolean(attr, 0))
  {
    ipp_attribute_t *name = ippFindAttribute(c->request, "requesting-user-name", IPP_TAG_NAME);
    if (!name)
    {
      respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "Need requesting-user-name with my-jobs.");
      return;
    }
    user = ippGetString(name, 0, nullptr);
  }

  cups_array_t *set = create_requested_array(c);
  if (!set && !ippFindAttribute(c->request, "requested-attributes", IPP_TAG_KEYWORD))
  {
    set = cupsArrayNew(compare_names, nullptr);
    add_name(set, "job-id");
    add_name(set, "job-uri");
  }

  respond_ipp(c, IPP_STATUS_OK, "Return Successful OK");
  dnsservice *printer = c->dnsservice;
  // The jobs are chosen in one short walk and copied one at a time, so that a client polling
  // a long history (Android asks every second) never holds the printer's lock for long.
  std::vector<job *> chosen;
  service_rwlock_write(&printer->rwlock);
  for (void *p = cupsArrayFirst(printer->jobs); p && (limit <= 0 || (int)chosen.size() < limit);
       p = cupsArrayNext(printer->jobs))
  {
    job *j = static_cast<job *>(p);
    int state = j->state;
    if (state < low || state > high || j->id < first_job_id || !listed(j->id))
      continue;
    if (user && j->username && strcasecmp(user, j->username))
      continue;
    job_retain(j);
    chosen.push_back(j);
  }
  service_rwlock_unlock(&printer->rwlock);
  for (size_t i = 0; i < chosen.size(); i++)
  {
    if (i)
      ippAddSeparator(c->response);
    service_rwlock_write(&printer->rwlock);
    copy_job_attributes(c, chosen[i], set);
    service_rwlock_unlock(&printer->rwlock);
    job_release(chosen[i]);
  }
  cupsArrayDelete(set);
}

// Get-Printer-Attributes. The answer is made ready to send in answer: the header and
// operation group of the response, the printer's fixed attributes as ranges of its encoded
// description (all of it, or the attributes asked for), then the attributes that change,
// encoded straight after them (see service/ipp/ipp_encoding.h). No lock is taken for writing
// (but once per printer, to encode its description), and nothing is copied that grows with
// the description.
void ipp_get_printer_attributes(client *c, ready_answer *answer)
{
  log_write(M_INF_LEVEL, "ipp_get_printer_attributes==>\n");
  cups_array_t *set = create_requested_array(c);
  respond_ipp(c, IPP_STATUS_OK, nullptr);
  dnsservice *printer = c->dnsservice;
  const encoded_description *description = encoded_printer_description(printer);

  service_rwlock_read(&printer->rwlock);
  job *active = printer->active_job;
  const int queued = active && active->state < IPP_JSTATE_CANCELED;
  const ipp_pstate_t own_state = (ipp_pstate_t)printer->state;
  const time_t own_state_time = printer->state_time;
  const std::string own_message = printer->state_message;
  const unsigned own_reasons = printer->state_reasons;
  service_rwlock_unlock(&printer->rwlock);

  // The changing attributes. A shared queue's state, when its host reports one, stands
  // beside the printer's own.
  std::string &live = answer->tail;
  const std::shared_ptr<const printer_status> status = get_printer_status(printer);
  if (wanted(set, "printer-is-accepting-jobs"))
    ipp_append_boolean(&live, "printer-is-accepting-jobs", !status || status->accepting);
  if (wanted(set, "printer-state"))
    ipp_append_integer(&live, IPP_TAG_ENUM, "printer-state",
                       status && status->stopped ? IPP_PSTATE_STOPPED : own_state);
  const time_t state_time = status ? std::max(status->changed, own_state_time) : own_state_time;
  if (wanted(set, "printer-state-change-time"))
    ipp_append_integer(&live, IPP_TAG_INTEGER, "printer-state-change-time",
                       (int)(uint32_t)state_time);
  if (wanted(set, "printer-state-change-date-time"))
    ipp_append_date(&live, "printer-state-change-date-time", state_time);
  // The description is built once, at registration.
  if (wanted(set, "printer-config-change-time"))
    ipp_append_integer(&live, IPP_TAG_INTEGER, "printer-config-change-time",
                       (int)(uint32_t)own_state_time);
  if (wanted(set, "printer-config-change-date-time"))
    ipp_append_date(&live, "printer-config-change-date-time", own_state_time);
  if (wanted(set, "printer-state-message"))
    ipp_append_strings(&live, IPP_TAG_TEXT, "printer-state-message",
                       {status && !status->message.empty() ? std::string_view(status->message)
                                                           : std::string_view(own_message)});
  if (wanted(set, "printer-state-reasons"))
  {
    std::vector<std::string_view> reasons;
    for (int bit = 0; bit < 16; bit++)
      if (own_reasons & (1u << bit))
        reasons.push_back(PRINTER_STATE_REASONS[bit]);
    if (status)
      for (const std::string &reason : status->reasons)
        reasons.push_back(reason);
    if (reasons.empty())
      reasons.push_back("none");
    ipp_append_strings(&live, IPP_TAG_KEYWORD, "printer-state-reasons", reasons);
  }
  if (status && !status->supplies.empty())
  {
    if (wanted(set, "printer-supply"))
      ipp_append_strings(
          &live, IPP_TAG_STRING, "printer-supply",
          std::vector<std::string_view>(status->supplies.begin(), status->supplies.end()));
    if (wanted(set, "printer-supply-description"))
      ipp_append_strings(&live, IPP_TAG_TEXT, "printer-supply-description",
                         std::vector<std::string_view>(status->supply_descriptions.begin(),
                                                       status->supply_descriptions.end()));
  }
  if (wanted(set, "printer-up-time"))
    ipp_append_integer(&live, IPP_TAG_INTEGER, "printer-up-time", (int)(uint32_t)time(nullptr));
  if (wanted(set, "queued-job-count"))
    ipp_append_integer(&live, IPP_TAG_INTEGER, "queued-job-count", queued);
  live.push_back((char)IPP_TAG_END);

  // header + operation group | the printer group's tag and the fixed attributes asked for
  // (ranges of the description, neighbours joined) | the changing attributes, continuing
  // the printer group (which the tag opens when nothing else does) | end tag.
  std::string head = encode(c->response);
  if (head.size() < 9)
  {
    cupsArrayDelete(set);
    live.clear();
    return; // not encodable: the response goes out as it stands
  }
  head.pop_back();
  answer->head = std::move(head);
  answer->parts.push_back({answer->head.data(), answer->head.size()});
  const char *bytes = description->bytes.data();
  auto add_range = [&](size_t offset, size_t length) {
    char *at = const_cast<char *>(bytes + offset);
    iovec &last = answer->parts.back();
    if (answer->parts.size() > 1 && static_cast<char *>(last.iov_base) + last.iov_len == at)
      last.iov_len += length;
    else
      answer->parts.push_back({at, length});
  };
  if (!set && !description->deflated.bytes.empty() && wire_accepts_gzip(&c->wire))
  {
    // The whole description, to a client that accepts gzip: the shared compressed bytes
    // between this answer's own head and tail.
    gzip_wrap(answer->head, description->deflated, live, &answer->gzip_start, &answer->gzip_end);
    answer->gzip = true;
    answer->parts = {{answer->gzip_start.data(), answer->gzip_start.size()},
                     {const_cast<char *>(description->deflated.bytes.data()),
                      description->deflated.bytes.size()},
                     {answer->gzip_end.data(), answer->gzip_end.size()}};
  }
  else
  {
    if (!set)
      add_range(0, description->bytes.size());
    else
    {
      for (const encoded_description::attribute &attr : description->attributes)
        if (wanted(set, attr.name.c_str()))
        {
          if (answer->parts.size() == 1)
            add_range(0, 1); // the group tag
          add_range(attr.offset, attr.length);
        }
      if (answer->parts.size() == 1 && live.size() > 1)
        add_range(0, 1);
    }
    answer->parts.push_back({live.data(), live.size()});
  }
  for (const iovec &part : answer->parts)
    answer->size += part.iov_len;
  cupsArrayDelete(set);
}

void ipp_close_job(client *c)
{
  job *j = find_job(c);
  if (!j)
  {
    respond_ipp(c, IPP_STATUS_ERROR_NOT_FOUND, "Job does not exist.");
    return;
  }
  if (!may_end_job(c, j))
  {
    respond_ipp(c, IPP_STATUS_ERROR_NOT_AUTHORIZED, "Not authorized to close job #%d.", j->id);
    job_release(j);
    return;
  }
  service_rwlock_write(&j->dnsservice->rwlock);
  ipp_jstate_t state = j->state;
  if (state == IPP_JSTATE_PENDING || state == IPP_JSTATE_HELD)
  {
    set_job_state_locked(j, IPP_JSTATE_STOPPED);
    j->progress_time = time(nullptr);
  }
  service_rwlock_unlock(&j->dnsservice->rwlock);
  switch (state)
  {
  case IPP_JSTATE_PROCESSING:
  case IPP_JSTATE_STOPPED:
    respond_ipp(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #%d is already closed.", j->id);
    break;
  case IPP_JSTATE_CANCELED:
    respond_ipp(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #%d is canceled - can't close.", j->id);
    break;
  case IPP_JSTATE_ABORTED:
    respond_ipp(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #%d is aborted - can't close.", j->id);
    break;
  case IPP_JSTATE_COMPLETED:
    respond_ipp(c, IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #%d is completed - can't close.", j->id);
    break;
  default: respond_ipp(c, IPP_STATUS_OK, nullptr); break;
  }
  job_release(j);
}

// 1 when a job request announces a document larger than one job may store (job-k-octets);
// then answered client-error-request-entity-too-large before any job is made.
int announces_too_large(client *c)
{
  switch (c->operation_id)
  {
  case IPP_OP_PRINT_JOB:
  case IPP_OP_PRINT_URI:
  case IPP_OP_VALIDATE_JOB:
  case IPP_OP_CREATE_JOB:
  case IPP_OP_SEND_DOCUMENT: break;
  default: return 0;
  }
  ipp_attribute_t *attr = ippFindAttribute(c->request, "job-k-octets", IPP_TAG_INTEGER);
  long long max = c->server->limits.document_max_bytes;
  if (!attr || max <= 0 || (long long)ippGetInteger(attr, 0) * 1024 <= max)
    return 0;
  respond_ipp(c, IPP_STATUS_ERROR_REQUEST_ENTITY, "Document is too large.");
  return 1;
}

// 1 when a request for a new job comes while the printer's queue rejects jobs; then
// answered server-error-not-accepting-jobs. Jobs already made may still get documents.
int refuses_new_jobs(client *c)
{
  switch (c->operation_id)
  {
  case IPP_OP_PRINT_JOB:
  case IPP_OP_PRINT_URI:
  case IPP_OP_VALIDATE_JOB:
  case IPP_OP_CREATE_JOB: break;
  default: return 0;
  }
  const std::shared_ptr<const printer_status> status = get_printer_status(c->dnsservice);
  if (!status || status->accepting)
    return 0;
  respond_ipp(c, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, "The printer is not accepting jobs.");
  return 1;
}

// Runs the request's operation on the bound printer.
void run_operation(client *c, ready_answer *answer)
{
  if (announces_too_large(c) || refuses_new_jobs(c))
    return;
  switch (c->operation_id)
  {
  case IPP_OP_PRINT_JOB: ipp_print_job(c); break;
  case IPP_OP_PRINT_URI: ipp_print_uri(c); break;
  case IPP_OP_VALIDATE_JOB: ipp_validate_job(c); break;
  case IPP_OP_CREATE_JOB: ipp_create_job(c); break;
  case IPP_OP_SEND_DOCUMENT: ipp_send_document(c); break;
  case IPP_OP_CANCEL_JOB: ipp_cancel_job(c); break;
  case IPP_OP_GET_JOB_ATTRIBUTES: ipp_get_job_attributes(c); break;
  case IPP_OP_GET_JOBS: ipp_get_jobs(c); break;
  case IPP_OP_GET_PRINTER_ATTRIBUTES: ipp_get_printer_attributes(c, answer); break;
  case IPP_OP_CLOSE_JOB: ipp_close_job(c); break;
  case IPP_OP_IDENTIFY_PRINTER:
    respond_ipp(c, IPP_STATUS_OK, nullptr);
    if (c->server->did_identify_printer)
      c->server->did_identify_printer(c->server->user_data, c->dnsservice);
    break;
  default:
    respond_ipp(c, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED, "Operation not supported.");
    break;
  }
}

// The request's checks before any printer is looked up; 1 when they pass.
int check_request(client *c)
{
  ipp_t *request = c->request;
  int minor;
  int major = ippGetVersion(request, &minor);
  if (major < 1 || major > 2)
  {
    respond_ipp(c, IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED, "Bad request version number %d.%d.",
                major, minor);
    return 0;
  }
  if (ippGetRequestId(request) <= 0)
  {
    respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "Bad request-id %d.", ippGetRequestId(request));
    return 0;
  }
  if (!ippFirstAttribute(request))
  {
    respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "No attributes in request.");
    return 0;
  }
  ipp_tag_t group = IPP_TAG_ZERO;
  for (ipp_attribute_t *attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request))
  {
    ipp_tag_t tag = ippGetGroupTag(attr);
    if (tag == IPP_TAG_ZERO)
    {
      group = IPP_TAG_ZERO;
      continue;
    }
    if (tag < group)
    {
      respond_ipp(c, IPP_STATUS_ERROR_BAD_REQUEST, "Attribute groups are out of order (%x < %x).",
                  tag, group);
      return 0;
    }
    group = tag;
  }
  return 1;
}

// Binds the connection to the request's printer; 0 (answered) when there is none.
int lookup_printer(client *c)
{
  ipp_attribute_t *target = ippFindAttribute(c->request, "printer-uri", IPP_TAG_URI);
  if (!target)
    target = ippFindAttribute(c->request, "job-uri", IPP_TAG_URI);
  dnsservice *printer = nullptr;
  const char *value = target ? ippGetString(target, 0, nullptr) : nullptr;
  if (target)
  {
    if (value)
      printer = find_dnsservice(c->server, value);
    if (!printer)
      printer = find_dnsservice(c->server, c->uri);
  }
  else
  {
    log_write(M_INF_LEVEL, "uri == NULL, find by client->uri...\n");
    printer = find_dnsservice(c->server, c->uri);
  }
  if (!printer && !strcmp(c->uri, "/"))
  {
    server *srv = c->server;
    service_write_guard guard(srv->rwlock);
    printer = static_cast<dnsservice *>(cupsArrayFirst(srv->dnsservics));
    dnsservice_retain(printer);
  }
  if (!printer)
  {
    log_write(M_INF_LEVEL, "Not found the printer yet\n");
    log_write(M_ERROR_LEVEL, "Not found the printer yet:%s\n", value ? value : c->uri);
    if (target)
      respond_ipp(c, IPP_STATUS_ERROR_NOT_FOUND, "Printer %s %s not found.", ippGetName(target),
                  value ? value : "");
    else
      respond_ipp(c, IPP_STATUS_ERROR_NOT_FOUND, "Printer %s not found.", c->uri);
    return 0;
  }
  bind_client_dnsservice(c, printer);
  dnsservice_release(printer);
  char name[1024];
  copy_dnssd_name(printer, name, sizeof(name));
  log_write(M_INF_LEVEL, "Found the printer:%s\n", name);
  return 1;
}

} // namespace

void respond_ipp(client *c, ipp_status_t status, const char *format, ...)
{
  ippSetStatusCode(c->response, status);
  if (!ippFirstAttribute(c->response))
  {
    ippAddString(c->response, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr,
                 "utf-8");
    ippAddString(c->response, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language",
                 nullptr, "en-us");
  }
  char message[1024] = "";
  if (format)
  {
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    ippAddString(c->response, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, message);
  }
  log_write(M_INF_LEVEL, "%s %s %s (%s)\n", c->hostname, ippOpString((ipp_op_t)c->operation_id),
            ippErrorString(status), message);
}

void respond_unsupported(client *c, ipp_attribute_t *attr)
{
  respond_ipp(c, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, "Unsupported %s %s%s value.",
              ippGetName(attr), ippGetCount(attr) > 1 ? "1setOf " : "",
              ippTagString(ippGetValueTag(attr)));
  copy_attribute(c->response, attr, IPP_TAG_UNSUPPORTED_GROUP, 0);
}

ipp_attribute_t *copy_attribute(ipp_t *to, ipp_attribute_t *attr, ipp_tag_t group, int quick)
{
  const char *name = ippGetName(attr);
  if (!name)
    return ippAddSeparator(to);
  ipp_attribute_t *copy = nullptr;
  if (ippGetValueTag(attr) == IPP_TAG_BEGIN_COLLECTION)
  {
    // Deep copy: a shared collection's use count is not safe between threads.
    int count = ippGetCount(attr);
    for (int i = 0; i < count; i++)
    {
      ipp_t *source = ippGetCollection(attr, i);
      ipp_t *col = ippNew();
      for (ipp_attribute_t *member = ippFirstAttribute(source); member;
           member = ippNextAttribute(source))
        copy_attribute(col, member, IPP_TAG_ZERO, quick);
      if (i == 0)
        copy = ippAddCollection(to, group, name, col);
      else
        ippSetCollection(to, &copy, i, col);
      ippDelete(col);
    }
    return copy;
  }
  copy = ippCopyAttribute(to, attr, quick);
  if (copy && ippGetGroupTag(copy) != group)
    ippSetGroupTag(to, &copy, group);
  return copy;
}

void copy_job_attributes(client *c, job *j, cups_array_t *set)
{
  SERVICE_ASSERT_HELD(&j->dnsservice->rwlock);
  ipp_t *r = c->response;
  for (ipp_attribute_t *attr = ippFirstAttribute(j->attrs); attr; attr = ippNextAttribute(j->attrs))
  {
    // Operation attributes of the creating request (charset, language) stay out: the
    // answer's operation group has its own.
    const char *name = ippGetName(attr);
    if (name && ippGetGroupTag(attr) == IPP_TAG_JOB && wanted(set, name))
      copy_attribute(r, attr, IPP_TAG_JOB, 0);
  }
  if (wanted(set, "job-printer-up-time"))
    ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-printer-up-time",
                  (int)(uint32_t)time(nullptr));
  ipp_jstate_t state = j->state;
  if (wanted(set, "job-state"))
    ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", state);
  if (wanted(set, "job-state-reasons"))
  {
    const char *reason = nullptr;
    switch (state)
    {
    case IPP_JSTATE_PENDING: reason = "none"; break;
    case IPP_JSTATE_HELD:
      // job-state-reasons is required of every job: a job still waiting for its document
      // is incoming too.
      if (j->spool)
        reason = "job-incoming";
      else if (ippFindAttribute(j->attrs, "job-hold-until", IPP_TAG_ZERO))
        reason = "job-hold-until-specified";
      else
        reason = j->filename ? "none" : "job-incoming";
      break;
    case IPP_JSTATE_PROCESSING:
      if (!j->cancel && !j->processing_reasons.empty())
      {
        // A queue's reasons (printer-stopped, job-queued) tell what the job waits for.
        std::vector<const char *> reasons;
        for (const std::string &each : j->processing_reasons)
          reasons.push_back(each.c_str());
        ippAddStrings(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", int(reasons.size()),
                      nullptr, reasons.data());
        break;
      }
      reason = j->cancel ? "processing-to-stop-point" : "job-printing";
      break;
    case IPP_JSTATE_STOPPED: reason = "job-stopped"; break;
    case IPP_JSTATE_CANCELED: reason = "job-canceled-by-user"; break;
    case IPP_JSTATE_ABORTED:
      reason = j->abort_reason.load() ? j->abort_reason.load() : "aborted-by-system";
      break;
    case IPP_JSTATE_COMPLETED: reason = "job-completed-successfully"; break;
    default: break;
    }
    if (reason)
      ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", nullptr, reason);
  }
  if (!j->state_message.empty() && wanted(set, "job-state-message"))
    ippAddString(r, IPP_TAG_JOB, IPP_TAG_TEXT, "job-state-message", nullptr,
                 j->state_message.c_str());
  const struct
  {
    const char *name;
    time_t value;
  } times[] = {{"time-at-completed", j->completed_time},
               {"time-at-processing", j->processing_time}};
  for (const auto &t : times)
  {
    if (!wanted(set, t.name))
      continue;
    if (t.value)
      ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, t.name, (int)(uint32_t)t.value);
    else
      ippAddOutOfBand(r, IPP_TAG_JOB, IPP_TAG_NOVALUE, t.name);
  }
}

cups_array_t *create_requested_array(client *c)
{
  ipp_attribute_t *requested =
      c->request ? ippFindAttribute(c->request, "requested-attributes", IPP_TAG_KEYWORD) : nullptr;
  if (!requested)
    return nullptr;
  // "all" asks for everything, also next to other names (CUPS asks for
  // "all,media-col-database").
  int count = ippGetCount(requested);
  for (int i = 0; i < count; i++)
  {
    const char *value = ippGetString(requested, i, nullptr);
    if (value && !strcmp(value, "all"))
      return nullptr;
  }
  cups_array_t *set = cupsArrayNew(compare_names, nullptr);
  for (int i = 0; i < count; i++)
  {
    const char *value = ippGetString(requested, i, nullptr);
    if (!value)
      continue;
    add_name(set, value);
    if (!strcmp(value, "job-template"))
      add_group(set, JOB_TEMPLATE_GROUP);
    else if (!strcmp(value, "job-description"))
      add_group(set, JOB_DESCRIPTION_GROUP);
    else if (!strcmp(value, "printer-description"))
      add_group(set, PRINTER_DESCRIPTION_GROUP);
    else if (!strcmp(value, "printer-defaults"))
      add_group(set, PRINTER_DEFAULTS_GROUP);
    else if (!strcmp(value, "subscription-template"))
      add_group(set, SUBSCRIPTION_TEMPLATE_GROUP);
  }
  return set;
}

void debug_attributes(const char *title, ipp_t *message, int kind)
{
  if (!message)
    return;
  log_write(M_INF_LEVEL, "%s:\n", title);
  int minor;
  int major = ippGetVersion(message, &minor);
  log_write(M_INF_LEVEL, "  version=%d.%d\n", major, minor);
  if (kind == 1)
    log_write(M_INF_LEVEL, "  operation-id=%s(%04x)\n", ippOpString(ippGetOperation(message)),
              ippGetOperation(message));
  else if (kind == 2)
    log_write(M_INF_LEVEL, "  status-code=%s(%04x)\n", ippErrorString(ippGetStatusCode(message)),
              ippGetStatusCode(message));
  log_write(M_INF_LEVEL, "  request-id=%d\n", ippGetRequestId(message));
  ipp_tag_t group = IPP_TAG_ZERO;
  for (ipp_attribute_t *attr = ippFirstAttribute(message); attr; attr = ippNextAttribute(message))
  {
    ipp_tag_t tag = ippGetGroupTag(attr);
    if (tag != group)
    {
      group = tag;
      log_write(M_INF_LEVEL, "  %s\n", ippTagString(group));
    }
    const char *name = ippGetName(attr);
    if (!name)
      continue;
    char value[2048];
    ippAttributeString(attr, value, sizeof(value));
    log_write(M_INF_LEVEL, "    %s (%s%s) %s\n", name, ippGetCount(attr) > 1 ? "1setOf " : "",
              ippTagString(ippGetValueTag(attr)), value);
  }
}

int process_ipp(client *c)
{
  log_write(M_INF_LEVEL, "process_http => process_ipp----------------------------->\n");
  ipp_t *request = c->request;
  c->operation_id = (int)ippGetOperation(request);
  ippDelete(c->response);
  c->response = ippNew();
  int minor;
  int major = ippGetVersion(request, &minor);
  ippSetVersion(c->response, major, minor);
  ippSetRequestId(c->response, ippGetRequestId(request));
  ready_answer answer;

  if (check_request(c))
  {
    ipp_attribute_t *first = ippFirstAttribute(request);
    ipp_attribute_t *second = first ? ippNextAttribute(request) : nullptr;
    const char *charset = nullptr, *language = nullptr;
    if (first && ippGetName(first) && !strcmp(ippGetName(first), "attributes-charset") &&
        ippGetValueTag(first) == IPP_TAG_CHARSET)
      charset = ippGetString(first, 0, nullptr);
    if (second && ippGetName(second) &&
        !strcmp(ippGetName(second), "attributes-natural-language") &&
        ippGetValueTag(second) == IPP_TAG_LANGUAGE)
      language = ippGetString(second, 0, nullptr);
    ippAddString(c->response, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr,
                 charset ? charset : "utf-8");
    ippAddString(c->response, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language",
                 nullptr, language ? language : "en");

    // "100 Continue" was already sent by process_http before the IPP message was read.
    if (lookup_printer(c))
    {
      // A printer that asks for a login answers its job operations without one in HTTP.
      if (int refusal = login_refusal(c))
        return answer_login_refusal(c, refusal);
      log_write(M_INF_LEVEL, "Processing operation:%s\n", ippOpString((ipp_op_t)c->operation_id));
      run_operation(c, &answer);
    }
  }

  // What the operation left of the body is dropped to keep the connection, when it is short;
  // a longer one is not read at all: the answer closes the connection.
  if (!drop_unread_body(c))
    return 0;
  if (answer.parts.empty())
    return respond_http(c, HTTP_STATUS_OK, "application/ipp", ippLength(c->response));
  // An answer already encoded: the HTTP head from respond_http, then its parts in one
  // vectored write.
  ippDelete(c->response);
  c->response = nullptr;
  return respond_http_head(c, HTTP_STATUS_OK, "application/ipp", answer.size,
                           answer.gzip ? "Content-Encoding: gzip\r\n" : nullptr) &&
         wire_write_vector(&c->wire, answer.parts.data(), answer.parts.size());
}
