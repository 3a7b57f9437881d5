// The desktop program: one running Velmora per user with its main window and tray icon.
// A second start asks the first (over the instance socket) to show its window and ends;
// "-autorun" starts with the window hidden in the tray. Runs on the process's main thread.
// This header has no Qt in it, so that the entry point needs none.
#ifndef VELMORA_APP_UI_DESKTOP_APP_H
#define VELMORA_APP_UI_DESKTOP_APP_H

#include <optional>

namespace velmora {

// Whether a window can be opened: the platform Qt will use has a display to talk to.
bool displayAvailable();
// Runs the desktop program until "Quit". The exit status.
int runDesktop(int &argc, char **argv, bool autorun, std::optional<int> port);

} // namespace velmora

#endif
