// The status page and the icon (see status_page.h).
#include "service/status_page.h"

#include <cstring>
#include <string>

#include "service/ipp_service.h"
#include "text/html_writer.h"

namespace {

// Serves the built-in icon and a small HTML status page for GET and HEAD requests, and declines
// every other method or path so that other handlers may take it. find_page looks the path up in
// the server's printer list under its read lock and hands back a retained printer.
// status_page_answer renders that printer through status_html, then releases it.
enum page_kind
{
  PAGE_NONE,
  PAGE_STATUS,
  PAGE_ICON
};

// What path names. For a status page, printer is the printer to show (a new reference).
page_kind find_page(client *c, const char *path, dnsservice **printer)
{
  *printer = nullptr;
  if (!strcmp(path, "/icon.png"))
    return PAGE_ICON;
  server *srv = c->server;
  page_kind kind = PAGE_NONE;
  // The lock is held across the search and the retain, so a printer removed meanwhile can't be
  // freed before its reference is taken.
  service_rwlock_read(&srv->rwlock);
  if (!strcmp(path, "/"))
  {
    kind = PAGE_STATUS;
    *printer =
        c->dnsservice ? c->dnsservice : static_cast<dnsservice *>(cupsArrayFirst(srv->dnsservics));
  }
  else
  {
    for (void *p = cupsArrayFirst(srv->dnsservics); p; p = cupsArrayNext(srv->dnsservics))
    {
      dnsservice *d = static_cast<dnsservice *>(p);
      // This is a prefix match, and the list's descending order puts a longer resource before one
      // that prefixes it. For example, path "/ipp/print/xy" against resource "/ipp/print/x" leaves
      // rest "y", which matches neither case, so the search goes on.
      if (strncmp(path, d->resource, d->resource_len))
        continue;
      const char *rest = path + d->resource_len;
      if (!strcmp(rest, "") || !strcmp(rest, "/"))
      {
        kind = PAGE_STATUS;
        *printer = d;
        break;
      }
      if (!strcmp(rest, "/icon.png"))
      {
        kind = PAGE_ICON;
        break;
      }
    }
  }
  dnsservice_retain(*printer);
  service_rwlock_unlock(&srv->rwlock);
  // A "/" request with no bound printer and no listed printer has nothing to show, so it is
  // declined.
  return kind == PAGE_STATUS && !*printer ? PAGE_NONE : kind;
}

std::string status_html(dnsservice *printer)
{
  char name[1024];
  copy_dnssd_name(printer, name, sizeof(name));
  service_rwlock_read(&printer->rwlock);
  int jobs = cupsArrayCount(printer->jobs);
  service_rwlock_unlock(&printer->rwlock);
  // The state is an atomic, so it is read without the printer's lock.
  ipp_pstate_t state = printer->state;
  const char *state_text = state == IPP_PSTATE_IDLE         ? "Idle"
                           : state == IPP_PSTATE_PROCESSING ? "Printing"
                                                            : "Stopped";
  velmora::HtmlWriter html;
  html.put("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
           "\"http://www.w3.org/TR/html4/strict.dtd\">\n"
           "<html>\n"
           "<head>\n"
           "<title>{}</title>\n"
           "<link rel=\"SHORTCUT ICON\" href=\"/icon.png\" type=\"image/png\">\n"
           "</head>\n"
           "<body>\n"
           "<h1>{}</h1>\n"
           "<p>{}, {} job(s).</p>\n"
           "</body>\n"
           "</html>\n",
           name, name, state_text, jobs);
  return html.str();
}

} // namespace

http_handler_result status_page_answer(client *c)
{
  http_state_t method = client_method(c);
  if (method != HTTP_STATE_GET && method != HTTP_STATE_HEAD)
    return HTTP_HANDLER_DECLINED;
  dnsservice *printer = nullptr;
  page_kind kind = find_page(c, client_path(c), &printer);
  // An icon page carries no printer reference, so nothing is released here.
  if (kind == PAGE_ICON)
    return http_answered(client_respond(c, HTTP_STATUS_OK, "image/png", nullptr, velmora_icon_png,
                                        velmora_icon_png_size));
  if (kind == PAGE_NONE)
    return HTTP_HANDLER_DECLINED;
  std::string page = status_html(printer);
  dnsservice_release(printer);
  return http_answered(
      client_respond(c, HTTP_STATUS_OK, "text/html", nullptr, page.data(), page.size()));
}
