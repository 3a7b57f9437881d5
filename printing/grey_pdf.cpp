// Greying a vector document with Ghostscript's PDF writer.
#include "printing/grey_pdf.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// An absolute path, so that Ghostscript cannot read a name as an option ("-...") or as a
// file of arguments ("@...").
std::string absolute_path(const std::string &path)
{
  std::error_code error;
  std::filesystem::path p = std::filesystem::absolute(path, error);
  return error ? std::string() : p.string();
}

// Ghostscript reads a percent sign of an output file name as the start of a page number
// format; doubled, it stands for itself.
std::string output_name(const std::string &path)
{
  std::string out;
  for (char c : path)
  {
    out += c;
    if (c == '%')
      out += '%';
  }
  return out;
}

// The program's environment: the search path and the temporary folder only, so that none of
// our variables (GS_OPTIONS, GS_LIB) changes what it does.
std::vector<std::string> program_environment()
{
  std::vector<std::string> env;
  const char *path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"));
  if (const char *tmp = std::getenv("TMPDIR"))
    env.push_back(std::string("TMPDIR=") + tmp);
  env.push_back("LC_ALL=C");
  return env;
}

// Starts the program with the arguments; -1 (and errno) when it cannot be started.
pid_t start(std::vector<std::string> &arguments, std::vector<std::string> &environment)
{
  std::vector<char *> argv;
  for (std::string &a : arguments)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (std::string &e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Connections, listeners and spool files stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Default signal handling and nothing blocked, whatever this thread has blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
  {
    errno = error;
    return -1;
  }
  return pid;
}

// Waits for the child to end; its wait status.
int reap(pid_t pid)
{
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
  {}
  return status;
}

} // namespace

GreyPdfResult greyPdf(const std::string &inPath, const std::string &outPath,
                      const PrintJobControl &control, std::string *error)
{
  auto failed = [error](GreyPdfResult result, const std::string &why) {
    if (error)
      *error = why;
    return result;
  };
  const std::string in = absolute_path(inPath), out = absolute_path(outPath);
  if (in.empty() || out.empty())
    return failed(GreyPdfResult::Failed, "the document's folder cannot be named");
  if (control.stopped())
    return failed(GreyPdfResult::Stopped, "the job stopped before its document was greyed");
  std::vector<std::string> arguments = {
      GREY_PDF_PROGRAM,
      "-q",
      "-dSAFER",
      "-dBATCH",
      "-dNOPAUSE",
      // A document Ghostscript cannot read whole fails here instead of printing in part.
      "-dPDFSTOPONERROR",
      "-K" + std::to_string(GREY_PDF_MAX_MEMORY / 1024),
      "-sDEVICE=pdfwrite",
      "-sColorConversionStrategy=Gray",
      "-dProcessColorModel=/DeviceGray",
      // Pages keep the paper and orientation they were laid out on.
      "-dAutoRotatePages=/None",
      "-sOutputFile=" + output_name(out),
      in,
  };
  std::vector<std::string> environment = program_environment();
  pid_t pid = start(arguments, environment);
  if (pid < 0)
    return failed(GreyPdfResult::Unavailable,
                  std::string(GREY_PDF_PROGRAM) + " cannot be started: " + std::strerror(errno));
  for (;;)
  {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
    {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return GreyPdfResult::Done;
      return failed(GreyPdfResult::Failed,
                    WIFEXITED(status)
                        ? std::string(GREY_PDF_PROGRAM) + " failed with status " +
                              std::to_string(WEXITSTATUS(status))
                        : std::string(GREY_PDF_PROGRAM) + " ended by signal " +
                              std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    if (done < 0 && errno != EINTR)
      return failed(GreyPdfResult::Failed, std::string(GREY_PDF_PROGRAM) + " was lost");
    if (control.stopped())
    {
      kill(pid, SIGKILL);
      reap(pid);
      return failed(GreyPdfResult::Stopped, control.canceled()
                                                ? "the job was canceled"
                                                : "the document took longer than a print job "
                                                  "may take");
    }
    std::this_thread::sleep_for(GREY_PDF_POLL_PERIOD);
  }
}
