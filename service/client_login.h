// Printers that ask for a login: which requests must carry credentials, and the HTTP answer
// to one that does not (or can't) carry right ones.
//
// A printer registered with require_login answers every operation that touches its jobs
// (Print-Job, Print-URI, Validate-Job, Create-Job, Send-Document, Send-URI, Cancel-Job, the
// other job operations, and the ones that show jobs: Get-Jobs, whatever it asks for, and
// Get-Job-Attributes) the same way, so that a client meets the login before its job begins,
// never in its middle, and nobody sees the jobs' names and senders without it:
//   - over TLS, or over plain HTTP from this machine itself (nothing crosses a network), the
//     request must carry Basic credentials that the host's check_login accepts; else
//     401 Unauthorized with "WWW-Authenticate: Basic realm=LOGIN_REALM"; 503 Service
//     Unavailable (with Retry-After) when too many sign-in attempts wait already;
//   - over plain HTTP from another machine, 426 Upgrade Required whatever it carries, so
//     that a password never crosses the network in the clear.
// Get-Printer-Attributes and the other printer queries stay open: clients need them before
// they ask their user for a name and password.
//
// Threads: connection threads; no state of its own (the printer's require_login is fixed
// before the printer is listed, check_login before run_server).
#ifndef VELMORA_SERVICE_CLIENT_LOGIN_H
#define VELMORA_SERVICE_CLIENT_LOGIN_H

struct client;

// The realm named in WWW-Authenticate.
constexpr const char LOGIN_REALM[] = "Velmora";

// Whether the request in client->request (bound to its printer) may go on: 0 when it may
// (client->auth_user then names who signed in, "" when no login was needed), else the HTTP
// status to answer with (401, 426 or 503). A request that needs a login on a server without a
// check_login callback is refused (401).
int login_refusal(client *client);

// Answers a refused request with status (from login_refusal) and its header; drops the
// client's IPP response. The result of respond_http_headers (0 closes the connection).
int answer_login_refusal(client *client, int status);

#endif
