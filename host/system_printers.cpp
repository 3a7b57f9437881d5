/*
 * Implements the CUPS side of the printer list with libcups. enumeratePrinters sends one
 * CUPS-Get-Printers request for four attributes and walks the answer one attribute group at a
 * time. It keeps a printer unless the scheduler discovered it, it is temporary, or
 * pointsAtOwnService matches its device URI. That check takes the port and UUIDs from the
 * ownService callback, compares host and port for ipp-like URIs, and looks for the UUID in dnssd
 * ones. deviceCapabilities asks one queue for three attributes and turns the answer into a single
 * number.
 */
#include "host/system_printers.h"

#include "printing/cups_scheduler.h"
#include "text/utf8_text.h"

#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <cups/cups.h>

namespace velmora {

namespace {

// True when host names this machine.
bool isLocalHost(std::string host)
{
  // A bracketed IPv6 literal such as "[::1]" is unwrapped to "::1" before the comparisons below.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // A trailing dot, as in "printhost.", names the same host, so every trailing dot is dropped.
  while (!host.empty() && host.back() == '.')
    host.pop_back();
  host = ascii_lowercase(host);
  // Loopback in any spelling: each 127.x.y.z address, ::1 or the v4-mapped 127.0.0.1.
  if (host == "localhost" || host == "localhost.localdomain" || host == "::1" ||
      host.rfind("127.", 0) == 0 || host == "::ffff:127.0.0.1")
    return true;
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even when
  // gethostname truncates it.
  char name[256] = "";
  if (gethostname(name, sizeof(name) - 1) == 0 && *name)
  {
    std::string own = ascii_lowercase(name);
    // For a host name "pc.lan", shortName is "pc", so "pc", "pc.lan" and "pc.local" all match.
    std::string shortName = own.substr(0, own.find('.'));
    if (host == own || host == shortName || host == shortName + ".local")
      return true;
  }
  struct ifaddrs *addresses = nullptr;
  bool found = false;
  if (getifaddrs(&addresses) == 0)
  {
    // The loop stops at the first interface whose numeric address equals host.
    for (struct ifaddrs *a = addresses; a && !found; a = a->ifa_next)
    {
      if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6))
        continue;
      char text[NI_MAXHOST];
      // getnameinfo needs the exact structure length of the address family.
      socklen_t length = a->ifa_addr->sa_family == AF_INET ? sizeof(struct sockaddr_in)
                                                           : sizeof(struct sockaddr_in6);
      if (getnameinfo(a->ifa_addr, length, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0)
      {
        std::string address = ascii_lowercase(text);
        // Drops an IPv6 zone suffix, so "fe80::1%eth0" becomes "fe80::1" and can match a host
        // written without one.
        address = address.substr(0, address.find('%'));
        found = address == host;
      }
    }
    freeifaddrs(addresses);
  }
  return found;
}

// The text of an attribute's first value, or "".
std::string firstText(ipp_attribute_t *attr)
{
  // A missing attribute or a value without text both give "".
  const char *text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return text ? text : "";
}

} // namespace

bool pointsAtOwnService(const std::string &deviceUri, const OwnService &own)
{
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  // Only results below HTTP_URI_STATUS_OK reject the URI; warnings still go on to the checks.
  if (httpSeparateURI(HTTP_URI_CODING_ALL, deviceUri.c_str(), scheme, sizeof(scheme), userpass,
                      sizeof(userpass), host, sizeof(host), &port, resource,
                      sizeof(resource)) < HTTP_URI_STATUS_OK)
    return false;
  std::string kind = ascii_lowercase(scheme);
  // A dnssd URI is matched by a "uuid=" in its query, with both sides lowercased: "?UUID=AB12"
  // matches the uuid "ab12". A query without "?" never matches.
  if (kind == "dnssd")
  {
    const char *query = strchr(resource, '?');
    if (!query)
      return false;
    std::string parameters = ascii_lowercase(query + 1);
    for (const std::string &uuid : own.uuids)
      if (!uuid.empty() && parameters.find("uuid=" + ascii_lowercase(uuid)) != std::string::npos)
        return true;
    return false;
  }
  // Any other scheme, such as usb or socket, never reaches the service.
  if (kind != "ipp" && kind != "ipps" && kind != "http" && kind != "https")
    return false;
  // A port of 0 means the service's port is unknown, so no URI matches by host and port.
  return own.port != 0 && unsigned(port) == own.port && isLocalHost(host);
}

CupsPrinters::CupsPrinters(std::function<OwnService()> ownService)
    : m_ownService(std::move(ownService))
{}

SystemPrinterEnumeration CupsPrinters::enumeratePrinters()
{
  SystemPrinterEnumeration result;
  static const char *const requested[] = {"printer-name", "device-uri", "printer-type",
                                          "printer-is-temporary"};
  ipp_t *request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                int(sizeof(requested) / sizeof(requested[0])), nullptr, requested);
  ipp_t *response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  ipp_status_t status = cupsLastError();
  // NOT_FOUND with a response is taken as success. The scheduler reports it when there are no
  // queues, and the walk below then yields an empty list.
  if (!response || (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND))
  {
    ippDelete(response);
    result.error = int(status);
    if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
      result.status = SystemPrinterEnumeration::SchedulerUnreachable;
    else if (status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHORIZED ||
             status == IPP_STATUS_ERROR_NOT_AUTHENTICATED)
      result.status = SystemPrinterEnumeration::AccessDenied;
    else
      result.status = SystemPrinterEnumeration::Failed;
    return result;
  }

  // The callback is asked once, so every record of this enumeration is checked against the same
  // port and UUIDs.
  OwnService own = m_ownService ? m_ownService() : OwnService{};
  // Each printer is one group of attributes, ended by a separator or the end of the message.
  SystemPrinterRecord record;
  bool inPrinter = false, skip = false;
  // Closes the current group. It is kept only if it held a printer attribute, was not flagged as
  // discovered or temporary, and its device URI does not lead back here. The state is then reset
  // for the next group.
  auto finish = [&]() {
    if (inPrinter && !skip && !pointsAtOwnService(record.port, own))
      result.printers.push_back(record);
    record = SystemPrinterRecord{};
    inPrinter = skip = false;
  };
  for (ipp_attribute_t *attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response))
  {
    // An attribute without a name separates two groups.
    if (!ippGetName(attr))
    {
      finish();
      continue;
    }
    // Operation and other non-printer attributes are skipped and do not start a record.
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER)
      continue;
    inPrinter = true;
    const char *name = ippGetName(attr);
    if (!strcmp(name, "printer-name"))
      record.name = firstText(attr);
    else if (!strcmp(name, "device-uri"))
      record.port = firstText(attr);
    else if (!strcmp(name, "printer-type") && (ippGetInteger(attr, 0) & CUPS_PRINTER_DISCOVERED))
      skip = true;
    else if (!strcmp(name, "printer-is-temporary") && ippGetBoolean(attr, 0))
      skip = true;
  }
  // The last group has no separator after it, so it is closed here.
  finish();
  ippDelete(response);
  return result;
}

// The port argument is not used: a queue is reached by its name alone.
int CupsPrinters::deviceCapabilities(const std::string &name, const std::string &,
                                     DeviceCapability capability)
{
  // An empty queue URI counts as a printer that can't be queried.
  const std::string uri = schedulerQueueUri(name);
  if (uri.empty())
    return -1;
  static const char *const requested[] = {"color-supported", "sides-supported",
                                          "media-source-supported"};
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                int(sizeof(requested) / sizeof(requested[0])), nullptr, requested);
  ipp_t *response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)
  {
    ippDelete(response);
    return -1;
  }
  int result = 0;
  switch (capability)
  {
  case DeviceCapability::ColorDevice:
  {
    ipp_attribute_t *attr = ippFindAttribute(response, "color-supported", IPP_TAG_BOOLEAN);
    result = attr && ippGetBoolean(attr, 0) ? 1 : 0;
    break;
  }
  case DeviceCapability::Duplex:
  {
    ipp_attribute_t *attr = ippFindAttribute(response, "sides-supported", IPP_TAG_KEYWORD);
    // Any keyword starting with "two-sided" (long-edge or short-edge) means duplex. A list holding
    // only "one-sided" gives 0.
    for (int i = 0; attr && i < ippGetCount(attr); i++)
      if (!strncmp(ippGetString(attr, i, nullptr), "two-sided", 9))
        result = 1;
    break;
  }
  case DeviceCapability::Bins:
  {
    // IPP_TAG_ZERO accepts any value tag. The value count is the bin count, so "auto", "tray-1",
    // "tray-2" gives 3.
    ipp_attribute_t *attr = ippFindAttribute(response, "media-source-supported", IPP_TAG_ZERO);
    result = attr ? ippGetCount(attr) : 0;
    break;
  }
  }
  ippDelete(response);
  return result;
}

} // namespace velmora
