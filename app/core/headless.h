// The headless program: the application core without a window, for machines without a
// desktop. It holds the single-instance lock, starts the service as the desktop program
// does, carries out the commands that later starts send over the instance socket, and runs
// the Quit sequence on SIGINT or SIGTERM. Runs on the process's main thread.
#ifndef VELMORA_APP_CORE_HEADLESS_H
#define VELMORA_APP_CORE_HEADLESS_H

#include <optional>
#include <string>

namespace velmora {

// Starts the log in stateDirectory() (the old one deleted, "Hello, Velmora!" first, then where
// the files are). Called once per run. False, told on standard error, when that folder can't
// be made or another user could write into it: the run then goes on without a log.
bool startLog();
// Runs until a stop signal. port, when given, replaces the settings' port for this run.
// systemService: runs as the system unit (system_service.h): its folders from systemd, its
// log also in the journal, readiness and the watchdog told to systemd, the system's socket
// for commands. 0 after a clean stop; 1 when another instance runs (or, for a user's
// Velmora, the system service does) or the service can't start.
int runHeadless(std::optional<int> port, bool systemService = false);
// Why this process may not start a Velmora of its own (the system service runs; or, for the
// system service, it is not started as the unit starts it), or "" when it may.
std::string startRefusal(bool systemService);

} // namespace velmora

#endif
