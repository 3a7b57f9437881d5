// A host for service tests: a real server on a free loopback port with a private spool
// folder, printers added directly (no DNS-SD), and the service callbacks recorded.
#ifndef VELMORA_TESTS_SERVICE_TEST_HOST_H
#define VELMORA_TESTS_SERVICE_TEST_HOST_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>

#include "service/ipp_service.h"

// One callback as the host saw it.
struct job_event
{
  std::string kind;         // "will", "did" or "abort"
  int id = 0;               // job id
  std::string name;         // job name
  std::string format;       // document format
  std::string filename;     // spool file ("" when none)
  std::string printer_name; // the job's printer
  int state = 0;            // job state at the callback
  bool file_exists = false; // the spool file existed at the callback
  std::string content;      // the file's bytes at "did" (when keep_content is set)
};

// The printer description a registered printer gets (create_printer_attributes), for a
// printer added without DNS-SD.
ipp_t *test_printer_attributes(const char *hostname, int port, const char *resource,
                               const char *name, const char *pdl, int color, int duplex);

class test_host
{
public:
  // Starts a server on a free port with its own spool folder (made in spool_parent); pdl is
  // the accepted formats; tune may change the server's limits (or spool folder) before its
  // loop starts.
  explicit test_host(const char *pdl = "application/pdf,image/jpeg,image/png,image/urf,"
                                       "application/octet-stream",
                     const std::function<void(server *)> &tune = {},
                     const std::string &spool_parent = "/tmp");
  ~test_host();

  // Adds a printer named name at resource path rp (without the leading "/").
  dnsservice *add_printer(const std::string &name, const std::string &rp);

  // Waits (at most timeout_ms) until count events of kind were recorded.
  bool wait_events(const std::string &kind, size_t count, int timeout_ms = 10000);
  std::vector<job_event> events();
  std::vector<job_event> events(const std::string &kind);

  // A connection to the server (127.0.0.1 or ::1).
  http_t *connect(bool ipv6 = false);
  std::string printer_uri(const std::string &rp, bool ipv6 = false) const;

  server *srv = nullptr;
  int port = 0;
  std::string spool;
  bool keep_content = false;         // copy the spool file's bytes into "did" events
  std::function<void(job *)> on_did; // extra work in did_receive_job (runs on the job thread)

private:
  static void will_cb(void *host, job *j);
  static void did_cb(void *host, job *j);
  static void abort_cb(void *host, job *j);
  void record(const char *kind, job *j);

  std::thread loop;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<job_event> recorded;
};

// A free TCP port on the loopback interfaces (bind to port 0).
int free_port();

// Files in a folder (names only), sorted.
std::vector<std::string> list_dir(const std::string &dir);

// Reads a whole file ("" when missing).
std::string read_file(const std::string &path);

// Runs process_ipp on request (adopted) as if it had arrived at path on a connection of srv,
// with body as the rest of the request body; returns the parsed IPP answer or none.
ipp_t *process_direct(server *srv, const char *path, ipp_t *request, const std::string &body);

// Feeds raw bytes of an HTTP request to process_http on a connection of srv, and returns
// what the service wrote back.
std::string process_http_bytes(server *srv, const std::string &bytes);
#endif
