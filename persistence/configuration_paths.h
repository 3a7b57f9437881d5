// Where the configuration files live: the folder "Configuration" in the folder that
// velmora::configurationHome() names (VELMORA_HOME, a build's own folder, or
// $XDG_CONFIG_HOME/velmora for an installed program). Pure functions; any thread.
#ifndef VELMORA_PERSISTENCE_CONFIGURATION_PATHS_H
#define VELMORA_PERSISTENCE_CONFIGURATION_PATHS_H

#include <string>

namespace velmora {

inline constexpr const char kSettingsFileName[] = "Settings.xml";
inline constexpr const char kJobHistoryFileName[] = "PrinterJob.xml";

// configurationHome() + "/Configuration" (no trailing slash).
std::string configurationDirectory();
// configurationDirectory() + "/" + name.
std::string configurationFile(const std::string &name);
// Creates the folder of a file path (with its parents) when missing; true when it exists.
bool createFolderOf(const std::string &filePath);

} // namespace velmora

#endif
