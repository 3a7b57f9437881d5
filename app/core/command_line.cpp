#include "app/core/command_line.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

struct CommandSpec
{
  const char *name;
  int arguments;     // number of arguments after the name
  bool pathArgument; // its argument is a path
};

const CommandSpec kCommands[] = {
    {"printers", 0, false},       {"add-printer", 1, false}, {"add-folder", 1, true},
    {"add-open-on-pc", 0, false}, {"add-app", 1, true},      {"remove", 1, false},
    {"enable", 1, false},         {"disable", 1, false},     {"rename", 2, false},
    {"jobs", 0, false},
};

const CommandSpec *findCommand(const std::string &word)
{
  for (const CommandSpec &command : kCommands)
    if (word == command.name)
      return &command;
  return nullptr;
}

const char *kindName(int kind)
{
  switch (kind)
  {
  case kPrinterOpenOnPC: return "open-on-pc";
  case kPrinterSaveInFolder: return "save-in-folder";
  case kPrinterOpenWithApp: return "open-with-app";
  default: return "cups";
  }
}

InstanceReply failed(const std::string &text)
{
  return {kExitFailed, "velmora: " + text + "\n"};
}

InstanceReply fromResult(const CommandResult &result, const std::string &done)
{
  if (!result.ok)
    return failed(result.text);
  return {kExitOk, done.empty() ? std::string() : done + "\n"};
}

bool hasPrinter(CVelmoraCore &core, const std::string &title)
{
  for (const PrinterInfo &info : core.printerInfos())
    if (info.name == title)
      return true;
  return false;
}

std::string listPrinters(CVelmoraCore &core)
{
  unsigned port = core.servicePort();
  std::string hostName = CVelmoraCore::hostName();
  hostName = hostName.substr(0, hostName.find('.')) + ".local";
  std::vector<PrinterSetting> registered = core.registeredPrinters();
  std::vector<PrinterInfo> infos = core.printerInfos();
  std::string text;
  for (const PrinterItem &item : core.printerItems())
  {
    const PrinterInfo *info = nullptr;
    for (const PrinterInfo &candidate : infos)
      if (candidate.name == item.printerTitle)
        info = &candidate;
    std::string state = info && info->isEnabled ? "shared" : "withheld";
    if (info && info->isEnabled && core.serviceRunning())
    {
      bool advertised = false;
      for (const PrinterSetting &setting : registered)
        advertised =
            advertised || setting.settings_printerName == item.setting.settings_printerName;
      if (!advertised)
        state = "shared (not advertised)";
    }
    text += item.printerTitle + "\t" + kindName(item.printerType) + "\t" + state + "\tipp://" +
            hostName + ":" + std::to_string(port) + "/" + item.setting.settings_rp + "\n";
  }
  return text;
}

std::string listJobs(CVelmoraCore &core)
{
  std::string text;
  for (const JobRecord &job : core.jobs())
    text += job.printTime + "\t" + (job.printState ? "ok" : "failed") + "\t" + job.printerName +
            "\t" + job.fullFileName + "\n";
  return text;
}

} // namespace

std::string usageText()
{
  return "Usage: velmora [--headless] [--port N] [-autorun]\n"
         "       velmora COMMAND [ARGUMENTS]\n"
         "\n"
         "Velmora shares this PC's printers (its CUPS queues) and three virtual printers with\n"
         "iPhone, iPad and Mac over AirPrint.\n"
         "\n"
         "  --headless        run the print service without a window, until Ctrl+C or SIGTERM\n"
         "  --port N          serve on port N for this run (default: the settings', 8868)\n"
         "  -autorun          start hidden in the tray (desktop program)\n"
         "  --help            show this text\n"
         "\n"
         "Commands (carried out by the running Velmora when there is one, else on its files):\n"
         "  printers          list the shared printers: title, kind, state, printer URI\n"
         "  add-printer QUEUE share the local CUPS queue QUEUE\n"
         "  add-folder PATH   add a printer that saves what it receives into the folder PATH\n"
         "  add-open-on-pc    add the printer that opens what it receives on this PC\n"
         "  add-app PATH      add a printer that opens what it receives with the program PATH\n"
         "                    (or the application of the desktop entry PATH)\n"
         "  remove TITLE      remove the printer TITLE\n"
         "  enable TITLE      share the printer TITLE\n"
         "  disable TITLE     stop sharing the printer TITLE (it stays listed)\n"
         "  rename OLD NEW    rename the printer OLD to NEW\n"
         "  jobs              list the job history: time, result, printer, file\n"
         "\n"
         "Files: an installed Velmora keeps its settings in "
         "$XDG_CONFIG_HOME/velmora/Configuration\n"
         "(~/.config) and its log in $XDG_STATE_HOME/velmora (~/.local/state); a build run from\n"
         "its folder keeps them beside itself; VELMORA_HOME names another folder for both.\n";
}

bool isCommand(const std::string &word)
{
  return findCommand(word) != nullptr;
}

std::vector<std::string> withAbsolutePaths(std::vector<std::string> arguments)
{
  const CommandSpec *command = arguments.empty() ? nullptr : findCommand(arguments[0]);
  if (command && command->pathArgument && arguments.size() == 2 && !arguments[1].empty())
  {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(arguments[1], error);
    if (!error)
      arguments[1] = absolute.lexically_normal().string();
  }
  return arguments;
}

InstanceReply answerInstanceRequest(CVelmoraCore &core, const std::vector<std::string> &arguments)
{
  if (arguments.size() == 1 && arguments[0] == "show")
  {
    core.requestShowWindow();
    return {kExitOk, ""};
  }
  return runCommand(core, arguments);
}

InstanceReply runCommand(CVelmoraCore &core, const std::vector<std::string> &arguments)
{
  const CommandSpec *command = arguments.empty() ? nullptr : findCommand(arguments[0]);
  if (!command)
    return {kExitUsage, "velmora: unknown command \"" +
                            (arguments.empty() ? std::string() : arguments[0]) + "\"\n" +
                            usageText()};
  if (int(arguments.size()) - 1 != command->arguments)
    return {kExitUsage, std::string("velmora: ") + command->name + " takes " +
                            std::to_string(command->arguments) +
                            " argument(s); see velmora --help\n"};
  const std::string &name = arguments[0];
  std::string argument = arguments.size() > 1 ? arguments[1] : std::string();

  if (name == "printers")
    return {kExitOk, listPrinters(core)};
  if (name == "jobs")
    return {kExitOk, listJobs(core)};
  if (name == "add-printer")
  {
    std::vector<std::string> queues = core.systemPrinterNames();
    bool known = false;
    for (const std::string &queue : queues)
      known = known || queue == argument;
    if (!known)
      return failed("no local CUPS queue named \"" + argument + "\" (lpstat -e lists them)");
    return fromResult(core.addPCPrinter(argument), "Added \"" + argument + "\"");
  }
  if (name == "add-folder")
  {
    struct stat info;
    if (argument.empty() || argument[0] != '/')
      return failed("add-folder needs a folder path");
    if (stat(argument.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
      return failed("\"" + argument + "\" is not a folder");
    return fromResult(core.addSaveInFolderPrinter(argument),
                      "Added a printer that saves into " + argument);
  }
  if (name == "add-open-on-pc")
    return fromResult(core.addOpenOnPCPrinter(), "Added \"Open on PC\"");
  if (name == "add-app")
  {
    // A program, or an application's desktop entry; the core refuses the rest with the reason.
    if (argument.empty() || argument[0] != '/')
      return failed("\"" + argument + "\" is not a program that can be run");
    return fromResult(core.addOpenWithAppPrinter(argument),
                      "Added a printer that opens with " + argument);
  }
  if (!hasPrinter(core, argument))
    return failed("no printer named \"" + argument + "\" (velmora printers lists them)");
  if (name == "remove")
    return fromResult(core.removePrinter(argument), "Removed \"" + argument + "\"");
  if (name == "enable")
    return fromResult(core.setPrinterEnabled(argument, true), "Sharing \"" + argument + "\"");
  if (name == "disable")
    return fromResult(core.setPrinterEnabled(argument, false),
                      "Stopped sharing \"" + argument + "\"");
  // rename
  return fromResult(core.renamePrinter(argument, arguments[2]),
                    "Renamed \"" + argument + "\" to \"" + arguments[2] + "\"");
}

InstanceReply runCommandAnywhere(const std::vector<std::string> &arguments)
{
  std::vector<std::string> absolute = withAbsolutePaths(arguments);
  if (std::optional<InstanceReply> reply = SingleInstance::send(absolute))
    return *reply;
  // No instance answers: work on the files, holding the instance lock meanwhile so that no
  // service starts and writes them at the same time.
  SingleInstance instance;
  std::string error;
  if (!instance.acquireWhenFree(&error))
  {
    if (std::optional<InstanceReply> reply = SingleInstance::send(absolute))
      return *reply;
    return failed(error == kAnotherInstanceText ? "another Velmora is starting; try again" : error);
  }
  if (!CVelmoraCore::prepareConfiguration(&error))
    return failed(error);
  CVelmoraCore core;
  core.loadOffline();
  return runCommand(core, absolute);
}

} // namespace velmora
