// Feeds arbitrary IPP messages to process_ipp: the input is read as an IPP request (as
// process_http reads it), the bytes after it are the request body's document data, and the
// request is processed for a printer with the attributes every registered printer has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "service/ipp/ipp_jobs.h"
#include "tests/service/ipp_memory.h"
#include "tests/service/test_host.h"

namespace {

server *fuzz_server()
{
  static server *srv = [] {
    static char spool[] = "/tmp/velmora-fuzz-ipp-XXXXXX";
    if (!mkdtemp(spool))
      abort();
    atexit([] { rmdir(spool); });
    server *s = nullptr;
    for (int attempt = 0; attempt < 20 && !s; attempt++)
      s = create_server(nullptr, "Fuzz", spool, "application/pdf,image/urf,image/jpeg",
                        (unsigned)free_port());
    if (!s)
      abort();
    // Stored documents go as soon as they are handed over or aborted.
    s->did_receive_job = [](void *, job *j) {
      if (j->filename)
        unlink(j->filename);
    };
    s->did_abort_job = s->did_receive_job;
    for (const char *rp : {"ipp/print/laser", "printers/photo"})
    {
      dnsservice *printer = create_dnsservice(s, rp, "uuid", rp);
      printer->attrs =
          test_printer_attributes(s->hostname, (int)s->port, printer->resource, rp, s->pdl, 1, 1);
      add_dnsservice(s, printer);
    }
    return s;
  }();
  return srv;
}

// Ends a job that waits for a document so that the next input finds the printer free.
void free_printers(server *srv)
{
  service_rwlock_write(&srv->rwlock);
  for (void *p = cupsArrayFirst(srv->dnsservics); p; p = cupsArrayNext(srv->dnsservics))
  {
    dnsservice *printer = static_cast<dnsservice *>(p);
    service_rwlock_write(&printer->rwlock);
    expire_stalled_job_locked(printer, time(nullptr) + JOB_STALL_TIMEOUT_S + 1);
    service_rwlock_unlock(&printer->rwlock);
  }
  service_rwlock_unlock(&srv->rwlock);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 65536)
    return 0;
  // A few hundred bytes of Apple raster may describe a page of a gigabyte, whose conversion
  // takes minutes per input here; the URF decoder has fuzzers of its own with small page
  // limits (fuzz_urf_decoder), so URF documents are left to them.
  if (memmem(data, size, "UNIRAST", 7))
    return 0;
  server *srv = fuzz_server();
  velmora_test::IppBytes in{std::string(reinterpret_cast<const char *>(data), size)};
  ipp_t *request = ippNew();
  if (ippReadIO(&in, velmora_test::readIppBytes, 1, nullptr, request) != IPP_STATE_DATA)
  {
    ippDelete(request);
    return 0;
  }
  std::string body = in.bytes.substr(in.readPos);
  const char *path = size > 0 && (data[size - 1] & 1) ? "/" : "/ipp/print/laser";
  ippDelete(process_direct(srv, path, request, body));
  free_printers(srv);
  return 0;
}
