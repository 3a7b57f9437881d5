/*
 * Derives the configuration folder's path from configurationHome() and decides whether that folder
 * may be used. prepareConfigurationFolder first has preparePrivateFolder create or check the
 * folder, then asks othersMayReplace about the folder itself, then passes each entry to
 * othersMayChange. The first reason found stops the checks and is returned through error.
 */
#include "persistence/configuration_paths.h"

#include "diagnostics/program_dir.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <system_error>

namespace velmora {

std::string configurationDirectory()
{
  std::string home = configurationHome();
  // A home of "/" gives "/Configuration" rather than "//Configuration".
  return home == "/" ? "/Configuration" : home + "/Configuration";
}

std::string configurationFile(const std::string &name)
{
  return configurationDirectory() + "/" + name;
}

bool createFolderOf(const std::string &filePath)
{
  std::filesystem::path folder = std::filesystem::path(filePath).parent_path();
  if (folder.empty())
    return true;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Success is judged by whether the folder is a directory afterwards, not by create_directories'
  // result. An existing folder therefore counts as success, and a file already standing at that
  // path counts as failure.
  return std::filesystem::is_directory(folder, ec);
}

bool prepareConfigurationFolder(std::string *error)
{
  // refuse stores the reason only when the caller passed an error pointer, and it always yields
  // false, so "return refuse(...)" ends the check.
  auto refuse = [error](const std::string &reason) {
    if (error)
      *error = reason;
    return false;
  };
  std::string folder = configurationDirectory();
  if (!preparePrivateFolder(folder, error))
    return false;
  std::string reason = othersMayReplace(folder);
  if (!reason.empty())
    return refuse(reason);
  DIR *dir = opendir(folder.c_str());
  if (!dir)
    return refuse("\"" + folder + "\": " + strerror(errno));
  std::size_t entries = 0;
  while (dirent *entry = readdir(dir))
  {
    std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    // With the limit at 256, the 257th entry other than "." and ".." stops the scan with this
    // reason.
    if (++entries > kConfigurationEntriesMax)
    {
      reason = "\"" + folder + "\" holds more than " + std::to_string(kConfigurationEntriesMax) +
               " entries";
      break;
    }
    std::string path = folder + "/" + name;
    std::string why = othersMayChange(path);
    if (!why.empty())
    {
      reason = "\"" + path + "\": " + why;
      break;
    }
  }
  // Reached after every break as well as after a full scan, so the stream is closed whenever
  // opendir succeeded.
  closedir(dir);
  return reason.empty() || refuse(reason);
}

} // namespace velmora
