// The user's folders the application needs: the documents folder and the default work folder.
// Pure functions of the environment and the user's XDG configuration; any thread.
#ifndef VELMORA_APP_CORE_USER_FOLDERS_H
#define VELMORA_APP_CORE_USER_FOLDERS_H

#include <string>

namespace velmora {

// The user's documents folder: XDG_DOCUMENTS_DIR from the environment, else from
// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/user-dirs.dirs), else $HOME/Documents.
std::string documentsFolder();

// Where received documents are saved unless the settings name another folder:
// documentsFolder() + "/Velmora".
std::string defaultWorkFolder();

} // namespace velmora

#endif
