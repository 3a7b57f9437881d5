/*
 * Finds the user's documents folder: an absolute XDG_DOCUMENTS_DIR from the environment first,
 * then the last usable entry in user-dirs.dirs, then Documents under the home folder. Results lose
 * trailing slashes, so appended names join with one slash.
 */
#include "app/core/user_folders.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

namespace velmora {

namespace {

std::string homeFolder()
{
  // A relative or empty HOME is skipped, as is a non-absolute home from the password database.
  const char *home = getenv("HOME");
  if (home && *home == '/')
    return home;
  struct passwd pw, *result = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof(buffer), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir == '/')
    return result->pw_dir;
  return "/";
}

std::string withoutTrailingSlash(std::string path)
{
  // Keeps one character, so "/" stays "/" while "/a//" becomes "/a".
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs: a line XDG_DOCUMENTS_DIR="$HOME/..." or
// with an absolute path. Empty when absent or in another form.
std::string documentsFromUserDirs(const std::string &home)
{
  const char *configHome = getenv("XDG_CONFIG_HOME");
  std::string config =
      (configHome && *configHome == '/') ? std::string(configHome) : home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  std::string found;
  // No early exit: a later matching line replaces an earlier one, and an unopened file leaves the
  // result empty.
  while (std::getline(in, line))
  {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t'))
      l.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    if (l.substr(0, key.size()) != key)
      continue;
    l.remove_prefix(key.size());
    if (l.size() < 2 || l.front() != '"')
      continue;
    std::size_t close = l.find('"', 1);
    if (close == std::string_view::npos)
      continue;
    std::string_view value = l.substr(1, close - 1);
    // With home "/home/u", "$HOME/Docs" gives "/home/u/Docs"; "$HOMEX" matches neither branch.
    if (value.substr(0, 5) == "$HOME" && (value.size() == 5 || value[5] == '/'))
      found = home + std::string(value.substr(5));
    else if (!value.empty() && value.front() == '/')
      found = std::string(value);
  }
  return found;
}

} // namespace

std::string documentsFolder()
{
  const char *env = getenv("XDG_DOCUMENTS_DIR");
  if (env && *env == '/')
    return withoutTrailingSlash(env);
  std::string home = withoutTrailingSlash(homeFolder());
  std::string fromFile = documentsFromUserDirs(home);
  if (!fromFile.empty())
    return withoutTrailingSlash(fromFile);
  // A root home yields "/Documents" rather than "//Documents".
  return (home == "/" ? "" : home) + "/Documents";
}

std::string defaultWorkFolder()
{
  return documentsFolder() + "/Velmora";
}

} // namespace velmora
