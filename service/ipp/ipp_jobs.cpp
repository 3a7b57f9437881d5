// Jobs: creation, lookup, lifetime, stall expiry and the hand-over to the host.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include <sys/statvfs.h>

#include "diagnostics/log.h"
#include "service/ipp/ipp_jobs.h"
#include "service/ipp/ipp_operations.h"
#include "text/utf8_text.h"
#include "conversion/urf_conversion.h"

namespace {

// Takes finished jobs beyond JOB_HISTORY_MAX off the list (oldest first). The caller holds
// the printer's lock for writing; the records are released after it is dropped.
std::vector<job *> prune_finished_jobs_locked(dnsservice *printer)
{
  SERVICE_ASSERT_WRITE_HELD(&printer->rwlock);
  std::vector<job *> old;
  int finished = 0;
  job *active = printer->active_job;
  for (void *p = cupsArrayFirst(printer->jobs); p; p = cupsArrayNext(printer->jobs))
  {
    job *j = static_cast<job *>(p);
    if (j->state < IPP_JSTATE_CANCELED || j == active)
      continue;
    if (++finished > JOB_HISTORY_MAX)
      old.push_back(j);
  }
  for (job *j : old)
    cupsArrayRemove(printer->jobs, j);
  return old;
}

} // namespace

int spool_has_room(const char *directory, long long min_free)
{
  struct statvfs fs;
  if (min_free <= 0 || !directory || statvfs(directory, &fs) != 0)
    return 1; // no check asked for, or none possible: the writes themselves will tell
  unsigned long long free_bytes = (unsigned long long)fs.f_bavail * fs.f_frsize;
  return free_bytes >= (unsigned long long)min_free;
}

void job_retain(job *j)
{
  if (j)
    j->refs.fetch_add(1);
}

void job_release(job *j)
{
  if (j && j->refs.fetch_sub(1) == 1)
    delete_job(j);
}

ipp_t *copy_job_attrs(job *j)
{
  ipp_t *copy = ippNew();
  service_write_guard guard(j->dnsservice->rwlock);
  for (ipp_attribute_t *attr = ippFirstAttribute(j->attrs); attr; attr = ippNextAttribute(j->attrs))
    copy_attribute(copy, attr, ippGetGroupTag(attr), 0);
  return copy;
}

namespace {

// The job no longer counts among its printer's jobs in process. Expects the printer's lock.
void leave_in_process_locked(job *j)
{
  if (j->in_process)
  {
    j->in_process = 0;
    j->dnsservice->jobs_in_process--;
  }
}

} // namespace

void set_job_state_locked(job *j, ipp_jstate_t state)
{
  SERVICE_ASSERT_WRITE_HELD(&j->dnsservice->rwlock);
  j->state = state;
  if (state >= IPP_JSTATE_CANCELED)
  {
    j->completed_time = time(nullptr);
    leave_in_process_locked(j);
  }
}

void set_job_state(job *j, ipp_jstate_t state)
{
  service_write_guard guard(j->dnsservice->rwlock);
  set_job_state_locked(j, state);
}

void replace_illegal_filename_chars(char *name)
{
  log_write(M_INF_LEVEL, "replace_illegal_filename_chars(%s)\n", name);
  char *out = name;
  for (char *p = name; *p; p++)
  {
    unsigned char byte = (unsigned char)*p;
    // Other control characters (C0, DEL, and C1 as UTF-8 "\xC2\x80".."\xC2\x9F") would reach
    // file names, terminals and the job history, whose XML readers refuse most of them.
    if (*p != '\n' && *p != '\t' && (byte < 0x20 || byte == 0x7F))
    {
      *out++ = '_';
      continue;
    }
    if (byte == 0xC2 && (unsigned char)p[1] >= 0x80 && (unsigned char)p[1] <= 0x9F)
    {
      *out++ = '_';
      p++;
      continue;
    }
    switch (*p)
    {
    case ':':
    case '\n': continue;
    case '\t':
    case '"':
    case '*':
    case '/':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': *out++ = '_'; break;
    default: *out++ = *p; break;
    }
  }
  *out = '\0';
}

int expire_stalled_job_locked(dnsservice *printer, time_t now)
{
  SERVICE_ASSERT_WRITE_HELD(&printer->rwlock);
  job *j = printer->active_job;
  if (!j)
    return 0;
  ipp_jstate_t state = j->state;
  if (state != IPP_JSTATE_HELD && state != IPP_JSTATE_STOPPED)
    return 0;
  time_t stall =
      printer->server ? printer->server->limits.job_stall_timeout_s : JOB_STALL_TIMEOUT_S;
  if (now - j->progress_time < stall)
    return 0;
  // A writer still receiving sees the aborted state when it ends and deletes its file.
  log_job(M_ERROR_LEVEL, j->id, " made no progress for %d seconds, aborted\n", (int)stall);
  set_job_state_locked(j, IPP_JSTATE_ABORTED);
  printer->active_job = nullptr;
  printer->state = IPP_PSTATE_IDLE;
  return 1;
}

namespace {

// Request attributes a job keeps: the job template attributes a printer acts on (with CUPS's
// "InputSlot", which printing reads as a tray), and the names and format of its document.
// Everything else (job-id, job-uri, job-state, other job description attributes, operation
// attributes) is the service's to set or not kept.
const char *const JOB_KEPT_NAMES[] = {"InputSlot",
                                      "copies",
                                      "document-name",
                                      "finishings",
                                      "finishings-col",
                                      "job-hold-until",
                                      "job-name",
                                      "job-priority",
                                      "job-sheets",
                                      "media",
                                      "media-col",
                                      "multiple-document-handling",
                                      "number-up",
                                      "orientation-requested",
                                      "output-bin",
                                      "output-mode",
                                      "page-delivery",
                                      "page-ranges",
                                      "presentation-direction-number-up",
                                      "print-color-mode",
                                      "print-content-optimize",
                                      "print-quality",
                                      "print-rendering-intent",
                                      "print-scaling",
                                      "printer-resolution",
                                      "sides"};

// The first value of a request attribute of the given name and value tag, or none.
const char *request_string(ipp_t *request, const char *name, ipp_tag_t tag)
{
  ipp_attribute_t *attr = ippFindAttribute(request, name, tag);
  return attr && ippGetCount(attr) > 0 ? ippGetString(attr, 0, nullptr) : nullptr;
}

// Mends the values of a name or text attribute of msg that are not UTF-8, as a job's file name
// is mended (every ill-formed sequence becomes U+FFFD), within the syntax's length: IPP
// strings are UTF-8, and a client must not get back bytes it can't show.
void mend_text_values(ipp_t *msg, ipp_attribute_t *attr)
{
  ipp_tag_t tag = ippGetValueTag(attr);
  size_t max = tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG   ? IPP_NAME_VALUE_MAX
               : tag == IPP_TAG_TEXT || tag == IPP_TAG_TEXTLANG ? IPP_TEXT_VALUE_MAX
                                                                : 0;
  for (int i = 0; max && i < ippGetCount(attr); i++)
  {
    const char *value = ippGetString(attr, i, nullptr);
    if (value && !utf8_is_valid(value))
      ippSetString(msg, &attr, i, utf8_cut(utf8_repair(value), max).c_str());
  }
}

// An ipp or ipps URI with the given one of the two schemes; any other URI unchanged.
std::string with_scheme(const char *uri, const char *scheme)
{
  const char *rest = !strncasecmp(uri, "ipp:", 4)    ? uri + 3
                     : !strncasecmp(uri, "ipps:", 5) ? uri + 4
                                                     : nullptr;
  return rest ? std::string(scheme) + rest : std::string(uri);
}

} // namespace

int job_attribute_kept(const char *name)
{
  if (!name)
    return 0;
  for (const char *kept : JOB_KEPT_NAMES)
    if (!strcmp(name, kept))
      return 1;
  return 0;
}

void copy_job_defined_attributes(ipp_t *attrs, ipp_t *request)
{
  for (ipp_attribute_t *attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request))
  {
    const char *name = ippGetName(attr);
    ipp_tag_t group = ippGetGroupTag(attr);
    if (!name || (group != IPP_TAG_OPERATION && group != IPP_TAG_JOB) ||
        !job_attribute_kept(name) || ippFindAttribute(attrs, name, IPP_TAG_ZERO))
      continue;
    if (ipp_attribute_t *copy = copy_attribute(attrs, attr, IPP_TAG_JOB, 0))
      mend_text_values(attrs, copy);
  }
}

std::string requesting_user_name(ipp_t *request)
{
  const char *user = request_string(request, "requesting-user-name", IPP_TAG_NAME);
  return user ? utf8_cut(utf8_repair(user), IPP_NAME_VALUE_MAX) : std::string("anonymous");
}

int may_end_job(client *c, job *j)
{
  // A job sent with a login belongs to the user who signed in, whatever name a request
  // gives (the login of the current request is checked before any operation runs).
  bool owner = !j->auth_user.empty() ? j->auth_user == c->auth_user
                                     : j->owner && requesting_user_name(c->request) == j->owner;
  if (owner)
    return 1;
  // Not the owner by name: a local administrator (the kernel's socket tables are read only now).
  if (client_is_local_administrator(c))
    return 1;
  log_write(M_ERROR_LEVEL, "%s may not end job #%d of another user\n", c->hostname, j->id);
  return 0;
}

// The server's next job id: 1 up to INT32_MAX, then 1 again.
static int32_t take_job_id(server *srv)
{
  int32_t seen = srv->next_job_id.load();
  for (;;)
  {
    int32_t id = seen < 1 ? 1 : seen;
    if (srv->next_job_id.compare_exchange_weak(seen, id == INT32_MAX ? 1 : id + 1))
      return id;
  }
}

job *create_job(client *c)
{
  log_write(M_INF_LEVEL, "create_job------------->\n");
  dnsservice *printer = c->dnsservice;
  if (!printer || !c->request)
    return nullptr;
  ipp_t *request = c->request;

  // The job's own message, built from the request before the printer is locked.
  ipp_t *attrs = ippNew();
  if (!attrs)
  {
    log_write(M_ERROR_LEVEL, "Unable to allocate memory for job\n");
    return nullptr;
  }
  ippAddString(attrs, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(attrs, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
               "en");
  copy_job_defined_attributes(attrs, request);

  // Exactly one job-originating-user-name: the requesting user's, else "anonymous". It is
  // the job's owner too.
  const std::string user = requesting_user_name(request);
  ipp_attribute_t *user_attr = ippAddString(attrs, IPP_TAG_JOB, IPP_TAG_NAME,
                                            "job-originating-user-name", nullptr, user.c_str());

  // The format: the first of document-format and the two format hints, kept as
  // document-format.
  const char *format = nullptr;
  for (const char *field :
       {"document-format", "document-format-detected", "document-format-supplied"})
    if ((format = request_string(request, field, IPP_TAG_MIMETYPE)))
      break;
  ipp_attribute_t *format_attr = ippFindAttribute(attrs, "document-format", IPP_TAG_ZERO);
  if (format_attr)
    ippDeleteAttribute(attrs, format_attr);
  format_attr = nullptr;
  if (format)
    format_attr =
        ippAddString(attrs, IPP_TAG_JOB, IPP_TAG_MIMETYPE, "document-format", nullptr, format);

  const char *given = request_string(request, "job-name", IPP_TAG_NAME);
  if (!given)
    given = request_string(request, "document-name", IPP_TAG_NAME);
  const char *printer_uri = request_string(request, "printer-uri", IPP_TAG_URI);
  char base[1024];
  snprintf(base, sizeof(base), "%s", printer_uri ? printer_uri : "");

  service_rwlock_write(&printer->rwlock);
  time_t now = time(nullptr);
  expire_stalled_job_locked(printer, now);
  job *active = printer->active_job;
  int in_process_max =
      c->server ? c->server->limits.printer_jobs_in_process : PRINTER_JOBS_IN_PROCESS_MAX;
  if ((active && active->state < IPP_JSTATE_CANCELED) || printer->jobs_in_process >= in_process_max)
  {
    if (printer->jobs_in_process >= in_process_max)
      log_write(M_ERROR_LEVEL, "%d jobs of this printer are in process; the new job is refused\n",
                printer->jobs_in_process);
    service_rwlock_unlock(&printer->rwlock);
    ippDelete(attrs);
    return nullptr;
  }

  job *j = new (std::nothrow) job();
  if (!j)
  {
    service_rwlock_unlock(&printer->rwlock);
    ippDelete(attrs);
    log_write(M_ERROR_LEVEL, "Unable to allocate memory for job\n");
    return nullptr;
  }
  j->server = c->server;
  j->dnsservice = printer;
  j->attrs = attrs;
  set_job_state_locked(j, IPP_JSTATE_HELD);
  j->refs = 2; // the list and the caller
  j->progress_time = now;
  j->from_create_job = c->operation_id == IPP_OP_CREATE_JOB;
  j->username = ippGetString(user_attr, 0, nullptr);
  j->owner = strdup(user.c_str());
  j->format = format_attr ? ippGetString(format_attr, 0, nullptr) : "application/octet-stream";
  j->peer = c->peer;
  j->auth_user = c->auth_user;

  char name[JOB_NAME_MAX + 1] = "";
  if (given)
  {
    // A name that is not UTF-8 is mended, not refused: the job still prints, under a name
    // every file system call, log and history file can take.
    snprintf(name, sizeof(name), "%s", utf8_cut(utf8_repair(given), JOB_NAME_MAX).c_str());
  }
  j->id = take_job_id(c->server);
  if (!given)
    snprintf(name, sizeof(name), "Job No.%d", j->id);
  log_write(M_INF_LEVEL, "job->name1: %s\n", name);
  replace_illegal_filename_chars(name);
  log_write(M_INF_LEVEL, "job->name2: %s\n", name);
  j->name = strdup(name);
  log_write(M_INF_LEVEL, "job->format: %s\n", j->format);

  // Both URIs name the scheme the request came on, so that a client on TLS stays on it.
  const char *scheme = client_uri_scheme(c);
  std::string job_base = with_scheme(base[0] ? base : printer->uri, scheme);
  std::string printer_uri_used = with_scheme(printer->uri, scheme);
  char job_uri[2048];
  snprintf(job_uri, sizeof(job_uri), "%s/jobs/%d", job_base.c_str(), j->id);
  log_write(M_INF_LEVEL, "job-uri:%s\n", job_uri);
  ippAddInteger(j->attrs, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", j->id);
  ippAddString(j->attrs, IPP_TAG_JOB, IPP_TAG_URI, "job-uri", nullptr, job_uri);
  ippAddString(j->attrs, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr,
               printer_uri_used.c_str());
  ippAddInteger(j->attrs, IPP_TAG_JOB, IPP_TAG_INTEGER, "time-at-creation", (int)(uint32_t)now);

  cupsArrayAdd(printer->jobs, j);
  printer->active_job = j;
  std::vector<job *> old = prune_finished_jobs_locked(printer);
  service_rwlock_unlock(&printer->rwlock);
  for (job *o : old)
    job_release(o);
  if (c->server->job_id_taken)
    c->server->job_id_taken(c->server->user_data, j);
  return j;
}

// The job id that a job URI names in printer, or 0. Accepted paths (any host spelling): the
// printer's resource (or its "/printers/" and "/ipp/print/" aliases) followed by "/N",
// "/jobs/N" or "/ipp/jobs/N".
static int job_id_from_uri(dnsservice *printer, const char *uri)
{
  if (!strncmp(uri, printer->uri, printer->urilen) && uri[printer->urilen] == '/')
  {
    int id = atoi(uri + printer->urilen + 1);
    if (id > 0)
      return id;
  }
  char scheme[32], user[256], host[256], path[1024];
  int port;
  if (httpSeparateURI(HTTP_URI_CODING_MOST, uri, scheme, sizeof(scheme), user, sizeof(user), host,
                      sizeof(host), &port, path, sizeof(path)) < HTTP_URI_STATUS_OK)
    return 0;
  std::string prefixes[] = {printer->resource, std::string("/printers/") + printer->resource_name,
                            std::string("/ipp/print/") + printer->resource_name};
  for (const std::string &prefix : prefixes)
  {
    if (strncmp(path, prefix.c_str(), prefix.size()))
      continue;
    const char *rest = path + prefix.size();
    for (const char *form : {"/jobs/", "/ipp/jobs/", "/"})
    {
      size_t len = strlen(form);
      if (strncmp(rest, form, len))
        continue;
      const char *digits = rest + len;
      if (*digits < '1' || *digits > '9')
        continue;
      char *end;
      long id = strtol(digits, &end, 10);
      if (*end == '\0' && id > 0 && id <= INT32_MAX)
        return (int)id;
    }
  }
  return 0;
}

job *find_job(client *c)
{
  dnsservice *printer = c->dnsservice;
  if (!printer || !c->request)
    return nullptr;
  int id = 0;
  ipp_attribute_t *attr = ippFindAttribute(c->request, "job-uri", IPP_TAG_URI);
  if (attr)
  {
    const char *uri = ippGetString(attr, 0, nullptr);
    id = uri ? job_id_from_uri(printer, uri) : 0;
  }
  else if ((attr = ippFindAttribute(c->request, "job-id", IPP_TAG_INTEGER)))
    id = ippGetInteger(attr, 0);
  if (id <= 0)
    return nullptr;

  job key;
  key.id = id;
  // cupsArrayFind moves the array's cursor: a writer lock even for this read.
  service_write_guard guard(printer->rwlock);
  job *found = static_cast<job *>(cupsArrayFind(printer->jobs, &key));
  job_retain(found);
  return found;
}

void release_received_job(job *j)
{
  dnsservice *printer = j->dnsservice;
  service_write_guard guard(printer->rwlock);
  if (j->state < IPP_JSTATE_CANCELED && !j->in_process)
  {
    j->in_process = 1;
    printer->jobs_in_process++;
  }
  if (printer->active_job == j)
    printer->active_job = nullptr;
}

int take_job_processing(job *j)
{
  service_write_guard guard(j->dnsservice->rwlock);
  int taken = j->state < IPP_JSTATE_CANCELED;
  if (taken)
  {
    j->state = IPP_JSTATE_PROCESSING;
    j->processing_time = time(nullptr);
  }
  return taken;
}

namespace {

// Ends a job that has not ended yet in state: its message (none keeps the one it has), no
// processing reasons, and for an aborted job its reason. Expects the printer's lock.
void end_job_locked(job *j, ipp_jstate_t state, const char *reason, const char *message)
{
  if (j->state >= IPP_JSTATE_CANCELED)
    return;
  if (message)
    j->state_message = message;
  j->processing_reasons.clear();
  if (state == IPP_JSTATE_ABORTED)
    j->abort_reason = reason;
  set_job_state_locked(j, state);
}

} // namespace

void end_job_processing(job *j, int ok, const char *reason, const char *message)
{
  service_write_guard guard(j->dnsservice->rwlock);
  end_job_locked(j,
                 j->cancel ? IPP_JSTATE_CANCELED
                 : ok      ? IPP_JSTATE_COMPLETED
                           : IPP_JSTATE_ABORTED,
                 reason, message);
}

void end_job_as(job *j, ipp_jstate_t state, const char *reason, const std::string &message)
{
  service_write_guard guard(j->dnsservice->rwlock);
  end_job_locked(j, state < IPP_JSTATE_CANCELED ? IPP_JSTATE_COMPLETED : state, reason,
                 message.c_str());
}

void set_job_progress(job *j, const std::vector<std::string> &reasons, const std::string &message)
{
  service_write_guard guard(j->dnsservice->rwlock);
  if (j->state != IPP_JSTATE_PROCESSING)
    return;
  j->processing_reasons = reasons;
  j->state_message = message;
}

void leave_jobs_in_process(job *j)
{
  service_write_guard guard(j->dnsservice->rwlock);
  leave_in_process_locked(j);
}

int process_job(job *j)
{
  log_write(M_INF_LEVEL, "process_job==>\n");
  dnsservice *printer = j->dnsservice;
  server *srv = j->server;

  service_rwlock_write(&printer->rwlock);
  debug_attributes("Job", j->attrs, 0);
  int reverse = !ippFindAttribute(j->attrs, "multiple-document-handling", IPP_TAG_KEYWORD);
  ipp_jstate_t state = j->state;
  // The document as it stands, read under the lock that guards its replacement.
  char input[SPOOL_PATH_MAX] = "";
  snprintf(input, sizeof(input), "%s", j->filename ? j->filename : "");
  // Apple raster and PWG raster take the same conversion into PDF.
  int urf = j->format &&
            (!strcasecmp(j->format, "image/urf") || !strcasecmp(j->format, "image/pwg-raster"));
  service_rwlock_unlock(&printer->rwlock);

  // A document not converted whole is never handed over (it would print part of the
  // document, or a file the host can't print).
  bool converted_failed = false;
  if (state != IPP_JSTATE_CANCELED && state != IPP_JSTATE_ABORTED && input[0] &&
      spool_file_exists(input) && urf)
  {
    log_write(M_INF_LEVEL, "urf ==> pdf\n");
    for (char *p = input; *p; p++)
      if (*p == '\\')
        *p = '/';
    // The PDF's name is claimed before the conversion, so that a job of the same name
    // converted at the same time writes a file of its own; the conversion writes a
    // temporary file beside it and renames it onto the claimed name when complete.
    char output[SPOOL_PATH_MAX];
    FILE *claimed =
        create_free_spool_file(output, sizeof(output), "application/pdf", srv->directory, j->name);
    int result = 1;
    const char *reason = nullptr;
    if (claimed)
    {
      fclose(claimed);
      // Cancel-Job sets the job's flag; the conversion stops at it, and at its time limit.
      urf_status why = urf_status::write_error;
      result =
          urf_to_pdf(input, output, 0.0, 0.0, &j->cancel, nullptr, nullptr, nullptr, reverse, &why);
      switch (why)
      {
      case urf_status::complete: break;
      case urf_status::empty:
      case urf_status::not_urf:
      case urf_status::truncated:
      case urf_status::unsupported: reason = "document-format-error"; break;
      case urf_status::too_large: reason = "document-unprintable-error"; break;
      case urf_status::too_dense:
        log_job(M_ERROR_LEVEL, j->id,
                ": its pages declare more than %llu pixels per byte of its file, refused\n",
                static_cast<unsigned long long>(URF_MAX_PIXELS_PER_BYTE));
        reason = "document-unprintable-error";
        break;
      case urf_status::timed_out:
        // No keyword names a time limit: the job is aborted by the system.
        log_job(M_ERROR_LEVEL, j->id, " took longer than %lld seconds to convert, aborted\n",
                static_cast<long long>(URF_CONVERSION_TIME_LIMIT.count()));
        break;
      default: break;
      }
      if (result != 0)
        spool_file_remove(output);
    }
    if (result == 0)
    {
      log_write(M_INF_LEVEL, "urf ==> pdf, success\n");
      spool_file_remove(input);
      char *pdf = strdup(output);
      service_write_guard guard(printer->rwlock);
      free(j->filename);
      j->filename = pdf;
      j->format = "application/pdf";
    }
    else
    {
      converted_failed = true;
      spool_file_remove(input);
      service_write_guard guard(printer->rwlock);
      if (j->cancel)
      {
        log_write(M_INF_LEVEL, "urf ==> pdf, canceled\n");
        if (j->state < IPP_JSTATE_CANCELED)
          set_job_state_locked(j, IPP_JSTATE_CANCELED);
      }
      else
      {
        log_write(M_ERROR_LEVEL, "urf ==> pdf, failed (%s)\n",
                  reason ? reason : "aborted-by-system");
        j->abort_reason = reason;
        if (j->state < IPP_JSTATE_CANCELED)
          set_job_state_locked(j, IPP_JSTATE_ABORTED);
      }
      state = j->state;
    }
  }

  if (state == IPP_JSTATE_CANCELED)
  {
    // Canceled before its hand-over: the document is not printed.
    log_job(M_INF_LEVEL, j->id, " was canceled before processing\n");
    {
      service_read_guard guard(printer->rwlock);
      snprintf(input, sizeof(input), "%s", j->filename ? j->filename : "");
    }
    if (input[0])
      spool_file_remove(input);
    // The host heard that this document was coming: it hears that it ended.
    tell_job_aborted(srv, j);
  }
  else if (converted_failed)
    tell_job_aborted(srv, j);
  else if (srv->did_receive_job)
    srv->did_receive_job(srv->user_data, j);

  {
    service_write_guard guard(printer->rwlock);
    printer->state = IPP_PSTATE_IDLE;
    // A job already canceled or aborted keeps that outcome; one the host took ends when the
    // host is done with it (end_job_processing).
    if (j->state < IPP_JSTATE_PROCESSING)
      set_job_state_locked(j, j->cancel ? IPP_JSTATE_CANCELED : IPP_JSTATE_COMPLETED);
    if (printer->active_job == j)
      printer->active_job = nullptr;
  }
  log_write(M_INF_LEVEL, "process_job==>end\n");
  return 0;
}

void *process_job_thread(void *data)
{
  job *j = static_cast<job *>(data);
  dnsservice *printer = j->dnsservice;
  process_job(j);
  job_release(j);
  dnsservice_release(printer);
  return nullptr;
}
