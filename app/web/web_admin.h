// The web administration: pages under /admin/ on the service's own port, for a person with a
// browser (a phone, a laptop) to see and change what the window shows: the service, the
// printers, the jobs, the settings, the log and the manual. It talks only to the core.
//
// Safety: a plain-HTTP request from an address that is not local is sent to https; sign-in
// is a Linux account's password, checked by the core (CVelmoraCore::signIn), attempts taking
// turns per address and user name (too many waiting: 503), failures slowed and logged; a session is
// a random cookie (HttpOnly, SameSite=Strict, Path=/admin, and Secure over TLS: over plain HTTP,
// which only a local browser may use, a Secure cookie would not be sent back, so it is left out
// there; over TLS its name takes the "__Host-" prefix); every form carries its session's token and
// is refused (403) without it. Nothing a page sends names a file: documents are found by their job
// id in the history and must lie inside their printer's folder.
//
// A session belongs to the account it was signed in for: a request from a socket of this
// machine (whatever address it uses) must come from a socket of that account, so a page that
// another user of this machine serves, which the browser sends the cookie to (cookies are not
// kept apart by port), can't use it; a session opened on this machine is used from it only.
//
// Local peers: those the service counts as this machine (client_peer_is_local, which follows the
// access policy; see kLocalAddressesVariable in app/core/velmora_core.h for tests).
//
// Threads: handle runs on the service's connection threads, signInLink on the command thread;
// the session store and the login throttle guard themselves, the rest is read-only after
// construction.
#ifndef VELMORA_APP_WEB_WEB_ADMIN_H
#define VELMORA_APP_WEB_WEB_ADMIN_H

#include "app/core/velmora_core.h"
#include "app/web/web_profile.h"
#include "app/web/web_sessions.h"

#include <memory>
#include <string>

namespace velmora::web {

// Every page lives under this path.
inline constexpr char kAdminPrefix[] = "/admin";
// Names of the session cookie and of the cookie that ties a sign-in form to its browser.
inline constexpr char kSessionCookie[] = "velmora_session";
inline constexpr char kSignInCookie[] = "velmora_signin";

class WebAdmin : public HttpFrontEnd
{
public:
  explicit WebAdmin(CVelmoraCore &core);

  // Answers a request under kAdminPrefix, path the part below it.
  http_handler_result handle(client *request, const std::string &path) override;
  // http://127.0.0.1:<port>/admin/link?t=<token>: opens a session once, within
  // kSignInLinkLifetime; for this machine's browser (loopback may use plain HTTP).
  std::string signInLink() override;

  // Installs the factory that gives every starting core its WebAdmin.
  static void install();

private:
  http_handler_result redirectToHttps(client *request);
  http_handler_result signInPage(client *request, const std::string &error, int status);
  http_handler_result signIn(client *request);
  http_handler_result openLink(client *request);
  http_handler_result signOut(client *request, const Session &session);
  // Opens a session for user, signed in from the request's peer (its facts as read for the
  // sign-in: the kernel's tables are read once).
  http_handler_result startSession(client *request, const std::string &user, const PeerFacts &peer);
  // The session of the request's cookie, when the request's peer may use it (see above).
  std::optional<Session> sessionOf(client *request);
  // What the service tells of the request's peer (reads the kernel's socket tables).
  static PeerFacts peerFacts(client *request);

  CVelmoraCore &m_core;
  SessionStore m_sessions;
  ProfileLinks m_profileLinks; // the tokens of the profile's QR code
};

} // namespace velmora::web

#endif
