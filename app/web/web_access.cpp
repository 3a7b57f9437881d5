/*
 * Draws and applies the access parts of the admin pages. accessSection draws the "Who may print"
 * form, filled from the core's settings or, after a failed save, from the values sent.
 * applyAccessForm checks those values, parses them the same way the core does, and refuses any
 * setting that would exclude the requesting browser. Only then does it hand the setting to
 * CVelmoraCore::setAccessSettings. printerAccessButtons draws one small form per toggle, and
 * printerAccessPost turns their posts into setRequireLogin or setAskBeforeOpen calls. Messages
 * travel as a FieldErrors map keyed by field id, which both the drawing and the applying side
 * read.
 */
#include "app/web/web_access.h"

#include "app/web/web_reply.h"
#include "diagnostics/log.h"
#include "service/client_access.h"
#include "service/http/http_exchange.h"

#include <grp.h>
#include <unistd.h>

#include <vector>

namespace velmora::web {

namespace {

// A group name as groupadd takes it: a letter or "_" first, then letters, digits, "_", "-"
// (and a final "$").
bool groupNameShape(const std::string &name)
{
  if (name.empty() || name.size() > kGroupNameMax)
    return false;
  for (std::size_t i = 0; i < name.size(); i++)
  {
    char c = name[i];
    // A letter or "_" is accepted anywhere. Digits, "-" and "$" are accepted only after the first
    // character, and "$" only as the last one: "_a1-b$" passes, while "1ab" and "a$b" fail.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool other = (c >= '0' && c <= '9') || c == '-' || (c == '$' && i + 1 == name.size());
    if (!(letter || (i > 0 && other)))
      return false;
  }
  return true;
}

// Whether the system knows a group of that name (the group database, as PAM's check reads it).
bool groupExists(const std::string &name)
{
  group entry;
  group *found = nullptr;
  std::vector<char> buffer(16 * 1024);
  // True only when the lookup returns 0 and found a match. Any lookup error reads as the group
  // being absent.
  return getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

// The message for the login group field, "" when the name may be used.
std::string checkGroup(const std::string &name)
{
  // An empty name is allowed: per the field's label, only the account that runs Velmora may then
  // sign in.
  if (name.empty())
    return "";
  // The shape is checked before the group database, so a malformed name never reaches getgrnam_r.
  if (!groupNameShape(name))
    return "A group name has at most " + std::to_string(kGroupNameMax) +
           " letters, digits, \"_\" or \"-\" and starts with a letter.";
  if (!groupExists(name))
    return "There is no group named \"" + name + "\" on this PC.";
  return "";
}

// One radio button of the allowed-clients choice.
void allowChoice(HtmlWriter &html, const char *value, const std::string &chosen, const char *label)
{
  // The input's id "allow-<value>" is what its label's "for" points to. Only the input whose value
  // equals chosen gets " checked", passed through Raw so that it goes in as markup.
  html.put("<div class=\"field check\"><input type=\"radio\" id=\"allow-{}\" name=\"allow\" "
           "value=\"{}\"{}> <label for=\"allow-{}\">{}</label></div>",
           value, value, Raw{chosen == value ? " checked" : ""}, value, label);
}

// One toggle button of a printer's row.
// A switch of one printer: it says its state in words (onText, offText); a press turns it.
void toggle(HtmlWriter &html, PageContext &page, const PrinterItem &item, const char *action,
            bool on, const char *label, const char *onText, const char *offText)
{
  startForm(html, page.session.token, "/admin/printers");
  // The hidden value is the state a press asks for: a printer that is on sends "off". One button
  // thus both shows and flips the setting, while aria-pressed carries the current state.
  html.put("<input type=\"hidden\" name=\"action\" value=\"{}\">"
           "<input type=\"hidden\" name=\"name\" value=\"{}\">"
           "<input type=\"hidden\" name=\"value\" value=\"{}\">"
           "<button type=\"submit\" class=\"secondary toggle\" aria-pressed=\"{}\" "
           "aria-label=\"{} ({})\">{}</button></form>",
           action, item.printerTitle, on ? "off" : "on", on ? "true" : "false", label,
           item.printerTitle, on ? onText : offText);
}

} // namespace

bool hasAccessError(const FieldErrors &errors)
{
  // These keys are the field ids the access form's messages use, which is how accessSection knows
  // a failed save was its own.
  return errors.count("allow") || errors.count("networks") || errors.count("login-group");
}

void accessSection(HtmlWriter &html, PageContext &page, const FieldErrors &errors, const Form &sent)
{
  bool sentBack = hasAccessError(errors);
  CVelmoraCore::AccessSettings access = page.core.accessSettings();
  std::string chosen = access.allowedClients == kAllowLocal || access.allowedClients == kAllowAny
                           ? access.allowedClients
                           : kAllowList;
  std::string networks = chosen == kAllowList ? access.allowedClients : "";
  std::string group = access.loginGroup;
  // After a failed save the browser's own values are shown again with their messages, so nothing
  // has to be retyped.
  if (sentBack)
  {
    chosen = sent.get("allow");
    networks = sent.get("networks");
    group = sent.get("login-group");
  }
  startForm(html, page.session.token, "/admin/access",
            "class=\"panel\" aria-labelledby=\"access-heading\"");
  html.put("<h2 id=\"access-heading\">Who may print</h2>");
  // aria-describedby is added only when there is an allow message to point at.
  html.put("<fieldset{}><legend>Allowed clients (every use of the port: printing, the status "
           "page and these pages)</legend>",
           Raw{errorOf(errors, "allow").empty() ? "" : " aria-describedby=\"allow-error\""});
  allowChoice(html, kAllowLocal, chosen,
              "This PC's networks: loopback and the networks of its interfaces (IPv4 and IPv6)");
  allowChoice(html, kAllowAny, chosen, "Any address");
  allowChoice(html, kAllowList, chosen, "Only the networks listed below");
  if (!errorOf(errors, "allow").empty())
    html.put("<p class=\"error\" id=\"allow-error\">{}</p>", errorOf(errors, "allow"));
  html.put("</fieldset>");
  field(html, "networks",
        "Networks, in CIDR form and separated by commas (as 192.168.1.0/24, "
        "fd00::/8)",
        "text", networks, errorOf(errors, "networks"),
        " maxlength=\"2048\" autocomplete=\"off\" autocapitalize=\"none\" spellcheck=\"false\"");
  field(html, "login-group",
        "Group whose members may sign in to printers that ask for a password (empty: only the "
        "account that runs Velmora)",
        "text", group, errorOf(errors, "login-group"),
        " maxlength=\"32\" autocomplete=\"off\" autocapitalize=\"none\" spellcheck=\"false\"");
  html.put("<button type=\"submit\">Save who may print</button></form>");
}

FieldErrors applyAccessForm(PageContext &page, const Form &form)
{
  FieldErrors errors;
  std::string allow = form.get("allow");
  std::string networks = trimmed(form.get("networks"));
  std::string group = trimmed(form.get("login-group"));
  CVelmoraCore::AccessSettings settings;
  if (allow == kAllowLocal || allow == kAllowAny)
    settings.allowedClients = allow;
  else if (allow == kAllowList)
  {
    // An empty list is refused. Typing "local" or "any" here is also caught, because
    // allowedClients holding that text would read back as that choice, not as a list.
    if (networks.empty())
      errors["networks"] = "List at least one network, as 192.168.1.0/24.";
    else if (networks == kAllowLocal || networks == kAllowAny)
      errors["networks"] =
          "Write networks in CIDR form, as 192.168.1.0/24 (or choose \"" +
          std::string(networks == kAllowAny ? "Any address" : "This PC's networks") + "\" above).";
    // Set even when a message was recorded; no settings are applied while errors is non-empty.
    settings.allowedClients = networks;
  }
  else
    errors["allow"] = "Choose who may print.";
  // why is reused below for the parse message.
  std::string why = checkGroup(group);
  if (!why.empty())
    errors["login-group"] = why;
  settings.loginGroup = group;

  // The same parse as the core's, for its message and to see whether this browser stays in.
  access_policy policy;
  // The policy is parsed only when the earlier checks passed. The parser's message gets a final
  // period.
  if (errors.empty() && !access_parse_policy(settings.allowedClients, &policy, &why))
    errors["networks"] = why + ".";
  // With "any" no browser can be shut out, so the check is skipped. Otherwise the request's own
  // peer is tested against the new policy and this machine's interfaces.
  if (errors.empty() && policy.mode != ACCESS_ANY)
  {
    access_address peer;
    const char *address = client_peer_address(page.request);
    // When the peer's address can't be parsed, no lockout check is made.
    if (access_parse_address(address, &peer) &&
        !access_allows(policy, peer, access_read_interfaces()))
      errors[allow == kAllowList ? "networks" : "allow"] =
          std::string("That would shut out this browser (") + address +
          "): include its network, or change it on the PC itself.";
  }
  if (!errors.empty())
    return errors;
  // Reached only with no messages, so the core sees only checked settings.
  CommandResult result = page.core.setAccessSettings(settings);
  if (!result.ok)
  {
    // The core's refusal text is shown beside the field, in the same way as a local message.
    errors[allow == kAllowList ? "networks" : "allow"] = result.text;
    return errors;
  }
  // Logs the value read back from the core, not the value sent.
  log_write(M_INF_LEVEL, "Web administration: allowed clients set to %s by %s\n",
            page.core.accessSettings().allowedClients.c_str(), page.session.user.c_str());
  return errors;
}

bool isPrinterAccessAction(const std::string &action)
{
  return action == "require-login" || action == "ask-before-open";
}

void printerAccessButtons(HtmlWriter &html, PageContext &page, const PrinterItem &item)
{
  toggle(html, page, item, "require-login", item.setting.settings_requireLogin != 0,
         "Ask for a password", "Password required", "No password");
  // Only printers that open documents get the ask-before-open toggle. Every printer gets the
  // password toggle.
  if (item.printerType == kPrinterOpenOnPC || item.printerType == kPrinterOpenWithApp)
    toggle(html, page, item, "ask-before-open", item.setting.settings_askBeforeOpen != 0,
           "Ask before opening", "Asks before opening", "Opens without asking");
}

http_handler_result printerAccessPost(PageContext &page, const Form &form)
{
  std::string action = form.get("action");
  std::string name = form.get("name");
  std::string value = form.get("value");
  // The value is checked before the printer, so a bad value gives 400 even for an unknown name.
  if (value != "on" && value != "off")
    return sendError(page.request, HTTP_STATUS_BAD_REQUEST, "Unknown value.");
  bool known = false;
  // The name is matched against the core's current list, so a printer removed since the page was
  // drawn gives 404.
  for (const PrinterItem &item : page.core.printerItems())
    known = known || item.printerTitle == name;
  if (!known)
    return sendError(page.request, HTTP_STATUS_NOT_FOUND,
                     "There is no printer of that name any more.");
  bool on = value == "on";
  // Any action but "require-login" goes to setAskBeforeOpen.
  CommandResult result = action == "require-login" ? page.core.setRequireLogin(name, on)
                                                   : page.core.setAskBeforeOpen(name, on);
  if (!result.ok)
    return sendError(page.request, HTTP_STATUS_BAD_REQUEST, result.text);
  log_write(M_INF_LEVEL, "Web administration: %s %s for \"%s\" by %s\n", action.c_str(),
            value.c_str(), name.c_str(), page.session.user.c_str());
  // Tells the printers page what was done, e.g. "login-on" or "ask-off".
  std::string done = std::string(action == "require-login" ? "login-" : "ask-") + value;
  return sendRedirect(page.request, "/admin/printers?done=" + done);
}

std::string senderCell(const JobRecord &job)
{
  std::string text = jobSenderText(job);
  // An empty sender text becomes an em dash, so the cell is never blank.
  return text.empty() ? "—" : text;
}

} // namespace velmora::web
