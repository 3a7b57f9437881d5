// CAppSettings: the user's settings as the application holds them while it runs, and their
// file "Configuration/Settings.xml".
//
// Owns the values and the settings lock. The lock guards the values and every write of the
// file; the writer holds it from building the path to the end of the write, so writers from
// the user-interface thread and from job threads never interleave. fileSettingsReadFromDisk
// runs once at start, before other threads exist. Lock order: a caller holding the job-list
// lock may take this lock (job history first, then settings); never the other way round.
#ifndef VELMORA_APP_CORE_APP_SETTINGS_H
#define VELMORA_APP_CORE_APP_SETTINGS_H

#include "persistence/settings_file.h"

#include <functional>
#include <mutex>
#include <string>

namespace velmora {

class CAppSettings
{
public:
  // Every value at its default; the work folder is the user's documents folder + "/Velmora".
  CAppSettings();

  // Sets every value to its default, then reads the file over them. False only when the file
  // was deleted as broken (well-formed without a "settings" root); true otherwise, also when
  // the file is missing or damaged (defaults are then used and the file is left as it is).
  bool fileSettingsReadFromDisk();
  // Writes all eight values into the file in place (creating it when missing). False when the
  // file could not be written.
  bool fileSettingsSaveToMain();

  // The defaults of the settings table, with this user's default work folder.
  static SettingsValues defaults();

  // A copy of the values.
  SettingsValues values() const;
  // Replaces the values (the settings dialog); the file is written by fileSettingsSaveToMain.
  void setValues(const SettingsValues &values);
  // Changes the values under the lock.
  void update(const std::function<void(SettingsValues &)> &change);

  // The job counter: one more for each processed job, 0 when the history is cleared.
  void incrementPrinterJobID();
  void resetPrinterJobID();

  // The file's path: "Configuration/Settings.xml" in the program directory.
  static std::string filePath();

private:
  mutable std::mutex m_lock; // the settings lock
  SettingsValues m_values;
};

} // namespace velmora

#endif
