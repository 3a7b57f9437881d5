#include "persistence/configuration_paths.h"

#include "diagnostics/program_dir.h"

#include <filesystem>
#include <system_error>

namespace velmora {

std::string configurationDirectory()
{
  std::string home = configurationHome();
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
  return std::filesystem::is_directory(folder, ec);
}

} // namespace velmora
