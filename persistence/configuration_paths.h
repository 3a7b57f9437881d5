// Where the configuration files live: the folder "Configuration" in the folder that
// velmora::configurationHome() names (VELMORA_HOME, a build's own folder, or
// $XDG_CONFIG_HOME/velmora for an installed program), and whether it may be used. Functions
// of the environment and the file system; any thread.
#ifndef VELMORA_PERSISTENCE_CONFIGURATION_PATHS_H
#define VELMORA_PERSISTENCE_CONFIGURATION_PATHS_H

#include <cstddef>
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

// The most entries prepareConfigurationFolder looks at: the folder holds a handful of files;
// one with more is refused rather than read through.
inline constexpr std::size_t kConfigurationEntriesMax = 256;

// What Velmora reads from the configuration folder decides what it serves and runs (its TLS
// key, the programs the printer list names), so it is used only when no other user can
// change it. Creates the folder when missing (for this user alone, mode 0700, parents
// included), then checks the folder (this user's, nobody else may write into it), every
// entry in it (Settings.xml, PrinterList.xml, PrinterJob.xml, the TLS key and certificate,
// whatever else: this user's, nobody else may write it) and every folder above it (nobody
// else may swap it: see othersMayReplace). False with the reason (naming the path) when not.
bool prepareConfigurationFolder(std::string *error);

} // namespace velmora

#endif
