// Printers that ask for a login (see client_login.h).
#include "service/client_login.h"

#include <cstring>
#include <string>

#include "diagnostics/log.h"
#include "service/client_access.h"
#include "service/http/http_exchange.h"
#include "service/ipp_service.h"

namespace {

// Whether an operation of the client's request touches the printer's jobs: prints, changes
// or shows them (names and senders of the jobs are the printer's users' business).
bool operation_needs_login(client *c)
{
  // Nineteen operations need a login; every other one, such as Get-Printer-Attributes, returns
  // false.
  switch ((ipp_op_t)c->operation_id)
  {
  case IPP_OP_PRINT_JOB:
  case IPP_OP_PRINT_URI:
  case IPP_OP_VALIDATE_JOB:
  case IPP_OP_CREATE_JOB:
  case IPP_OP_SEND_DOCUMENT:
  case IPP_OP_SEND_URI:
  case IPP_OP_CANCEL_JOB:
  case IPP_OP_CANCEL_JOBS:
  case IPP_OP_CANCEL_MY_JOBS:
  case IPP_OP_CANCEL_DOCUMENT:
  case IPP_OP_CLOSE_JOB:
  case IPP_OP_HOLD_JOB:
  case IPP_OP_RELEASE_JOB:
  case IPP_OP_RESTART_JOB:
  case IPP_OP_SET_JOB_ATTRIBUTES:
  case IPP_OP_GET_JOB_ATTRIBUTES:
  case IPP_OP_GET_JOBS:
  case IPP_OP_GET_DOCUMENT_ATTRIBUTES:
  case IPP_OP_GET_DOCUMENTS: return true;
  default: return false;
  }
}

} // namespace

int login_refusal(client *c)
{
  // Cleared first, so auth_user is "" on every early return and on every refusal.
  c->auth_user[0] = '\0';
  if (!c->dnsservice || !c->dnsservice->require_login || !operation_needs_login(c))
    return 0;
  // This check comes before the Authorization field is read, so credentials sent over plain HTTP
  // from another machine are never checked.
  if (!client_is_tls(c) && !client_peer_is_local(c))
  {
    log_write(M_ERROR_LEVEL, "%s asked %s for a login over plain HTTP: upgrade required\n", c->peer,
              ippOpString((ipp_op_t)c->operation_id));
    return HTTP_STATUS_UPGRADE_REQUIRED;
  }
  const char *authorization = client_field(c, "Authorization");
  if (!authorization[0])
    return HTTP_STATUS_UNAUTHORIZED;
  server *srv = c->server;
  char user[sizeof(c->auth_user)] = "";
  // Without a check_login callback checked stays 0, which refuses with 401. A negative result
  // gives 503; only a positive one admits the request.
  int checked = srv->check_login ? srv->check_login(srv->user_data, authorization, c->peer,
                                                    c->dnsservice->printer_name, user, sizeof(user))
                                 : 0;
  if (checked < 0)
    return HTTP_STATUS_SERVICE_UNAVAILABLE;
  if (checked == 0)
    return HTTP_STATUS_UNAUTHORIZED;
  // strncpy does not terminate a full-length copy, hence the explicit terminator.
  strncpy(c->auth_user, user, sizeof(c->auth_user) - 1);
  c->auth_user[sizeof(c->auth_user) - 1] = '\0';
  return 0;
}

int answer_login_refusal(client *c, int status)
{
  ippDelete(c->response);
  c->response = nullptr;
  // A 0 from drop_unread_body ends here with 0, closing the connection without a status line.
  if (!drop_unread_body(c))
    return 0;
  // Built once, on the first refusal that reaches this line.
  static const std::string challenge =
      std::string("WWW-Authenticate: Basic realm=\"") + LOGIN_REALM + "\", charset=\"UTF-8\"\r\n";
  // 426 names the protocol to upgrade to and 503 asks the client to retry after 10 seconds; any
  // other status gets the Basic challenge.
  const char *headers = status == HTTP_STATUS_UPGRADE_REQUIRED ? "Upgrade: TLS/1.2,HTTP/1.1\r\n"
                        : status == HTTP_STATUS_SERVICE_UNAVAILABLE ? "Retry-After: 10\r\n"
                                                                    : challenge.c_str();
  return respond_http_headers(c, (http_status_t)status, nullptr, 0, headers);
}
