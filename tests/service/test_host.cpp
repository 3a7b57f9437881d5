#include "tests/service/test_host.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

ipp_t *test_printer_attributes(const char *hostname, int port, const char *resource,
                               const char *name, const char *pdl, int color, int duplex)
{
  ipp_t *a = ippNew();
  char uri[1024], icon[1024], more[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, hostname, port, "%s/ipp",
                   resource);
  httpAssembleURIf(HTTP_URI_CODING_ALL, icon, sizeof(icon), "http", nullptr, hostname, port,
                   "%s/icon.png", resource);
  httpAssembleURIf(HTTP_URI_CODING_ALL, more, sizeof(more), "http", nullptr, hostname, port, "%s/",
                   resource);
  const ipp_tag_t P = IPP_TAG_PRINTER;

  std::vector<std::string> formats;
  std::stringstream list(pdl);
  for (std::string piece; std::getline(list, piece, ',');)
    formats.push_back(piece);
  std::vector<const char *> format_ptrs;
  for (auto &f : formats)
    format_ptrs.push_back(f.c_str());
  const char *format_default = formats.empty() ? "application/octet-stream" : formats[0].c_str();
  for (auto &f : formats)
    if (!strcasecmp(f.c_str(), "application/octet-stream"))
      format_default = f.c_str();

  static const char *charsets[] = {"us-ascii", "utf-8"};
  ippAddStrings(a, P, IPP_TAG_CHARSET, "charset-supported", 2, nullptr, charsets);
  ippAddString(a, P, IPP_TAG_CHARSET, "charset-configured", nullptr, "utf-8");
  ippAddBoolean(a, P, "color-supported", (char)(color > 0));
  ippAddString(a, P, IPP_TAG_KEYWORD, "compression-supported", nullptr, "none");
  ippAddInteger(a, P, IPP_TAG_INTEGER, "copies-default", 1);
  ippAddRange(a, P, "copies-supported", 1, 999);
  ippAddString(a, P, IPP_TAG_MIMETYPE, "document-format-default", nullptr, format_default);
  ippAddStrings(a, P, IPP_TAG_MIMETYPE, "document-format-supported", (int)format_ptrs.size(),
                nullptr, format_ptrs.data());
  ippAddInteger(a, P, IPP_TAG_ENUM, "finishings-default", IPP_FINISHINGS_NONE);
  ippAddInteger(a, P, IPP_TAG_ENUM, "finishings-supported", IPP_FINISHINGS_NONE);
  ippAddString(a, P, IPP_TAG_LANGUAGE, "generated-natural-language-supported", nullptr, "en");
  static const char *versions[] = {"1.0", "1.1", "2.0", "2.1"};
  ippAddStrings(a, P, IPP_TAG_KEYWORD, "ipp-versions-supported", 4, nullptr, versions);
  static const char *creation[] = {"copies", "finishings", "ipp-attribute-fidelity",
                                   "job-hold-until", "job-name", "job-priority", "job-sheets",
                                   "media", "media-col", "multiple-document-handling",
                                   "orientation-requested", "page-ranges", "print-quality",
                                   "printer-resolution", "sides"};
  ippAddStrings(a, P, IPP_TAG_KEYWORD, "job-creation-attributes-supported",
                (int)(sizeof(creation) / sizeof(*creation)), nullptr, creation);
  ippAddRange(a, P, "job-k-octets-supported", 0, INT32_MAX);
  ippAddInteger(a, P, IPP_TAG_INTEGER, "job-priority-default", 50);
  ippAddInteger(a, P, IPP_TAG_INTEGER, "job-priority-supported", 100);
  ippAddString(a, P, IPP_TAG_NAME, "job-sheets-default", nullptr, "none");
  ippAddString(a, P, IPP_TAG_NAME, "job-sheets-supported", nullptr, "none");

  struct size
  {
    const char *name;
    int width, length;
  } sizes[] = {{"iso_a4_210x297mm", 21000, 29700},
               {"na_letter_8.5x11in", 21590, 27940},
               {"na_legal_8.5x14in", 21590, 35560},
               {"iso_a5_148x210mm", 14800, 21000},
               {"na_index-4x6_4x6in", 10160, 15240}};
  std::vector<const char *> size_names;
  std::vector<ipp_t *> cols;
  for (const size &s : sizes)
  {
    size_names.push_back(s.name);
    for (int margin : {635, 0})
    {
      ipp_t *col = ippNew();
      ipp_t *dims = ippNew();
      ippAddInteger(dims, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", s.width);
      ippAddInteger(dims, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", s.length);
      ippAddCollection(col, IPP_TAG_ZERO, "media-size", dims);
      ippDelete(dims);
      for (const char *m : {"media-bottom-margin", "media-left-margin", "media-right-margin",
                            "media-top-margin"})
        ippAddInteger(col, IPP_TAG_ZERO, IPP_TAG_INTEGER, m, margin);
      ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, "auto");
      ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-type", nullptr, "auto");
      cols.push_back(col);
    }
  }
  ippAddInteger(a, P, IPP_TAG_INTEGER, "media-bottom-margin-supported", 0);
  ippAddString(a, P, IPP_TAG_KEYWORD, "media-type-default", nullptr, "auto");
  ippAddString(a, P, IPP_TAG_KEYWORD, "media-type-supported", nullptr, "auto");
  ippAddString(a, P, IPP_TAG_KEYWORD, "media-source-default", nullptr, "auto");
  ippAddString(a, P, IPP_TAG_KEYWORD, "media-source-supported", nullptr, "auto");
  ippAddCollection(a, P, "media-col-default", cols[0]);
  ippAddString(a, P, IPP_TAG_KEYWORD, "media-default", nullptr, sizes[0].name);
  ippAddCollections(a, P, "media-col-database", (int)cols.size(), (const ipp_t **)cols.data());
  ippAddCollections(a, P, "media-col-ready", (int)cols.size(), (const ipp_t **)cols.data());
  for (ipp_t *col : cols)
    ippDelete(col);
  static const char *col_supported[] = {"media-bottom-margin", "media-left-margin",
                                        "media-right-margin",  "media-size",
                                        "media-source",        "media-top-margin",
                                        "media-type"};
  ippAddStrings(a, P, IPP_TAG_KEYWORD, "media-col-supported", 7, nullptr, col_supported);
  ippAddStrings(a, P, IPP_TAG_KEYWORD, "media-ready", (int)size_names.size(), nullptr,
                size_names.data());
  ippAddStrings(a, P, IPP_TAG_KEYWORD, "media-supported", (int)size_names.size(), nullptr,
                size_names.data());
  ippAddInteger(a, P, IPP_TAG_INTEGER, "media-left-margin-supported", 0);
  ippAddInteger(a, P, IPP_TAG_INTEGER, "media-right-margin-supported", 0);
  ippAddInteger(a, P, IPP_TAG_INTEGER, "media-top-margin-supported", 0);
  ippAddBoolean(a, P, "multiple-document-jobs-supported", 0);
  ippAddString(a, P, IPP_TAG_LANGUAGE, "natural-language-configured", nullptr, "en");
  ippAddInteger(a, P, IPP_TAG_INTEGER, "number-up-default", 1);
  ippAddInteger(a, P, IPP_TAG_INTEGER, "number-up-supported", 1);
  static const int ops[] = {0x0002, 0x0004, 0x0005, 0x0006, 0x0008, 0x0009, 0x000A, 0x000B};
  ippAddIntegers(a, P, IPP_TAG_ENUM, "operations-supported", 8, ops);
  ippAddOutOfBand(a, P, IPP_TAG_NOVALUE, "orientation-requested-default");
  static const int orientations[] = {3, 4, 5, 6};
  ippAddIntegers(a, P, IPP_TAG_ENUM, "orientation-requested-supported", 4, orientations);
  ippAddBoolean(a, P, "page-ranges-supported", 1);
  ippAddString(a, P, IPP_TAG_KEYWORD, "output-bin-default", nullptr, "auto");
  ippAddString(a, P, IPP_TAG_KEYWORD, "output-bin-supported", nullptr, "auto");
  static const char *modes[] = {"monochrome", "color"};
  ippAddStrings(a, P, IPP_TAG_KEYWORD, "print-color-mode-supported", color ? 2 : 1, nullptr,
                modes);
  ippAddString(a, P, IPP_TAG_KEYWORD, "print-color-mode-default", nullptr,
               color ? "color" : "monochrome");
  ippAddInteger(a, P, IPP_TAG_INTEGER, "pages-per-minute", 10);
  if (color)
    ippAddInteger(a, P, IPP_TAG_INTEGER, "pages-per-minute-color", 10);
  ippAddString(a, P, IPP_TAG_KEYWORD, "pdl-override-supported", nullptr, "attempted");
  ippAddInteger(a, P, IPP_TAG_ENUM, "print-quality-default", IPP_QUALITY_NORMAL);
  static const int qualities[] = {3, 4, 5};
  ippAddIntegers(a, P, IPP_TAG_ENUM, "print-quality-supported", 3, qualities);
  ippAddString(a, P, IPP_TAG_TEXT, "printer-device-id", nullptr, "MFG:Velmora;MDL:Test;CMD:PDF,URF;");
  ippAddString(a, P, IPP_TAG_URI, "printer-icons", nullptr, icon);
  ippAddBoolean(a, P, "printer-is-accepting-jobs", 1);
  ippAddString(a, P, IPP_TAG_TEXT, "printer-info", nullptr, name);
  ippAddString(a, P, IPP_TAG_TEXT, "printer-location", nullptr, "Test bench");
  ippAddString(a, P, IPP_TAG_TEXT, "printer-make-and-model", nullptr, name);
  ippAddString(a, P, IPP_TAG_URI, "printer-more-info", nullptr, more);
  ippAddString(a, P, IPP_TAG_NAME, "printer-name", nullptr, name);
  ippAddResolution(a, P, "printer-resolution-default", IPP_RES_PER_INCH, 300, 300);
  ippAddResolution(a, P, "printer-resolution-supported", IPP_RES_PER_INCH, 300, 300);
  ippAddString(a, P, IPP_TAG_URI, "printer-uri-supported", nullptr, uri);
  ippAddString(a, P, IPP_TAG_KEYWORD, "sides-default", nullptr, "one-sided");
  static const char *sides[] = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  ippAddStrings(a, P, IPP_TAG_KEYWORD, "sides-supported", duplex ? 3 : 1, nullptr, sides);
  ippAddString(a, P, IPP_TAG_KEYWORD, "uri-authentication-supported", nullptr, "none");
  ippAddString(a, P, IPP_TAG_KEYWORD, "uri-security-supported", nullptr, "none");
  static const char *which[] = {"completed", "not-completed", "aborted", "all", "canceled",
                                "pending", "pending-held", "processing", "processing-stopped"};
  ippAddStrings(a, P, IPP_TAG_KEYWORD, "which-jobs-supported", 9, nullptr, which);
  static const char *urf[] = {"W8", "SRGB24", "CP1", "IS1", "MT1-2-3-4-5-6", "RS300", "V1.4"};
  ippAddStrings(a, P, IPP_TAG_KEYWORD, "urf-supported", 7, nullptr, urf);
  ippAddString(a, P, IPP_TAG_URI, "printer-uuid", nullptr,
               "urn:uuid:6c9a3e2a-8d1e-4b7f-9a55-2f0f3c1d7e01");
  return a;
}

int free_port()
{
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = 0;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  if (bind(fd, (sockaddr *)&addr, sizeof(addr)) != 0)
  {
    close(fd);
    return 0;
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, (sockaddr *)&addr, &len);
  close(fd);
  return ntohs(addr.sin6_port);
}

std::vector<std::string> list_dir(const std::string &dir)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str()))
  {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

test_host::test_host(const char *pdl)
{
  char dir[] = "/tmp/velmora-spool-XXXXXX";
  spool = mkdtemp(dir);
  for (int attempt = 0; attempt < 10 && !srv; attempt++)
  {
    port = free_port();
    srv = create_server(this, "Test Host", spool.c_str(), pdl, (unsigned)port);
  }
  if (!srv)
    return;
  srv->will_receive_job = will_cb;
  srv->did_receive_job = did_cb;
  srv->did_abort_job = abort_cb;
  srv->running = 1;
  loop = std::thread([this] { run_server(srv); });
}

test_host::~test_host()
{
  if (srv)
  {
    stop_server(srv);
    loop.join();
    empty_jobs(srv);
    delete_server(srv);
  }
  for (const std::string &name : list_dir(spool))
    unlink((spool + "/" + name).c_str());
  rmdir(spool.c_str());
}

dnsservice *test_host::add_printer(const std::string &name, const std::string &rp)
{
  dnsservice *printer = create_dnsservice(srv, name.c_str(), "uuid", rp.c_str());
  printer->attrs = test_printer_attributes(srv->hostname, port, printer->resource, name.c_str(),
                                           srv->pdl, 1, 1);
  add_dnsservice(srv, printer);
  return printer;
}

void test_host::will_cb(void *host, job *j) { static_cast<test_host *>(host)->record("will", j); }
void test_host::did_cb(void *host, job *j)
{
  test_host *h = static_cast<test_host *>(host);
  if (h->on_did)
    h->on_did(j);
  h->record("did", j);
}
void test_host::abort_cb(void *host, job *j) { static_cast<test_host *>(host)->record("abort", j); }

void test_host::record(const char *kind, job *j)
{
  job_event e;
  e.kind = kind;
  e.id = j->id;
  e.name = j->name ? j->name : "";
  e.format = j->format ? j->format : "";
  e.filename = j->filename ? j->filename : "";
  e.printer_name = j->dnsservice->printer_name;
  e.state = j->state;
  e.file_exists = !e.filename.empty() && access(e.filename.c_str(), F_OK) == 0;
  if (keep_content && e.kind == "did" && e.file_exists)
    e.content = read_file(e.filename);
  std::lock_guard<std::mutex> guard(lock);
  recorded.push_back(e);
  changed.notify_all();
}

bool test_host::wait_events(const std::string &kind, size_t count, int timeout_ms)
{
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
    return (size_t)std::count_if(recorded.begin(), recorded.end(),
                                 [&](const job_event &e) { return e.kind == kind; }) >= count;
  });
}

std::vector<job_event> test_host::events()
{
  std::lock_guard<std::mutex> guard(lock);
  return recorded;
}

std::vector<job_event> test_host::events(const std::string &kind)
{
  std::vector<job_event> out;
  for (const job_event &e : events())
    if (e.kind == kind)
      out.push_back(e);
  return out;
}

http_t *test_host::connect(bool ipv6)
{
  return httpConnect2(ipv6 ? "::1" : "127.0.0.1", port, nullptr, AF_UNSPEC,
                      HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
}

std::string test_host::printer_uri(const std::string &rp, bool ipv6) const
{
  return std::string("ipp://") + (ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port) +
         "/" + rp;
}

namespace {

struct memory_source
{
  const std::string *data;
  size_t pos;
};

ssize_t read_source(void *context, ipp_uchar_t *buffer, size_t size)
{
  memory_source *r = static_cast<memory_source *>(context);
  size_t n = std::min(size, r->data->size() - r->pos);
  memcpy(buffer, r->data->data() + r->pos, n);
  r->pos += n;
  return (ssize_t)n;
}

// A client record on one end of a socket pair; the other end is returned in peer.
client *socket_client(server *srv, int *peer)
{
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return nullptr;
  int size = 4 << 20;
  for (int fd : fds)
  {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  client *c = new client();
  c->server = srv;
  wire_init(&c->wire, fds[0]);
  snprintf(c->hostname, sizeof(c->hostname), "direct");
  *peer = fds[1];
  return c;
}

void free_socket_client(client *c)
{
  close(c->wire.fd);
  ippDelete(c->request);
  ippDelete(c->response);
  dnsservice_release(c->dnsservice);
  delete c;
}

// Everything the service wrote, read after its side is closed.
std::string drain(int fd)
{
  std::string out;
  char buffer[65536];
  for (int rounds = 0; rounds < 100000; rounds++)
  {
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0)
      break;
    out.append(buffer, (size_t)n);
  }
  return out;
}

} // namespace

ipp_t *process_direct(server *srv, const char *path, ipp_t *request, const std::string &body)
{
  int peer;
  client *c = socket_client(srv, &peer);
  if (!c)
    return nullptr;
  if (!body.empty())
    send(peer, body.data(), body.size(), MSG_NOSIGNAL);
  shutdown(peer, SHUT_WR);
  wire_reset_request(&c->wire);
  c->wire.version = 101;
  c->wire.in_mode = WIRE_BODY_LENGTH;
  c->wire.in_remaining = (long long)body.size();
  c->wire.in_done = body.empty();
  snprintf(c->uri, sizeof(c->uri), "%s", path);
  c->operation = HTTP_STATE_POST;
  c->request = request;
  process_ipp(c);
  free_socket_client(c);
  std::string reply = drain(peer);
  close(peer);
  size_t start = reply.find("\r\n\r\n");
  if (start == std::string::npos)
    return nullptr;
  std::string ipp = reply.substr(start + 4);
  memory_source source{&ipp, 0};
  ipp_t *response = ippNew();
  if (ippReadIO(&source, read_source, 1, nullptr, response) != IPP_STATE_DATA)
  {
    ippDelete(response);
    return nullptr;
  }
  return response;
}

std::string process_http_bytes(server *srv, const std::string &bytes)
{
  int peer;
  client *c = socket_client(srv, &peer);
  if (!c)
    return "";
  send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  shutdown(peer, SHUT_WR);
  // Requests until the input ends (bounded: every request consumes input).
  for (int rounds = 0; rounds < 64 && process_http(c); rounds++)
    ;
  free_socket_client(c);
  std::string reply = drain(peer);
  close(peer);
  return reply;
}
