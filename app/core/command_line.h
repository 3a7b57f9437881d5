// The command line for servers and scripts: listing and changing the shared printers and
// reading the job history. A command runs on a core: the running instance's (sent over the
// instance socket: the user's own, else the system service's, which takes root and the
// members of lpadmin) or, when none runs, one working on the configuration files alone.
// Commands run on the calling thread, one at a time (the core serialises them).
#ifndef VELMORA_APP_CORE_COMMAND_LINE_H
#define VELMORA_APP_CORE_COMMAND_LINE_H

#include "app/core/desktop_integration.h"
#include "app/core/single_instance.h"
#include "app/core/velmora_core.h"

#include <string>
#include <vector>

namespace velmora {

// Exit statuses of commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What `velmora --help` prints.
std::string usageText();
// True when word names a command ("printers", "add-folder", ...).
bool isCommand(const std::string &word);
// Makes the path arguments of a command absolute (relative to this process's folder) before
// it is sent to another process.
std::vector<std::string> withAbsolutePaths(std::vector<std::string> arguments);
// Carries out a command (arguments[0] is the command's name) on the core.
InstanceReply runCommand(CVelmoraCore &core, const std::vector<std::string> &arguments);
// Answers a request that another start sent to the running instance: "show" (a second start
// of the program) asks the core to show the window; anything else is a command.
InstanceReply answerInstanceRequest(CVelmoraCore &core, const std::vector<std::string> &arguments);
// A command from this process: sent to the user's running instance, else to the system
// service's, or carried out on the files.
InstanceReply runCommandAnywhere(const std::vector<std::string> &arguments);
// `admin --open`: the admin command's option that opens the link with the desktop's browser.
inline constexpr char kOpenOption[] = "--open";
// A command as typed on the command line: runCommandAnywhere, except that `admin --open`
// also opens the link it gets through launcher (in this process, on the caller's desktop).
InstanceReply runCommandLine(const std::vector<std::string> &arguments, DesktopLauncher &launcher);

} // namespace velmora

#endif
