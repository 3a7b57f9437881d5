// The pages of the web administration, one function per page (and per form it sends back),
// for a signed-in session. Each answers its request and returns an http_handler_result.
//
// Threads: called on the request's connection thread; the core serialises the commands.
#ifndef VELMORA_APP_WEB_WEB_PAGES_H
#define VELMORA_APP_WEB_WEB_PAGES_H

#include "app/core/velmora_core.h"
#include "app/web/form_reader.h"
#include "app/web/web_sessions.h"

struct client;

namespace velmora::web {

class ProfileLinks;

// What a page works with: the request, the core, the session, the query's fields (and the
// profile link tokens of the printers page's QR code: app/web/web_profile.h).
struct PageContext
{
  client *request;
  CVelmoraCore &core;
  const Session &session;
  const Form &query;
  ProfileLinks *profileLinks = nullptr;
};

http_handler_result overviewPage(PageContext &page);
// The overview's printer rows alone (polled by its script).
http_handler_result overviewPart(PageContext &page);
http_handler_result printersPage(PageContext &page);
// The add, rename, enable, disable and remove forms of the printers page.
http_handler_result printersPost(PageContext &page, const Form &form);
// One printer's page: its state, its CUPS queue's state, supplies and controls, its jobs,
// and the confirmation of its removal; and the queue's forms.
http_handler_result printerPage(PageContext &page);
http_handler_result printerPost(PageContext &page, const Form &form);
http_handler_result jobsPage(PageContext &page);
// The rows of the jobs table alone (polled by the jobs page's script).
http_handler_result jobsPart(PageContext &page);
// The jobs being processed alone, with their Cancel forms (polled too), and that form.
http_handler_result activeJobsPart(PageContext &page);
http_handler_result jobsPost(PageContext &page, const Form &form);
// A folder printer's saved document, by its job id.
http_handler_result downloadDocument(PageContext &page);
// Every SANE device of the PC with its name and whether it is shared, and its share,
// unshare and rename forms.
http_handler_result scannersPage(PageContext &page);
http_handler_result scannersPost(PageContext &page, const Form &form);
http_handler_result settingsPage(PageContext &page);
http_handler_result settingsPost(PageContext &page, const Form &form);
// The settings page's "Who may print" form (app/web/web_access.h).
http_handler_result accessPost(PageContext &page, const Form &form);
// The DNS-SD registration form (app/web/web_dns_update.h), then back to the settings page.
http_handler_result dnsRegistrationPost(PageContext &page, const Form &form);
http_handler_result logPage(PageContext &page);
// The log's last part alone (polled), and the whole log as a download.
http_handler_result logPart(PageContext &page);
http_handler_result logDownload(PageContext &page);
http_handler_result helpPage(PageContext &page);
// The installed manual itself.
http_handler_result manualPage(PageContext &page);

} // namespace velmora::web

#endif
