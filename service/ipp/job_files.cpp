// Job files: spool paths, typing and checking documents, and storing them from a request body
// or a URI.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cups/cups.h>

#include "diagnostics/log.h"
#include "service/ipp/ipp_jobs.h"
#include "service/ipp/ipp_operations.h"
#include "text/utf8_text.h"

namespace {

const unsigned char HEIC_ISOM[16] = {0x00, 0x00, 0x00, 0x12, 0x66, 0x74, 0x79, 0x70,
                                     0x69, 0x73, 0x6F, 0x6D, 0x00, 0x00, 0x00, 0x00};
const unsigned char HEIC_MOOV[16] = {0x00, 0x00, 0x00, 0x12, 0x66, 0x74, 0x79, 0x70,
                                     0x6D, 0x6F, 0x6F, 0x76, 0x00, 0x00, 0x00, 0x00};

// The 16 header bytes as "\ooo" (octal) and "XX" (hexadecimal) texts for the log.
void log_header(const char *octal_format, const char *hex_format, const unsigned char *header)
{
  char octal[16 * 4 + 1], hex[16 * 2 + 1];
  for (int i = 0; i < 16; i++)
  {
    snprintf(octal + i * 4, 5, "\\%3o", header[i]);
    snprintf(hex + i * 2, 3, "%2X", header[i]);
  }
  log_write(M_INF_LEVEL, octal_format, octal);
  log_write(M_INF_LEVEL, hex_format, hex);
}

// The job's document is about to be written by this thread: opens the stream under the
// printer's lock so that Cancel-Job sees a receiving job.
void begin_receiving(job *j, FILE *spool)
{
  service_write_guard guard(j->dnsservice->rwlock);
  j->spool = spool;
  j->receiving = 1;
}

// Ends receiving: the stream is closed by the caller; the job takes its new state, unless it
// has ended meanwhile (aborted as stalled): an ended job never turns back to pending. Returns
// 1 when the job took the state.
int end_receiving(job *j, ipp_jstate_t state)
{
  service_write_guard guard(j->dnsservice->rwlock);
  j->spool = nullptr;
  j->receiving = 0;
  int taken = j->state < IPP_JSTATE_CANCELED;
  if (taken)
    set_job_state_locked(j, state);
  return taken;
}

// A failed store: closes (when open) and removes the partial file, aborts the job.
void abort_store(job *j, FILE *spool)
{
  if (spool)
    fclose(spool);
  if (j->filename)
    spool_file_remove(j->filename);
  end_receiving(j, IPP_JSTATE_ABORTED);
}

void set_filename(job *j, const char *path)
{
  char *copy = strdup(path);
  service_write_guard guard(j->dnsservice->rwlock);
  free(j->filename);
  j->filename = copy;
}

void name_untitled(job *j)
{
  service_rwlock_write(&j->dnsservice->rwlock);
  char *old = nullptr;
  if (!j->name || !j->name[0])
  {
    old = j->name;
    j->name = strdup("Untitled");
  }
  service_rwlock_unlock(&j->dnsservice->rwlock);
  free(old);
}

// Attempts at claiming a free spool path; when all fail the file is not created.
constexpr int SPOOL_CREATE_ATTEMPTS = 64;

// Creates the spool file at path, readable by this account only (SPOOL_FILE_MODE), and opens
// it "wb+"; none when a file (or a link) is there already (errno EEXIST) or it fails.
FILE *spool_file_create(const char *path)
{
  if (!utf8_is_valid(path))
  {
    errno = EILSEQ;
    return nullptr;
  }
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, SPOOL_FILE_MODE);
  if (fd < 0)
    return nullptr;
  FILE *file = fdopen(fd, "wb+");
  if (!file)
  {
    int error = errno;
    close(fd);
    unlink(path);
    errno = error;
  }
  return file;
}

// Opens a new spool file "wb+" at the path that next_path writes into path (the next free
// one each time). The path is claimed by creating the file exclusively: a job that took the
// same name a moment earlier makes this one move on to the next free name instead of writing
// into the other job's file, and a symbolic link planted at the name is never followed. When
// no name can be claimed the answer is none (errno EEXIST): a file that is not ours is never
// opened.
template <typename NextPath> FILE *open_new_spool(char *path, size_t size, NextPath next_path)
{
  for (int attempt = 0; attempt < SPOOL_CREATE_ATTEMPTS; attempt++)
  {
    next_path(path, size);
    FILE *spool = spool_file_create(path);
    if (spool || errno != EEXIST)
      return spool;
  }
  errno = EEXIST;
  return nullptr;
}

// The IPP status for a failed write: a full disk (or file size limit) is temporary.
ipp_status_t write_error_status(int error)
{
  return error == ENOSPC || error == EFBIG || error == EDQUOT ? IPP_STATUS_ERROR_TEMPORARY
                                                              : IPP_STATUS_ERROR_INTERNAL;
}

} // namespace

FILE *create_free_spool_file(char *path, size_t size, const char *format, const char *directory,
                             const char *name)
{
  return open_new_spool(
      path, size, [&](char *p, size_t n) { find_free_spool_path(p, n, format, directory, name); });
}

int spool_file_exists(const char *path)
{
  // lstat: a symbolic link, even one pointing nowhere, takes its name.
  struct stat st;
  return utf8_is_valid(path) && lstat(path, &st) == 0;
}

FILE *spool_file_open(const char *path, const char *mode)
{
  if (!utf8_is_valid(path))
  {
    errno = EILSEQ;
    return nullptr;
  }
  return fopen(path, mode);
}

int spool_file_remove(const char *path)
{
  if (!utf8_is_valid(path))
  {
    errno = EILSEQ;
    return 0;
  }
  return unlink(path) == 0;
}

const char *spool_extension(const char *format, int send_document)
{
  if (!format)
    return "prn";
  if (!strcasecmp(format, "image/jpeg"))
    return "jpg";
  if (!strcasecmp(format, "image/png"))
    return "png";
  if (!strcasecmp(format, "image/bmp"))
    return "bmp";
  if (!strcasecmp(format, "image/heic"))
    return "heic";
  if (!strcasecmp(format, "image/urf"))
    return "urf";
  if (!strcasecmp(format, "image/pwg-raster"))
    return send_document ? "ras" : "prn";
  if (!strcasecmp(format, "application/pdf") || !strcasecmp(format, "application/vnd.cups-pdf"))
    return "pdf";
  if (!strcasecmp(format, "application/postscript") ||
      !strcasecmp(format, "application/vnd.cups-postscript"))
    return "ps";
  return "prn";
}

void make_spool_path(char *path, size_t size, const char *format, const char *directory,
                     const char *name)
{
  char dir[SPOOL_PATH_MAX];
  snprintf(dir, sizeof(dir), "%s", directory ? directory : "");
  size_t len = strlen(dir);
  if (len > 0 && (dir[len - 1] == '/' || dir[len - 1] == '\\'))
    dir[len - 1] = '\0';
  snprintf(path, size, "%s/%s.%s", dir, name, spool_extension(format, 0));
  log_write(M_INF_LEVEL, "Make path:%s\n", path);
}

namespace {

// The name without a trailing "." + extension (ASCII case ignored; "jpeg" counts as "jpg"),
// so that a job named "report.pdf" is stored as "report.pdf", not "report.pdf.pdf". A name
// that is nothing but the extension keeps it.
std::string without_extension(const char *name, const char *extension)
{
  std::string base = name ? name : "";
  const char *spellings[] = {extension, !strcmp(extension, "jpg") ? "jpeg" : nullptr};
  for (const char *spelling : spellings)
  {
    size_t ext_len = spelling ? strlen(spelling) : 0;
    if (ext_len && base.size() > ext_len + 1 && base[base.size() - ext_len - 1] == '.' &&
        ascii_equal_ignoring_case(std::string_view(base).substr(base.size() - ext_len), spelling))
    {
      base.resize(base.size() - ext_len - 1);
      break;
    }
  }
  return base;
}

} // namespace

void find_free_spool_path(char *path, size_t size, const char *format, const char *directory,
                          const char *given)
{
  std::string base = without_extension(given, spool_extension(format, 0));
  const char *name = base.c_str();
  make_spool_path(path, size, format, directory, name);
  for (int number = 2; number <= SPOOL_COLLISION_MAX; number++)
  {
    if (!utf8_is_valid(path) || !spool_file_exists(path))
      return;
    char numbered[JOB_NAME_MAX + 16];
    snprintf(numbered, sizeof(numbered), "%s %d", name, number);
    make_spool_path(path, size, format, directory, numbered);
  }
}

void create_job_filename(server *srv, job *j, char *path, size_t size)
{
  log_write(M_INF_LEVEL, "create_job_filename()\n");
  const char *ext = spool_extension(j->format, 1);
  char safe[JOB_NAME_MAX + 1];
  snprintf(safe, sizeof(safe), "%s", without_extension(j->name, ext).c_str());
  for (char *p = safe; *p; p++)
    if (strchr("<>:\"/\\|?*", *p))
      *p = '_';
  log_write(M_INF_LEVEL, "safe_name: %s\n", safe);
  const char *dir = srv->directory ? srv->directory : "";
  size_t len = strlen(dir);
  const char *slash = len > 0 && dir[len - 1] == '/' ? "" : "/";
  snprintf(path, size, "%s%s%s.%s", dir, slash, safe, ext);
  for (int number = 2; number <= SPOOL_COLLISION_MAX && spool_file_exists(path); number++)
    snprintf(path, size, "%s%s%s %d.%s", dir, slash, safe, number, ext);
}

int heic_header(const unsigned char h[16])
{
  if (!memcmp(h, HEIC_ISOM, 16) || !memcmp(h, HEIC_MOOV, 16))
    return 1;
  // An ISO base media file whose major brand is one of HEIF's image brands: what cameras and
  // phones write ("heic" with its "mif1" compatible brand, and the others of HEIF).
  if (memcmp(h + 4, "ftyp", 4))
    return 0;
  for (const char *brand : {"heic", "heix", "mif1", "msf1"})
    if (!memcmp(h + 8, brand, 4))
      return 1;
  return 0;
}

int jpeg_header(const unsigned char *h, size_t size)
{
  if (size < 4 || h[0] != 0xFF || h[1] != 0xD8 || h[2] != 0xFF)
    return 0;
  // Fill bytes (0xFF) may come before the marker's code.
  size_t i = 3;
  while (i < size && h[i] == 0xFF)
    i++;
  if (i == size)
    return 0;
  // A marker that may follow SOI: 0xC0-0xFE, but neither a restart marker (0xD0-0xD7),
  // another SOI nor EOI.
  unsigned char code = h[i];
  return code >= 0xC0 && code != 0xFF && !(code >= 0xD0 && code <= 0xD9);
}

const char *auto_type_print_job(const unsigned char h[16])
{
  if (!memcmp(h, "%PDF", 4))
    return "application/pdf";
  if (!memcmp(h, "%!", 2))
    return "application/postscript";
  if (!memcmp(h, "BM", 2))
    return "image/bmp";
  if (jpeg_header(h, 16))
    return "image/jpeg";
  if (heic_header(h))
    return "image/heic";
  if (h[0] == 0x89 && h[1] == 'P' && h[2] == 'N' && h[3] == 'G')
    return "image/png";
  if (!memcmp(h, "UNIRAST", 7))
    return "image/urf";
  if (!memcmp(h, "RaS2", 4))
    return "image/pwg-raster";
  return nullptr;
}

const char *auto_type_send_document(const unsigned char h[7])
{
  if (!memcmp(h, "%PDF", 4))
    return "application/pdf";
  if (!memcmp(h, "%!", 2))
    return "application/postscript";
  if (jpeg_header(h, 7))
    return "image/jpeg";
  if (h[0] == 0x89 && h[1] == 'P' && h[2] == 'N' && h[3] == 'G')
    return "image/png";
  if (!memcmp(h, "UNIRAST", 7))
    return "image/urf";
  if (!memcmp(h, "RaS2", 4))
    return "image/pwg-raster";
  return nullptr;
}

int printer_takes_format(dnsservice *printer, const char *format)
{
  if (!printer || !format || !strcasecmp(format, "application/octet-stream"))
    return 0;
  int listed = 0;
  service_write_guard guard(printer->rwlock);
  ipp_attribute_t *supported =
      printer->attrs
          ? ippFindAttribute(printer->attrs, "document-format-supported", IPP_TAG_MIMETYPE)
          : nullptr;
  for (int i = 0; supported && i < ippGetCount(supported) && !listed; i++)
  {
    const char *value = ippGetString(supported, i, nullptr);
    listed = value && !strcasecmp(value, format);
  }
  return listed;
}

void tell_job_aborted(server *srv, job *j)
{
  if (srv->did_abort_job)
    srv->did_abort_job(srv->user_data, j);
}

int valid_job_document(job *j)
{
  FILE *f = j->filename ? spool_file_open(j->filename, "rb") : nullptr;
  if (!f)
  {
    log_write(M_ERROR_LEVEL, "Unable to open print file\n");
    return 0;
  }
  unsigned char h[16] = {0};
  size_t got = fread(h, 1, sizeof(h), f);
  (void)got;
  log_header("valid, header1:%s\n", "valid, header2:%s\n", h);
  if (fseeko(f, 0, SEEK_END) != 0)
  {
    log_write(M_ERROR_LEVEL, "Seek file %s failed:%s\n", j->filename, strerror(errno));
    fclose(f);
    return 0;
  }
  off_t size = ftello(f);
  fclose(f);
  if (size < 1)
  {
    log_write(M_ERROR_LEVEL, "Warnning, The file size is zero:%s\n", j->filename);
    return 0;
  }

  const char *format = j->format ? j->format : "";
  int valid = 1;
  if (!strcasecmp(format, "image/jpeg"))
    valid = jpeg_header(h, sizeof(h));
  else if (!strcasecmp(format, "image/png"))
    valid = h[0] == 0x89 && h[1] == 'P' && h[2] == 'N' && h[3] == 'G';
  else if (!strcasecmp(format, "image/bmp"))
    valid = h[0] == 'B' && h[1] == 'M';
  else if (!strcasecmp(format, "image/heic"))
    valid = heic_header(h);
  else if (!strcasecmp(format, "image/urf"))
    valid = !memcmp(h, "UNIRAST", 7) || (h[0] == '\n' && !memcmp(h + 1, "UNIRAST", 7));
  else if (!strcasecmp(format, "image/pwg-raster"))
    valid = !memcmp(h, "RaS2", 4);
  else if (!strcasecmp(format, "application/pdf") ||
           !strcasecmp(format, "application/vnd.cups-pdf"))
    valid = !memcmp(h, "%PDF", 4) || (h[0] == '\n' && !memcmp(h + 1, "%PDF", 4));
  else if (!strcasecmp(format, "application/postscript") ||
           !strcasecmp(format, "application/vnd.cups-postscript"))
    valid = !memcmp(h, "%!", 2) || (h[0] == '\n' && !memcmp(h + 1, "%!", 2));
  log_write(M_INF_LEVEL, "valid_job_document:%d\n", valid);
  return valid;
}

namespace {

// Print-Job and Print-URI: creates the job's spool file under a free name, marks the job
// receiving and tells the host. None (answered, job aborted) when the file can't be created.
FILE *open_print_spool(client *c, job *j)
{
  name_untitled(j);
  if (!spool_has_room(c->server->directory, c->server->limits.spool_min_free))
  {
    end_receiving(j, IPP_JSTATE_ABORTED);
    log_write(M_ERROR_LEVEL, "Not enough free space in the spool folder for job #%d\n", j->id);
    respond_ipp(c, IPP_STATUS_ERROR_TEMPORARY, "Not enough free space for the print file.");
    return nullptr;
  }
  char path[SPOOL_PATH_MAX];
  FILE *spool =
      create_free_spool_file(path, sizeof(path), j->format, c->server->directory, j->name);
  set_filename(j, path);
  if (!spool)
  {
    int error = errno;
    end_receiving(j, IPP_JSTATE_ABORTED);
    respond_ipp(c, IPP_STATUS_ERROR_INTERNAL, "Unable to create print file: %s", strerror(error));
    return nullptr;
  }
  begin_receiving(j, spool);
  server *srv = c->server;
  if (srv->will_receive_job)
    srv->will_receive_job(srv->user_data, j);
  return spool;
}

// Appends one block of the document; *stored counts the document's bytes so far. A failed
// write, a document past its size limit, a spool folder running out of room or a job that
// ended meanwhile (aborted as stalled) aborts the store (the partial file is deleted) and
// answers it; 0 then.
int append_to_spool(client *c, job *j, FILE *spool, const void *data, size_t size,
                    long long *stored)
{
  const server_limits &limits = c->server->limits;
  long long before = *stored;
  *stored += (long long)size;
  if (j->state >= IPP_JSTATE_CANCELED)
  {
    abort_store(j, spool);
    log_job(M_ERROR_LEVEL, j->id, " ended while its document was received\n");
    respond_ipp(c, IPP_STATUS_ERROR_INTERNAL, "Job #%d was aborted.", j->id);
    return 0;
  }
  if (limits.document_max_bytes > 0 && *stored > limits.document_max_bytes)
  {
    abort_store(j, spool);
    log_job(M_ERROR_LEVEL, j->id, ": document larger than %lld bytes, aborted\n",
            limits.document_max_bytes);
    respond_ipp(c, IPP_STATUS_ERROR_REQUEST_ENTITY, "Document is too large.");
    return 0;
  }
  if (before / SPOOL_CHECK_BYTES != *stored / SPOOL_CHECK_BYTES &&
      !spool_has_room(c->server->directory, limits.spool_min_free))
  {
    abort_store(j, spool);
    log_job(M_ERROR_LEVEL, j->id, ": the spool folder is nearly full, aborted\n");
    respond_ipp(c, IPP_STATUS_ERROR_TEMPORARY, "Not enough free space for the print file.");
    return 0;
  }
  if (fwrite(data, 1, size, spool) != size)
  {
    int error = errno;
    abort_store(j, spool);
    log_write(M_ERROR_LEVEL, "Unable to write print file: %s\n", strerror(error));
    respond_ipp(c, write_error_status(error), "Unable to write print file: %s", strerror(error));
    return 0;
  }
  j->progress_time = time(nullptr);
  return 1;
}

// What copy_body_to_spool ran into.
enum body_copy
{
  BODY_COPIED,      // the body was read to its end and written
  BODY_READ_FAILED, // reading failed (*error tells why); the store is left to the caller
  BODY_STORE_ENDED, // append_to_spool aborted the store and answered
};

// Reads the rest of the request body into the spool file in blocks of block_size.
body_copy copy_body_to_spool(client *c, job *j, FILE *spool, size_t block_size, int *error)
{
  std::vector<unsigned char> block(block_size);
  long long stored = 0;
  for (;;)
  {
    ssize_t n = wire_read(&c->wire, block.data(), block.size());
    if (n == 0)
      return BODY_COPIED;
    if (n < 0)
    {
      *error = errno;
      return BODY_READ_FAILED;
    }
    if (!append_to_spool(c, j, spool, block.data(), (size_t)n, &stored))
      return BODY_STORE_ENDED;
  }
}

// A store that failed after the host heard will_receive_job: the host hears of the end too,
// so that every document it was told about is matched by a receive or an abort. 0.
int store_failed(client *c, job *j)
{
  tell_job_aborted(c->server, j);
  return 0;
}

// Closes the complete document; the job is then pending. A failed close (the last bytes
// could not be written) aborts and answers the store; 0 then.
int finish_spool(client *c, job *j, FILE *spool)
{
  if (fclose(spool) != 0)
  {
    int error = errno;
    abort_store(j, nullptr);
    respond_ipp(c, write_error_status(error), "Unable to write print file: %s", strerror(error));
    return 0;
  }
  if (!end_receiving(j, IPP_JSTATE_PENDING))
  {
    // The job ended while its last bytes arrived: its file goes.
    if (j->filename)
      spool_file_remove(j->filename);
    respond_ipp(c, IPP_STATUS_ERROR_INTERNAL, "Job #%d was aborted.", j->id);
    return 0;
  }
  return 1;
}

} // namespace

int store_print_document(client *c, job *j)
{
  FILE *spool = open_print_spool(c, j);
  if (!spool)
    return 0;

  int error = 0;
  body_copy copied = copy_body_to_spool(c, j, spool, PRINT_BLOCK_SIZE, &error);
  if (copied == BODY_READ_FAILED)
  {
    abort_store(j, spool);
    log_write(M_ERROR_LEVEL, "Unable to read print file: %s\n", strerror(error));
    respond_ipp(c, IPP_STATUS_ERROR_INTERNAL, "Unable to read print file.");
  }
  if (copied != BODY_COPIED)
    return store_failed(c, j);
  return finish_spool(c, j, spool) ? 1 : store_failed(c, j);
}

int store_uri_document(client *c, job *j, const char *uri, const char *scheme, const char *host,
                       int port, const char *resource)
{
  (void)uri;
  FILE *spool = open_print_spool(c, j);
  if (!spool)
    return 0;

  if (strcmp(scheme, "http"))
  {
    // Only "http" gets this far (the operation refuses every other scheme).
    abort_store(j, spool);
    respond_ipp(c, IPP_STATUS_ERROR_URI_SCHEME, "URI scheme \"%s\" not supported.", scheme);
    return store_failed(c, j);
  }

  long long stored = 0;
  uri_fetch_result fetched =
      uri_fetch(c->server->fetch, host, port, resource, [&](const void *data, size_t size) {
        return append_to_spool(c, j, spool, data, size, &stored) != 0;
      });
  if (fetched == URI_FETCH_SINK_FAILED)
    return store_failed(c, j); // append_to_spool has aborted the store and answered
  if (fetched != URI_FETCH_OK)
  {
    // One text for every failure: what the fetch ran into stays in the log, so that a client
    // cannot use the answers to map hosts and ports.
    abort_store(j, spool);
    respond_ipp(c, IPP_STATUS_ERROR_DOCUMENT_ACCESS, "%s", URI_FETCH_ERROR_TEXT);
    return store_failed(c, j);
  }
  return finish_spool(c, j, spool) ? 1 : store_failed(c, j);
}

int store_send_document(client *c, job *j)
{
  server *srv = c->server;
  name_untitled(j);
  log_write(M_INF_LEVEL, "job->name:%s\n", j->name);
  log_write(M_INF_LEVEL, "job->format:%s\n", j->format);
  if (!spool_has_room(srv->directory, srv->limits.spool_min_free))
  {
    end_receiving(j, IPP_JSTATE_ABORTED);
    log_write(M_ERROR_LEVEL, "Not enough free space in the spool folder for job #%d\n", j->id);
    respond_ipp(c, IPP_STATUS_ERROR_TEMPORARY, "Not enough free space for the print file.");
    // The host has not heard of this document (no will_receive_job): no abort either.
    return 0;
  }
  char path[SPOOL_PATH_MAX];
  FILE *spool = open_new_spool(path, sizeof(path), [&](char *p, size_t n) {
    create_job_filename(srv, j, p, n);
    log_write(M_INF_LEVEL, "ready to create print name: %s\n", j->name);
    log_write(M_INF_LEVEL, "ready to create print file: %s\n", p);
  });
  set_filename(j, path);
  if (!spool)
  {
    int error = errno;
    end_receiving(j, IPP_JSTATE_ABORTED);
    log_write(M_ERROR_LEVEL, "Unable to create print file(%s): %s\n", path, strerror(error));
    respond_ipp(c, IPP_STATUS_ERROR_INTERNAL, "Unable to create print file: %s", strerror(error));
    return 0;
  }
  begin_receiving(j, spool);
  if (srv->will_receive_job)
    srv->will_receive_job(srv->user_data, j);
  log_write(M_INF_LEVEL, "ready to http read print file: %s\n", path);

  int error = 0;
  body_copy copied = copy_body_to_spool(c, j, spool, SEND_BLOCK_SIZE, &error);
  if (copied == BODY_READ_FAILED)
  {
    log_write(M_ERROR_LEVEL, "Got an error while reading the print data, so abort this job: %s\n",
              j->name);
    abort_store(j, spool);
    respond_ipp(c, IPP_STATUS_ERROR_INTERNAL, "Unable to read print file.");
  }
  if (copied != BODY_COPIED)
    return store_failed(c, j);
  log_write(M_INF_LEVEL, "httpRead2 - end: %d\n", 0);
  return finish_spool(c, j, spool) ? 1 : store_failed(c, j);
}
