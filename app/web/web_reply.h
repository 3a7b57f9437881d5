// Answers of the web administration: the page frame every page shares, and the replies
// (page, redirect, error) with the headers every answer carries. Used by the pages and the
// sign-in, on the request's connection thread.
#ifndef VELMORA_APP_WEB_WEB_REPLY_H
#define VELMORA_APP_WEB_WEB_REPLY_H

#include "service/http/http_exchange.h"
#include "text/html_writer.h"

#include <string>
#include <string_view>

#include <cups/http.h>

struct client;

namespace velmora::web {

// The sections of the navigation, in order.
enum class Section
{
  None,
  Overview,
  Printers,
  Jobs,
  Scanners,
  Settings,
  Log,
  Help
};

// Header lines every answer of ours carries (no caching, no framing, scripts and styles only
// from this port).
std::string securityHeaders();
// The whole page: head, skip link, banner with the navigation and the sign-out form (with
// token; none when token is empty: the sign-in page), the main landmark holding body.
std::string pageFrame(const std::string &title, Section current, const std::string &token,
                      const std::string &body);
// Sends a page: HTTP_HANDLER_KEEP when it went out whole, as every send below
// (service/http/http_exchange.h).
http_handler_result sendPage(client *request, http_status_t status, const std::string &html,
                             const std::string &extraHeaders = "");
// 303 See Other to location (a path of ours, or a URL we built).
http_handler_result sendRedirect(client *request, const std::string &location,
                                 const std::string &extraHeaders = "",
                                 http_status_t status = HTTP_STATUS_SEE_OTHER);
// A short error page with status.
http_handler_result sendError(client *request, http_status_t status, const std::string &text);
// Sends status for a form that readForm refused (403, 413, 415, 400).
http_handler_result sendFormRefused(client *request, int status);
// The prefix of our cookies' names over TLS (see cookieLine).
inline constexpr char kHostCookiePrefix[] = "__Host-";

// A Set-Cookie line for our cookies: HttpOnly, SameSite=Strict. Over TLS (secure) the name
// takes the "__Host-" prefix, with Secure and Path=/, so that no other site or port of this
// host can set or shadow it; over plain HTTP (this machine only) Path=/admin. Value "" with
// maxAgeZero ends it.
std::string cookieLine(const char *name, const std::string &value, bool secure,
                       bool maxAgeZero = false);
// The value of our cookie name in the request, under the name cookieLine gives it for the
// request's transport ("" when absent).
std::string requestCookie(client *request, const char *name);

// A label, an input and the message beside it (with aria-invalid and aria-describedby when
// there is one).
void field(HtmlWriter &html, const std::string &id, const std::string &label,
           const std::string &type, const std::string &value, const std::string &error,
           const std::string &extra = "");
// Opens a form that posts to action, with its hidden token field (the session's, or the
// sign-in form's own); attributes (markup, such as class="panel") go into the tag before the
// method.
void startForm(HtmlWriter &html, const std::string &token, std::string_view action,
               std::string_view attributes = {});
// A form field's text without the blanks around it.
std::string trimmed(const std::string &text);

} // namespace velmora::web

#endif
