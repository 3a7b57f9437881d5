// IPP request handling. For now every operation is answered "not supported" after the
// printer lookup, which binds the connection to the printer the request addresses.
#include "diagnostics/log.h"
#include "service/ipp_service.h"

int process_ipp(client *c)
{
  log_write(1, "process_http => process_ipp----------------------------->\n");
  c->operation_id = ippGetOperation(c->request);
  c->response = ippNew();
  // The response always says IPP 2.0, whatever version the request used, and copies the request id
  // so the client can match it.
  ippSetVersion(c->response, 2, 0);
  ippSetRequestId(c->response, ippGetRequestId(c->request));
  ippAddString(c->response, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr,
               "utf-8");
  ippAddString(c->response, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language",
               nullptr, "en");

  // The printer-uri operation attribute is tried first; when it is absent or names no known
  // printer, the request's HTTP resource in c->uri is looked up instead.
  ipp_attribute_t *target = ippFindAttribute(c->request, "printer-uri", IPP_TAG_URI);
  dnsservice *printer = target ? find_dnsservice(c->server, ippGetString(target, 0, nullptr))
                               : nullptr;
  if (!printer)
    printer = find_dnsservice(c->server, c->uri);
  if (printer)
  {
    bind_client_dnsservice(c, printer);
    // bind_client_dnsservice takes its own reference, so this drops the one the lookup returned.
    dnsservice_release(printer);
  }

  ippSetStatusCode(c->response, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED);
  ippAddString(c->response, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr,
               "Operation not supported.");
  // No operation reads the body, so it is discarded before the answer is sent.
  wire_discard_body(&c->wire);
  // The HTTP status stays 200: the IPP failure travels in the response's status code.
  return respond_http(c, HTTP_STATUS_OK, "application/ipp", ippLength(c->response));
}
