// The configuration profile for iPhone and iPad in the web administration: the profile
// (CVelmoraCore::exportProfile) served over https at kProfilePath, and a QR code of its
// address on the printers page, so that a phone on the same network adds the printers by
// scanning it (and keeps them when it moves to another network).
//
// A phone that scans the code is not signed in, so the address carries a profile link token:
// random (256 bits), made when a signed-in page shows the code, good for any number of
// downloads within kProfileLinkLifetime. The page of one session shows the same token while
// it has at least half its lifetime left. A signed-in browser may download without one.
//
// The address in the code names this machine as the browser reached it (the Host field) when
// that is one of the machine's own names or network addresses; a name or address that is not
// the machine's (a forged Host) or that a phone can't reach (loopback) gives way to the
// machine's first network address (printer_export.h machineAddresses), else its .local name.
//
// Threads: connection threads; ProfileLinks guards its table with m_lock.
#ifndef VELMORA_APP_WEB_WEB_PROFILE_H
#define VELMORA_APP_WEB_WEB_PROFILE_H

#include "app/core/velmora_core.h"
#include "text/html_writer.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct client;

namespace velmora::web {

struct PageContext;

// Where the profile is served.
inline constexpr char kProfilePath[] = "/admin/profile.mobileconfig";
// Its media type (what iOS installs as a configuration profile).
inline constexpr char kProfileType[] = "application/x-apple-aspen-config";
// A profile link token is taken this long after it was made, then never.
inline constexpr std::chrono::minutes kProfileLinkLifetime{15};
// Tokens kept at once (one a session: kSessionsMax); a new one past it replaces the oldest.
inline constexpr std::size_t kProfileLinksMax = 32;
// Longest text put into a QR code (the profile's URL is far shorter).
inline constexpr std::size_t kQrTextMax = 512;

class ProfileLinks
{
public:
  using Clock = std::chrono::steady_clock;

  // A token for this session's page: its earlier one while that has half its lifetime left,
  // else a new one; "" when no randomness.
  std::string tokenFor(const std::string &sessionId);
  // Whether token is one of ours that has not expired.
  bool valid(const std::string &token);

  // Moves this table's clock forward (tests of the lifetime).
  void advanceClockForTest(std::chrono::seconds by);

private:
  struct Link
  {
    std::string sessionId;
    Clock::time_point issued;
  };
  Clock::time_point now() const; // expects m_lock

  std::mutex m_lock;
  std::map<std::string, Link> m_links; // by token; m_lock
  Clock::duration m_skew{};            // m_lock
};

// The host (name or address, IPv6 in brackets) a phone reaches this machine at, for a request
// whose Host field is host (with or without its port): host itself when it names this machine
// and is not loopback, else the fallback described above. "" when there is none at all.
std::string reachableHost(const std::string &hostField);
// The SVG (inline, no script, no style attribute) of text as a QR code (error correction M,
// a 4-module quiet zone, role="img" with label); "" when text can't be encoded.
std::string qrCodeSvg(const std::string &text, const std::string &label);

// The printers page's section "Add these printers to an iPhone on another network": the QR
// code of the profile's address with a link token, the address as text and a download link.
void phoneSection(HtmlWriter &html, PageContext &page, ProfileLinks &links);
// Answers GET kProfilePath: the profile (as a download) for a signed-in request or one whose
// t= query holds a valid link token; 403 otherwise, 404 when no printer is shared.
http_handler_result profileDownload(client *request, CVelmoraCore &core, ProfileLinks &links,
                                    bool signedIn);

} // namespace velmora::web

#endif
