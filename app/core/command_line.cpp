/*
 * Parses and carries out the program's command-line commands. kCommands gives each command its
 * required and optional argument counts, its options and which argument is a path. runCommand
 * looks the name up and hands register-dns and the option-taking export commands to their own
 * parsers. For the rest it checks the count and calls the matching CVelmoraCore method, turning
 * each CommandResult into an exit status and text. runCommandAnywhere first makes path arguments
 * absolute, then asks the user's running instance, then the system service, and only when neither
 * answers runs the command on the files itself with a core loaded offline.
 */
#include "app/core/command_line.h"

#include "diagnostics/control_escaping.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

struct CommandSpec
{
  const char *name;
  int arguments;                 // number of arguments after the name (options not counted)
  int pathArgument;              // which argument (1, 2, ...) is a path; 0 for none
  const char *options = nullptr; // the options it takes, each with a value ("--a --b")
  // Only share-scanner (its NAME) and register-dns use it; register-dns's 1 + 2 cover both "off"
  // and ZONE SERVER KEYFILE.
  int optional = 0;              // arguments that may follow the required ones
};

// Looked up linearly by exact name. Commands with options, other than register-dns, are parsed and
// counted by runExportCommand rather than by runCommand's count check. register-dns's path
// argument 3 is its KEYFILE.
const CommandSpec kCommands[] = {
    {"printers", 0, 0},
    {"add-printer", 1, 0},
    {"add-folder", 1, 1},
    {"add-open-on-pc", 0, 0},
    {"add-app", 1, 1},
    {"remove", 1, 0},
    {"enable", 1, 0},
    {"disable", 1, 0},
    {"rename", 2, 0},
    {"jobs", 0, 0},
    {"export-zone", 1, 0, "--host --ttl --address"},
    {"export-profile", 0, 0, "--host --out"},
    {"admin", 0, 0},
    {"allow", 1, 0},
    {"require-login", 2, 0},
    {"ask-before-open", 2, 0},
    {"scanners", 0, 0},
    {"share-scanner", 1, 0, nullptr, 1},
    {"unshare-scanner", 1, 0},
    {"advertise-on", 2, 0},
    {"pending", 0, 0},
    {"open", 1, 0},
    {"discard", 1, 0},
    {"register-dns", 1, 3, "--address", 2},
};

constexpr char kRegisterDns[] = "register-dns";

// The option whose value is a path (made absolute before a command is sent on).
constexpr char kOutOption[] = "--out";

// A command's words split into its arguments and its options (name, value), in order.
struct ParsedWords
{
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> options;
};

// Splits words (after the command's name) by the command's options. Empty error when fine.
ParsedWords parseWords(const CommandSpec &command, const std::vector<std::string> &words,
                       std::string *error)
{
  ParsedWords parsed;
  // Padding both the list and the word with spaces makes the match whole-word: " --host --ttl
  // --address " contains " --host " but not " --ho ".
  const std::string known = std::string(" ") + (command.options ? command.options : "") + " ";
  for (std::size_t i = 1; i < words.size(); i++)
  {
    // A word shorter than two characters, or one not starting with "--", is an argument: "-" and
    // "x" are arguments, while "--" itself is checked as an option and refused.
    if (words[i].size() < 2 || words[i].compare(0, 2, "--"))
    {
      parsed.arguments.push_back(words[i]);
      continue;
    }
    if (known.find(" " + words[i] + " ") == std::string::npos)
    {
      *error = std::string(command.name) + " has no option " + words[i];
      // On the first error the remaining words are not read; each caller returns the error before
      // using any of the parse.
      break;
    }
    if (i + 1 >= words.size())
    {
      *error = words[i] + " needs a value";
      break;
    }
    // An option always takes the next word as its value, even one that starts with "--": "--host
    // --out" gives --host the value "--out".
    parsed.options.emplace_back(words[i], words[i + 1]);
    i++;
  }
  return parsed;
}

// The value of an option given at most once; nullopt when absent, error when repeated.
std::optional<std::string> singleOption(const ParsedWords &parsed, const std::string &name,
                                        std::string *error)
{
  std::optional<std::string> value;
  for (const auto &[option, text] : parsed.options)
    if (option == name)
    {
      // A repeat sets the error but the loop goes on, so the last value is returned; the callers
      // stop on the error before using it.
      if (value)
        *error = name + " is given twice";
      value = text;
    }
  return value;
}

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
  // Any other kind, the CUPS queues included, is listed as "cups".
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
  // A successful command whose done text is empty prints nothing.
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
  // Only the first label of the host name is kept before ".local": "pc.example.org" gives
  // "pc.local", and a name without a dot is kept whole.
  hostName = hostName.substr(0, hostName.find('.')) + ".local";
  std::vector<PrinterSetting> registered = core.registeredPrinters();
  std::vector<PrinterInfo> infos = core.printerInfos();
  std::string text;
  for (const PrinterItem &item : core.printerItems())
  {
    // The printer and registration lists are fetched once before the loop and shared by every
    // printerState call.
    std::string state = core.printerState(item, infos, registered);
    const std::string &interfaces = item.setting.settings_interface;
    text += item.printerTitle + "\t" + kindName(item.printerType) + "\t" + state + "\tipp://" +
            hostName + ":" + std::to_string(port) + "/" + item.setting.settings_rp + "\ton " +
            (interfaces.empty() ? std::string("all interfaces") : interfaces) + "\n";
  }
  // The DNS registration status, when there is one, ends the listing as a line of its own.
  std::string registration = core.dnsRegistrationStatus();
  return registration.empty() ? text : text + registration + "\n";
}

// export-zone and export-profile: the texts for clients on other networks.
InstanceReply runExportCommand(CVelmoraCore &core, const CommandSpec &command,
                               const std::vector<std::string> &words)
{
  std::string error;
  ParsedWords parsed = parseWords(command, words, &error);
  // parseWords has already refused options the command does not take, so --ttl can only be set for
  // export-zone and --out only for export-profile.
  std::optional<std::string> host = singleOption(parsed, "--host", &error);
  std::optional<std::string> ttl = singleOption(parsed, "--ttl", &error);
  std::optional<std::string> out = singleOption(parsed, kOutOption, &error);
  // The argument count is checked only when the options parsed without error.
  if (error.empty() && int(parsed.arguments.size()) != command.arguments)
    error = std::string(command.name) + " takes " + std::to_string(command.arguments) +
            " argument(s) besides its options";
  unsigned long ttlValue = DNSSD_ZONE_TTL_DEFAULT;
  if (error.empty() && ttl)
  {
    char *end = nullptr;
    errno = 0;
    ttlValue = std::strtoul(ttl->c_str(), &end, 10);
    // strtoul on its own accepts leading spaces and a sign, so the first character must be a
    // digit. A non-null *end catches trailing text and errno catches an out-of-range number: "300"
    // passes, but "-1", " 5" and "5s" do not.
    if (ttl->empty() || (*ttl)[0] < '0' || (*ttl)[0] > '9' || *end || errno ||
        ttlValue > DNSSD_ZONE_TTL_MAX)
      error = "bad TTL \"" + *ttl + "\" (0 to " + std::to_string(DNSSD_ZONE_TTL_MAX) + " seconds)";
  }
  if (!error.empty())
    return {kExitUsage, "velmora: " + error + "; see velmora --help\n"};

  std::string text;
  CommandResult result;
  // export-zone takes its one argument, the domain, which the count check above guarantees.
  // export-profile gets only the host, empty when --host is absent.
  if (std::string(command.name) == "export-zone")
  {
    ZoneExportOptions options;
    options.domain = parsed.arguments[0];
    options.host = host.value_or("");
    options.ttl = ttlValue;
    // Every --address is kept, in order; addresses stays unset when none is given.
    for (const auto &[option, value] : parsed.options)
      if (option == "--address")
      {
        if (!options.addresses)
          options.addresses.emplace();
        options.addresses->push_back(value);
      }
    result = core.exportZone(options, &text);
  }
  else
    result = core.exportProfile({host.value_or("")}, &text);
  if (!result.ok)
    return failed(result.text);
  // An answer sent to another process is cut at kInstanceReplyMax: never hand on a part.
  if (!out && text.size() > kInstanceReplyMax)
    return failed("the export has " + std::to_string(text.size()) + " bytes, more than " +
                  std::to_string(kInstanceReplyMax) + " that a command may print");
  if (!out)
    return {kExitOk, text};
  // With --out the text goes to the file and only a short confirmation is printed, so the size
  // limit above does not apply. withAbsolutePaths makes the path absolute before the command is
  // sent on.
  if (!saveExportFile(*out, text, &error))
    return failed(error);
  return {kExitOk, "Wrote the profile to " + *out + "\n"};
}

// register-dns ZONE SERVER[:PORT] KEYFILE [--address IP]..., and register-dns off.
InstanceReply runRegisterCommand(CVelmoraCore &core, const CommandSpec &command,
                                 const std::vector<std::string> &words)
{
  std::string error;
  ParsedWords parsed = parseWords(command, words, &error);
  const std::vector<std::string> &arguments = parsed.arguments;
  // "off" counts only as the sole argument with no options. "off --address X" is a usage error,
  // since one argument is not three.
  const bool off = arguments.size() == 1 && arguments[0] == "off" && parsed.options.empty();
  if (error.empty() && !off && arguments.size() != 3)
    error = "register-dns takes ZONE SERVER[:PORT] KEYFILE, or off";
  if (!error.empty())
    return {kExitUsage, "velmora: " + error + "; see velmora --help\n"};
  // An empty registration is what turns registering off.
  if (off)
    return fromResult(core.setDnsRegistration({}), "DNS-SD registration is off");
  CVelmoraCore::DnsRegistration registration{arguments[0], arguments[1], arguments[2], {}};
  // --address is the only option register-dns takes, so every option value is an address, kept in
  // order.
  for (const auto &[option, value] : parsed.options)
    registration.addresses.push_back(value);
  return fromResult(core.setDnsRegistration(registration),
                    "Registering the shared printers in the zone " + arguments[0] + " through " +
                        arguments[1] + " (velmora printers shows how it goes)");
}

std::string listScanners(CVelmoraCore &core)
{
  std::string text;
  // A scanner that is shared but not connected shows as "shared (not connected)".
  for (const ScannerRow &row : core.scanners())
    text += row.device + "\t" + row.name + "\t" + (row.shared ? "shared" : "not shared") +
            (row.present ? "" : " (not connected)") + "\n";
  return text;
}

// The documents waiting for an answer: id, time, printer, document, sender, time left.
std::string listPending(CVelmoraCore &core)
{
  std::string text;
  auto now = std::chrono::steady_clock::now();
  for (const PendingDocument &document : core.pendingDocuments())
  {
    // The deadline is on the steady clock, like now; a deadline that has passed prints 0s rather
    // than a negative count.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(document.deadline - now);
    // Names that came from the client are shown with their control characters escaped.
    text += document.id + "\t" + document.receivedTime + "\t" +
            escape_controls(document.printerName) + "\t" + escape_controls(document.documentName) +
            "\t" + escape_controls(pendingSenderText(document)) + "\t" +
            std::to_string(std::max<long long>(0, left.count())) + "s left\n";
  }
  return text;
}

std::string listJobs(CVelmoraCore &core)
{
  std::string text;
  // Every field is passed through escape_controls, the time and the result text included.
  for (const JobRecord &job : core.jobs())
    text += escape_controls(job.printTime) + "\t" + escape_controls(jobResultText(job)) + "\t" +
            escape_controls(job.printerName) + "\t" + escape_controls(job.fullFileName) + "\t" +
            escape_controls(jobSenderText(job)) + "\n";
  return text;
}

} // namespace

std::string usageText()
{
  // runCommand prints this after its unknown-command message.
  return "Usage: velmora [--headless] [--system] [--port N] [-autorun]\n"
         "       velmora COMMAND [ARGUMENTS]\n"
         "\n"
         "Velmora shares this PC's printers (its CUPS queues) and three virtual printers with\n"
         "iPhone, iPad and Mac over AirPrint.\n"
         "\n"
         "  --headless        run the print service without a window, until Ctrl+C or SIGTERM\n"
         "  --system          run as the system service (velmora.service) runs it: as its own\n"
         "                    account, with the folders systemd gives it\n"
         "  --port N          serve on port N for this run (default: the settings', 8868)\n"
         "  -autorun          start hidden in the tray (desktop program)\n"
         "  --help            show this text\n"
         "\n"
         "Commands (carried out by the running Velmora when there is one, else on its files):\n"
         "  printers          list the shared printers: title, kind, state, printer URI and\n"
         "                    the interfaces it is advertised on\n"
         "  add-printer QUEUE share the local CUPS queue QUEUE\n"
         "  add-folder PATH   add a printer that saves what it receives into the folder PATH\n"
         "  add-open-on-pc    add the printer that opens what it receives on this PC\n"
         "  add-app PATH      add a printer that opens what it receives with the program PATH\n"
         "                    (or the application of the desktop entry PATH)\n"
         "  remove TITLE      remove the printer TITLE\n"
         "  enable TITLE      share the printer TITLE\n"
         "  disable TITLE     stop sharing the printer TITLE (it stays listed)\n"
         "  rename OLD NEW    rename the printer OLD to NEW\n"
         "  jobs              list the job history: time, result, printer, file, sender\n"
         "  export-zone DOMAIN [--host NAME] [--ttl N] [--address IP]...\n"
         "                    print the shared printers' DNS-SD records for the DNS zone DOMAIN\n"
         "                    (BIND syntax), for clients on networks that mDNS does not reach\n"
         "  export-profile [--host ADDRESS] [--out FILE]\n"
         "                    print (or write to FILE) a configuration profile that adds the\n"
         "                    shared printers to an iPhone or iPad\n"
         "  admin [--open]    print a one-time link that opens the running Velmora's web\n"
         "                    administration signed in (valid once, for two minutes); with\n"
         "                    --open also open it in the desktop's browser (xdg-open)\n"
         "  allow local|any|CIDR[,CIDR...]\n"
         "                    who may print: this PC's networks (default), anyone, or the\n"
         "                    networks listed (as 192.168.1.0/24,fd00::/8)\n"
         "  require-login TITLE on|off\n"
         "                    ask for this PC's account and password before printing on TITLE\n"
         "  ask-before-open TITLE on|off\n"
         "                    ask on this PC before TITLE opens what it receives: the window\n"
         "                    shows Open and Discard; without a window answer with pending,\n"
         "                    open and discard; a document nobody answers within ten minutes\n"
         "                    is discarded (velmora jobs shows it as not answered)\n"
         "  pending           list the documents waiting for an answer: id, time, printer,\n"
         "                    document, sender, time left (running Velmora only)\n"
         "  open ID           open the waiting document ID as its printer would\n"
         "  discard ID        discard the waiting document ID\n"
         "  advertise-on TITLE all|IFACE[,IFACE...]\n"
         "                    advertise TITLE on every network interface (default) or only on\n"
         "                    the ones named (ip link lists them)\n"
         "  scanners          list this PC's scanners: device, name, whether it is shared\n"
         "  share-scanner DEVICE [NAME]\n"
         "                    share the scanner DEVICE over eSCL (AirScan), as NAME\n"
         "  unshare-scanner NAME\n"
         "                    stop sharing the scanner NAME\n"
         "  register-dns ZONE SERVER[:PORT] KEYFILE [--address IP]...\n"
         "                    keep the shared printers' DNS-SD records in the DNS zone ZONE\n"
         "                    while Velmora runs, by dynamic updates to its primary SERVER\n"
         "                    signed with the TSIG key in KEYFILE (as tsig-keygen writes it,\n"
         "                    readable by this account only); the host's addresses are this\n"
         "                    PC's (followed as they change) or the IPs given; printers\n"
         "                    shows how it goes\n"
         "  register-dns off  remove the records and stop registering them\n"
         "\n"
         "Files: an installed Velmora keeps its settings in "
         "$XDG_CONFIG_HOME/velmora/Configuration\n"
         "(~/.config) and its log in $XDG_STATE_HOME/velmora (~/.local/state); a build run from\n"
         "its folder keeps them beside itself; VELMORA_HOME names another folder for both.\n";
}

bool isCommand(const std::string &word)
{
  // Only the names in kCommands count; "show", which answerInstanceRequest accepts, is not one of
  // them.
  return findCommand(word) != nullptr;
}

std::vector<std::string> withAbsolutePaths(std::vector<std::string> arguments)
{
  // An empty list and an unknown command are returned unchanged.
  const CommandSpec *command = arguments.empty() ? nullptr : findCommand(arguments[0]);
  auto makeAbsolute = [](std::string &path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // When absolute fails, the path is left as given. Otherwise "." and ".." are folded:
    // "./a/../b" run from /home/u becomes "/home/u/b".
    if (!error)
      path = absolute.lexically_normal().string();
  };
  // Options and their values alternate as parseWords reads them; the other words are the
  // arguments, counted from 1.
  int position = 0;
  // position goes up once for each word that is not an option or an option's value, so it numbers
  // the arguments from 1. For add-folder PATH, PATH is 1 and matches pathArgument 1.
  for (std::size_t i = 1; command && i < arguments.size(); i++)
  {
    // A word starting with "--" is an option only for commands that take options. For commands
    // without them, such a word counts as an argument.
    if (command->options && arguments[i].compare(0, 2, "--") == 0)
    {
      // Only --out's value is made absolute; the values of the other options are left as given.
      if (arguments[i] == kOutOption && i + 1 < arguments.size() && !arguments[i + 1].empty())
        makeAbsolute(arguments[i + 1]);
      i++;
    }
    else if (++position == command->pathArgument && !arguments[i].empty())
      makeAbsolute(arguments[i]);
  }
  return arguments;
}

InstanceReply answerInstanceRequest(CVelmoraCore &core, const std::vector<std::string> &arguments)
{
  // "show" is answered only here, never by runCommand. Given alone, it raises the window and
  // prints nothing.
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
  // register-dns has options too, so it must be matched before the options test below sends a
  // command to runExportCommand.
  if (command->name == std::string(kRegisterDns))
    return runRegisterCommand(core, *command, arguments);
  if (command->options)
    return runExportCommand(core, *command, arguments);
  // given must lie between the required count and that count plus optional: share-scanner accepts
  // 1 or 2 arguments, rename exactly 2.
  int given = int(arguments.size()) - 1;
  if (given < command->arguments || given > command->arguments + command->optional)
    return {kExitUsage, std::string("velmora: ") + command->name + " takes " +
                            std::to_string(command->arguments) +
                            " argument(s); see velmora --help\n"};
  const std::string &name = arguments[0];
  // argument is empty for the commands that take none.
  std::string argument = arguments.size() > 1 ? arguments[1] : std::string();

  if (name == "printers")
    return {kExitOk, listPrinters(core)};
  if (name == "jobs")
    return {kExitOk, listJobs(core)};
  if (name == "admin")
  {
    // Handed over the instance socket, which only this user can reach.
    std::string link = core.adminSignInLink();
    if (link.empty())
      return failed("the web administration is served only by a running Velmora "
                    "(start it with velmora --headless)");
    return {kExitOk, link + "\n"};
  }
  if (name == "pending")
    return {kExitOk, listPending(core)};
  if (name == "open" || name == "discard")
  {
    bool open = name == "open";
    // argument is the pending document's id, as listPending prints it.
    return fromResult(core.answerPending(argument, open),
                      (open ? "Opening document " : "Discarded document ") + argument);
  }
  if (name == "allow")
  {
    // Only allowedClients changes; the other access settings are written back as they were read.
    CVelmoraCore::AccessSettings access = core.accessSettings();
    access.allowedClients = argument;
    return fromResult(core.setAccessSettings(access), "Allowed clients: " + argument);
  }
  if (name == "scanners")
    return {kExitOk, listScanners(core)};
  if (name == "share-scanner")
  {
    // Without NAME, an empty name is passed to shareScanner.
    std::string shared = arguments.size() > 2 ? arguments[2] : std::string();
    return fromResult(core.shareScanner(argument, shared), "Sharing the scanner " + argument);
  }
  if (name == "unshare-scanner")
    return fromResult(core.unshareScanner(argument),
                      "Stopped sharing the scanner \"" + argument + "\"");
  if (name == "add-printer")
  {
    std::vector<std::string> queues = core.systemPrinterNames();
    bool known = false;
    // The name must equal one of systemPrinterNames exactly.
    for (const std::string &queue : queues)
      known = known || queue == argument;
    if (!known)
      return failed("no local CUPS queue named \"" + argument + "\" (lpstat -e lists them)");
    return fromResult(core.addPCPrinter(argument), "Added \"" + argument + "\"");
  }
  if (name == "add-folder")
  {
    struct stat info;
    // A relative path is refused here. runCommandAnywhere makes relative paths absolute before any
    // instance or the offline core sees them, and an empty path is refused too.
    if (argument.empty() || argument[0] != '/')
      return failed("add-folder needs a folder path");
    // Only an existing path that is not a folder is refused; a path that stat cannot find is
    // passed on to the core.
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
  // Every command from here on names an existing printer by its title; all the commands that need
  // no printer have returned above.
  if (!hasPrinter(core, argument))
    return failed("no printer named \"" + argument + "\" (velmora printers lists them)");
  if (name == "require-login" || name == "ask-before-open")
  {
    // arguments[2] exists because the count check requires two arguments for require-login and
    // ask-before-open, and for advertise-on and rename below.
    const std::string &value = arguments[2];
    if (value != "on" && value != "off")
      return {kExitUsage, "velmora: " + name + " TITLE on|off\n"};
    bool on = value == "on";
    CommandResult result = name == "require-login" ? core.setRequireLogin(argument, on)
                                                   : core.setAskBeforeOpen(argument, on);
    return fromResult(result, name + " " + value + " for \"" + argument + "\"");
  }
  // The interface list is passed on as typed; "all" changes only the confirmation text here.
  if (name == "advertise-on")
    return fromResult(core.setAdvertisedInterfaces(argument, arguments[2]),
                      "\"" + argument + "\" is advertised on " +
                          (arguments[2] == "all" ? std::string("all interfaces") : arguments[2]));
  if (name == "remove")
    return fromResult(core.removePrinter(argument), "Removed \"" + argument + "\"");
  if (name == "enable")
    return fromResult(core.setPrinterEnabled(argument, true), "Sharing \"" + argument + "\"");
  // After disable, rename is the only name left, and the final return handles it.
  if (name == "disable")
    return fromResult(core.setPrinterEnabled(argument, false),
                      "Stopped sharing \"" + argument + "\"");
  // rename
  return fromResult(core.renamePrinter(argument, arguments[2]),
                    "Renamed \"" + argument + "\" to \"" + arguments[2] + "\"");
}

InstanceReply runCommandLine(const std::vector<std::string> &arguments, DesktopLauncher &launcher)
{
  // Only the exact two words admin and the open option take this path. Any other form, such as
  // "admin --open x", goes to runCommandAnywhere unchanged.
  if (arguments.size() != 2 || arguments[0] != "admin" || arguments[1] != kOpenOption)
    return runCommandAnywhere(arguments);
  InstanceReply reply = runCommandAnywhere({"admin"});
  if (reply.status != kExitOk)
    return reply;
  // The link is the reply's first line, without its newline.
  std::string link = reply.text.substr(0, reply.text.find('\n'));
  // Opened by this process, which runs on the user's desktop (the running instance may not).
  if (!launcher.open(link))
    return failed("could not start xdg-open; open this link in a browser yourself: " + link);
  return {kExitOk, "Opening " + link + "\n"};
}

InstanceReply runCommandAnywhere(const std::vector<std::string> &arguments)
{
  std::vector<std::string> absolute = withAbsolutePaths(arguments);
  // The user's own instance is asked first, with the paths already absolute.
  if (std::optional<InstanceReply> reply = SingleInstance::send(absolute))
    return *reply;
  // The system service, when it runs, answers root and the printer administrators (and tells
  // anyone else that they may not).
  if (std::optional<InstanceReply> reply = SingleInstance::send(absolute, InstanceScope::System))
    return *reply;
  // No instance answers: work on the files, holding the instance lock meanwhile so that no
  // service starts and writes them at the same time.
  SingleInstance instance;
  std::string error;
  // When the lock cannot be taken, an instance may just have started, so it is asked once more
  // before failing.
  if (!instance.acquireWhenFree(&error))
  {
    if (std::optional<InstanceReply> reply = SingleInstance::send(absolute))
      return *reply;
    // kAnotherInstanceText becomes a try-again message; any other error is shown as given.
    return failed(error == kAnotherInstanceText ? "another Velmora is starting; try again" : error);
  }
  // The configuration is prepared before the core is built and loaded from the files. instance
  // lives until the function returns, across runCommand.
  if (!CVelmoraCore::prepareConfiguration(&error))
    return failed(error);
  CVelmoraCore core;
  core.loadOffline();
  return runCommand(core, absolute);
}

} // namespace velmora
