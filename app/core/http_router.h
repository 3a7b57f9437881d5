// The service's one hook for paths it does not serve (service/http/http_exchange.h), shared by
// every part that serves such paths: each registers the path prefix it answers (the scanners
// "/eSCL", the web administration "/admin"), and a request goes to the handler whose prefix
// matches its path whole or up to a "/", else to the fallback. The handler gets the path below
// its prefix, worked out here once: "" for the prefix itself, "/printers" for
// "/admin/printers"; the URLs clients use stay whole.
//
// Threads: add is called while the core is built, before the service starts; dispatch runs
// on connection threads and only reads the list, so it takes no lock.
#ifndef VELMORA_APP_CORE_HTTP_ROUTER_H
#define VELMORA_APP_CORE_HTTP_ROUTER_H

#include "service/http/http_exchange.h"

#include <functional>
#include <string>
#include <vector>

namespace velmora {

class HttpRouter
{
public:
  // path is the request's path below the handler's prefix ("" or starting with "/").
  using Handler = std::function<http_handler_result(client *request, const std::string &path)>;

  // Routes prefix ("/eSCL") to handler. Call before the service starts.
  void add(std::string prefix, Handler handler);
  // Answers the paths no prefix takes (the service's status page and icon), given the whole
  // path; it declines those it does not serve. Call before the service starts.
  void setFallback(Handler handler);
  // Answers a request through the handler of its path: HTTP_HANDLER_DECLINED when none
  // matches (the service answers as it would without a hook).
  http_handler_result dispatch(client *request) const;

private:
  std::vector<std::pair<std::string, Handler>> m_routes;
  Handler m_fallback;
};

} // namespace velmora

#endif
