// Where the configuration files live: the folder "Configuration" in the program directory
// (velmora::programDirectory(), which honours VELMORA_HOME). Pure functions; any thread.
#ifndef VELMORA_PERSISTENCE_CONFIGURATION_PATHS_H
#define VELMORA_PERSISTENCE_CONFIGURATION_PATHS_H

#include <string>

namespace velmora {

inline constexpr const char kSettingsFileName[] = "Settings.xml";
inline constexpr const char kJobHistoryFileName[] = "PrinterJob.xml";

// The program directory + "/Configuration" (no trailing slash).
std::string configurationDirectory();
// configurationDirectory() + "/" + name.
std::string configurationFile(const std::string &name);
// Creates the folder of a file path (with its parents) when missing; true when it exists.
bool createFolderOf(const std::string &filePath);

} // namespace velmora

#endif
