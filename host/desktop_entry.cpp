#include "host/desktop_entry.h"

#include "text/utf8_text.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

std::nullopt_t refuse(std::string *why, const std::string &text)
{
  if (why)
    *why = text;
  return std::nullopt;
}

bool isExecutableFile(const std::string &path)
{
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A bare program name as posix_spawnp finds it: the first executable file of that name in
// PATH.
bool foundInPath(const std::string &name)
{
  const char *path = getenv("PATH");
  std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size())
  {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos)
      end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (isExecutableFile((folder.empty() ? std::string(".") : folder) + "/" + name))
      return true;
    start = end + 1;
  }
  return false;
}

bool endsWithDesktop(const std::string &path)
{
  constexpr std::string_view kSuffix = ".desktop";
  return path.size() > kSuffix.size() &&
         ascii_equal_ignoring_case(std::string_view(path).substr(path.size() - kSuffix.size()),
                                   kSuffix);
}

// A value of a desktop entry with its escapes (\s \n \t \r \\) resolved.
std::string unescapeValue(const std::string &value)
{
  std::string out;
  for (std::size_t i = 0; i < value.size(); i++)
  {
    if (value[i] != '\\' || i + 1 == value.size())
    {
      out += value[i];
      continue;
    }
    char next = value[++i];
    switch (next)
    {
    case 's': out += ' '; break;
    case 'n': out += '\n'; break;
    case 't': out += '\t'; break;
    case 'r': out += '\r'; break;
    case '\\': out += '\\'; break;
    default:
      out += '\\';
      out += next;
      break; // kept for the Exec line's own quoting
    }
  }
  return out;
}

// The keys of the "Desktop Entry" group (values unescaped); nullopt when the file can't be
// read, is too large, or has no such group.
std::optional<std::map<std::string, std::string>> readDesktopEntry(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text(kDesktopEntryMax + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  if (text.size() > kDesktopEntryMax)
    return std::nullopt;
  std::map<std::string, std::string> keys;
  bool inGroup = false, found = false;
  std::size_t start = 0;
  while (start < text.size())
  {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || line[0] == '#')
      continue;
    if (line[0] == '[')
    {
      inGroup = line == "[Desktop Entry]";
      found = found || inGroup;
      continue;
    }
    std::size_t equals = line.find('=');
    if (!inGroup || equals == std::string::npos)
      continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ')
      key.pop_back();
    std::size_t valueStart = line.find_first_not_of(' ', equals + 1);
    // The first occurrence of a key counts.
    keys.emplace(key,
                 unescapeValue(valueStart == std::string::npos ? "" : line.substr(valueStart)));
  }
  if (!found)
    return std::nullopt;
  return keys;
}

struct ExecArgument
{
  std::string text;
  bool quoted = false;
};

// The Exec line split into arguments: blanks separate them; a double-quoted argument keeps
// its blanks, and in it a backslash takes the next '"', '`', '$' or '\' literally. nullopt
// for an unclosed quote.
std::optional<std::vector<ExecArgument>> splitExec(const std::string &exec)
{
  std::vector<ExecArgument> arguments;
  std::size_t i = 0;
  while (i < exec.size())
  {
    if (exec[i] == ' ' || exec[i] == '\t')
    {
      i++;
      continue;
    }
    ExecArgument argument;
    if (exec[i] == '"')
    {
      argument.quoted = true;
      i++;
      bool closed = false;
      while (i < exec.size())
      {
        char c = exec[i++];
        if (c == '"')
        {
          closed = true;
          break;
        }
        if (c == '\\' && i < exec.size() &&
            std::string_view("\"`$\\").find(exec[i]) != std::string_view::npos)
          c = exec[i++];
        argument.text += c;
      }
      if (!closed)
        return std::nullopt;
    }
    else
    {
      while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t')
      {
        char c = exec[i++];
        if (c == '\\' && i < exec.size())
          c = exec[i++];
        argument.text += c;
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

} // namespace

std::optional<std::vector<std::string>>
openWithAppCommand(const std::string &appPath, const std::string &document, std::string *why)
{
  struct stat info;
  if (appPath.empty() || stat(appPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return refuse(why, "\"" + appPath + "\" is not a file");
  if (!endsWithDesktop(appPath))
  {
    if (access(appPath.c_str(), X_OK) != 0)
      return refuse(why, "\"" + appPath + "\" is neither a program nor an application (.desktop)");
    std::vector<std::string> command{appPath};
    if (!document.empty())
      command.push_back(document);
    return command;
  }

  std::optional<std::map<std::string, std::string>> keys = readDesktopEntry(appPath);
  if (!keys)
    return refuse(why, "\"" + appPath + "\" is not a desktop entry");
  auto value = [&keys](const char *key) {
    auto it = keys->find(key);
    return it == keys->end() ? std::string() : it->second;
  };
  if (value("Type") != "Application")
    return refuse(why, "\"" + appPath + "\" is not an application");
  if (value("Hidden") == "true")
    return refuse(why, "\"" + appPath + "\" is a hidden (deleted) application");
  std::optional<std::vector<ExecArgument>> arguments = splitExec(value("Exec"));
  if (!arguments || arguments->empty())
    return refuse(why, "\"" + appPath + "\" has no command that can be started");

  std::vector<std::string> command;
  bool documentGiven = false;
  for (const ExecArgument &argument : *arguments)
  {
    // Field codes stand outside quotes; quoted text is taken as it is, so the document's name
    // never becomes part of a command text another program would interpret.
    if (argument.quoted)
    {
      command.push_back(argument.text);
      continue;
    }
    const std::string &text = argument.text;
    if (text == "%F" || text == "%U")
    {
      if (!document.empty())
        command.push_back(document);
      documentGiven = true;
      continue;
    }
    if (text == "%i")
    {
      if (!value("Icon").empty())
      {
        command.push_back("--icon");
        command.push_back(value("Icon"));
      }
      continue;
    }
    std::string expanded;
    for (std::size_t i = 0; i < text.size(); i++)
    {
      if (text[i] != '%' || i + 1 == text.size())
      {
        expanded += text[i];
        continue;
      }
      char code = text[++i];
      if (code == '%')
        expanded += '%';
      else if (code == 'f' || code == 'u')
      {
        expanded += document;
        documentGiven = true;
      }
      else if (code == 'c')
        expanded += value("Name");
      else if (code == 'k')
        expanded += appPath;
      // Other codes (deprecated ones, or %F / %U inside a word) stand for nothing here.
    }
    // A field code that stands alone and stands for nothing leaves no empty argument.
    bool codeAlone = text.size() == 2 && text[0] == '%' && text[1] != '%';
    if (!(codeAlone && expanded.empty()))
      command.push_back(expanded);
  }
  if (command.empty() || command[0].empty())
    return refuse(why, "\"" + appPath + "\" has no command that can be started");
  if (!documentGiven && !document.empty())
    command.push_back(document);

  const std::string &program = command[0];
  bool startable =
      program.find('/') != std::string::npos ? isExecutableFile(program) : foundInPath(program);
  if (!startable)
    return refuse(why, "the program \"" + program + "\" of \"" + appPath + "\" can't be found");
  return command;
}

} // namespace velmora
