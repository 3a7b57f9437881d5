// Whether this process has a desktop session to open things in: the one check that the
// printers which open documents on this PC (open on PC, open with an app), and the program's
// own window, rely on. Without one (a headless box, a system service, an SSH session without
// forwarding) nothing can be shown: such printers can't deliver, and say so.
//
// Pure functions of the environment and the display's socket; any thread may call them.
#ifndef VELMORA_HOST_DESKTOP_SESSION_H
#define VELMORA_HOST_DESKTOP_SESSION_H

#include <string>

namespace velmora {

// Why a document for a printer that opens it can't be delivered without a desktop session.
inline constexpr char kNoDesktopText[] =
    "Nothing can be opened: this PC has no desktop session for Velmora to open documents in";

// True when a Wayland display is named (WAYLAND_DISPLAY) or the X display that DISPLAY names
// takes a connection (xServerAnswers).
bool desktopSessionAvailable();

// Whether the X server that display names takes a connection.
bool xServerAnswers(const std::string &display);

} // namespace velmora

#endif
