// The application of an "Open with App" printer, as users know applications on the desktop:
// a desktop entry (a ".desktop" file, as in /usr/share/applications) is started through its
// Exec line with the document put in for its file field code; any other chosen file must be a
// program (an executable file). Nothing goes through a shell: the Exec line is split into
// arguments here, with the quoting rules of desktop entries.
//
// Owns nothing; pure functions over the file system, callable from any thread.
#ifndef VELMORA_HOST_DESKTOP_ENTRY_H
#define VELMORA_HOST_DESKTOP_ENTRY_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Largest desktop entry read; a bigger file is not an application.
inline constexpr std::size_t kDesktopEntryMax = 65536;

// The command (program, then its arguments) that opens document with the application at
// appPath; an empty document leaves the file field codes empty. A desktop entry gives its Exec
// line, with %f, %F, %u and %U replaced by the document (added at the end when the line has
// none), %c by its Name, %k by appPath, %i by "--icon" and its Icon, "%%" by "%", and the
// deprecated codes dropped; its program must be found (in PATH when it is a bare name) and be
// executable. nullopt, with why, for anything that can't be started that way: not a file, a
// file that is neither executable nor a desktop entry, an entry that is not of type
// Application, is hidden, has no Exec line or an unclosed quote.
std::optional<std::vector<std::string>> openWithAppCommand(const std::string &appPath,
                                                           const std::string &document,
                                                           std::string *why = nullptr);

} // namespace velmora

#endif
