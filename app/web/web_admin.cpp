#include "app/web/web_admin.h"

#include "app/web/form_reader.h"
#include "app/web/html_writer.h"
#include "app/web/web_assets.h"
#include "app/web/web_pages.h"
#include "app/web/web_reply.h"
#include "diagnostics/log.h"
#include "service/http/http_exchange.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace velmora::web {

namespace {

// A Host field we may repeat in a Location: a name or address and a port, nothing else.
bool safeHost(const std::string &host)
{
  return !host.empty() && host.size() <= 255 &&
         host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                ".-:[]") == std::string::npos;
}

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

int sendAsset(client *request, const char *type, const char *text)
{
  std::string headers = securityHeaders();
  return client_respond(request, HTTP_STATUS_OK, type, headers.c_str(), text, strlen(text)) ? 1 : 0;
}

} // namespace

WebAdmin::WebAdmin(CVelmoraCore &core) : m_core(core)
{
  if (const char *list = getenv(kLocalAddressesVariable))
  {
    m_localListed = true;
    std::string text = list;
    for (std::size_t start = 0; start <= text.size();)
    {
      std::size_t end = text.find(',', start);
      std::string address = text.substr(start, end - start);
      if (!address.empty())
        m_localList.insert(address);
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
  }
}

void WebAdmin::install()
{
  CVelmoraCore::setHttpFrontEndFactory(
      [](CVelmoraCore &core) { return std::make_shared<WebAdmin>(core); });
}

bool WebAdmin::isLocal(client *request) const
{
  if (m_localListed)
    return m_localList.count(client_peer_address(request)) != 0;
  return client_is_loopback(request) != 0;
}

std::string WebAdmin::signInLink()
{
  std::string token = m_sessions.issueLink(PamLogin::processUser());
  if (token.empty())
    return "";
  return "http://127.0.0.1:" + std::to_string(m_core.servicePort()) + "/admin/link?t=" + token;
}

int WebAdmin::redirectToHttps(client *request)
{
  std::string host = client_field(request, "Host");
  if (!safeHost(host))
    host = CVelmoraCore::hostName() + ":" + std::to_string(client_server_port(request));
  std::string location = "https://" + host + encodePath(client_path(request));
  std::string query = client_query(request);
  bool plainQuery = query.size() <= 1024;
  for (unsigned char c : query)
    plainQuery = plainQuery && c > 0x20 && c < 0x7f;
  if (!query.empty() && plainQuery)
    location += "?" + query;
  return sendRedirect(request, location, "", HTTP_STATUS_MOVED_PERMANENTLY);
}

int WebAdmin::signInPage(client *request, const std::string &error, int status)
{
  std::string formToken = randomToken();
  if (formToken.empty())
    return sendError(request, HTTP_STATUS_SERVER_ERROR, "No random numbers: try again.");
  HtmlWriter html;
  html.put("<form class=\"panel signin\" method=\"post\" action=\"/admin/login\">"
           "<p>Sign in with the password of the account that runs Velmora on this PC.</p>");
  if (!error.empty())
    html.put("<p class=\"error\" role=\"alert\" id=\"signin-error\">{}</p>", error);
  tokenField(html, formToken);
  field(html, "user", "User name", "text", "", "",
        " autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" required");
  field(html, "password", "Password", "password", "", "",
        " autocomplete=\"current-password\" required");
  html.put("<button type=\"submit\">Sign in</button></form>");
  return sendPage(request, http_status_t(status),
                  pageFrame("Sign in", Section::None, "", html.str()),
                  cookieLine(kSignInCookie, formToken, client_is_tls(request) != 0));
}

int WebAdmin::startSession(client *request, const std::string &user)
{
  std::optional<Session> session = m_sessions.open(user);
  if (!session)
    return sendError(request, HTTP_STATUS_SERVER_ERROR, "No random numbers: try again.");
  bool secure = client_is_tls(request) != 0;
  return sendRedirect(request, "/admin/",
                      cookieLine(kSessionCookie, session->id, secure) +
                          cookieLine(kSignInCookie, "", secure, true));
}

int WebAdmin::signIn(client *request)
{
  Form form;
  std::string expected = cookieValue(client_field(request, "Cookie"), kSignInCookie);
  int status = readForm(request, expected, &form);
  if (status != 200)
    return sendFormRefused(request, status);
  std::string address = client_peer_address(request);
  // Failures from this address wait before they are checked again (bounded by the throttle).
  std::chrono::milliseconds delay = m_throttle.delayFor(address);
  if (delay.count() > 0)
    std::this_thread::sleep_for(delay);
  std::string user = form.get("user");
  if (!m_pam.check(user, form.get("password")))
  {
    m_throttle.recordFailure(address);
    log_write(M_ERROR_LEVEL, "Web administration: a sign-in from %s failed\n", address.c_str());
    return signInPage(request, "The user name or the password is wrong.", 403);
  }
  m_throttle.recordSuccess(address);
  log_write(M_INF_LEVEL, "Web administration: %s signed in from %s\n", user.c_str(),
            address.c_str());
  return startSession(request, user);
}

int WebAdmin::openLink(client *request)
{
  Form query;
  parseUrlEncoded(client_query(request), &query);
  std::optional<std::string> user = m_sessions.redeemLink(query.get("t"));
  if (!user)
  {
    log_write(M_ERROR_LEVEL, "Web administration: a used or expired sign-in link from %s\n",
              client_peer_address(request));
    return signInPage(request, "That sign-in link was used already or has expired.", 403);
  }
  return startSession(request, *user);
}

int WebAdmin::signOut(client *request, const Session &session)
{
  m_sessions.end(session.id);
  log_write(M_INF_LEVEL, "Web administration: %s signed out\n", session.user.c_str());
  return sendRedirect(request, "/admin/login",
                      cookieLine(kSessionCookie, "", client_is_tls(request) != 0, true));
}

int WebAdmin::handle(client *request)
{
  std::string path = client_path(request);
  if (path != kAdminPrefix && path.rfind(std::string(kAdminPrefix) + "/", 0) != 0)
    return HTTP_HANDLER_DECLINED;
  if (!client_is_tls(request) && !isLocal(request))
    return redirectToHttps(request);
  if (path == kAdminPrefix)
    return sendRedirect(request, "/admin/");

  http_state_t method = client_method(request);
  bool get = method == HTTP_STATE_GET || method == HTTP_STATE_HEAD;
  bool post = method == HTTP_STATE_POST;
  if (!get && !post)
    return sendError(request, HTTP_STATUS_METHOD_NOT_ALLOWED, "Only GET and POST are served.");
  // A form from another site's page never counts, even with a cookie.
  std::string origin = client_field(request, "Origin");
  if (post && !origin.empty() && originHost(origin) != client_field(request, "Host"))
    return sendError(request, HTTP_STATUS_FORBIDDEN, "That form came from another site.");

  if (get && path == "/admin/style.css")
    return sendAsset(request, "text/css; charset=utf-8", kStyleSheet);
  if (get && path == "/admin/app.js")
    return sendAsset(request, "text/javascript; charset=utf-8", kScript);
  if (path == "/admin/login")
  {
    if (post)
      return signIn(request);
    std::string id = cookieValue(client_field(request, "Cookie"), kSessionCookie);
    if (m_sessions.find(id))
      return sendRedirect(request, "/admin/");
    return signInPage(request, "", 200);
  }
  if (get && path == "/admin/link")
    return openLink(request);
  // A phone that scanned the printers page's code has no session: its link token will do.
  if (get && path == kProfilePath)
    return profileDownload(
        request, m_core, m_profileLinks,
        m_sessions.find(cookieValue(client_field(request, "Cookie"), kSessionCookie)).has_value());

  std::optional<Session> session =
      m_sessions.find(cookieValue(client_field(request, "Cookie"), kSessionCookie));
  if (!session)
  {
    if (post)
      return sendError(request, HTTP_STATUS_FORBIDDEN,
                       "You are not signed in (any more). Sign in and send the form again.");
    return sendRedirect(request, "/admin/login");
  }
  Form query;
  if (!parseUrlEncoded(client_query(request), &query))
    return sendError(request, HTTP_STATUS_BAD_REQUEST, "The address could not be read.");
  PageContext page{request, m_core, *session, query, &m_profileLinks};
  if (post)
  {
    Form form;
    int status = readForm(request, session->token, &form);
    if (status != 200)
    {
      log_write(M_ERROR_LEVEL, "Web administration: a form to %s without its token from %s\n",
                path.c_str(), client_peer_address(request));
      return sendFormRefused(request, status);
    }
    if (path == "/admin/logout")
      return signOut(request, *session);
    if (path == "/admin/printers")
      return printersPost(page, form);
    if (path == "/admin/settings")
      return settingsPost(page, form);
    if (path == "/admin/scanners")
      return scannersPost(page, form);
    if (path == "/admin/jobs")
      return jobsPost(page, form);
    if (path == "/admin/access")
      return accessPost(page, form);
    if (path == "/admin/dns-registration")
      return dnsRegistrationPost(page, form);
    return sendError(request, HTTP_STATUS_NOT_FOUND, "There is no such form.");
  }
  struct Route
  {
    const char *path;
    int (*page)(PageContext &);
  };
  static const Route kRoutes[] = {
      {"/admin/", overviewPage},
      {"/admin/printers", printersPage},
      {"/admin/jobs", jobsPage},
      {"/admin/jobs.part", jobsPart},
      {"/admin/jobs.active", activeJobsPart},
      {"/admin/download", downloadDocument},
      {"/admin/scanners", scannersPage},
      {"/admin/settings", settingsPage},
      {"/admin/log", logPage},
      {"/admin/log.part", logPart},
      {"/admin/log.txt", logDownload},
      {"/admin/help", helpPage},
      {"/admin/manual", manualPage},
  };
  for (const Route &route : kRoutes)
    if (path == route.path)
      return route.page(page);
  return sendError(request, HTTP_STATUS_NOT_FOUND, "There is no such page.");
}

} // namespace velmora::web
