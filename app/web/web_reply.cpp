/*
 * Builds the HTML frame shared by the admin pages and sends every page, redirect and error reply.
 * sendPage and sendRedirect put securityHeaders ahead of any caller's header lines, and sendError
 * and sendFormRefused build on sendPage through a frame without navigation. cookieLine and
 * requestCookie both pick the cookie name from the transport, so a cookie set over TLS is read
 * back only over TLS. field and startForm write form markup whose ids also serve as field names
 * and as targets for labels and error messages.
 */
#include "app/web/web_reply.h"

#include "app/web/form_reader.h"

#include "service/http/http_exchange.h"

namespace velmora::web {

namespace {

// One banner link; section is compared with the current page to mark the link aria-current.
struct NavEntry
{
  Section section;
  const char *path;
  const char *label;
};

// The order of this table is the order of the links in the banner.
const NavEntry kNavigation[] = {
    {Section::Overview, "/admin/", "Overview"},
    {Section::Printers, "/admin/printers", "Printers"},
    {Section::Jobs, "/admin/jobs", "Jobs"},
    {Section::Scanners, "/admin/scanners", "Scanners"},
    {Section::Settings, "/admin/settings", "Settings"},
    {Section::Log, "/admin/log", "Log"},
    {Section::Help, "/admin/help", "Help"},
};

} // namespace

std::string securityHeaders()
{
  // Each line ends in CRLF so that callers' header lines can follow directly; the policy lets
  // scripts, styles, images and fetches come only from this origin and forbids framing.
  return "Cache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: DENY\r\n"
         "Referrer-Policy: same-origin\r\n"
         "Content-Security-Policy: default-src 'none'; style-src 'self'; script-src 'self'; "
         "img-src 'self'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
         "base-uri 'none'\r\n";
}

std::string pageFrame(const std::string &title, Section current, const std::string &token,
                      const std::string &body)
{
  HtmlWriter html;
  html.put("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>{} · Velmora</title>"
           "<link rel=\"stylesheet\" href=\"/admin/style.css\">"
           "<script src=\"/admin/app.js\" defer></script></head><body>"
           "<a class=\"skip\" href=\"#main\">Skip to the content</a>"
           "<header class=\"banner\"><p class=\"brand\">Velmora</p>",
           title);
  // An empty token, as on the sign-in page and every sendError page, leaves out the navigation and
  // the sign-out form, since that form needs the session's token.
  if (!token.empty())
  {
    html.put("<nav aria-label=\"Sections\"><ul>");
    for (const NavEntry &entry : kNavigation)
      html.put("<li><a href=\"{}\"{}>{}</a></li>", entry.path,
               Raw{entry.section == current ? " aria-current=\"page\"" : ""}, entry.label);
    html.put("</ul></nav>");
    // Signing out is a POST that carries the session token, not a plain link.
    startForm(html, token, "/admin/logout", "class=\"signout\"");
    html.put("<button type=\"submit\">Sign out</button></form>");
  }
  // The title fills both the title element and the h1; body goes in through Raw.
  html.put("</header><main id=\"main\" tabindex=\"-1\"><h1>{}</h1>{}</main></body></html>\n", title,
           Raw{body});
  return html.str();
}

http_handler_result sendPage(client *request, http_status_t status, const std::string &html,
                             const std::string &extraHeaders)
{
  // extraHeaders must be whole lines ending in CRLF, such as cookieLine's output.
  std::string headers = securityHeaders() + extraHeaders;
  return http_answered(client_respond(request, status, "text/html; charset=utf-8", headers.c_str(),
                                      html.data(), html.size()));
}

http_handler_result sendRedirect(client *request, const std::string &location,
                                 const std::string &extraHeaders, http_status_t status)
{
  // The Location line sits between the security headers and the caller's; the body is empty.
  std::string headers = securityHeaders() + "Location: " + location + "\r\n" + extraHeaders;
  return http_answered(
      client_respond(request, status, "text/plain; charset=utf-8", headers.c_str(), "", 0));
}

http_handler_result sendError(client *request, http_status_t status, const std::string &text)
{
  HtmlWriter body;
  body.put("<p>{}</p><p><a href=\"/admin/\">Back to the overview</a></p>", text);
  // Section::None marks no link as current, and the empty token drops the navigation.
  return sendPage(request, status, pageFrame(httpStatus(status), Section::None, "", body.str()));
}

http_handler_result sendFormRefused(client *request, int status)
{
  // Any status other than 403, 413, 415 or 408 gives the generic 400 page.
  switch (status)
  {
  case 403:
    return sendError(request, HTTP_STATUS_FORBIDDEN,
                     "This form has expired or did not come from this page. Open the page again "
                     "and send it from there.");
  case 413: return sendError(request, HTTP_STATUS_REQUEST_TOO_LARGE, "The form is too long.");
  case 415: return sendError(request, HTTP_STATUS_UNSUPPORTED_MEDIATYPE, "That is not a form.");
  case 408: return sendError(request, HTTP_STATUS_REQUEST_TIMEOUT, "The form came too slowly.");
  default: return sendError(request, HTTP_STATUS_BAD_REQUEST, "The form could not be read.");
  }
}

std::string cookieLine(const char *name, const std::string &value, bool secure, bool maxAgeZero)
{
  // Example: name "session", value "abc", secure gives "Set-Cookie: __Host-session=abc; Path=/;
  // Secure; HttpOnly; SameSite=Strict\r\n"; over plain HTTP it gives "Set-Cookie: session=abc;
  // Path=/admin; HttpOnly; SameSite=Strict\r\n".
  return std::string("Set-Cookie: ") + (secure ? kHostCookiePrefix : "") + name + "=" + value +
         (secure ? "; Path=/; Secure" : "; Path=/admin") + "; HttpOnly; SameSite=Strict" +
         (maxAgeZero ? "; Max-Age=0" : "") + "\r\n";
}

std::string requestCookie(client *request, const char *name)
{
  // client_is_tls plays the role of cookieLine's secure flag, so a cookie set over one transport
  // is not found over the other.
  std::string full = std::string(client_is_tls(request) ? kHostCookiePrefix : "") + name;
  return cookieValue(client_field(request, "Cookie"), full);
}

void field(HtmlWriter &html, const std::string &id, const std::string &label,
           const std::string &type, const std::string &value, const std::string &error,
           const std::string &extra)
{
  html.put("<div class=\"field\"><label for=\"{}\">{}</label>", id, label);
  // With an error, aria-describedby points at the paragraph "<id>-error" written right after the
  // input; id is also the field's name.
  if (error.empty())
    html.put("<input id=\"{}\" name=\"{}\" type=\"{}\" value=\"{}\"{}>", id, id, type, value,
             Raw{extra});
  else
    html.put("<input id=\"{}\" name=\"{}\" type=\"{}\" value=\"{}\" aria-invalid=\"true\" "
             "aria-describedby=\"{}-error\"{}><p class=\"error\" id=\"{}-error\">{}</p>",
             id, id, type, value, id, Raw{extra}, id, error);
  html.put("</div>");
}

void startForm(HtmlWriter &html, const std::string &token, std::string_view action,
               std::string_view attributes)
{
  // The space goes in only when there are attributes: "class=\"signout\"" gives <form
  // class="signout" method="post" action="...">.
  html.put("<form{}{} method=\"post\" action=\"{}\">", Raw{attributes.empty() ? "" : " "},
           Raw{attributes}, action);
  html.put("<input type=\"hidden\" name=\"token\" value=\"{}\">", token);
}

std::string trimmed(const std::string &text)
{
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return "";
  // Example: "  ab \n" has first 2 and last 3, so the length is 2 and the result is "ab"; an
  // all-blank text returns "" above.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace velmora::web
