// Who may print, in the web administration: the allowed clients and the login group on the
// settings page, each printer's "Ask for a password" and "Ask before opening" on the printers
// page, and the sender of each job on the jobs pages. Every change goes through the core
// (CVelmoraCore::setAccessSettings, setRequireLogin, setAskBeforeOpen), which applies it to
// the running service at once.
//
// Threads: called on the request's connection thread; the core serialises the commands. No
// state of its own.
#ifndef VELMORA_APP_WEB_WEB_ACCESS_H
#define VELMORA_APP_WEB_WEB_ACCESS_H

#include "app/web/web_pages.h"
#include "text/html_writer.h"

#include <map>
#include <string>

namespace velmora::web {

// The allowed-clients choices of the access form, as the core's text names them.
inline constexpr char kAllowLocal[] = "local";
inline constexpr char kAllowAny[] = "any";
inline constexpr char kAllowList[] = "list";

// A form's messages by field id (shown beside the field).
using FieldErrors = std::map<std::string, std::string>;
// The message for the field id name, or "" when it has none.
inline std::string errorOf(const FieldErrors &errors, const std::string &name)
{
  auto found = errors.find(name);
  return found == errors.end() ? std::string() : found->second;
}

// Longest login group name taken (the longest name useradd and groupadd accept).
inline constexpr std::size_t kGroupNameMax = 32;

// True when errors hold a message for a field of the access form.
bool hasAccessError(const FieldErrors &errors);
// The "Who may print" form of the settings page; the sent values and their messages when
// errors hold one for its fields, else the core's settings.
void accessSection(HtmlWriter &html, PageContext &page, const FieldErrors &errors,
                   const Form &sent);
// Checks and applies the access form: the messages by field (nothing changed then), empty
// when the core took the new settings. A change that would shut out the browser sending it is
// refused with a message, so that nobody locks themselves out from a page.
FieldErrors applyAccessForm(PageContext &page, const Form &form);

// True for the actions of the per-printer toggles ("require-login", "ask-before-open").
bool isPrinterAccessAction(const std::string &action);
// The toggles of one printer's row: "Ask for a password" for every printer, "Ask before
// opening" for open-on-PC and app printers; each a button with aria-pressed.
void printerAccessButtons(HtmlWriter &html, PageContext &page, const PrinterItem &item);
// A toggle's form (action, name, value on|off): through the core, then back to the printers
// page; 404 for an unknown printer, 400 for a value or a printer kind that can't be.
http_handler_result printerAccessPost(PageContext &page, const Form &form);

// Who sent a job ("user (signed in as account) from address"), or "—" when unknown.
std::string senderCell(const JobRecord &job);

} // namespace velmora::web

#endif
