// Paths the service does not serve, routed by prefix (see http_router.h).
#include "app/core/http_router.h"

#include "service/http/http_exchange.h"

#include <cstring>

namespace velmora {

// Routes are matched in the order they were added, so when two prefixes could both match a path,
// the one added first takes it.
void HttpRouter::add(std::string prefix, Handler handler)
{
  m_routes.emplace_back(std::move(prefix), std::move(handler));
}

void HttpRouter::setFallback(Handler handler)
{
  m_fallback = std::move(handler);
}

http_handler_result HttpRouter::dispatch(client *request) const
{
  const char *path = client_path(request);
  for (const auto &[prefix, handler] : m_routes)
  {
    size_t n = prefix.size();
    // A prefix matches whole segments only: "/admin" takes "/admin" and "/admin/printers" but not
    // "/administer".
    if (!strncmp(path, prefix.c_str(), n) && (path[n] == '\0' || path[n] == '/'))
      return handler(request, std::string(path + n));
  }
  // Only reached when no prefix matched; the fallback gets the whole path.
  return m_fallback ? m_fallback(request, path) : HTTP_HANDLER_DECLINED;
}

} // namespace velmora
