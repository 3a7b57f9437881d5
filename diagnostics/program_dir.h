// Where the program keeps its files: the log, crash dumps and "Configuration/".
//
// It is the folder of the executable, unless the environment variable VELMORA_HOME names
// another folder (tests always set it). Pure function; any thread.
#ifndef VELMORA_DIAGNOSTICS_PROGRAM_DIR_H
#define VELMORA_DIAGNOSTICS_PROGRAM_DIR_H

#include <string>

namespace velmora {

// The program directory without a trailing slash; "." if it can't be determined.
std::string programDirectory();

// The program directory followed by "/" and name.
std::string programFile(const std::string &name);

} // namespace velmora

#endif
