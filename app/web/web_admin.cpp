/*
 * Serves every request under /admin through WebAdmin::handle. handle sends plain HTTP from
 * non-local peers to https and refuses other methods and cross-site POSTs. It serves the style
 * sheet and script, sign-in, sign-in links and the profile download before asking for a session.
 * signIn and openLink both end in startSession, which opens a session in m_sessions and swaps the
 * sign-in cookie for kSessionCookie. sessionOf accepts a session cookie only when the peer's
 * socket facts fit the session's account. With a session, a POST must carry its token before
 * reaching its form handler, and a GET goes through a fixed route table.
 */
#include "app/web/web_admin.h"

#include "app/web/form_reader.h"
#include "app/web/web_assets.h"
#include "app/web/web_pages.h"
#include "app/web/web_reply.h"
#include "diagnostics/log.h"
#include "service/client_access.h"
#include "service/http/http_exchange.h"
#include "text/html_writer.h"

#include <cstring>

namespace velmora::web {

namespace {

// A path of ours percent-encoded again for a Location.
std::string encodePath(const std::string &path)
{
  std::string out;
  for (char c : path)
    out += c == '/' ? std::string("/") : encodeQueryValue(std::string(1, c));
  return out;
}

// The host part of an Origin field ("https://host:port" -> "host:port").
std::string originHost(const std::string &origin)
{
  std::size_t scheme = origin.find("://");
  return scheme == std::string::npos ? "" : origin.substr(scheme + 3);
}

http_handler_result sendAsset(client *request, const char *type, const char *text)
{
  // Assets get the same security headers as the pages.
  std::string headers = securityHeaders();
  return http_answered(
      client_respond(request, HTTP_STATUS_OK, type, headers.c_str(), text, strlen(text)));
}

} // namespace

WebAdmin::WebAdmin(CVelmoraCore &core) : m_core(core)
{}

void WebAdmin::install()
{
  // Each core that starts gets its own WebAdmin through this factory.
  CVelmoraCore::setHttpFrontEndFactory(
      [](CVelmoraCore &core) { return std::make_shared<WebAdmin>(core); });
}

std::string WebAdmin::signInLink()
{
  std::string token = m_sessions.issueLink(CVelmoraCore::processUser());
  // An empty token means no link could be issued, and then no link is offered.
  if (token.empty())
    return "";
  // Loopback over plain HTTP is served, because handle sends only non-local peers to https.
  return "http://127.0.0.1:" + std::to_string(m_core.servicePort()) + "/admin/link?t=" + token;
}

http_handler_result WebAdmin::redirectToHttps(client *request)
{
  std::string base = client_base_uri(request);
  // Keeps the host and port of the request's base URI and re-encodes the path.
  std::string location =
      "https://" + base.substr(base.find("://") + 3) + encodePath(client_path(request));
  std::string query = client_query(request);
  // The query is carried over only when it is at most 1024 bytes of printable ASCII without
  // spaces; otherwise the redirect drops it.
  bool plainQuery = query.size() <= 1024;
  for (unsigned char c : query)
    plainQuery = plainQuery && c > 0x20 && c < 0x7f;
  if (!query.empty() && plainQuery)
    location += "?" + query;
  return sendRedirect(request, location, "", HTTP_STATUS_MOVED_PERMANENTLY);
}

http_handler_result WebAdmin::signInPage(client *request, const std::string &error, int status)
{
  // Each sign-in page gets a new random token, put both in the form and in the sign-in cookie.
  // readForm in signIn then accepts only a form posted from the browser that got this page.
  std::string formToken = randomToken();
  if (formToken.empty())
    return sendError(request, HTTP_STATUS_SERVER_ERROR, "No random numbers: try again.");
  HtmlWriter html;
  startForm(html, formToken, "/admin/login", "class=\"panel signin\"");
  // The text depends on whether the core runs as the system service.
  html.put("<p>{}</p>",
           m_core.systemService()
               ? "Sign in with your own account and password (a member of the group lpadmin)."
               : "Sign in with the password of the account that runs Velmora on this PC.");
  if (!error.empty())
    html.put("<p class=\"error\" role=\"alert\" id=\"signin-error\">{}</p>", error);
  field(html, "user", "User name", "text", "", "",
        " autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" required");
  field(html, "password", "Password", "password", "", "",
        " autocomplete=\"current-password\" required");
  html.put("<button type=\"submit\">Sign in</button></form>");
  return sendPage(request, http_status_t(status),
                  pageFrame("Sign in", Section::None, "", html.str()),
                  cookieLine(kSignInCookie, formToken, client_is_tls(request) != 0));
}

PeerFacts WebAdmin::peerFacts(client *request)
{
  PeerFacts peer;
  peer.address = client_peer_address(request);
  peer.local = client_peer_is_local(request) != 0;
  // The peer counts as on this machine only when its socket's uid could be read.
  peer.onThisMachine = client_peer_uid(request, &peer.uid) != 0;
  return peer;
}

std::optional<Session> WebAdmin::sessionOf(client *request)
{
  std::optional<Session> session = m_sessions.find(requestCookie(request, kSessionCookie));
  if (!session)
    return std::nullopt;
  PeerFacts peer = peerFacts(request);
  // A session works only when the peer may act for its user. A session opened on this machine
  // works only from this machine, while one opened elsewhere may be used from any peer that
  // peerActsFor allows.
  if (CVelmoraCore::peerActsFor(peer, session->user) &&
      (peer.onThisMachine || !session->onThisMachine))
    return session;
  log_write(M_ERROR_LEVEL,
            "Web administration: %s used the session of %s from a socket not of that account\n",
            client_peer_address(request), session->user.c_str());
  return std::nullopt;
}

http_handler_result WebAdmin::startSession(client *request, const std::string &user,
                                           const PeerFacts &peer)
{
  if (!CVelmoraCore::peerActsFor(peer, user))
  {
    log_write(M_ERROR_LEVEL, "Web administration: %s may not sign in as %s from this socket\n",
              client_peer_address(request), user.c_str());
    return signInPage(request, "Sign in from the account that runs Velmora.", 403);
  }
  // The session remembers whether it was opened on this machine, which sessionOf checks on every
  // later request.
  std::optional<Session> session = m_sessions.open(user, peer.onThisMachine);
  if (!session)
    return sendError(request, HTTP_STATUS_SERVER_ERROR, "No random numbers: try again.");
  bool secure = client_is_tls(request) != 0;
  // One answer sets the session cookie and replaces the sign-in cookie with an empty one, so the
  // form token can't be used again.
  return sendRedirect(request, "/admin/",
                      cookieLine(kSessionCookie, session->id, secure) +
                          cookieLine(kSignInCookie, "", secure, true));
}

http_handler_result WebAdmin::signIn(client *request)
{
  Form form;
  // Without the sign-in cookie the expected token is "", which readForm refuses with 403.
  std::string expected = requestCookie(request, kSignInCookie);
  int status = readForm(request, expected, &form);
  if (status != 200)
    return sendFormRefused(request, status);
  std::string address = client_peer_address(request);
  // The check waits its turn behind the others from this address and for this user name;
  // too many waiting already: refused at once.
  std::string user = form.get("user");
  std::string password = form.get("password");
  // Another account of this machine can't sign in as this one, so its guesses are never
  // checked: they fail like wrong ones (no name is ever checked, and as slowly).
  const PeerFacts peer = peerFacts(request);
  // The core checks the password and keeps attempts waiting in turn. Busy means too many are
  // already waiting, which gives 503.
  SignInResult result = m_core.signIn(peer, user, password);
  if (result == SignInResult::Busy)
  {
    log_write(M_ERROR_LEVEL, "Web administration: too many sign-ins waiting from %s\n",
              address.c_str());
    return sendError(request, HTTP_STATUS_SERVICE_UNAVAILABLE,
                     "Too many sign-ins at once: wait a moment and try again.");
  }
  if (result != SignInResult::Accepted)
  {
    log_write(M_ERROR_LEVEL, "Web administration: a sign-in from %s failed\n", address.c_str());
    // The same message for a wrong name and a wrong password, so the answer doesn't tell which one
    // was wrong.
    return signInPage(request, "The user name or the password is wrong.", 403);
  }
  log_write(M_INF_LEVEL, "Web administration: %s signed in from %s\n", user.c_str(),
            address.c_str());
  // The facts read for the check are passed on, so the kernel's tables are not read again.
  return startSession(request, user, peer);
}

http_handler_result WebAdmin::openLink(client *request)
{
  Form query;
  // The parse result is not checked: the token is read from whatever fields were taken.
  parseUrlEncoded(client_query(request), &query);
  // A link is for the owner's own browser: another account's socket does not use it up.
  PeerFacts peer = peerFacts(request);
  std::optional<std::string> user;
  // The link is redeemed only from a socket of the account that runs Velmora on this machine, so
  // any other socket leaves it unused.
  if (CVelmoraCore::peerActsFor(peer, CVelmoraCore::processUser()) && peer.onThisMachine)
    user = m_sessions.redeemLink(query.get("t"));
  if (!user)
  {
    log_write(M_ERROR_LEVEL, "Web administration: a used or expired sign-in link from %s\n",
              client_peer_address(request));
    return signInPage(request, "That sign-in link was used already or has expired.", 403);
  }
  return startSession(request, *user, peer);
}

http_handler_result WebAdmin::signOut(client *request, const Session &session)
{
  // The session is ended in the store before the cookie is cleared, so an old copy of the cookie
  // no longer works.
  m_sessions.end(session.id);
  log_write(M_INF_LEVEL, "Web administration: %s signed out\n", session.user.c_str());
  return sendRedirect(request, "/admin/login",
                      cookieLine(kSessionCookie, "", client_is_tls(request) != 0, true));
}

http_handler_result WebAdmin::handle(client *request, const std::string &path)
{
  // Checked before anything else, so no page, asset or form is answered over plain HTTP to a
  // non-local peer.
  if (!client_is_tls(request) && !client_peer_is_local(request))
    return redirectToHttps(request);
  // "/admin" with nothing after it goes to "/admin/", whose path "/" is the overview route.
  if (path.empty())
    return sendRedirect(request, "/admin/");

  http_state_t method = client_method(request);
  // HEAD is treated like GET throughout.
  bool get = method == HTTP_STATE_GET || method == HTTP_STATE_HEAD;
  bool post = method == HTTP_STATE_POST;
  if (!get && !post)
    return sendError(request, HTTP_STATUS_METHOD_NOT_ALLOWED, "Only GET and POST are served.");
  // A form from another site's page never counts, even with a cookie.
  std::string origin = client_field(request, "Origin");
  // The Origin's host and port must equal Host exactly. A POST without Origin passes here and
  // relies on the form token alone.
  if (post && !origin.empty() && originHost(origin) != client_field(request, "Host"))
    return sendError(request, HTTP_STATUS_FORBIDDEN, "That form came from another site.");

  // Assets and the sign-in routes come before the session check, so they work without one.
  if (get && path == "/style.css")
    return sendAsset(request, "text/css; charset=utf-8", kStyleSheet);
  if (get && path == "/app.js")
    return sendAsset(request, "text/javascript; charset=utf-8", kScript);
  if (path == "/login")
  {
    if (post)
      return signIn(request);
    if (sessionOf(request))
      return sendRedirect(request, "/admin/");
    return signInPage(request, "", 200);
  }
  if (get && path == "/link")
    return openLink(request);
  // A phone that scanned the printers page's code has no session: its link token will do.
  if (get && kAdminPrefix + path == kProfilePath)
    return profileDownload(request, m_core, m_profileLinks, sessionOf(request).has_value());

  std::optional<Session> session = sessionOf(request);
  if (!session)
  {
    // A POST without a session gets 403 with a message; a GET goes to the sign-in page.
    if (post)
      return sendError(request, HTTP_STATUS_FORBIDDEN,
                       "You are not signed in (any more). Sign in and send the form again.");
    return sendRedirect(request, "/admin/login");
  }
  Form query;
  // The query is parsed for GETs and POSTs alike, and a broken one gives 400 before any page runs.
  if (!parseUrlEncoded(client_query(request), &query))
    return sendError(request, HTTP_STATUS_BAD_REQUEST, "The address could not be read.");
  PageContext page{request, m_core, *session, query, &m_profileLinks};
  if (post)
  {
    Form form;
    // The token is checked before every form handler, sign-out included, so a form without the
    // session's token changes nothing.
    int status = readForm(request, session->token, &form);
    if (status != 200)
    {
      log_write(M_ERROR_LEVEL, "Web administration: a form to %s without its token from %s\n",
                client_path(request), client_peer_address(request));
      return sendFormRefused(request, status);
    }
    if (path == "/logout")
      return signOut(request, *session);
    if (path == "/printers")
      return printersPost(page, form);
    if (path == "/settings")
      return settingsPost(page, form);
    if (path == "/scanners")
      return scannersPost(page, form);
    if (path == "/jobs")
      return jobsPost(page, form);
    if (path == "/printer")
      return printerPost(page, form);
    if (path == "/access")
      return accessPost(page, form);
    if (path == "/dns-registration")
      return dnsRegistrationPost(page, form);
    return sendError(request, HTTP_STATUS_NOT_FOUND, "There is no such form.");
  }
  struct Route
  {
    const char *path;
    http_handler_result (*page)(PageContext &);
  };
  // Built once. The first route whose path matches exactly is served, and any other path gets 404.
  static const Route kRoutes[] = {
      {"/", overviewPage},
      {"/overview.part", overviewPart},
      {"/printers", printersPage},
      {"/printer", printerPage},
      {"/jobs", jobsPage},
      {"/jobs.part", jobsPart},
      {"/jobs.active", activeJobsPart},
      {"/download", downloadDocument},
      {"/scanners", scannersPage},
      {"/settings", settingsPage},
      {"/log", logPage},
      {"/log.part", logPart},
      {"/log.txt", logDownload},
      {"/help", helpPage},
      {"/manual", manualPage},
  };
  for (const Route &route : kRoutes)
    if (path == route.path)
      return route.page(page);
  return sendError(request, HTTP_STATUS_NOT_FOUND, "There is no such page.");
}

} // namespace velmora::web
