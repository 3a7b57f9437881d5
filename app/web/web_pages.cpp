/*
 * Renders and handles each page of the web administration: overview, printers, one printer, jobs,
 * scanners, settings, log, help and manual, plus the document and log downloads. GET handlers
 * build the body in an HtmlWriter, and send() wraps it through pageFrame with the session token.
 * POST handlers check the form and ask the core. On success they redirect with a done= code that
 * notice() turns into a status line on the next GET. A refusal re-renders the same page with the
 * FieldErrors and the sent Form, answering 400. The .part and .active handlers return bare
 * fragments built by the same row functions the full pages use, and the script polls these into
 * data-live elements.
 */
#include "app/web/web_pages.h"

#include "app/core/desktop_integration.h"
#include "app/web/web_access.h"
#include "app/web/web_dns_update.h"
#include "app/web/web_files.h"
#include "app/web/web_profile.h"
#include "app/web/web_reply.h"
#include "diagnostics/log.h"
#include "service/http/http_exchange.h"
#include "service/printer_status.h"
#include "text/html_writer.h"

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::web {

namespace {

// A job id of the history: 8 characters of A-Z and 0-9.
bool isJobId(const std::string &id)
{
  // Checked before any history lookup, so any other shape of id is answered with 404 at once; e.g.
  // "AB12CD34" passes, while "ab12cd34" or a 9-character id does not.
  if (id.size() != 8)
    return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

// The texts of the done= codes a form's redirect carries; "" for an unknown code.
std::string doneText(const std::string &code)
{
  // Built once, on first use. Only these fixed texts can appear as a notice, so a hand-written
  // done= value shows nothing rather than its own text.
  static const std::map<std::string, std::string> kTexts = {
      {"added", "The printer was added."},
      {"added-folder-created", "The printer was added, and its folder was created."},
      {"renamed", "The printer was renamed."},
      {"enabled", "The printer is shared."},
      {"disabled", "The printer is no longer shared."},
      {"removed", "The printer was removed."},
      {"saved", "The settings were saved."},
      {"login-on", "The printer asks for a password now."},
      {"login-off", "The printer no longer asks for a password."},
      {"ask-on", "The printer asks on this PC before it opens a document now."},
      {"ask-off", "The printer no longer asks before it opens a document."},
      {"access-saved", "Who may print was saved: it applies to new connections at once."},
      {"dns-saved", "The DNS-SD registration was saved: its status shows how it goes."},
      {"dns-off", "The DNS-SD registration is off: its records were removed."},
      {"canceled", "The job was canceled."},
      {"cleared", "The job history was cleared."},
      {"test-page", "The test page was sent to the CUPS queue."},
      {"defaults", "The defaults were saved: phones are offered them from now on."},
      {"paused", "The CUPS queue is paused: it keeps its jobs until it is resumed."},
      {"resumed", "The CUPS queue is resumed."},
      {"accepting", "The CUPS queue accepts jobs."},
      {"rejecting", "The CUPS queue rejects new jobs."},
      {"scanner-shared", "The scanner is shared."},
      {"scanner-unshared", "The scanner is no longer shared."},
      {"scanner-renamed", "The scanner was renamed."},
  };
  auto found = kTexts.find(code);
  return found == kTexts.end() ? "" : found->second;
}

// Writes nothing for a missing or unknown done= code.
void notice(HtmlWriter &html, const Form &query)
{
  std::string text = doneText(query.get("done"));
  if (!text.empty())
    html.put("<p class=\"notice\" role=\"status\">{}</p>", text);
}

const char *kindText(int kind)
{
  // Any value other than the three local kinds, kPrinterPC included, is shown as a printer of this
  // PC.
  switch (kind)
  {
  case kPrinterOpenOnPC: return "Opens on this PC";
  case kPrinterSaveInFolder: return "Saves into a folder";
  case kPrinterOpenWithApp: return "Opens with an application";
  default: return "Printer of this PC";
  }
}

// This machine's name as clients on the network see it.
std::string mdnsHost()
{
  std::string host = CVelmoraCore::hostName();
  // Only the first label of the host name is kept: "desk.example.org" and "desk" both give
  // "desk.local".
  return host.substr(0, host.find('.')) + ".local";
}

// The state of a shared CUPS queue as the service shows it to clients: idle or stopped,
// accepting jobs or not, its reasons and message; "not known yet" before the first report.
void queueState(HtmlWriter &html, const std::shared_ptr<const printer_status> &status)
{
  // A null status means no report has come yet; the span is still opened and closed here, so the
  // cell's markup stays whole.
  if (!status)
  {
    html.put("<br><span class=\"queue\">CUPS queue: state not known yet</span>");
    return;
  }
  // The state counts as bad when the queue is stopped or refuses jobs; e.g. a running queue that
  // rejects jobs shows "ready, not accepting jobs" in the bad class.
  html.put("<br><span class=\"queue\">CUPS queue: <span class=\"{}\">{}</span>{}",
           status->stopped || !status->accepting ? "state-bad" : "state-ok",
           status->stopped ? "stopped" : "ready", status->accepting ? "" : ", not accepting jobs");
  if (!status->reasons.empty())
  {
    std::string reasons;
    for (const std::string &reason : status->reasons)
      reasons += (reasons.empty() ? "" : ", ") + reason;
    html.put("; reasons: <span class=\"mono\">{}</span>", reasons);
  }
  if (!status->message.empty())
    html.put("; message: {}", status->message);
  html.put("</span>");
}

std::string formatSize(long long bytes)
{
  // A negative size stands for a missing file. Kilobytes and megabytes round to the nearest unit:
  // 1536 bytes give (1536 + 512) / 1024 = 2 KB, and 1000000 bytes give 977 KB.
  if (bytes < 0)
    return "—";
  if (bytes < 1024)
    return std::to_string(bytes) + " B";
  if (bytes < 1024 * 1024)
    return std::to_string((bytes + 512) / 1024) + " KB";
  return std::to_string((bytes + 512 * 1024) / (1024 * 1024)) + " MB";
}

http_handler_result send(PageContext &page, const std::string &title, Section section,
                         const HtmlWriter &body, http_status_t status = HTTP_STATUS_OK)
{
  // Every full page goes through here, so each one gets pageFrame's frame with its title, its
  // section and the session token.
  return sendPage(page.request, status, pageFrame(title, section, page.session.token, body.str()));
}

// The folder's path without "." or ".." parts and without a trailing slash.
std::string normalFolder(const std::string &folder)
{
  // Example: "/home/u/docs/./in/../" becomes "/home/u/docs"; lexically_normal leaves a trailing
  // slash, which the loop removes, while "/" stays as it is. settingsPost compares this form with
  // the stored work folder.
  std::string normal = std::filesystem::path(folder).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/')
    normal.pop_back();
  return normal;
}

// ---- Printers ------------------------------------------------------------------------------

// Why a printer that opens documents can't deliver here (no desktop session).
constexpr char kCantDeliverText[] =
    "Can't deliver: this PC has no desktop session to open documents in";

// An address as HTML that a narrow screen breaks after its slashes and dots, never inside a
// word ("ipp|s://").
std::string breakableAddress(const std::string &address)
{
  std::string out;
  for (char c : address)
  {
    out += escapeHtml(std::string_view(&c, 1));
    if (c == '/' || c == '.' || c == '_')
      out += "<wbr>";
  }
  return out;
}

// A printer's sharing in words.
std::string sharingText(const std::string &state)
{
  // Any state other than these two, the cannot-deliver state included, reads as plain "Shared".
  if (state == "withheld")
    return "Not shared";
  return state == "shared (not advertised)" ? "Shared (not advertised)" : "Shared";
}

// Whether the printer can't deliver its jobs here, given its state (printerState): a shared
// printer's state already says so; only a withheld one is asked (each asking may try the
// desktop's display server).
bool cannotDeliver(PageContext &page, const PrinterItem &item, const std::string &state)
{
  // The core is asked only for a withheld printer, and only when the state has not already
  // answered.
  if (state == kCannotDeliverState)
    return true;
  return state == "withheld" && !page.core.canDeliver(item);
}

// Disable or Enable, as the printer is shared or not.
void enableButton(HtmlWriter &html, PageContext &page, const PrinterItem &item, bool shared)
{
  // The aria-label adds the printer's title, so a screen reader hears "Disable Office" rather than
  // a row of identical "Disable" buttons.
  const char *action = shared ? "disable" : "enable";
  const char *label = shared ? "Disable" : "Enable";
  startForm(html, page.session.token, "/admin/printers");
  html.put("<input type=\"hidden\" name=\"action\" value=\"{}\">"
           "<input type=\"hidden\" name=\"name\" value=\"{}\">"
           "<button type=\"submit\" class=\"secondary\" aria-label=\"{} {}\">{}</button></form>",
           action, item.printerTitle, label, item.printerTitle, label);
}

void printerTable(HtmlWriter &html, PageContext &page, const FieldErrors &errors, const Form &sent)
{
  // The printer infos and registrations are fetched once and handed to printerState for every row,
  // rather than fetched per row.
  std::vector<PrinterItem> items = page.core.printerItems();
  std::vector<PrinterInfo> infos = page.core.printerInfos();
  std::vector<PrinterSetting> registered = page.core.registeredPrinters();
  html.put("<section aria-labelledby=\"shared-heading\"><h2 id=\"shared-heading\">Shared "
           "printers</h2>");
  // An empty list ends the section early, without the table.
  if (items.empty())
  {
    html.put("<p>No printer is shared yet. Add one below.</p></section>");
    return;
  }
  html.put("<div class=\"table-wrap\"><table class=\"stack\"><thead><tr><th scope=\"col\">Name"
           "</th><th scope=\"col\">Kind</th><th scope=\"col\">State</th><th scope=\"col\">"
           "Actions</th></tr></thead><tbody>");
  // Field ids are numbered by row rather than built from titles, which may hold any characters;
  // the first printer's field is rename-1.
  int row = 0;
  for (const PrinterItem &item : items)
  {
    row++;
    std::string state = page.core.printerState(item, infos, registered);
    bool shared = state != "withheld";
    html.put("<tr><td data-label=\"Name\"><strong><a href=\"/admin/printer?id={}\">{}</a>"
             "</strong>",
             encodeQueryValue(item.printerUUID), item.printerTitle);
    if (item.printerType == kPrinterSaveInFolder)
      html.put("<br><span class=\"mono\">{}</span>", item.printerFolder);
    html.put("</td><td data-label=\"Kind\">{}</td><td data-label=\"State\"><span class=\"{}\">{}"
             "</span>",
             kindText(item.printerType), shared ? "state-ok" : "state-off", sharingText(state));
    if (cannotDeliver(page, item, state))
      html.put("<br><span class=\"state-bad\">{}</span>", kCantDeliverText);
    html.put("</td><td data-label=\"Actions\"><div class=\"actions\">");
    // Rename: the new name's message stays beside this printer's field.
    std::string id = "rename-" + std::to_string(row);
    // Only the row whose title and action match the sent form shows the sent name and its message;
    // every other row shows its current title.
    bool thisRow = sent.get("name") == item.printerTitle && sent.get("action") == "rename";
    startForm(html, page.session.token, "/admin/printers", "class=\"inline\"");
    html.put("<input type=\"hidden\" name=\"action\" value=\"rename\">"
             "<input type=\"hidden\" name=\"name\" value=\"{}\">",
             item.printerTitle);
    std::string error = thisRow ? errorOf(errors, "new-name") : "";
    html.put("<div class=\"field\"><label for=\"{}\">New name for {}</label>"
             "<input id=\"{}\" name=\"new-name\" type=\"text\" maxlength=\"127\" value=\"{}\"{}>",
             id, item.printerTitle, id, thisRow ? sent.get("new-name") : item.printerTitle,
             Raw{error.empty() ? "" : " aria-invalid=\"true\""});
    if (!error.empty())
      html.put("<p class=\"error\" id=\"{}-error\">{}</p>", id, error);
    html.put("</div><button type=\"submit\" class=\"secondary\">Rename</button></form>");
    enableButton(html, page, item, shared);
    printerAccessButtons(html, page, item);
    html.put("<a href=\"/admin/jobs?printer={}\">Jobs<span class=\"skip\"> of {}</span></a>",
             encodeQueryValue(item.printerUUID), item.printerTitle);
    // Removing asks first, on the printer's own page.
    html.put("<a class=\"danger-link\" href=\"/admin/printer?id={}&amp;remove=ask#remove-confirm\">"
             "Remove…<span class=\"skip\"> {}</span></a>",
             encodeQueryValue(item.printerUUID), item.printerTitle);
    html.put("</div></td></tr>");
  }
  html.put("</tbody></table></div></section>");
}

void addForms(HtmlWriter &html, PageContext &page, const FieldErrors &errors, const Form &sent)
{
  // Four separate forms post to the same address. The hidden action names which one was sent, and
  // each form reads only its own error key.
  const std::string &token = page.session.token;
  html.put("<section aria-labelledby=\"add-heading\"><h2 id=\"add-heading\">Add a printer</h2>");

  startForm(html, token, "/admin/printers", "class=\"panel\"");
  html.put("<h3>A printer that saves into a folder</h3>");
  html.put("<input type=\"hidden\" name=\"action\" value=\"add-folder\">");
  // The folder field is refilled from the sent form, so after an error the typed path stays in
  // place.
  field(html, "folder", "Folder (full path)", "text", sent.get("folder"), errorOf(errors, "folder"),
        " maxlength=\"1024\" autocomplete=\"off\" spellcheck=\"false\"");
  html.put("<button type=\"submit\">Add folder printer</button></form>");

  startForm(html, token, "/admin/printers", "class=\"panel\"");
  html.put("<h3>A printer that opens documents on this PC</h3>");
  html.put("<input type=\"hidden\" name=\"action\" value=\"add-open-on-pc\">");
  if (!errorOf(errors, "open-on-pc").empty())
    html.put("<p class=\"error\" id=\"open-on-pc-error\">{}</p>", errorOf(errors, "open-on-pc"));
  html.put("<button type=\"submit\">Add open-on-PC printer</button></form>");

  // The desktop entries are read from disk each time this page is built; printersPost reads them
  // again to check the choice.
  std::vector<DesktopApp> apps = installedApps();
  startForm(html, token, "/admin/printers", "class=\"panel\"");
  html.put("<h3>A printer that opens documents with an application</h3>");
  html.put("<input type=\"hidden\" name=\"action\" value=\"add-app\">"
           "<div class=\"field\"><label for=\"app\">Application</label><select id=\"app\" "
           "name=\"app\"{}>",
           Raw{errorOf(errors, "app").empty()
                   ? ""
                   : " aria-invalid=\"true\" aria-describedby=\"app-error\""});
  // Option values are .desktop paths; after an error, the application that was sent stays
  // selected.
  for (const DesktopApp &app : apps)
    html.put("<option value=\"{}\"{}>{}</option>", app.path,
             Raw{app.path == sent.get("app") ? " selected" : ""}, app.name);
  html.put("</select>");
  if (!errorOf(errors, "app").empty())
    html.put("<p class=\"error\" id=\"app-error\">{}</p>", errorOf(errors, "app"));
  // With no applications found, the list is empty and the button is disabled.
  html.put("</div><button type=\"submit\"{}>Add application printer</button></form>",
           Raw{apps.empty() ? " disabled" : ""});

  // Queues already shared as PC printers, matched by printerIDName, are left out of the choice.
  std::vector<std::string> queues = page.core.systemPrinterNames();
  std::vector<std::string> unshared;
  std::vector<PrinterItem> items = page.core.printerItems();
  for (const std::string &queue : queues)
  {
    bool shared = false;
    for (const PrinterItem &item : items)
      shared = shared || (item.printerType == kPrinterPC && item.printerIDName == queue);
    if (!shared)
      unshared.push_back(queue);
  }
  startForm(html, token, "/admin/printers", "class=\"panel\"");
  html.put("<h3>A printer of this PC (CUPS queue)</h3>");
  html.put("<input type=\"hidden\" name=\"action\" value=\"add-queue\">");
  // An empty list from the core can mean either no queue or no CUPS, so the text names both.
  if (unshared.empty())
    html.put("<p>Every CUPS queue of this PC is shared already, or CUPS is not running.</p>");
  else
  {
    html.put("<div class=\"field\"><label for=\"queue\">Queue</label><select id=\"queue\" "
             "name=\"queue\">");
    for (const std::string &queue : unshared)
      html.put("<option>{}</option>", queue);
    html.put("</select>");
    if (!errorOf(errors, "queue").empty())
      html.put("<p class=\"error\" id=\"queue-error\">{}</p>", errorOf(errors, "queue"));
    html.put("</div><button type=\"submit\">Share queue</button>");
  }
  html.put("</form></section>");
}

http_handler_result renderPrinters(PageContext &page, const FieldErrors &errors, const Form &sent)
{
  HtmlWriter html;
  // A done= notice shows only when there is no error; with errors, the page answers 400.
  if (errors.empty())
    notice(html, page.query);
  else
    html.put("<p class=\"alert\" role=\"alert\">Nothing was changed: see the message beside the "
             "field.</p>");
  printerTable(html, page, errors, sent);
  addForms(html, page, errors, sent);
  // profileLinks is optional; the phone section appears only when it is set.
  if (page.profileLinks)
    phoneSection(html, page, *page.profileLinks);
  return send(page, "Printers", Section::Printers, html,
              errors.empty() ? HTTP_STATUS_OK : HTTP_STATUS_BAD_REQUEST);
}

bool hasPrinter(CVelmoraCore &core, const std::string &title)
{
  // Looks the title up in printerInfos as an existence check before a command names that printer.
  for (const PrinterInfo &info : core.printerInfos())
    if (info.name == title)
      return true;
  return false;
}

// ---- Jobs ----------------------------------------------------------------------------------

// The printer a jobs filter names (its id, or its name), as (id, name); the filter itself as
// the name when no printer has it (jobs of a printer that is gone).
std::pair<std::string, std::string> filterPrinter(PageContext &page, const std::string &filter)
{
  // Either form matches, so the printer page's UUID and a plain title both work as a filter.
  for (const PrinterItem &item : page.core.printerItems())
    if (item.printerUUID == filter || item.printerTitle == filter)
      return {item.printerUUID, item.printerTitle};
  return {"", filter};
}

void jobRows(HtmlWriter &html, PageContext &page, const std::string &filter)
{
  int shown = 0;
  auto [printerId, printer] = filterPrinter(page, filter);
  for (const JobRecord &job : page.core.jobs())
  {
    // isPrinterJob gets both the id and the name, so jobs of a printer that is gone can still
    // match by name.
    if (!filter.empty() && !CJobHistory::isPrinterJob(job, printerId, printer))
      continue;
    shown++;
    struct stat info;
    // The file is stat'ed on every render; a missing file or an empty file name gives -1, shown as
    // "—".
    long long size = !job.fullFileName.empty() && stat(job.fullFileName.c_str(), &info) == 0
                         ? static_cast<long long>(info.st_size)
                         : -1;
    // Copies are shown as at least 1, so a record holding 0 reads as one copy.
    html.put("<tr><td data-label=\"Time\">{}</td><td data-label=\"Printer\">{}</td>"
             "<td data-label=\"Document\">{}</td><td data-label=\"From\">{}</td>"
             "<td data-label=\"Format\">{}</td>"
             "<td data-label=\"Copies\">{}</td><td data-label=\"Size\">{}</td>"
             "<td data-label=\"Result\"><span class=\"{}\">{}</span>",
             job.printTime, job.printerName, job.fileName, senderCell(job), job.fileFormat,
             std::max(job.copies, 1), formatSize(size), job.printState ? "state-ok" : "state-bad",
             job.printState ? "Done" : "Failed");
    // Why it failed, or what became of it (still in a queue when Velmora stopped).
    if (!job.message.empty())
      html.put(" <span class=\"job-message\">{}</span>", job.message);
    html.put("</td><td data-label=\"File\">");
    bool kept = false;
    // The Download link is offered by the same test the download itself runs, so at rendering time
    // the link never leads to a refusal.
    if (savedDocumentAvailable(page.core, job, &kept))
    {
      // The kept time is converted to whole hours and divided by 24; e.g. 168 hours show as 7
      // days.
      html.put("<a href=\"/admin/download?job={}\" download>Download<span class=\"skip\"> {}"
               "</span></a>",
               job.jobId, job.fileName);
      // A received document is kept for a while only; a folder's copy stays.
      if (kept)
        html.put(
            " <span class=\"job-message\">Kept for {} days</span>",
            std::chrono::duration_cast<std::chrono::hours>(CJobHistory::kKeptDocumentTime).count() /
                24);
    }
    else
      html.put("—");
    html.put("</td></tr>");
  }
  // The colspan spans all nine columns of the table heading.
  if (!shown)
    html.put("<tr><td colspan=\"9\">No job yet.</td></tr>");
}

// The jobs being processed (of one printer, or of every printer for ""), each with its
// Cancel form.
void activeJobs(HtmlWriter &html, PageContext &page, const std::string &filter)
{
  int shown = 0;
  // The filter is turned into a printer title because processing jobs carry only the printer's
  // name.
  const std::string printer = filter.empty() ? "" : filterPrinter(page, filter).second;
  for (const ProcessingJob &job : page.core.processingJobs())
  {
    if (!printer.empty() && job.printerName != printer)
      continue;
    // The list opens on the first match only, so an empty result gets the paragraph below instead
    // of an empty list.
    if (!shown++)
      html.put("<ul class=\"active-jobs\">");
    // Three states: a canceling job shows "stopping", a job with no message shows "being
    // processed", and a job with a message shows that message in the waiting class.
    html.put("<li><span><strong>{}</strong> on {} (job {}): <span class=\"{}\">{}</span></span>",
             job.name, job.printerName, job.id,
             job.canceling ? "state-off" : (job.message.empty() ? "state-ok" : "state-wait"),
             job.canceling ? "stopping"
                           : (job.message.empty() ? std::string("being processed") : job.message));
    // A job that is already stopping gets no Cancel button.
    if (!job.canceling)
    {
      // back carries the page's filter, so the redirect after canceling returns to the same
      // printer's jobs.
      startForm(html, page.session.token, "/admin/jobs", "class=\"inline\"");
      html.put("<input type=\"hidden\" name=\"action\" value=\"cancel\">"
               "<input type=\"hidden\" name=\"printer\" value=\"{}\">"
               "<input type=\"hidden\" name=\"job\" value=\"{}\">"
               "<input type=\"hidden\" name=\"back\" value=\"{}\">"
               "<button type=\"submit\" class=\"danger\" aria-label=\"Cancel job {} ({})\">"
               "Cancel</button></form>",
               job.printerName, job.id, filter, job.id, job.name);
    }
    html.put("</li>");
  }
  if (shown)
    html.put("</ul>");
  else
    html.put("<p>No job is being processed.</p>");
}

// ---- Settings ------------------------------------------------------------------------------

http_handler_result renderSettings(PageContext &page, const FieldErrors &errors, const Form &sent,
                                   const std::string &message)
{
  SettingsValues values = page.core.settingsValues();
  // Any error makes the whole page answer 400; whether a form refills from what was sent is
  // decided per form.
  bool sentBack = !errors.empty();
  // The service form shows what was sent only when its own fields had a message.
  bool serviceSentBack = sentBack && !hasAccessError(errors) && !hasDnsRegistrationError(errors);
  HtmlWriter html;
  // message is markup built by settingsPost, possibly holding a link, so it is written raw. It
  // takes the place of both the alert and the done= notice.
  if (!message.empty())
    html.put("<p class=\"notice\" role=\"status\">{}</p>", Raw{message});
  else if (sentBack)
    html.put("<p class=\"alert\" role=\"alert\">Nothing was changed: see the message beside the "
             "field.</p>");
  else
    notice(html, page.query);
  startForm(html, page.session.token, "/admin/settings", "class=\"panel\"");
  html.put("<h2>Service</h2>");
  // Example: a DNS server error leaves serviceSentBack false, so the port field shows the running
  // port rather than the sent value.
  field(html, "port", "Port", "text",
        serviceSentBack ? sent.get("port") : std::to_string(page.core.servicePort()),
        errorOf(errors, "port"), " inputmode=\"numeric\" maxlength=\"5\"");
  field(html, "work-folder", "Work folder (received documents)", "text",
        serviceSentBack ? sent.get("work-folder") : values.workFolder,
        errorOf(errors, "work-folder"), " maxlength=\"1024\" spellcheck=\"false\"");
  // An unchecked box sends nothing, so the field's presence is the value.
  bool atLogin = serviceSentBack ? sent.has("start-at-login") : startAtLoginEnabled();
  html.put("<div class=\"field check\"><input id=\"start-at-login\" name=\"start-at-login\" "
           "type=\"checkbox\" value=\"1\"{}> <label for=\"start-at-login\">Start Velmora when I "
           "sign in to this PC</label>",
           Raw{atLogin ? " checked" : ""});
  if (!errorOf(errors, "start-at-login").empty())
    html.put("<p class=\"error\">{}</p>", errorOf(errors, "start-at-login"));
  html.put("</div>");
  html.put("<button type=\"submit\">Save</button></form>");
  // The access and DNS sections get the same errors and sent form and decide for themselves
  // whether to refill.
  accessSection(html, page, errors, sent);
  dnsRegistrationSection(html, page, errors, sent);
  return send(page, "Settings", Section::Settings, html,
              sentBack ? HTTP_STATUS_BAD_REQUEST : HTTP_STATUS_OK);
}

// Streams an open file as an attachment named name; closes fd.
http_handler_result sendFile(client *request, int fd, const std::string &type,
                             const std::string &name)
{
  // Quotes, backslashes, control bytes and non-ASCII bytes become '_' in the plain filename; e.g.
  // 'a"b.pdf' gives 'a_b.pdf'. The filename* parameter carries the full UTF-8 name,
  // percent-encoded.
  std::string ascii;
  for (char c : name)
    ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '_';
  std::string headers = securityHeaders() + "Content-Disposition: attachment; filename=\"" + ascii +
                        "\"; filename*=UTF-8''" + encodeQueryValue(name) + "\r\n";
  int ok = client_begin(request, HTTP_STATUS_OK, type.c_str(), headers.c_str());
  // A 64 KiB buffer on the stack; each chunk is sent as soon as it is read.
  char buffer[64 * 1024];
  // ok turns false at the first failed write, and the loop stops; a read returning 0 (end) or -1
  // stops it too.
  for (ssize_t got; ok && (got = read(fd, buffer, sizeof buffer)) > 0;)
    ok = client_write(request, buffer, std::size_t(got));
  // The descriptor is closed on every path; client_end runs only when every write succeeded.
  close(fd);
  return http_answered(ok && client_end(request));
}

// A MIME type safe to send as a Content-Type: type/subtype of token characters.
std::string safeType(const std::string &type)
{
  // e.g. "application/pdf" passes; "text/plain; charset=utf-8" fails on the space, ';' and '=',
  // and becomes application/octet-stream, as do "/pdf" and "pdf/".
  std::size_t slash = type.find('/');
  if (type.empty() || type.size() > 100 || slash == std::string::npos || slash == 0 ||
      slash + 1 == type.size() ||
      type.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                             "!#$&^_.+-/") != std::string::npos)
    return "application/octet-stream";
  return type;
}

// ---- Scanners -------------------------------------------------------------------------------

// The scanners table; errors (by "new-name") stay beside the rename field of the device sent.
http_handler_result renderScanners(PageContext &page, const FieldErrors &errors, const Form &sent)
{
  HtmlWriter html;
  if (errors.empty())
    notice(html, page.query);
  else
    html.put("<p class=\"alert\" role=\"alert\">Nothing was changed: see the message beside the "
             "field.</p>");
  std::vector<ScannerRow> rows = page.core.scanners();
  html.put("<section aria-labelledby=\"scanners-heading\"><h2 id=\"scanners-heading\">Scanners "
           "of this PC</h2><p>A shared scanner is found by Macs, Windows, Android and Linux as "
           "an eSCL (AirScan) scanner on this port.</p>");
  // With no scanner, the section ends here without a table or forms.
  if (rows.empty())
  {
    html.put("<p>SANE finds no scanner on this PC.</p></section>");
    return send(page, "Scanners", Section::Scanners, html);
  }
  html.put("<div class=\"table-wrap\"><table class=\"stack\"><thead><tr><th scope=\"col\">Name"
           "</th><th scope=\"col\">Device</th><th scope=\"col\">State</th><th scope=\"col\">"
           "Actions</th></tr></thead><tbody>");
  int number = 0;
  for (const ScannerRow &row : rows)
  {
    number++;
    // A scanner that is not present shows "not connected", while its class still follows the
    // shared flag.
    html.put("<tr><td data-label=\"Name\"><strong>{}</strong></td><td data-label=\"Device\">"
             "<span class=\"mono\">{}</span></td><td data-label=\"State\"><span class=\"{}\">{}"
             "</span></td><td data-label=\"Actions\"><div class=\"actions\">",
             row.name, row.device, row.shared ? "state-ok" : "state-off",
             !row.present ? "not connected"
             : row.shared ? "shared"
                          : "not shared");
    // Ids are numbered by row; the first is scanner-name-1.
    std::string id = "scanner-name-" + std::to_string(number);
    // The row is matched by device, the stable key, rather than by its name, which a rename
    // changes.
    bool thisRow = sent.get("device") == row.device && sent.get("action") == "rename";
    std::string error = thisRow ? errorOf(errors, "new-name") : std::string();
    startForm(html, page.session.token, "/admin/scanners", "class=\"inline\"");
    html.put("<input type=\"hidden\" name=\"action\" value=\"rename\">"
             "<input type=\"hidden\" name=\"device\" value=\"{}\">"
             "<div class=\"field\"><label for=\"{}\">New name for {}</label>"
             "<input id=\"{}\" name=\"new-name\" type=\"text\" maxlength=\"127\" value=\"{}\"{}>",
             row.device, id, row.name, id, thisRow ? sent.get("new-name") : row.name,
             Raw{error.empty() ? "" : " aria-invalid=\"true\""});
    if (!error.empty())
      html.put("<p class=\"error\" id=\"{}-error\">{}</p>", id, error);
    html.put("</div><button type=\"submit\" class=\"secondary\">Rename</button></form>");
    // Offers Share or Stop sharing according to the current flag; the aria-label names the
    // scanner.
    startForm(html, page.session.token, "/admin/scanners");
    html.put("<input type=\"hidden\" name=\"action\" value=\"{}\">"
             "<input type=\"hidden\" name=\"device\" value=\"{}\">"
             "<button type=\"submit\" class=\"secondary\" aria-label=\"{} {}\">{}</button></form>",
             row.shared ? "unshare" : "share", row.device, row.shared ? "Stop sharing" : "Share",
             row.name, row.shared ? "Stop sharing" : "Share");
    html.put("</div></td></tr>");
  }
  html.put("</tbody></table></div></section>");
  return send(page, "Scanners", Section::Scanners, html,
              errors.empty() ? HTTP_STATUS_OK : HTTP_STATUS_BAD_REQUEST);
}

} // namespace

// ---- Scanners -------------------------------------------------------------------------------

http_handler_result scannersPage(PageContext &page)
{
  // No errors and an empty form, so every field shows the stored values.
  return renderScanners(page, {}, Form());
}

http_handler_result scannersPost(PageContext &page, const Form &form)
{
  std::string action = form.get("action");
  std::string device = form.get("device");
  // The action is checked before the device lookup, so an unknown action is a 400 even for a
  // scanner that is gone.
  if (action != "share" && action != "unshare" && action != "rename")
    return sendError(page.request, HTTP_STATUS_BAD_REQUEST, "Unknown action.");
  // Only a device the list shows: never a name the form makes up.
  std::optional<ScannerRow> row;
  // If the list repeats a device, its last row wins.
  for (const ScannerRow &candidate : page.core.scanners())
    if (candidate.device == device)
      row = candidate;
  if (!row)
    return sendError(page.request, HTTP_STATUS_NOT_FOUND, "There is no such scanner any more.");
  CommandResult result;
  std::string done;
  if (action == "rename")
  {
    result = page.core.renameScanner(device, form.get("new-name"));
    // A refused rename goes back to the table with the message beside that scanner's field; other
    // refusals answer 409 below.
    if (!result.ok)
      return renderScanners(page, {{"new-name", result.text}}, form);
    done = "scanner-renamed";
  }
  else if (action == "share")
  {
    // Under the name it is listed with.
    result = page.core.shareScanner(device, row->name);
    done = "scanner-shared";
  }
  else
  {
    result = page.core.unshareScanner(device);
    done = "scanner-unshared";
  }
  // A failed rename has already returned, so this covers share and unshare.
  if (!result.ok)
    return sendError(page.request, HTTP_STATUS_CONFLICT, result.text);
  log_write(M_INF_LEVEL, "Web administration: scanner %s %s by %s\n", device.c_str(),
            action.c_str(), page.session.user.c_str());
  // Post/redirect/get: the done code shows its notice once, and a reload does not post again.
  return sendRedirect(page.request, "/admin/scanners?done=" + done);
}

// ---- Overview ------------------------------------------------------------------------------

// The overview's rows: each shared printer, its state (its queue's for a PC printer) and
// its address.
void overviewRows(HtmlWriter &html, PageContext &page)
{
  unsigned port = page.core.servicePort();
  std::string host = mdnsHost();
  std::vector<PrinterInfo> infos = page.core.printerInfos();
  std::vector<PrinterSetting> registered = page.core.registeredPrinters();
  for (const PrinterItem &item : page.core.printerItems())
  {
    std::string state = page.core.printerState(item, infos, registered);
    html.put("<tr><td data-label=\"Name\"><a href=\"/admin/printer?id={}\">{}</a></td>"
             "<td data-label=\"Kind\">{}</td><td data-label=\"State\"><span class=\"{}\">{}"
             "</span>",
             encodeQueryValue(item.printerUUID), item.printerTitle, kindText(item.printerType),
             state == "withheld" ? "state-off" : "state-ok", sharingText(state));
    if (cannotDeliver(page, item, state))
      html.put("<br><span class=\"state-bad\">{}</span>", kCantDeliverText);
    // Only PC printers have a CUPS queue whose state is shown.
    if (item.printerType == kPrinterPC)
      queueState(html, page.core.queueStatus(item.setting.settings_printerName));
    html.put("</td><td data-label=\"Address\"><code>{}</code></td></tr>",
             Raw{breakableAddress("ipp://" + host + ":" + std::to_string(port) + "/" +
                                  item.setting.settings_rp)});
  }
}

http_handler_result overviewPage(PageContext &page)
{
  // Read once per visit: the script refreshes the printer rows only, never these service facts.
  ServiceView view = page.core.serviceView();
  bool running = page.core.serviceRunning();
  unsigned port = page.core.servicePort();
  std::string host = mdnsHost();
  // Read from disk on each visit; an empty value is shown as not made yet.
  std::string fingerprint = certificateFingerprint();
  HtmlWriter html;
  html.put(
      "<section class=\"panel\" aria-labelledby=\"service-heading\"><h2 "
      "id=\"service-heading\">Service</h2><dl class=\"facts\"><dt>State</dt><dd><span "
      "class=\"{}\">{}</span></dd><dt>Printer address</dt><dd><code>ipp://{}:{}/</code> "
      "(encrypted: <code>ipps://{}:{}/</code>)</dd><dt>This page</dt><dd><code>https://{}:{}"
      "/admin/</code></dd><dt>Certificate (SHA-256)</dt><dd><code>{}</code></dd></dl></section>",
      running ? "state-ok" : "state-bad", running ? view.statusText : "Stopped", host, port, host,
      port, host, port, fingerprint.empty() ? "not made yet" : fingerprint);
  html.put("<section aria-labelledby=\"printers-heading\"><h2 id=\"printers-heading\">Shared "
           "printers</h2>");
  if (page.core.printerItems().empty())
    html.put("<p>No printer is shared. <a href=\"/admin/printers\">Add one</a>.</p>");
  else
  {
    // Only this list follows the printers and their queues by itself.
    html.put("<p>This list updates by itself.</p><div class=\"table-wrap\"><table "
             "class=\"stack\"><thead><tr><th scope=\"col\">Name</th><th scope=\"col\">Kind</th>"
             "<th scope=\"col\">State</th><th scope=\"col\">Address</th></tr></thead>"
             "<tbody data-live=\"/admin/overview.part\" aria-live=\"polite\">");
    // The tbody's data-live points at overviewPart, which calls this same function, so refreshed
    // rows match the first ones.
    overviewRows(html, page);
    html.put("</tbody></table></div>");
  }
  html.put("</section>");
  return send(page, "Overview", Section::Overview, html);
}

http_handler_result overviewPart(PageContext &page)
{
  HtmlWriter html;
  overviewRows(html, page);
  // A fragment without the page frame; the script puts it into the tbody as it is.
  return sendPage(page.request, HTTP_STATUS_OK, html.str());
}

// ---- Printers ------------------------------------------------------------------------------

http_handler_result printersPage(PageContext &page)
{
  return renderPrinters(page, {}, Form());
}

http_handler_result printersPost(PageContext &page, const Form &form)
{
  std::string action = form.get("action");
  // The access buttons post to this address too; their actions are handled entirely by
  // printerAccessPost.
  if (isPrinterAccessAction(action))
    return printerAccessPost(page, form);
  // name is used only by rename, enable, disable and remove.
  std::string name = form.get("name");
  FieldErrors errors;
  CommandResult result;
  std::string done;
  if (action == "add-folder")
  {
    std::string folder = form.get("folder");
    struct stat before;
    // Whether the folder existed is read before checkFolder, which makes a missing one; e.g. a new
    // path gives done "added-folder-created".
    bool existed = stat(folder.c_str(), &before) == 0;
    std::string why = checkFolder(folder);
    if (!why.empty())
      errors["folder"] = why;
    else
    {
      result = page.core.addSaveInFolderPrinter(folder);
      if (!result.ok)
        errors["folder"] = result.text;
    }
    // The folder was made for it: the owner hears where.
    done = existed ? "added" : "added-folder-created";
  }
  else if (action == "add-open-on-pc")
  {
    result = page.core.addOpenOnPCPrinter();
    if (!result.ok)
      errors["open-on-pc"] = result.text;
    done = "added";
  }
  else if (action == "add-app")
  {
    // Only an entry of the list shown: never a program path the form names.
    std::string chosen = form.get("app");
    // Only a path from installedApps at this moment is accepted, so a form can't name a program of
    // its own.
    bool listed = false;
    for (const DesktopApp &app : installedApps())
      listed = listed || app.path == chosen;
    if (!listed)
      errors["app"] = "Choose one of the applications listed.";
    else if (!(result = page.core.addOpenWithAppPrinter(chosen)).ok)
      errors["app"] = result.text;
    done = "added";
  }
  else if (action == "add-queue")
  {
    std::string queue = form.get("queue");
    // The queue must be one the core lists now.
    bool known = false;
    for (const std::string &candidate : page.core.systemPrinterNames())
      known = known || candidate == queue;
    if (!known)
      errors["queue"] = "Choose one of the queues listed.";
    else if (!(result = page.core.addPCPrinter(queue)).ok)
      errors["queue"] = result.text;
    done = "added";
  }
  else if (action == "rename" || action == "enable" || action == "disable" || action == "remove")
  {
    // The four actions on an existing printer answer 404 at once when its title is gone.
    if (!hasPrinter(page.core, name))
      return sendError(page.request, HTTP_STATUS_NOT_FOUND,
                       "There is no printer of that name any more.");
    if (action == "rename")
    {
      result = page.core.renamePrinter(name, form.get("new-name"));
      if (!result.ok)
        errors["new-name"] = result.text;
      done = "renamed";
    }
    else if (action == "remove")
    {
      // Only the confirmation's own form removes.
      if (form.get("confirm") != "yes")
      {
        // Without confirm=yes, the post is sent on to the printer's confirmation page, found by
        // title; a title with no item gives 404.
        for (const PrinterItem &item : page.core.printerItems())
          if (item.printerTitle == name)
            return sendRedirect(page.request,
                                "/admin/printer?id=" + encodeQueryValue(item.printerUUID) +
                                    "&remove=ask#remove-confirm");
        return sendError(page.request, HTTP_STATUS_NOT_FOUND, "There is no such printer.");
      }
      // A failed removal is not a form error: it answers 500 with the core's text.
      result = page.core.removePrinter(name);
      if (!result.ok)
        return sendError(page.request, HTTP_STATUS_SERVER_ERROR, result.text);
      done = "removed";
    }
    else
    {
      // The action "enable" passes true and "disable" passes false.
      result = page.core.setPrinterEnabled(name, action == "enable");
      done = action == "enable" ? "enabled" : "disabled";
    }
  }
  else
    return sendError(page.request, HTTP_STATUS_BAD_REQUEST, "Unknown action.");
  // Field errors re-render the page with the sent form; done is then unused.
  if (!errors.empty())
    return renderPrinters(page, errors, form);
  log_write(M_INF_LEVEL, "Web administration: %s by %s\n", action.c_str(),
            page.session.user.c_str());
  return sendRedirect(page.request, "/admin/printers?done=" + done);
}

// ---- Jobs ----------------------------------------------------------------------------------

http_handler_result jobsPage(PageContext &page)
{
  // The printer filter travels on both live addresses, so refreshes keep listing the same
  // printer's jobs.
  std::string printer = page.query.get("printer");
  std::string part = "/admin/jobs.part";
  if (!printer.empty())
    part += "?printer=" + encodeQueryValue(printer);
  std::string active = "/admin/jobs.active";
  if (!printer.empty())
    active += "?printer=" + encodeQueryValue(printer);
  HtmlWriter html;
  notice(html, page.query);
  // The heading names the printer by its title, even when the filter was its UUID.
  if (!printer.empty())
    html.put("<p>Jobs of <strong>{}</strong>. <a href=\"/admin/jobs\">Show every printer's jobs"
             "</a>.</p>",
             filterPrinter(page, printer).second);
  html.put("<section aria-labelledby=\"active-heading\"><h2 id=\"active-heading\">Being "
           "processed</h2><div id=\"active\" data-live=\"{}\" aria-live=\"polite\">",
           active);
  // The first content is rendered here; the data-live element then replaces it from jobs.active.
  activeJobs(html, page, printer);
  html.put("</div></section><h2>History</h2>");
  html.put("<p>The list updates by itself; the newest job is first.</p>"
           "<div class=\"table-wrap\"><table class=\"stack\"><caption class=\"skip\">Job history"
           "</caption><thead><tr><th scope=\"col\">Time</th><th scope=\"col\">Printer</th>"
           "<th scope=\"col\">Document</th><th scope=\"col\">From</th><th "
           "scope=\"col\">Format</th><th scope=\"col\">Copies"
           "</th><th scope=\"col\">Size</th><th scope=\"col\">Result</th><th scope=\"col\">File"
           "</th></tr></thead><tbody id=\"jobs\" data-live=\"{}\" aria-live=\"polite\">",
           part);
  jobRows(html, page, printer);
  html.put("</tbody></table></div>");
  // Clearing asks first, on a page of its own (no script needed).
  if (page.query.get("clear") == "ask")
  {
    // Shown only with clear=ask; the form's hidden confirm=yes is what jobsPost requires.
    // Otherwise the link to this confirmation appears only on the unfiltered page, and only when
    // there are jobs.
    startForm(html, page.session.token, "/admin/jobs",
              "class=\"panel confirm\" id=\"clear-confirm\"");
    // The count covers every job in the history, which is what clearing removes.
    html.put("<h2>Clear the job history?</h2><p>The {} jobs listed go, and the received "
             "documents Velmora keeps for them are deleted. Documents saved into folders "
             "stay.</p>",
             page.core.jobs().size());
    html.put("<input type=\"hidden\" name=\"action\" value=\"clear\">"
             "<input type=\"hidden\" name=\"confirm\" value=\"yes\">"
             "<div class=\"actions\"><button type=\"submit\" class=\"danger\">Clear history"
             "</button> <a href=\"/admin/jobs\">Keep it</a></div></form>");
  }
  else if (printer.empty() && !page.core.jobs().empty())
    html.put("<p><a href=\"/admin/jobs?clear=ask#clear-confirm\">Clear history…</a></p>");
  // filterPrinter is called again for the title; the filter of a printer that is gone shows as
  // given.
  return send(page, printer.empty() ? "Jobs" : "Jobs of " + filterPrinter(page, printer).second,
              Section::Jobs, html);
}

http_handler_result jobsPart(PageContext &page)
{
  HtmlWriter html;
  // The same rows as jobsPage, with the filter taken from the query, for the script's refresh.
  jobRows(html, page, page.query.get("printer"));
  return sendPage(page.request, HTTP_STATUS_OK, html.str());
}

http_handler_result activeJobsPart(PageContext &page)
{
  HtmlWriter html;
  activeJobs(html, page, page.query.get("printer"));
  return sendPage(page.request, HTTP_STATUS_OK, html.str());
}

http_handler_result jobsPost(PageContext &page, const Form &form)
{
  // A clear without confirm=yes redirects to the confirmation instead of clearing.
  if (form.get("action") == "clear")
  {
    // Only the confirmation's own form clears.
    if (form.get("confirm") != "yes")
      return sendRedirect(page.request, "/admin/jobs?clear=ask#clear-confirm");
    page.core.clearAllJobs();
    log_write(M_INF_LEVEL, "Web administration: job history cleared by %s\n",
              page.session.user.c_str());
    return sendRedirect(page.request, "/admin/jobs?done=cleared");
  }
  if (form.get("action") != "cancel")
    return sendError(page.request, HTTP_STATUS_BAD_REQUEST, "Unknown action.");
  std::string text = form.get("job");
  // At most 9 digits, so std::stoi can't overflow: 999999999 is below the int limit. An empty,
  // signed or longer value is refused before the core is asked.
  bool digits = !text.empty() && text.size() <= 9 &&
                text.find_first_not_of("0123456789") == std::string::npos;
  std::string printer = form.get("printer");
  CommandResult result;
  // A malformed id and a refused cancel both get the same 404.
  if (!digits || !(result = page.core.cancelJob(printer, std::stoi(text))).ok)
    return sendError(page.request, HTTP_STATUS_NOT_FOUND,
                     "That job is not being processed any more: it has ended.");
  log_write(M_INF_LEVEL, "Web administration: job %s of %s canceled by %s\n", text.c_str(),
            printer.c_str(), page.session.user.c_str());
  // back is the filter the page was showing; with it, the redirect keeps that printer's view, e.g.
  // /admin/jobs?printer=X&done=canceled.
  std::string back = form.get("back");
  return sendRedirect(page.request,
                      "/admin/jobs?" +
                          (back.empty() ? "" : "printer=" + encodeQueryValue(back) + "&") +
                          "done=canceled");
}

http_handler_result downloadDocument(PageContext &page)
{
  std::string id = page.query.get("job");
  // Any id not shaped like a history id is a 404 before the disk is touched.
  if (!isJobId(id))
    return sendError(page.request, HTTP_STATUS_NOT_FOUND, "There is no such document.");
  JobRecord record;
  int status = 0;
  // logRefusal keeps its default, true: an explicit download of a file outside its folder is
  // logged.
  int fd = openSavedDocument(page.core, id, &record, &status);
  if (fd < 0)
    return status == 403 ? sendError(page.request, HTTP_STATUS_FORBIDDEN,
                                     "That document is not one its printer's folder holds.")
                         : sendError(page.request, HTTP_STATUS_NOT_FOUND,
                                     "There is no such document (any more).");
  // The content type comes from the job's recorded format, reduced by safeType to a plain
  // type/subtype.
  return sendFile(page.request, fd, safeType(record.fileFormat), record.fileName);
}

// ---- One printer ---------------------------------------------------------------------------

// A supply's level from its PWG description ("...;level=83;..."): 0-100, or -1 when unknown.
int supplyLevel(const std::string &supply)
{
  // Example: "type=toner;level=83;" gives atoi("83;") = 83. A missing key gives -1, and so does
  // any value outside 0-100, such as -2 or 150.
  std::string::size_type at = supply.find("level=");
  if (at == std::string::npos)
    return -1;
  int level = std::atoi(supply.c_str() + at + 6);
  return level < 0 || level > 100 ? -1 : level;
}

// A small form posting one action for the printer to its page.
void printerAction(HtmlWriter &html, PageContext &page, const PrinterItem &item, const char *action,
                   const char *label, const char *kind)
{
  // Each action is its own small form with id and action hidden, posting to printerPost.
  startForm(html, page.session.token, "/admin/printer");
  html.put("<input type=\"hidden\" name=\"id\" value=\"{}\">"
           "<input type=\"hidden\" name=\"action\" value=\"{}\">"
           "<button type=\"submit\" class=\"{}\">{}</button></form>",
           item.printerUUID, action, kind, label);
}

// The CUPS queue behind a PC printer: its state, reasons, message and supplies as CUPS
// reports them, and the controls of CUPS's own page.
void queueSection(HtmlWriter &html, PageContext &page, const PrinterItem &item)
{
  // status may be null before the first report; the buttons below then assume a running queue that
  // accepts jobs.
  std::shared_ptr<const printer_status> status =
      page.core.queueStatus(item.setting.settings_printerName);
  html.put("<section class=\"panel\" aria-labelledby=\"queue-heading\"><h2 id=\"queue-heading\">"
           "CUPS queue</h2>");
  if (!status)
    html.put("<p>The queue's state is not known yet.</p>");
  else
  {
    html.put("<dl class=\"facts\"><dt>State</dt><dd><span class=\"{}\">{}</span></dd>"
             "<dt>Jobs</dt><dd>{}</dd>",
             status->stopped ? "state-bad" : "state-ok",
             status->stopped ? "Paused: it keeps its jobs" : "Ready",
             status->accepting ? "Accepted" : "Rejected");
    std::string reasons;
    for (const std::string &reason : status->reasons)
      reasons += (reasons.empty() ? "" : ", ") + reason;
    html.put("<dt>Reasons</dt><dd class=\"mono\">{}</dd>", reasons.empty() ? "none" : reasons);
    if (!status->message.empty())
      html.put("<dt>Message</dt><dd>{}</dd>", status->message);
    html.put("</dl>");
    if (status->supplies.empty())
      html.put("<p>CUPS reports no supplies for this queue.</p>");
    else
    {
      html.put("<h3>Supplies</h3><ul class=\"supplies\">");
      // supply_descriptions is read by the same index as supplies and may be shorter; a missing or
      // empty name becomes "Supply N", counted from 1.
      for (std::size_t i = 0; i < status->supplies.size(); i++)
      {
        int level = supplyLevel(status->supplies[i]);
        std::string name =
            i < status->supply_descriptions.size() ? status->supply_descriptions[i] : "";
        html.put("<li><span>{}</span> ", name.empty() ? "Supply " + std::to_string(i + 1) : name);
        // The meter's low mark is 15, so a browser may flag a level below it.
        if (level < 0)
          html.put("<span>level unknown</span></li>");
        else
          html.put("<meter min=\"0\" max=\"100\" low=\"15\" value=\"{}\"></meter> "
                   "<span>{}%</span></li>",
                   level, level);
      }
      html.put("</ul>");
    }
  }
  html.put("<div class=\"actions\">");
  printerAction(html, page, item, "test-page", "Print Test Page", "secondary");
  // With no status, paused is false and accepting is true, so Pause and Reject are offered.
  bool paused = status && status->stopped;
  bool accepting = !status || status->accepting;
  printerAction(html, page, item, paused ? "resume" : "pause",
                paused ? "Resume the queue" : "Pause the queue", "secondary");
  printerAction(html, page, item, accepting ? "reject" : "accept",
                accepting ? "Reject jobs" : "Accept jobs", "secondary");
  html.put("</div></section>");
}

// The form fields of the printer's defaults, with the core's name for each (the title of its
// refusal).
const struct
{
  // label is also the title the core gives a refusal of that setting, which printerPost uses to
  // pick the field. The order matches lists and current in defaultsSection.
  const char *field, *label;
} kDefaultFields[] = {
    {"media", "Paper size"}, {"sides", "Two-sided"}, {"color-mode", "Colour mode"}};

// The defaults phones are offered: one choice per field among the values the printer
// supports, or the built-in one (empty). After a refusal the values sent are shown again.
void defaultsSection(HtmlWriter &html, PageContext &page, const PrinterItem &item,
                     const FieldErrors &errors, const Form &sent)
{
  // lists, current and kDefaultFields are read by the same index: paper size, two-sided, colour
  // mode.
  CVelmoraCore::PrinterDefaultChoices choices = CVelmoraCore::printerDefaultChoices(item.setting);
  const std::vector<std::string> *lists[] = {&choices.media, &choices.sides, &choices.colorModes};
  const std::string current[] = {item.setting.settings_mediaDefault,
                                 item.setting.settings_sidesDefault,
                                 item.setting.settings_colorModeDefault};
  startForm(html, page.session.token, "/admin/printer",
            "class=\"panel\" aria-labelledby=\"defaults-heading\"");
  html.put("<h2 id=\"defaults-heading\">Defaults offered to phones</h2>"
           "<input type=\"hidden\" name=\"id\" value=\"{}\">"
           "<input type=\"hidden\" name=\"action\" value=\"defaults\">",
           item.printerUUID);
  for (std::size_t i = 0; i < 3; i++)
  {
    const char *field = kDefaultFields[i].field;
    std::string error = errorOf(errors, field);
    // Before any error, the stored default is selected; after one, every select shows what was
    // sent. An empty value selects the built-in option.
    std::string chosen = errors.empty() ? current[i] : sent.get(field);
    html.put("<div class=\"field\"><label for=\"{}\">{}</label><select id=\"{}\" name=\"{}\"{}>"
             "<option value=\"\">Built-in default</option>",
             field, kDefaultFields[i].label, field, field,
             Raw{error.empty() ? ""
                               : " aria-invalid=\"true\" aria-describedby=\"" + std::string(field) +
                                     "-error\""});
    // Only values the printer supports are offered, so a stored value outside the list marks no
    // option, and the first, Built-in default, shows.
    for (const std::string &value : *lists[i])
      html.put("<option value=\"{}\"{}>{}</option>", value, Raw{value == chosen ? " selected" : ""},
               value);
    html.put("</select>");
    if (!error.empty())
      html.put("<p class=\"error\" id=\"{}-error\">{}</p>", field, error);
    html.put("</div>");
  }
  html.put("<button type=\"submit\">Save defaults</button></form>");
}

// The printer of that stable id, none when no printer has it (any more).
std::optional<PrinterItem> printerById(PageContext &page, const std::string &id)
{
  // Looked up by UUID, which stays the same across renames.
  for (const PrinterItem &item : page.core.printerItems())
    if (item.printerUUID == id)
      return item;
  return std::nullopt;
}

http_handler_result renderPrinter(PageContext &page, const std::string &id,
                                  const FieldErrors &errors, const Form &sent)
{
  // A UUID that no printer has any more answers 404, pointing to the Printers page.
  std::optional<PrinterItem> found = printerById(page, id);
  if (!found)
    return sendError(page.request, HTTP_STATUS_NOT_FOUND,
                     "There is no such printer (any more). The Printers page lists them.");
  const PrinterItem &item = *found;
  std::string state =
      page.core.printerState(item, page.core.printerInfos(), page.core.registeredPrinters());
  HtmlWriter html;
  notice(html, page.query);
  if (page.query.get("remove") == "ask")
  {
    // The confirmation posts to the Printers handler with confirm=yes; "Keep it" is a plain link
    // back.
    startForm(html, page.session.token, "/admin/printers",
              "class=\"panel confirm\" id=\"remove-confirm\"");
    html.put("<h2>Remove {}?</h2><p>Phones no longer see it. Its jobs stay in the history{}.</p>",
             item.printerTitle,
             item.printerType == kPrinterSaveInFolder ? "; its folder and the documents in it stay"
                                                      : "");
    html.put("<input type=\"hidden\" name=\"action\" value=\"remove\">"
             "<input type=\"hidden\" name=\"name\" value=\"{}\">"
             "<input type=\"hidden\" name=\"confirm\" value=\"yes\">"
             "<div class=\"actions\"><button type=\"submit\" class=\"danger\">Remove {}</button> "
             "<a href=\"/admin/printer?id={}\">Keep it</a></div></form>",
             item.printerTitle, item.printerTitle, encodeQueryValue(item.printerUUID));
  }
  if (cannotDeliver(page, item, state))
    html.put("<p class=\"alert\" role=\"alert\">{}. Its jobs fail and say so.</p>",
             kCantDeliverText);
  html.put("<dl class=\"facts\"><dt>Kind</dt><dd>{}</dd><dt>Sharing</dt><dd>{}</dd>"
           "<dt>Password</dt><dd>{}</dd>",
           kindText(item.printerType), sharingText(state),
           item.setting.settings_requireLogin ? "Password required" : "No password needed");
  if (item.printerType == kPrinterSaveInFolder)
    html.put("<dt>Folder</dt><dd class=\"mono\">{}</dd>", item.printerFolder);
  // Only printers that open documents have the ask-before-open setting.
  if (item.printerType == kPrinterOpenOnPC || item.printerType == kPrinterOpenWithApp)
    html.put("<dt>Before opening</dt><dd>{}</dd>",
             item.setting.settings_askBeforeOpen ? "Asks on this PC" : "Opens without asking");
  html.put(
      "<dt>Address</dt><dd><code>{}</code></dd></dl>",
      Raw{breakableAddress("ipp://" + mdnsHost() + ":" + std::to_string(page.core.servicePort()) +
                           "/" + item.setting.settings_rp)});
  html.put("<div class=\"actions\">");
  enableButton(html, page, item, state != "withheld");
  printerAccessButtons(html, page, item);
  html.put("<a class=\"danger-link\" href=\"/admin/printer?id={}&amp;remove=ask#remove-confirm\">"
           "Remove…</a></div>",
           encodeQueryValue(item.printerUUID));
  // Printers of none of the three local kinds, that is PC printers, get the queue and defaults
  // sections.
  if (item.printerType != kPrinterOpenOnPC && item.printerType != kPrinterSaveInFolder &&
      item.printerType != kPrinterOpenWithApp)
  {
    queueSection(html, page, item);
    defaultsSection(html, page, item, errors, sent);
  }
  // Both live addresses filter by UUID, which filterPrinter accepts as well as a title.
  std::string active = "/admin/jobs.active?printer=" + encodeQueryValue(item.printerUUID);
  std::string part = "/admin/jobs.part?printer=" + encodeQueryValue(item.printerUUID);
  html.put("<section aria-labelledby=\"jobs-heading\"><h2 id=\"jobs-heading\">Jobs</h2>"
           "<div id=\"active\" data-live=\"{}\" aria-live=\"polite\">",
           active);
  activeJobs(html, page, item.printerUUID);
  html.put("</div><div class=\"table-wrap\"><table class=\"stack\"><caption class=\"skip\">"
           "Jobs of {}</caption><thead><tr><th scope=\"col\">Time</th><th scope=\"col\">"
           "Printer</th><th scope=\"col\">Document</th><th scope=\"col\">From</th><th "
           "scope=\"col\">Format</th><th scope=\"col\">Copies</th><th scope=\"col\">Size</th>"
           "<th scope=\"col\">Result</th><th scope=\"col\">File</th></tr></thead>"
           "<tbody id=\"jobs\" data-live=\"{}\" aria-live=\"polite\">",
           item.printerTitle, part);
  jobRows(html, page, item.printerUUID);
  html.put("</tbody></table></div></section>");
  return send(page, item.printerTitle, Section::Printers, html,
              errors.empty() ? HTTP_STATUS_OK : HTTP_STATUS_BAD_REQUEST);
}

http_handler_result printerPage(PageContext &page)
{
  // The query is passed as the sent form, but defaultsSection reads it only when errors exist,
  // which they don't here.
  return renderPrinter(page, page.query.get("id"), {}, page.query);
}

http_handler_result printerPost(PageContext &page, const Form &form)
{
  std::string id = form.get("id");
  std::string action = form.get("action");
  // The printer is resolved before the action, so any action on a printer that is gone gets 404.
  std::optional<PrinterItem> found = printerById(page, id);
  if (!found)
    return sendError(page.request, HTTP_STATUS_NOT_FOUND, "There is no such printer (any more).");
  // Maps the four queue actions to a QueueCommand and to their done code.
  static const struct
  {
    const char *action;
    QueueCommand command;
    const char *done;
  } kCommands[] = {{"pause", QueueCommand::Pause, "paused"},
                   {"resume", QueueCommand::Resume, "resumed"},
                   {"accept", QueueCommand::Accept, "accepting"},
                   {"reject", QueueCommand::Reject, "rejecting"}};
  CommandResult result;
  std::string done;
  if (action == "test-page")
  {
    result = page.core.printTestPage(found->printerTitle);
    done = "test-page";
  }
  else if (action == "defaults")
  {
    result = page.core.setPrinterDefaults(
        found->printerTitle, {form.get("media"), form.get("sides"), form.get("color-mode")});
    FieldErrors errors;
    // The refusal's title picks the field; a refusal whose title matches no label falls through to
    // the 502 below.
    for (const auto &f : kDefaultFields)
      if (!result.ok && result.title == f.label)
        errors[f.field] = result.text;
    if (!errors.empty())
      return renderPrinter(page, id, errors, form);
    done = "defaults";
  }
  else
  {
    // A matching action sets done; an unknown one leaves it empty and is refused.
    for (const auto &c : kCommands)
      if (action == c.action)
      {
        result = page.core.controlQueue(found->printerTitle, c.command);
        done = c.done;
      }
    if (done.empty())
      return sendError(page.request, HTTP_STATUS_BAD_REQUEST, "Unknown action.");
  }
  // A refused test page, queue command or unmatched defaults refusal answers 502 with the core's
  // text rather than a form error.
  if (!result.ok)
    return sendError(page.request, HTTP_STATUS_BAD_GATEWAY, result.text);
  log_write(M_INF_LEVEL, "Web administration: %s on %s by %s\n", action.c_str(),
            found->printerTitle.c_str(), page.session.user.c_str());
  return sendRedirect(page.request, "/admin/printer?id=" + encodeQueryValue(id) + "&done=" + done);
}

// ---- Settings ------------------------------------------------------------------------------

// This page's address on another port, under the name the browser used (this machine's host
// name when the Host field is not a plain name or address).
std::string addressOnPort(PageContext &page, int port)
{
  // The origin the page was asked under (client_base_uri), its port replaced: the port follows
  // the last colon after the scheme's, outside an IPv6 address's brackets.
  std::string base = client_base_uri(page.request);
  std::string::size_type colon = base.rfind(':');
  std::string::size_type bracket = base.rfind(']');
  if (colon > base.find("://") + 2 && (bracket == std::string::npos || colon > bracket))
    base.erase(colon);
  return base + ":" + std::to_string(port) + "/admin/settings";
}

http_handler_result settingsPage(PageContext &page)
{
  return renderSettings(page, {}, Form(), "");
}

http_handler_result settingsPost(PageContext &page, const Form &form)
{
  FieldErrors errors;
  SettingsValues values = page.core.settingsValues();
  unsigned current = page.core.servicePort();
  int port = 0;
  // Port and folder are both checked before returning, so both messages can show at once;
  // checkFolder may create the folder even when the port is refused.
  std::string why = checkPort(form.get("port"), current, &port);
  if (!why.empty())
    errors["port"] = why;
  std::string folder = form.get("work-folder");
  why = checkFolder(folder);
  if (!why.empty())
    errors["work-folder"] = why;
  if (!errors.empty())
    return renderSettings(page, errors, form, "");
  bool atLogin = form.has("start-at-login");
  // Start-at-login changes only when it differs from the current state, and before anything else;
  // a failure there returns with nothing else applied.
  if (atLogin != startAtLoginEnabled())
  {
    std::string error;
    if (!setStartAtLogin(atLogin, executablePath(), &error))
    {
      errors["start-at-login"] = "Could not change it: " + error;
      return renderSettings(page, errors, form, "");
    }
  }
  // Normalised so that "/home/u/in/" and "/home/u/in" count as the same folder in the comparison
  // below.
  values.workFolder = normalFolder(folder);
  bool portChanged = unsigned(port) != current;
  values.portNumber = port;
  // Stored as 1 or 0, telling whether the chosen port is the default one.
  values.isDefaultPortNumber = port == kDefaultServicePort ? 1 : 0;
  log_write(M_INF_LEVEL, "Web administration: settings saved by %s\n", page.session.user.c_str());
  // With neither the port nor the folder changed, the settings apply without a restart, and the
  // usual redirect follows.
  if (!portChanged && values.workFolder == page.core.settingsValues().workFolder)
  {
    page.core.applySettings(values);
    return sendRedirect(page.request, "/admin/settings?done=saved");
  }
  // The service restarts (on its new port): the answer goes first, then this connection ends
  // with the service it belongs to.
  HtmlWriter message;
  message.put("The settings were saved and the service restarts");
  if (portChanged)
    message.put(" on port {}: <a href=\"{}\">open this page at its new address</a>", port,
                addressOnPort(page, port));
  message.put(".");
  // The page is written before applySettings, because applying the settings restarts the service
  // and ends this connection; the render's own result is not returned.
  renderSettings(page, {}, Form(), message.str());
  page.core.applySettings(values);
  // The service restarts: this connection ends whatever the answer did.
  return HTTP_HANDLER_CLOSE;
}

http_handler_result accessPost(PageContext &page, const Form &form)
{
  // The access form's checks live in applyAccessForm; a refusal re-renders the whole settings page
  // with its messages.
  FieldErrors errors = applyAccessForm(page, form);
  if (!errors.empty())
    return renderSettings(page, errors, form, "");
  return sendRedirect(page.request, "/admin/settings?done=access-saved");
}

http_handler_result dnsRegistrationPost(PageContext &page, const Form &form)
{
  FieldErrors errors = applyDnsRegistrationForm(page, form);
  if (!errors.empty())
    return renderSettings(page, errors, form, "");
  // The done code tells off from saved by the action sent.
  return sendRedirect(page.request, form.get("action") == "off" ? "/admin/settings?done=dns-off"
                                                                : "/admin/settings?done=dns-saved");
}

// ---- Log -----------------------------------------------------------------------------------

http_handler_result logPage(PageContext &page)
{
  // Any level other than "errors" shows everything.
  bool errors = page.query.get("level") == "errors";
  std::string tail = logTail(errors);
  HtmlWriter html;
  // The live address carries ?level=errors when filtering, so refreshes keep the same filter.
  // data-follow keeps the view at the newest lines, and tabindex lets the keyboard scroll the box.
  html.put("<p>The last part of the log, updated as it grows. <a href=\"/admin/log.txt\" "
           "download>Download the whole log</a>.</p>"
           "<form method=\"get\" action=\"/admin/log\" class=\"inline\">"
           "<div class=\"field\"><label for=\"level\">Show</label>"
           "<select id=\"level\" name=\"level\">"
           "<option value=\"all\"{}>Everything</option>"
           "<option value=\"errors\"{}>Errors only</option></select></div>"
           "<button type=\"submit\" class=\"secondary\">Show</button></form>"
           "<pre class=\"log\" id=\"log\" tabindex=\"0\" aria-label=\"Log\" data-live=\"/admin/"
           "log.part{}\" data-follow>{}</pre>",
           Raw{errors ? "" : " selected"}, Raw{errors ? " selected" : ""},
           Raw{errors ? "?level=errors" : ""}, tail);
  // With errors only and none found, the pre stays empty, and this line explains why.
  if (errors && tail.empty())
    html.put("<p>No error in the last part of the log.</p>");
  return send(page, "Log", Section::Log, html);
}

http_handler_result logPart(PageContext &page)
{
  HtmlWriter html;
  // The fragment is the log text alone, without the pre around it, which stays on the page.
  html.text(logTail(page.query.get("level") == "errors"));
  return sendPage(page.request, HTTP_STATUS_OK, html.str());
}

http_handler_result logDownload(PageContext &page)
{
  log_flush(); // the newest entries wait in memory for a moment
  // The whole file is sent, not the tail; O_NOFOLLOW refuses a link at the log's path.
  int fd = open(logPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return sendError(page.request, HTTP_STATUS_NOT_FOUND, "There is no log.");
  return sendFile(page.request, fd, "text/plain; charset=utf-8", "velmora.log");
}

// ---- Help ----------------------------------------------------------------------------------

http_handler_result helpPage(PageContext &page)
{
  // Anchors into the manual; an empty section string links to the manual's own start, with no '#'.
  static const std::pair<const char *, const char *> kSections[] = {
      {kManualStart, "The manual from its beginning"},
      {kManualWeb, "The web administration: signing in, who may print, passwords, the iPhone "
                   "profile, scanners"},
      {kManualFormats, "Formats the printers take"},
      {kManualFirewall, "The firewall"},
      {kManualDnssd, "Avahi (printers found on the network)"},
      {kManualUpdates, "Updates"},
      {kManualSupport, "Support"},
  };
  HtmlWriter html;
  // The manual is read here only to learn whether one is installed.
  if (manualText().empty())
    html.put("<p>The manual is not installed.</p>");
  else
  {
    html.put("<p>Velmora's manual, as installed on this PC:</p><ul>");
    for (const auto &[section, label] : kSections)
      html.put("<li><a href=\"/admin/manual{}{}\">{}</a></li>", *section ? "#" : "", section,
               label);
    html.put("</ul>");
  }
  return send(page, "Help", Section::Help, html);
}

http_handler_result manualPage(PageContext &page)
{
  std::string text = manualText();
  // The manual is sent as it is, outside the page frame, with its own headers: the policy allows
  // inline styles, images from this origin or data: URLs, no script and no framing.
  if (text.empty())
    return sendError(page.request, HTTP_STATUS_NOT_FOUND, "The manual is not installed.");
  // The manual is our own file with its own styles; it runs no script.
  std::string headers = "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                        "img-src 'self' data:; frame-ancestors 'none'\r\n";
  return http_answered(client_respond(page.request, HTTP_STATUS_OK, "text/html; charset=utf-8",
                                      headers.c_str(), text.data(), text.size()));
}

} // namespace velmora::web
