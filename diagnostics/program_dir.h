// Where the program keeps its files: "Configuration/" (settings, printer list, job history),
// the log and crash dumps, and where it finds the files installed with it (the manual).
//
//   VELMORA_HOME set (tests always set it)   both in that folder
//   a systemd unit naming its folders         $STATE_DIRECTORY for "Configuration/",
//                                             $LOGS_DIRECTORY (else the same) for the log
//   a build run in place                      both beside the executable
//   an installed program                      $XDG_CONFIG_HOME/velmora for "Configuration/",
//                                             $XDG_STATE_HOME/velmora for the log and dumps
//
// A build runs in place when its executable's folder is not an installed layout (no
// "../share/velmora" beside it), this user may write into it and no other user can. The XDG
// variables count only when they hold an absolute path; else ~/.config and ~/.local/state.
// The log and crash dumps are never written into a folder another user can write to:
// preparePrivateFolder refuses one.
//
// Pure functions of the environment and the file system; any thread.
#ifndef VELMORA_DIAGNOSTICS_PROGRAM_DIR_H
#define VELMORA_DIAGNOSTICS_PROGRAM_DIR_H

#include <string>

namespace velmora {

// The folder, relative to the executable's, that an installation puts the program's data into.
inline constexpr char kInstalledDataFolder[] = "../share/velmora";
// The program's name in the XDG folders.
inline constexpr char kXdgFolderName[] = "velmora";

// What the choice of folders depends on.
struct FolderInputs
{
  std::string velmoraHome;         // $VELMORA_HOME, "" when unset
  std::string xdgConfigHome;       // $XDG_CONFIG_HOME, "" when unset
  std::string xdgStateHome;        // $XDG_STATE_HOME, "" when unset
  std::string home;                // the user's home folder
  std::string executableDirectory; // the running executable's folder
  bool runsInPlace = false;        // the executable's folder is a build's, ours alone to write
  std::string unitState;           // $STATE_DIRECTORY's first folder, "" when unset
  std::string unitLogs;            // $LOGS_DIRECTORY's first folder, "" when unset
};

struct ProgramFolders
{
  std::string configuration; // the folder that holds "Configuration/"
  std::string state;         // the folder of the log and crash dumps
};

// The choice itself (no file system access).
ProgramFolders resolveProgramFolders(const FolderInputs &inputs);
// The inputs of this process: its environment, its executable and the executable's folder.
FolderInputs currentFolderInputs();

// The executable's folder without a trailing slash; "." if it can't be determined.
std::string executableDirectory();
// The installed data folder (executableDirectory() + "/" + kInstalledDataFolder, normalised)
// when it exists, else "".
std::string installedDataDirectory();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config (no trailing slash).
std::string xdgConfigHome();

// The folder of an updater beside the program: VELMORA_HOME when set, else the executable's.
std::string programDirectory();
// programDirectory() followed by "/" and name.
std::string programFile(const std::string &name);

// The folder that holds "Configuration/", and the folder of the log and crash dumps.
std::string configurationHome();
std::string stateDirectory();
// stateDirectory() followed by "/" and name.
std::string stateFile(const std::string &name);

// Creates folder (mode 0700 for what it creates, parents included) when missing and checks
// that only this user can write into it. False with the reason when not.
bool preparePrivateFolder(const std::string &folder, std::string *error);
// Why another user could change path (a folder: write into it; a file: write it; a symbolic
// link counts as what it leads to), or "" when none can: it must belong to this user and be
// writable by nobody else (its group only when that group is this user's alone).
std::string othersMayChange(const std::string &path);
// Why another user could put something else at path, or "" when none can: every folder above
// it (up to "/") belongs to this user or the system's root and, unless it has the sticky bit
// (as /tmp), only its owner may write into it.
std::string othersMayReplace(const std::string &path);

} // namespace velmora

#endif
