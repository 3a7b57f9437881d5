/*
 * Keeps the settings in memory behind one mutex, which every accessor and the file write take. The
 * values start at the defaults, the work folder included, until fileSettingsReadFromDisk replaces
 * them from the file.
 */
#include "app/core/app_settings.h"

#include "app/core/user_folders.h"
#include "persistence/configuration_paths.h"

#include <cstdint>

namespace velmora {

CAppSettings::CAppSettings() : m_values(defaults())
{}

SettingsValues CAppSettings::defaults()
{
  SettingsValues values;
  values.workFolder = defaultWorkFolder();
  return values;
}

std::string CAppSettings::filePath()
{
  return configurationFile(kSettingsFileName);
}

bool CAppSettings::fileSettingsReadFromDisk()
{
  // The file is read into a local copy without the lock, and the copy replaces the values in one
  // step under it.
  SettingsValues values = defaults();
  SettingsReadResult result = readSettingsFile(filePath(), values);
  std::lock_guard<std::mutex> guard(m_lock);
  m_values = std::move(values);
  return result != SettingsReadResult::Broken;
}

bool CAppSettings::fileSettingsSaveToMain()
{
  std::lock_guard<std::mutex> guard(m_lock);
  return writeSettingsFile(filePath(), m_values);
}

SettingsValues CAppSettings::values() const
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_values;
}

void CAppSettings::setValues(const SettingsValues &values)
{
  std::lock_guard<std::mutex> guard(m_lock);
  m_values = values;
}

void CAppSettings::update(const std::function<void(SettingsValues &)> &change)
{
  std::lock_guard<std::mutex> guard(m_lock);
  change(m_values);
}

void CAppSettings::incrementPrinterJobID()
{
  std::lock_guard<std::mutex> guard(m_lock);
  // The counter stops at INT32_MAX instead of wrapping.
  if (m_values.printerJobID < INT32_MAX)
    m_values.printerJobID++;
}

void CAppSettings::resetPrinterJobID()
{
  std::lock_guard<std::mutex> guard(m_lock);
  m_values.printerJobID = 0;
}

} // namespace velmora
