// The style sheet and the script of the web administration, written here and served as they
// are (no build step, nothing fetched from elsewhere). The script only refreshes the parts of
// a page marked data-live.
#ifndef VELMORA_APP_WEB_WEB_ASSETS_H
#define VELMORA_APP_WEB_WEB_ASSETS_H

namespace velmora::web {

// How often a live part of a page asks for its content again, in milliseconds (a new job
// shows within two seconds).
inline constexpr int kLiveRefreshMs = 1500;

extern const char kStyleSheet[];
extern const char kScript[];

} // namespace velmora::web

#endif
