// Jobs and job files: creating and finding jobs, naming and storing their documents in the
// spool directory, typing and checking documents, and handing finished documents to the host.
//
// Ownership
//   - A job is created by create_job inside its printer's `jobs` list, which holds one
//     reference; every thread that uses a job beyond a lookup holds one more (job_retain /
//     job_release) together with a reference to the job's printer. A job taken off the list
//     (pruning of old finished jobs) is freed by its last release; jobs still listed are freed
//     with their printer.
//   - Each printer keeps at most JOB_HISTORY_MAX finished jobs (state 7 or above); older ones
//     are taken off the list when a new job is created.
//
// Job states
//   - A job holds its printer (`active_job`) only while its document is received: once the
//     document is stored and valid the printer is free for the next job (release_received_job)
//     and the job is counted in the printer's `jobs_in_process` until it ends.
//   - The host takes a handed-over job with take_job_processing (state 5, processing) and ends
//     it with end_job_processing once it has printed, saved or opened the document (9), failed
//     (8) or stopped on Cancel-Job (7). A job the host does not take ends when process_job
//     returns (9, or 7 when canceled).
//
// Threads and locks
//   - create_job, find_job and the operations run on connection threads; process_job runs on
//     the connection thread (Print-Job, Print-URI) or on a thread of its own (Send-Document).
//   - The printer's `rwlock`, held for writing, guards the job list, `active_job` on creation,
//     every job state decision that can race another connection (claiming a job for a
//     Send-Document upload, Cancel-Job, Close-Job, late aborts, stall expiry, the end of a
//     job) and every walk of a listed job's `attrs` (libcups's attribute iteration moves a
//     cursor inside the message, so even readers of a shared message write to it).
//   - A document is written by exactly one thread: the one whose job is `receiving`.
//
// Paths are UTF-8 throughout; a path that is not valid UTF-8 is treated as a file that does
// not exist and can't be created or opened.
#ifndef VELMORA_SERVICE_IPP_JOBS_H
#define VELMORA_SERVICE_IPP_JOBS_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

#include "service/ipp_service.h"

// A job that holds its printer without progress (no document yet, stopped after Close-Job,
// or a document that stopped arriving) is aborted after this many seconds, and the printer
// is free again (server_limits.job_stall_timeout_s).
constexpr time_t JOB_STALL_TIMEOUT_S = 300;
// Largest document one job may store, in bytes (advertised as job-k-octets-supported in
// kilobytes). A longer body aborts the job with client-error-request-entity-too-large and its
// partial file is deleted.
constexpr long long DOCUMENT_MAX_BYTES = 1024LL * 1024 * 1024;
// A job is refused (server-error-temporary-error, which RFC 8011 names for a full disk) when
// the spool folder's file system has less free space than this, in bytes; a document being
// received is aborted, its partial file deleted, when the free space falls below it.
constexpr long long SPOOL_MIN_FREE_BYTES = 128LL * 1024 * 1024;
// While a document is received, the free space is checked again after every this many bytes.
constexpr long long SPOOL_CHECK_BYTES = 8LL * 1024 * 1024;
// Jobs of one printer whose document is stored and that have not ended yet (being converted,
// handed to the host, printed, saved or opened), at most; while this many are in process a
// new job for the printer is refused with server-error-busy, so that one printer's jobs can't
// take every job thread of the host (server_limits.printer_jobs_in_process).
constexpr int PRINTER_JOBS_IN_PROCESS_MAX = 4;
// Finished jobs kept per printer; older finished records are freed.
constexpr int JOB_HISTORY_MAX = 500;
// Longest job name kept, in bytes.
constexpr size_t JOB_NAME_MAX = 127;
// Longest name and text values in IPP (RFC 8011 5.1.2, 5.1.3), in bytes: a value mended into
// UTF-8 is cut to them.
constexpr size_t IPP_NAME_VALUE_MAX = 255;
constexpr size_t IPP_TEXT_VALUE_MAX = 1023;
// Size of path buffers, terminating zero included.
constexpr size_t SPOOL_PATH_MAX = 1024;
// Highest number appended to a spool name that is taken ("name 2" ... "name 32766").
constexpr int SPOOL_COLLISION_MAX = 32766;
// Receive blocks: Print-Job and Print-URI, Send-Document. Large blocks let a document go
// from the socket to the file in few calls; still nothing holds a whole document.
constexpr size_t PRINT_BLOCK_SIZE = 262144;
constexpr size_t SEND_BLOCK_SIZE = 262144;

// ---- Jobs ---------------------------------------------------------------------------------

// Creates a job in the client's printer from client->request. The job keeps only the
// attributes a job defines (job_attribute_kept) and the ones it sets itself: a client can't
// plant job-id, job-uri, job-state or other job description attributes. Returns the job with
// a reference for the caller, or none when the printer already has an active job below
// state 7 (after aborting one that stalled).
job *create_job(client *client);

// The job that the request names (job-uri, or job-id) in the client's printer, with a
// reference for the caller, or none.
job *find_job(client *client);

// 1 when a request attribute of this name is kept in a job's attributes: job template
// attributes, job-name, document-name, document-format and the format hints.
int job_attribute_kept(const char *name);

// Copies into a job's attrs (job group) the request's operation and job attributes that
// job_attribute_kept allows and that attrs does not hold yet. Name and text values that are
// not UTF-8 (a job-name in a legacy code page) are mended as file names are.
void copy_job_defined_attributes(ipp_t *attrs, ipp_t *request);

// The request's requesting-user-name (mended into UTF-8, at most IPP_NAME_VALUE_MAX bytes),
// or "anonymous" when it has none: a job's owner, and who asks to end a job.
std::string requesting_user_name(ipp_t *request);

// 1 when the client's request may end or change the job (Cancel-Job, Send-Document,
// Close-Job): it is the job's owner (RFC 8011 4.3.3): the user who signed in for a job sent
// with a login, else the requesting-user-name the job was created with; or the client is a
// local administrator (client_is_local_administrator). 0 otherwise (logged): the caller
// answers client-error-not-authorized.
int may_end_job(client *client, job *job);

// 1 when the spool folder's file system has at least min_free bytes free (or can't tell).
int spool_has_room(const char *directory, long long min_free);

void job_retain(job *job);
void job_release(job *job);

// A deep copy of the job's attributes (the request it was created from and its job
// attributes), taken under its printer's lock: the job's own message is shared with
// connection threads. The caller owns the copy (ippDelete).
ipp_t *copy_job_attrs(job *job);

// Sets a job's state (and completed_time for states 7 to 9) under its printer's lock. Every
// change of a job's state goes through these two; the _locked form is for callers that hold
// the printer's lock for writing already.
void set_job_state(job *job, ipp_jstate_t state);
void set_job_state_locked(job *job, ipp_jstate_t state);

// Aborts the printer's active job when it is in state 4 or 6 and has made no progress since
// now - the stall time-out (a job still receiving is aborted too: its writer sees the state,
// stops and deletes its file). The caller holds the printer's lock for writing. Returns 1
// when a job was aborted.
int expire_stalled_job_locked(dnsservice *printer, time_t now);

// Frees the printer of a job whose document is stored (it is no longer its active job) and
// counts the job in the printer's jobs_in_process until it ends.
void release_received_job(job *job);

// The host takes a handed-over job: state 5 and time-at-processing now. 0 when the job has
// ended meanwhile (canceled), and the host must not process it.
int take_job_processing(job *job);

// The host's outcome of a job it took: 9 when ok, else 8 with the job-state-reasons keyword
// reason (a constant; none for "aborted-by-system"); 7 whatever ok says when Cancel-Job set
// the job's `cancel`. A job that has ended already keeps its state. message (none: keep the
// job's) becomes its job-state-message.
void end_job_processing(job *job, int ok, const char *reason, const char *message = nullptr);

// Ends a job the host took in the given final state (7, 8 or 9) as the queue that printed it
// reports: reason (a constant, none for the state's own keyword) for an aborted job, message
// as its job-state-message. A job that has ended already keeps its state.
void end_job_as(job *job, ipp_jstate_t state, const char *reason, const std::string &message);

// While the host follows a job that another scheduler holds: the job stays processing with
// these job-state-reasons (none: job-printing) and job-state-message.
void set_job_progress(job *job, const std::vector<std::string> &reasons,
                      const std::string &message);

// The job's document has left the service (handed to a CUPS queue): it no longer counts
// against its printer's jobs in process, though it has not ended.
void leave_jobs_in_process(job *job);

// Hands the job to the host (after converting Apple raster or PWG raster into PDF). A job the
// host took stays in state 5 until end_job_processing; any other ends here: state 9, or 7 when
// a cancel was requested. A raster document that is not converted whole (cut off, refused, beyond
// the decoder's limits, declaring more pixels than its size allows, converting for longer than
// URF_CONVERSION_TIME_LIMIT, or the PDF could not be written) is never handed over: the job ends
// aborted with its job-state-reasons keyword in `abort_reason` (document-format-error,
// document-unprintable-error, or none for aborted-by-system), the host hears of it through
// did_abort_job, and the raster file and every intermediate file are removed. Cancel-Job stops a
// running conversion through the job's `cancel` flag; the job then ends canceled. A job canceled
// before its hand-over is not handed over; the host hears did_abort_job for it. Returns 0.
int process_job(job *job);

// Thread body for Send-Document: process_job on a job whose reference (and its printer's)
// the thread owns and releases.
void *process_job_thread(void *job);

// Cleans a job name (UTF-8) in place for use in a file name: colons and line feeds are
// removed; tab, every other control character (C0, DEL, C1), '"', '*', '/', '<', '>', '?',
// '\\' and '|' become '_'.
void replace_illegal_filename_chars(char *name);

// ---- Job files ----------------------------------------------------------------------------

// The spool file extension of a format for Print-Job/Print-URI (send_document 0) or
// Send-Document (send_document 1).
const char *spool_extension(const char *format, int send_document);

// Writes directory + "/" + name + "." + extension into path (one trailing "/" or "\\" of the
// directory is dropped).
void make_spool_path(char *path, size_t size, const char *format, const char *directory,
                     const char *name);

// A spool path for name and format that no file uses yet: name, then "name 2" ... up to
// "name 32766" (used even when taken). A name that already ends in the format's extension
// (ASCII case ignored) does not get it twice.
void find_free_spool_path(char *path, size_t size, const char *format, const char *directory,
                          const char *name);

// Received documents are readable by this account only (the opener and apps it starts run as
// it) until they are delivered: others of this machine never read them while they wait.
constexpr mode_t SPOOL_FILE_MODE = 0600;

// Creates and opens ("wb+") a new file at the free spool path for name and format (as
// find_free_spool_path), written into path, with SPOOL_FILE_MODE. The path is claimed by creating
// the file exclusively, so two jobs of the same name that arrive at once never share a file. None
// when the file can't be created (errno tells why; path holds the name tried).
FILE *create_free_spool_file(char *path, size_t size, const char *format, const char *directory,
                             const char *name);

// The free spool path of a Send-Document job (the extension is not doubled either).
void create_job_filename(server *server, job *job, char *path, size_t size);

// Document formats from the first bytes of a body; none when unknown. The Print-Job variant
// looks at 16 bytes and knows PDF, PostScript, BMP, JPEG, HEIC, PNG, URF and PWG raster; the
// Send-Document variant looks at 7 bytes and knows PDF, PostScript, JPEG, PNG, URF and PWG
// raster.
const char *auto_type_print_job(const unsigned char header[16]);
const char *auto_type_send_document(const unsigned char header[7]);

// 1 when the first size bytes of a file (4 at least) begin a JPEG image: the SOI marker
// (FF D8), then a marker that may follow it (FF, any fill bytes FF, then a code from C0 to FE
// other than a restart marker, SOI or EOI).
int jpeg_header(const unsigned char *header, size_t size);

// 1 when the first 16 bytes of a file are those of a HEIF image: an ISO media "ftyp" box whose
// major brand is heic, heix, mif1 or msf1 (or one of the two fixed signatures of older
// senders).
int heic_header(const unsigned char header[16]);

// 1 when the printer lists format (ASCII case ignored) in its document-format-supported and
// it names a type: application/octet-stream left after auto-typing means that the document's
// type could not be found from its first bytes, and such a document is not printed, saved or
// opened. Takes the printer's lock.
int printer_takes_format(dnsservice *printer, const char *format);

// 1 when the job's stored file fits its format, else 0.
int valid_job_document(job *job);

// File system calls on UTF-8 paths: 0 / none (errno EILSEQ) for a path that is not UTF-8.
int spool_file_exists(const char *path);
FILE *spool_file_open(const char *path, const char *mode);
int spool_file_remove(const char *path);

// ---- Storing documents (answer the request through respond_ipp on failure) ---------------

// Print-Job: stores the request body as the job's document. 1 when stored (state 3), 0 when
// storing failed (state 8, file removed, client answered).
int store_print_document(client *client, job *job);

// Print-URI: fetches uri (scheme "http") into the job's document through uri_fetch with the
// server's fetch policy (service/ipp/uri_fetch.h); same results.
int store_uri_document(client *client, job *job, const char *uri, const char *scheme,
                       const char *host, int port, const char *resource);

// Tells the host, when it listens, that a document announced by will_receive_job ended
// without being handed over (server.h's did_abort_job).
void tell_job_aborted(server *server, job *job);

// Send-Document: stores the request body; same results.
//
// Each of the three calls will_receive_job once the spool file is open, and from then on every
// failure calls did_abort_job, so that the host hears of the end of every document it was told
// about (process_job then hands a stored one over or, canceled, reports it aborted).
int store_send_document(client *client, job *job);

#endif
