/*
 * Builds and handles the DNS-SD registration form of the settings page. dnsRegistrationSection
 * fills the four fields either from the core's stored registration or, when the last post failed
 * on one of them, from the values sent. applyDnsRegistrationForm checks a post, passes a
 * registration to the core, and turns a refusal into a message on one field.
 * hasDnsRegistrationError lets the settings page tell this form's failures apart from those of its
 * other forms.
 */
#include "app/web/web_dns_update.h"

#include "app/web/web_reply.h"
#include "diagnostics/log.h"
#include "text/text_list.h"

namespace velmora::web {

namespace {

// Every key that applyDnsRegistrationForm and fieldOf can put into FieldErrors is one of these
// four, so hasDnsRegistrationError finds any failure of this form.
constexpr const char *const kFields[] = {"dns-zone", "dns-server", "dns-key-file", "dns-addresses"};

// The field a refusal of the core is about, by the start of its text.
std::string fieldOf(const std::string &text)
{
  // The tests run in this order and the first match wins. A text that matches none is put on the
  // zone field, so it is still shown somewhere.
  if (text.rfind("Bad server", 0) == 0)
    return "dns-server";
  if (text.find("key file") != std::string::npos)
    return "dns-key-file";
  if (text.find("IPv4 or IPv6") != std::string::npos)
    return "dns-addresses";
  return "dns-zone";
}

} // namespace

bool hasDnsRegistrationError(const FieldErrors &errors)
{
  for (const char *field : kFields)
    if (errors.count(field))
      return true;
  return false;
}

void dnsRegistrationSection(HtmlWriter &html, PageContext &page, const FieldErrors &errors,
                            const Form &sent)
{
  // One flag covers all fields: after a failure, every field shows what was sent, not only the
  // field in error.
  const bool sentBack = hasDnsRegistrationError(errors);
  CVelmoraCore::DnsRegistration registration = page.core.dnsRegistration();
  std::string addresses;
  for (const std::string &address : registration.addresses)
    addresses += (addresses.empty() ? "" : ", ") + address;
  startForm(html, page.session.token, "/admin/dns-registration",
            "class=\"panel\" aria-labelledby=\"dns-heading\"");
  html.put("<h2 id=\"dns-heading\">DNS-SD registration</h2>"
           "<p>Keeps the shared printers in a DNS zone of your network, for devices on other "
           "networks (multicast DNS does not cross routers), by updates signed with a TSIG key "
           "(tsig-keygen) that the zone's primary server accepts.</p>");
  const std::string status = page.core.dnsRegistrationStatus();
  html.put("<p id=\"dns-status\" role=\"status\">{}</p>",
           status.empty() ? std::string("Off.") : status);
  const char *const extra =
      " maxlength=\"1024\" autocomplete=\"off\" autocapitalize=\"none\" spellcheck=\"false\"";
  field(html, "dns-zone", "Zone (as print.example.com)", "text",
        sentBack ? sent.get("dns-zone") : registration.zone, errorOf(errors, "dns-zone"), extra);
  field(html, "dns-server", "Its primary server (address or name, :port when not 53)", "text",
        sentBack ? sent.get("dns-server") : registration.server, errorOf(errors, "dns-server"),
        extra);
  field(html, "dns-key-file",
        "Key file on this PC (full path; readable only by the account that runs Velmora)", "text",
        sentBack ? sent.get("dns-key-file") : registration.keyFile, errorOf(errors, "dns-key-file"),
        extra);
  field(html, "dns-addresses",
        "This PC's addresses in the zone, separated by commas (empty: its own, as they change)",
        "text", sentBack ? sent.get("dns-addresses") : addresses, errorOf(errors, "dns-addresses"),
        extra);
  html.put("<button type=\"submit\" name=\"action\" value=\"register\">Register</button>");
  // Turning off is offered only while a zone is stored.
  if (!registration.zone.empty())
    html.put(" <button type=\"submit\" name=\"action\" value=\"off\">Turn off and remove the "
             "records</button>");
  html.put("</form>");
}

FieldErrors applyDnsRegistrationForm(PageContext &page, const Form &form)
{
  FieldErrors errors;
  // For "off" this stays default-constructed: the core receives an empty registration, which is
  // how ending the registration is asked for.
  CVelmoraCore::DnsRegistration registration;
  const std::string action = form.get("action");
  if (action == "register")
  {
    registration.zone = trimmed(form.get("dns-zone"));
    registration.server = trimmed(form.get("dns-server"));
    registration.keyFile = trimmed(form.get("dns-key-file"));
    registration.addresses = split_list(trimmed(form.get("dns-addresses")), ", ");
    // The three required fields are checked separately, so up to three messages can appear at
    // once; the address list may stay empty.
    if (registration.zone.empty())
      errors["dns-zone"] = "Name the zone (or turn the registration off).";
    if (registration.server.empty())
      errors["dns-server"] = "Name the zone's primary server.";
    if (registration.keyFile.empty())
      errors["dns-key-file"] = "Name the key file.";
  }
  else if (action != "off")
    errors["dns-zone"] = "Choose Register or Turn off.";
  // Missing fields stop here, before the core is asked.
  if (!errors.empty())
    return errors;
  CommandResult result = page.core.setDnsRegistration(registration);
  if (!result.ok)
  {
    // The core's text is shown unchanged, on the field that fieldOf picks from it.
    errors[fieldOf(result.text)] = result.text;
    return errors;
  }
  // The zone is empty only after "off", since "register" without a zone never reaches this point.
  // The temporary string built for the zone text lives until log_write returns.
  log_write(M_INF_LEVEL, "Web administration: DNS-SD registration %s by %s\n",
            registration.zone.empty() ? "turned off" : ("in " + registration.zone).c_str(),
            page.session.user.c_str());
  return errors;
}

} // namespace velmora::web
