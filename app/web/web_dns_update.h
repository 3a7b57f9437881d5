// DNS-SD registration in a unicast DNS zone, in the web administration: a form of the
// settings page with the zone, its server, the TSIG key file and the host's addresses, the
// registration's status line, and turning it off. Every change goes through the core
// (CVelmoraCore::setDnsRegistration), which checks the key file and restarts the updater.
//
// Threads: called on the request's connection thread; the core serialises the commands. No
// state of its own.
#ifndef VELMORA_APP_WEB_WEB_DNS_UPDATE_H
#define VELMORA_APP_WEB_WEB_DNS_UPDATE_H

#include "app/web/web_access.h"

namespace velmora::web {

// True when errors hold a message for a field of the registration form.
bool hasDnsRegistrationError(const FieldErrors &errors);
// The "DNS-SD registration" form of the settings page; the sent values and their messages
// when errors hold one for its fields, else the core's setting.
void dnsRegistrationSection(HtmlWriter &html, PageContext &page, const FieldErrors &errors,
                            const Form &sent);
// Checks and applies the form: action "register" sets the registration, "off" ends it. The
// messages by field (nothing changed then), empty when the core took it.
FieldErrors applyDnsRegistrationForm(PageContext &page, const Form &form);

} // namespace velmora::web

#endif
