/*
 * Builds the printers page's section that lets a phone fetch the configuration profile through a
 * QR code, and serves that profile. phoneSection first asks the core for the profile, then gets a
 * time-limited token from ProfileLinks for the session, picks a host the phone can reach with
 * reachableHost, and draws the https URL carrying the token as an SVG QR code with libqrencode.
 * profileDownload later accepts that token, or a signed-in request, and exports the profile again
 * for the request's Host. ProfileLinks guards its tokens with a mutex, and its clock carries a
 * skew that only the test hook moves.
 */
#include "app/web/web_profile.h"

#include "app/web/form_reader.h"
#include "app/web/web_access.h"
#include "app/web/web_pages.h"
#include "app/web/web_reply.h"
#include "app/web/web_sessions.h"
#include "service/http/http_exchange.h"
#include "text/utf8_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <vector>

#include <qrencode.h>

namespace velmora::web {

namespace {

// Modules of white around the code, as the QR standard asks.
constexpr int kQuietZone = 4;
// Pixels a module is drawn with when nothing scales the picture.
constexpr int kModulePixels = 6;

// The host part of a Host field: "[::1]:80" -> "::1", "pc.local:80" -> "pc.local", a final
// dot dropped; "" for anything else.
std::string hostOfField(const std::string &field)
{
  // For "[::1]:80", close is 4, so substr(1, 3) gives "::1". A bracket without its ']' gives "".
  // Without a colon, find returns npos and the whole field is kept.
  std::string host;
  if (!field.empty() && field[0] == '[')
  {
    std::size_t close = field.find(']');
    if (close == std::string::npos)
      return "";
    host = field.substr(1, close - 1);
  }
  else
    host = field.substr(0, field.find(':'));
  if (!host.empty() && host.back() == '.')
    host.pop_back();
  return ascii_lowercase(host);
}

bool isIpv6(const std::string &host)
{
  unsigned char bytes[16];
  // inet_pton returns 1 only for a valid textual IPv6 address, so IPv4 addresses and names fall
  // through to false.
  return inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// This machine's host name, its first label and that label in .local, in lower case.
std::vector<std::string> machineNames()
{
  std::string name = ascii_lowercase(CVelmoraCore::hostName());
  std::string label = name.substr(0, name.find('.'));
  std::vector<std::string> names;
  // Duplicates are skipped. Host "pc" gives "pc" (its label repeats it) and "pc.local". An empty
  // host name leaves only ".local", which is dropped, so the list is empty.
  for (const std::string &candidate : {name, label, label + ".local"})
    if (!candidate.empty() && candidate != ".local" && candidate != "localhost" &&
        std::find(names.begin(), names.end(), candidate) == names.end())
      names.push_back(candidate);
  return names;
}

// host in a URL: IPv6 addresses in brackets.
std::string urlHost(const std::string &host)
{
  return isIpv6(host) ? "[" + host + "]" : host;
}

// The host the profile names the printers at: an address, or a name other networks resolve
// (a .local name reaches only this network, so the machine's address stands in for it).
std::string profileHost(const std::string &hostField)
{
  std::string host = reachableHost(hostField);
  // The size check keeps a bare ".local". "pc.local" yields "", so exportProfile gets an empty
  // host.
  if (host.size() > 6 && host.compare(host.size() - 6, 6, ".local") == 0)
    return "";
  return host;
}

} // namespace

ProfileLinks::Clock::time_point ProfileLinks::now() const
{
  // m_skew is added to the real clock; advanceClockForTest moves it so lifetimes can expire
  // without waiting.
  return Clock::now() + m_skew;
}

std::string ProfileLinks::tokenFor(const std::string &sessionId)
{
  std::lock_guard<std::mutex> lock(m_lock);
  const Clock::time_point at = now();
  // Expired links are purged first, so they neither count toward the cap nor get reused.
  for (auto it = m_links.begin(); it != m_links.end();)
    it = at - it->second.issued >= kProfileLinkLifetime ? m_links.erase(it) : std::next(it);
  for (const auto &[token, link] : m_links)
    if (link.sessionId == sessionId && (at - link.issued) * 2 < kProfileLinkLifetime)
      return token;
  std::string token = randomToken();
  // Without random bytes no link is made, and phoneSection asks for a reload.
  if (token.empty())
    return "";
  // At the cap, the oldest-issued link is evicted to make room.
  if (m_links.size() >= kProfileLinksMax)
    m_links.erase(
        std::min_element(m_links.begin(), m_links.end(), [](const auto &a, const auto &b) {
          return a.second.issued < b.second.issued;
        }));
  m_links[token] = Link{sessionId, at};
  return token;
}

bool ProfileLinks::valid(const std::string &token)
{
  std::lock_guard<std::mutex> lock(m_lock);
  auto found = m_links.find(token);
  // Expired entries stay in the map here; only tokenFor removes them.
  return !token.empty() && found != m_links.end() &&
         now() - found->second.issued < kProfileLinkLifetime;
}

void ProfileLinks::advanceClockForTest(std::chrono::seconds by)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_skew += by;
}

std::string reachableHost(const std::string &hostField)
{
  std::string host = hostOfField(hostField);
  if (!host.empty())
  {
    // A Host that names this machine, or one of its usable addresses, is kept as the phone already
    // reached it. Any other Host, such as "localhost", falls back to the first address, then to
    // the last name.
    for (const std::string &name : machineNames())
      if (host == name)
        return host;
    // machineAddresses leaves out loopback and link-local addresses, which a phone can't use.
    for (const std::string &address : machineAddresses())
      if (host == ascii_lowercase(address))
        return host;
  }
  std::vector<std::string> addresses = machineAddresses();
  if (!addresses.empty())
    return ascii_lowercase(addresses.front());
  std::vector<std::string> names = machineNames();
  return names.empty() ? "" : names.back();
}

std::string qrCodeSvg(const std::string &text, const std::string &label)
{
  // QRcode_encodeString reads a C string, so an embedded NUL would cut the text short.
  if (text.empty() || text.size() > kQrTextMax || text.find('\0') != std::string::npos)
    return "";
  std::unique_ptr<QRcode, void (*)(QRcode *)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code)
    return "";
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  // One subpath a run of dark modules in a row.
  std::string path;
  for (int y = 0; y < width; y++)
    for (int x = 0; x < width;)
    {
      // In libqrencode's data, bit 0 of each byte marks a dark module.
      if (!(code->data[y * width + x] & 1))
      {
        x++;
        continue;
      }
      int run = 1;
      while (x + run < width && (code->data[y * width + x + run] & 1))
        run++;
      // A dark run at x 2 to 4 on row 0 becomes "M6 4h3v1h-3z", offset by the quiet zone.
      path += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h" +
              std::to_string(run) + "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  HtmlWriter svg;
  // The viewBox counts modules while width and height are in pixels: a 21-module code gives size
  // 29, so 174 pixels. The white rect covers the quiet zone.
  svg.put("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" width=\"{}\" "
          "height=\"{}\" role=\"img\" aria-label=\"{}\" shape-rendering=\"crispEdges\">"
          "<rect width=\"{}\" height=\"{}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{}\"/></svg>",
          size, size, size * kModulePixels, size * kModulePixels, label, size, size, path);
  return svg.str();
}

void phoneSection(HtmlWriter &html, PageContext &page, ProfileLinks &links)
{
  html.put("<section class=\"panel\" aria-labelledby=\"phone-heading\"><h2 id=\"phone-heading\">"
           "Add these printers to an iPhone on another network</h2>");
  std::string hostField = client_field(page.request, "Host");
  std::string profile;
  // Only the result's ok and text are used here; a failure ends the section with the core's
  // message.
  CommandResult result = page.core.exportProfile({profileHost(hostField)}, &profile);
  if (!result.ok)
  {
    html.put("<p>{}</p></section>", result.text);
    return;
  }
  std::string token = links.tokenFor(page.session.id);
  std::string host = reachableHost(hostField);
  if (token.empty() || host.empty())
  {
    html.put("<p>No address for the profile could be made: reload the page.</p></section>");
    return;
  }
  // The port is the core's service port, not the admin's, since the profile path is served there.
  std::string url = "https://" + urlHost(host) + ":" + std::to_string(page.core.servicePort()) +
                    kProfilePath + "?t=" + token;
  std::string svg = qrCodeSvg(url, "QR code of the profile's address");
  html.put("<p>An iPhone or iPad on the same network as this PC scans this code with its camera "
           "and opens the link; after it allows the download, Settings offers the profile "
           "(General, VPN &amp; Device Management). Once installed, the device lists these "
           "printers on other networks too, for example over a VPN.</p>");
  if (svg.empty())
    html.put("<p>The QR code could not be made.</p>");
  else
    html.put("<div class=\"qr\">{}</div>", Raw{svg});
  html.put("<p>The address, valid for {} minutes: <a id=\"profile-link\" href=\"{}\"><code>{}"
           "</code></a>. The device warns about this PC's own certificate: compare its SHA-256 "
           "fingerprint with the one on the overview.</p>",
           int(kProfileLinkLifetime.count()), url, url);
  // The profile is for other networks: say so when those are refused, and offer to allow them.
  CVelmoraCore::AccessSettings access = page.core.accessSettings();
  // When other networks are refused, a form posts kAllowAny to /admin/access and sends the current
  // login group back unchanged.
  if (access.allowedClients != kAllowAny)
  {
    html.put("<div class=\"alert\" id=\"other-networks\"><p>Printing from other networks is "
             "refused now (Who may print: {}), so a device away from this PC's network can't "
             "print through the profile.</p>",
             access.allowedClients == kAllowLocal ? "this PC's networks only"
                                                  : "only " + access.allowedClients);
    startForm(html, page.session.token, "/admin/access");
    html.put("<input type=\"hidden\" name=\"allow\" value=\"{}\">"
             "<input type=\"hidden\" name=\"login-group\" value=\"{}\">"
             "<button type=\"submit\" class=\"secondary\">Allow any address</button></form>"
             "</div>",
             kAllowAny, access.loginGroup);
  }
  html.put("</section>");
}

http_handler_result profileDownload(client *request, CVelmoraCore &core, ProfileLinks &links,
                                    bool signedIn)
{
  Form query;
  if (!parseUrlEncoded(client_query(request), &query))
    return sendError(request, HTTP_STATUS_BAD_REQUEST, "The address could not be read.");
  // Signed-in requests need no token; others need a valid, unexpired one from tokenFor.
  if (!signedIn && !links.valid(query.get("t")))
    return sendError(request, HTTP_STATUS_FORBIDDEN,
                     "This profile link has expired or is wrong: open the printers page of "
                     "Velmora's administration again and scan its new code.");
  std::string profile;
  // The profile names the host from this request's own Host field, as phoneSection does.
  CommandResult result = core.exportProfile({profileHost(client_field(request, "Host"))}, &profile);
  if (!result.ok)
    return sendError(request, HTTP_STATUS_NOT_FOUND, result.text);
  std::string headers =
      securityHeaders() + "Content-Disposition: attachment; filename=\"Velmora.mobileconfig\"\r\n";
  return http_answered(client_respond(request, HTTP_STATUS_OK, kProfileType, headers.c_str(),
                                      profile.data(), profile.size()));
}

} // namespace velmora::web
