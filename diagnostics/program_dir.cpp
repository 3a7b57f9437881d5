/*
 * Decides where the program keeps its configuration, log and crash dumps, and checks whether other
 * users could write to a folder or file. currentFolderInputs gathers the environment, the home
 * folder, the executable's folder and whether the build runs in place; resolveProgramFolders then
 * applies a fixed precedence without touching the file system. configurationHome and
 * stateDirectory redo both steps on every call. All permission checks go through
 * sharedWriteReason, which looks at owner, world and group write bits; group write is accepted
 * only through groupIsOurs.
 */
#include "diagnostics/program_dir.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora {

namespace {

std::string withoutTrailingSlashes(std::string dir)
{
  // A lone "/" is kept: "/srv/velmora//" gives "/srv/velmora", "///" gives "/".
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

std::string joined(const std::string &dir, const std::string &name)
{
  // Avoids a doubled slash at the root: "/" and "log" give "/log", "/a" and "log" give "/a/log".
  return dir == "/" ? dir + name : dir + "/" + name;
}

std::string environment(const char *name)
{
  // Unset and empty give the same "", so every caller treats an empty variable as unset.
  const char *value = getenv(name);
  return value ? std::string(value) : std::string();
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string xdgBase(const std::string &variable, const std::string &home, const char *fallback)
{
  // A relative value is ignored: XDG_STATE_HOME="state" with home "/home/ann" gives
  // "/home/ann/.local/state".
  if (!variable.empty() && variable[0] == '/')
    return withoutTrailingSlashes(variable);
  // An empty home counts as "/", giving "/.config".
  return joined(withoutTrailingSlashes(home.empty() ? "/" : home), fallback);
}

std::string userHome()
{
  std::string home = environment("HOME");
  // A set $HOME wins over the password database even when the two differ.
  if (!home.empty())
    return home;
  std::vector<char> buffer(16384);
  struct passwd entry, *found = nullptr;
  // A buffer too small for the entry makes getpwuid_r fail, which ends in "/" like any other
  // failed lookup.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return "/";
}

// A group whose only member is this user: the user's primary group, of the same name, with no
// further members (the "user private group" many distributions give each user).
bool groupIsOurs(gid_t group)
{
  std::vector<char> userBuffer(16384), groupBuffer(16384);
  struct passwd user, *foundUser = nullptr;
  struct group entry, *foundGroup = nullptr;
  // Any failed lookup returns false, so group write on that object then counts as shared.
  if (getpwuid_r(geteuid(), &user, userBuffer.data(), userBuffer.size(), &foundUser) != 0 ||
      !foundUser)
    return false;
  if (getgrgid_r(group, &entry, groupBuffer.data(), groupBuffer.size(), &foundGroup) != 0 ||
      !foundGroup)
    return false;
  // All three must hold: for user "ann" with primary gid 1000, group 1000 named "ann" with no
  // listed members passes; a group "staff" does not.
  return foundUser->pw_gid == group && strcmp(foundUser->pw_name, foundGroup->gr_name) == 0 &&
         (!foundGroup->gr_mem || !foundGroup->gr_mem[0]);
}

// Why another user could change what info describes (write into a folder, write a file), or
// "" when none can.
std::string sharedWriteReason(const struct stat &info)
{
  bool folder = S_ISDIR(info.st_mode);
  // Compared with the effective uid, so a root-owned file counts as another user's unless the
  // process runs as root; the first matching reason is returned.
  if (info.st_uid != geteuid())
    return "it belongs to another user";
  if (info.st_mode & S_IWOTH)
    return folder ? "every user may write into it" : "every user may write it";
  if ((info.st_mode & S_IWGRP) && !groupIsOurs(info.st_gid))
    return folder ? "its group may write into it" : "its group may write it";
  return "";
}

// Why another user could write into the folder, or "" when none can.
std::string sharedWriteReason(const std::string &folder)
{
  struct stat info;
  // stat follows symbolic links, so a link is judged by its target; the error text is never empty
  // and so counts as a refusal.
  if (stat(folder.c_str(), &info) != 0)
    return std::string(strerror(errno));
  if (!S_ISDIR(info.st_mode))
    return "not a folder";
  return sharedWriteReason(info);
}

bool runsInPlace(const std::string &exeDir)
{
  // An installed layout never runs in place, however writable its folder is.
  if (!installedDataDirectory().empty())
    return false;
  return access(exeDir.c_str(), W_OK) == 0 && sharedWriteReason(exeDir).empty();
}

} // namespace

ProgramFolders resolveProgramFolders(const FolderInputs &inputs)
{
  // VELMORA_HOME outranks the systemd and XDG folders and serves for both.
  if (!inputs.velmoraHome.empty())
  {
    std::string dir = withoutTrailingSlashes(inputs.velmoraHome);
    return {dir, dir};
  }
  // A relative $STATE_DIRECTORY is ignored and the choice falls through to the next rule.
  if (!inputs.unitState.empty() && inputs.unitState[0] == '/')
  {
    std::string state = withoutTrailingSlashes(inputs.unitState);
    bool logs = !inputs.unitLogs.empty() && inputs.unitLogs[0] == '/';
    // $LOGS_DIRECTORY counts only when absolute; otherwise the log shares the state folder.
    return {state, logs ? withoutTrailingSlashes(inputs.unitLogs) : state};
  }
  if (inputs.runsInPlace)
    return {inputs.executableDirectory, inputs.executableDirectory};
  // With home "/home/ann" and no XDG variables: "/home/ann/.config/velmora" and
  // "/home/ann/.local/state/velmora".
  return {joined(xdgBase(inputs.xdgConfigHome, inputs.home, ".config"), kXdgFolderName),
          joined(xdgBase(inputs.xdgStateHome, inputs.home, ".local/state"), kXdgFolderName)};
}

FolderInputs currentFolderInputs()
{
  FolderInputs inputs;
  inputs.velmoraHome = environment("VELMORA_HOME");
  inputs.xdgConfigHome = environment("XDG_CONFIG_HOME");
  inputs.xdgStateHome = environment("XDG_STATE_HOME");
  // systemd separates several folders of one setting with ':'; the first is the program's.
  inputs.unitState = environment("STATE_DIRECTORY");
  // "/var/lib/velmora:/var/lib/other" gives "/var/lib/velmora"; with no ':' find returns npos and
  // substr keeps the whole value.
  inputs.unitState = inputs.unitState.substr(0, inputs.unitState.find(':'));
  inputs.unitLogs = environment("LOGS_DIRECTORY");
  inputs.unitLogs = inputs.unitLogs.substr(0, inputs.unitLogs.find(':'));
  inputs.home = userHome();
  inputs.executableDirectory = executableDirectory();
  // The file system is asked only when the answer matters.
  inputs.runsInPlace = inputs.velmoraHome.empty() && inputs.unitState.empty() &&
                       runsInPlace(inputs.executableDirectory);
  return inputs;
}

std::string executableDirectory()
{
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so only len bytes are used.
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len <= 0)
    return ".";
  std::string path(exe, static_cast<size_t>(len));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  // "/opt/velmora/bin/velmora" gives "/opt/velmora/bin"; "/velmora" gives "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string installedDataDirectory()
{
  std::string candidate = joined(executableDirectory(), kInstalledDataFolder);
  char resolved[PATH_MAX];
  struct stat info;
  // realpath resolves ".." and symbolic links; a missing path or one that is not a folder gives
  // "".
  if (!realpath(candidate.c_str(), resolved) || stat(resolved, &info) != 0 ||
      !S_ISDIR(info.st_mode))
    return "";
  return resolved;
}

std::string xdgConfigHome()
{
  return xdgBase(environment("XDG_CONFIG_HOME"), userHome(), ".config");
}

std::string programDirectory()
{
  // Unlike configurationHome, ignores the systemd and XDG folders.
  std::string home = environment("VELMORA_HOME");
  if (!home.empty())
    return withoutTrailingSlashes(home);
  return executableDirectory();
}

std::string programFile(const std::string &name)
{
  return joined(programDirectory(), name);
}

std::string configurationHome()
{
  // Re-reads the environment and the file system on each call.
  return resolveProgramFolders(currentFolderInputs()).configuration;
}

std::string stateDirectory()
{
  return resolveProgramFolders(currentFolderInputs()).state;
}

std::string stateFile(const std::string &name)
{
  return joined(stateDirectory(), name);
}

std::string othersMayChange(const std::string &path)
{
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    return std::string(strerror(errno));
  return sharedWriteReason(info);
}

std::string othersMayReplace(const std::string &path)
{
  std::string folder = path;
  // Walks up from the nearest folder to "/", stopping at the first problem: "/home/ann/x.log"
  // checks "/home/ann", "/home", then "/". A path without any slash returns "" unchecked.
  for (;;)
  {
    size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos)
      return "";
    folder = slash == 0 ? "/" : folder.substr(0, slash);
    struct stat info;
    if (stat(folder.c_str(), &info) != 0)
      return "\"" + folder + "\": " + strerror(errno);
    // A folder of this user's or the system's; one others may write into only with the sticky
    // bit (as /tmp), which keeps them from renaming what is not theirs.
    if (info.st_uid != 0 && info.st_uid != geteuid())
      return "\"" + folder + "\" belongs to another user";
    // A folder of ours without the sticky bit must pass the same test as any file of ours, group
    // write included.
    if (!(info.st_mode & S_ISVTX) && info.st_uid == geteuid() && !sharedWriteReason(info).empty())
      return "\"" + folder + "\": " + sharedWriteReason(info);
    // A root folder without the sticky bit refuses any group or world write, with no private-group
    // exception.
    if (!(info.st_mode & S_ISVTX) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)))
      return "\"" + folder + "\": other users may write into it";
    if (folder == "/")
      return "";
  }
}

bool preparePrivateFolder(const std::string &folder, std::string *error)
{
  if (folder.empty() || folder[0] != '/')
  {
    if (error)
      *error = "\"" + folder + "\" is not an absolute path";
    return false;
  }
  // Each missing folder on the way is made for this user alone.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1))
  {
    std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
    {
      if (error)
        *error = "cannot create \"" + part + "\": " + strerror(errno);
      return false;
    }
    if (slash == std::string::npos)
      break;
  }
  // Checks only the final folder, whether just made or already there; its parents are not examined
  // here.
  std::string reason = sharedWriteReason(folder);
  if (!reason.empty())
  {
    if (error)
      *error = "\"" + folder + "\": " + reason;
    return false;
  }
  return true;
}

} // namespace velmora
