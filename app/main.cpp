// Velmora's entry point. "--headless" runs the print service without any display until
// SIGINT or SIGTERM; "--port N" chooses the port (8868 by default); "--printer NAME" shares
// one printer of that name at ipp/print/velmora, advertised over DNS-SD.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "diagnostics/log.h"
#include "diagnostics/program_dir.h"
#include "service/ipp_service.h"

namespace {

constexpr unsigned DEFAULT_PORT = 8868;

void *service_thread(void *srv)
{
  static_cast<server *>(srv)->running = 1;
  run_server(static_cast<server *>(srv));
  return nullptr;
}

// A new random UUID text (36 characters, lowercase): the attributes add "urn:uuid:" to it
// for printer-uuid, and the TXT record carries it as it is.
std::string new_uuid()
{
  std::ifstream source("/proc/sys/kernel/random/uuid");
  std::string uuid;
  std::getline(source, uuid);
  return uuid;
}

// The log of a new run starts empty, with the greeting as its first entry.
void start_log()
{
  std::string path = velmora::programFile(LOG_FILE_NAME);
  unlink(path.c_str());
  log_start(path.c_str());
  log_write(1, "Hello, Velmora!\n");
}

int run_headless(unsigned port, const char *printer)
{
  start_log();

  // Stop signals are taken by sigwait on this thread; every other thread blocks them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Received documents are stored here; the service itself never creates folders.
  std::string spool = velmora::programFile("spool");
  std::error_code error;
  std::filesystem::create_directories(spool, error);
  if (error)
  {
    log_write(4, "Unable to create the spool folder %s: %s\n", spool.c_str(), error.message().c_str());
    fprintf(stderr, "velmora: can't create %s: %s\n", spool.c_str(), error.message().c_str());
    log_close();
    return 1;
  }
  server *srv = create_server(nullptr, "My Host", spool.c_str(), "application/pdf,image/jpeg,image/urf", port);
  if (!srv)
  {
    log_write(4, "create_server failed\n");
    fprintf(stderr, "velmora: can't listen on port %u (IPv4 and IPv6)\n", port);
    log_close();
    return 1;
  }
  log_write(1, "Service listening on port %u\n", srv->port);
  if (printer &&
      !register_dnsservice(srv, printer, new_uuid().c_str(), "ipp/print/velmora", "", "Velmora",
                           "Velmora Printer", nullptr, 1, 1, 1, "_ipp._tcp,_universal"))
    log_write(4, "Error: failed to register_dnsservice!\n");

  pthread_t thread;
  if (pthread_create(&thread, nullptr, service_thread, srv) != 0)
  {
    log_write(4, "Unable to start the service thread\n");
    delete_server(srv);
    log_close();
    return 1;
  }
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  log_write(1, "Stopping on signal %d\n", signal_number);
  stop_server(srv);
  pthread_join(thread, nullptr);
  empty_jobs(srv);
  delete_server(srv);
  log_close();
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  bool headless = false;
  unsigned port = DEFAULT_PORT;
  const char *printer = nullptr;
  for (int i = 1; i < argc; i++)
  {
    if (!strcmp(argv[i], "--headless"))
      headless = true;
    else if (!strcmp(argv[i], "--port") && i + 1 < argc)
    {
      char *end = nullptr;
      errno = 0;
      unsigned long value = strtoul(argv[++i], &end, 10);
      if (errno || !*argv[i] || *end || value < 1 || value > 65535)
      {
        fprintf(stderr, "velmora: bad port \"%s\"\n", argv[i]);
        return 2;
      }
      port = (unsigned)value;
    }
    else if (!strcmp(argv[i], "--printer") && i + 1 < argc)
      printer = argv[++i];
    else
    {
      fprintf(stderr, "usage: velmora --headless [--port N] [--printer NAME]\n");
      return 2;
    }
  }
  // The desktop interface comes later; until then every run is headless.
  (void)headless;
  return run_headless(port, printer);
}
