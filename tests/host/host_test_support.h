// Helpers of the host tests: a stand-in for the PC's printers, IPP requests to a running host
// over loopback, and bounded waiting.
#ifndef VELMORA_TESTS_HOST_HOST_TEST_SUPPORT_H
#define VELMORA_TESTS_HOST_HOST_TEST_SUPPORT_H

#include "host/printer_registry.h"
#include "host/printer_setting.h"
#include "host/system_printers.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>

namespace velmora::test {

// The PC's printers as a test sets them.
class StubPrinters : public SystemPrinters
{
public:
  struct Queue
  {
    std::string port;
    int duplex = 0, color = 0, bins = 0;
  };

  SystemPrinterEnumeration enumeratePrinters() override
  {
    std::lock_guard<std::mutex> lock(m_lock);
    enumerations++;
    return enumeration;
  }
  int deviceCapabilities(const std::string &name, const std::string &,
                         DeviceCapability capability) override
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = queues.find(name);
    if (it == queues.end())
      return -1;
    switch (capability)
    {
    case DeviceCapability::Duplex: return it->second.duplex;
    case DeviceCapability::ColorDevice: return it->second.color;
    case DeviceCapability::Bins: return it->second.bins;
    }
    return -1;
  }
  // Lists the named queues as enumerated records with their capabilities.
  void setQueues(const std::map<std::string, Queue> &named)
  {
    std::lock_guard<std::mutex> lock(m_lock);
    queues = named;
    enumeration = SystemPrinterEnumeration{};
    for (const auto &[name, queue] : named)
      enumeration.printers.push_back({name, queue.port});
  }

  std::mutex m_lock;
  SystemPrinterEnumeration enumeration;
  std::map<std::string, Queue> queues;
  int enumerations = 0;
};

// A printer as the registry would register it: named name, at resource path rp, with its
// documents in folder; colour, duplex and one tray.
inline PrinterSetting printerSetting(const std::string &name, const std::string &rp,
                                     const std::string &folder = "")
{
  PrinterSetting s;
  s.settings_printerName = name;
  s.settings_printerUUID = QVPrinterManager::makeUUID();
  s.settings_rp = rp;
  s.settings_model = name;
  s.settings_folder = folder;
  s.settings_color = s.settings_duplex = s.settings_numBins = 1;
  return s;
}

// Polls until done() or timeout; done()'s last value.
inline bool waitUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done())
  {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Get-Printer-Attributes for the printer at resource ("/ipp/print/x") on a loopback port:
// the IPP status (IPP_STATUS_ERROR_NOT_FOUND for an unknown printer).
inline ipp_status_t printerStatus(unsigned port, const std::string &resource)
{
  http_t *http = httpConnect2("127.0.0.1", int(port), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                              5000, nullptr);
  if (!http)
    return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + resource;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippDelete(cupsDoRequest(http, request, resource.c_str()));
  ipp_status_t status = cupsLastError();
  httpClose(http);
  return status;
}

// Print-Job of a file to the printer at resource; the IPP status.
inline ipp_status_t printFile(unsigned port, const std::string &resource, const std::string &path,
                              const std::string &format, const std::string &jobName,
                              const std::function<void(ipp_t *)> &options = nullptr)
{
  http_t *http = httpConnect2("127.0.0.1", int(port), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                              5000, nullptr);
  if (!http)
    return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + resource;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "jo");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, jobName.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               format.c_str());
  if (options)
    options(request);
  ippDelete(cupsDoFileRequest(http, request, resource.c_str(), path.c_str()));
  ipp_status_t status = cupsLastError();
  httpClose(http);
  return status;
}

// One IPP request to the printer at resource on a loopback port, with the file at path as its
// document when given; the response (none when the host can't be reached). The request is
// given its printer-uri here.
inline ipp_t *ippCall(unsigned port, const std::string &resource, ipp_t *request,
                      const std::string &path = std::string())
{
  http_t *http = httpConnect2("127.0.0.1", int(port), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                              5000, nullptr);
  if (!http)
  {
    ippDelete(request);
    return nullptr;
  }
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + resource;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "jo");
  ipp_t *response =
      cupsDoFileRequest(http, request, resource.c_str(), path.empty() ? nullptr : path.c_str());
  httpClose(http);
  return response;
}

// An integer (or enum) attribute of a response; -1 when absent.
inline int ippInteger(ipp_t *response, const char *name)
{
  ipp_attribute_t *attr = response ? ippFindAttribute(response, name, IPP_TAG_ZERO) : nullptr;
  return attr ? ippGetInteger(attr, 0) : -1;
}

// The job-state of a job (Get-Job-Attributes); -1 when it can't be read.
inline int jobState(unsigned port, const std::string &resource, int id)
{
  ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
  ipp_t *response = ippCall(port, resource, request);
  int state = ippInteger(response, "job-state");
  ippDelete(response);
  return state;
}

// A job as its sender sees it (Get-Job-Attributes): job-state (-1 when it can't be read),
// job-state-reasons and job-state-message.
struct JobView
{
  int state = -1;
  std::vector<std::string> reasons;
  std::string message;
};
inline JobView jobView(unsigned port, const std::string &resource, int id)
{
  ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
  ipp_t *response = ippCall(port, resource, request);
  JobView view;
  view.state = ippInteger(response, "job-state");
  if (ipp_attribute_t *a =
          response ? ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD) : nullptr)
    for (int i = 0; i < ippGetCount(a); i++)
      view.reasons.emplace_back(ippGetString(a, i, nullptr));
  if (ipp_attribute_t *a =
          response ? ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT) : nullptr)
    view.message = ippGetString(a, 0, nullptr);
  ippDelete(response);
  return view;
}

// Print-Job of a file; the new job's id (0 when refused).
inline int printJob(unsigned port, const std::string &resource, const std::string &path,
                    const std::string &name)
{
  ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  ipp_t *response = ippCall(port, resource, request, path);
  int id = cupsLastError() <= IPP_STATUS_OK_CONFLICTING ? ippInteger(response, "job-id") : 0;
  ippDelete(response);
  return id < 0 ? 0 : id;
}

} // namespace velmora::test

#endif
