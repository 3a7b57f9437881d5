// Velmora as a system service (velmora.service of the system manager, `velmora --headless
// --system`): its account, the group of its administrators, its runtime folder, and the
// messages it sends systemd (ready, watchdog, stopping, status).
//
// The messages are datagrams to $NOTIFY_SOCKET, written here rather than through libsystemd:
// the protocol is a few lines of text on a Unix socket, and a program that otherwise needs
// nothing of libsystemd keeps one library fewer in the network-facing process.
//
// Functions of the environment; any thread (each message opens its own socket).
#ifndef VELMORA_APP_CORE_SYSTEM_SERVICE_H
#define VELMORA_APP_CORE_SYSTEM_SERVICE_H

#include <chrono>
#include <optional>
#include <string>

namespace velmora {

// The account the system service runs as (made by the package).
inline constexpr char kSystemServiceAccount[] = "velmora";
// CUPS's and Debian's group of printer administrators: its members sign in to the system
// service and run its commands.
inline constexpr char kPrinterAdministratorsGroup[] = "lpadmin";
// The service's runtime folder when systemd gives none ($RUNTIME_DIRECTORY): where commands
// find the system service's socket.
inline constexpr char kSystemRuntimeFolder[] = "/run/velmora";
// The unit, as messages name it.
inline constexpr char kSystemUnitName[] = "velmora.service";

// Sends one message ("READY=1", "WATCHDOG=1", "STATUS=...") to the service manager. False
// when none listens ($NOTIFY_SOCKET unset) or it can't be sent.
bool notifyServiceManager(const std::string &message);
// How often the watchdog must hear from the service: half of $WATCHDOG_USEC when it is set
// for this process ($WATCHDOG_PID unset or ours); nullopt when no watchdog is asked for.
std::optional<std::chrono::milliseconds> watchdogPeriod();
// The runtime folder of the system service: $RUNTIME_DIRECTORY when set (its first entry),
// else kSystemRuntimeFolder.
std::string systemRuntimeFolder();

} // namespace velmora

#endif
