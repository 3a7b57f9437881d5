// A private named for tests: it serves the zone dyn.test on 127.0.0.1 at a free port and lets
// only the key velmora-key change it (the key file beside it, mode 0600), with dig to read the
// zone back. No GoogleTest here. The tests' named is Debian's (bind9, bind9-dnsutils).
#ifndef VELMORA_TESTS_SUPPORT_PRIVATE_NAMED_H
#define VELMORA_TESTS_SUPPORT_PRIVATE_NAMED_H

#include "tests/support/files.h"
#include "tests/support/loopback.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmora::test {

// The key the zone takes, as tsig-keygen writes one.
inline constexpr char kPrivateNamedKey[] =
    "key \"velmora-key\" {\n"
    "\talgorithm hmac-sha256;\n"
    "\tsecret \"c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldA==\";\n"
    "};\n";

// Runs a shell command: its standard output, or (with input) what it is given on its input.
inline std::string runCommand(const std::string &command, const std::string &input = "")
{
  FILE *pipe = popen(command.c_str(), input.empty() ? "r" : "w");
  if (!pipe)
    return "";
  std::string output;
  if (input.empty())
  {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      output.append(buffer, n);
  }
  else
    fwrite(input.data(), 1, input.size(), pipe);
  pclose(pipe);
  return output;
}

class PrivateNamed
{
public:
  PrivateNamed() = default;
  PrivateNamed(const PrivateNamed &) = delete;
  PrivateNamed &operator=(const PrivateNamed &) = delete;
  ~PrivateNamed() { stop(); }

  // Starts named with its files in folder and waits (at most 20 s) until it answers. False
  // with the reason in *error.
  bool start(const std::filesystem::path &folder, std::string *error)
  {
    m_folder = folder;
    std::filesystem::create_directories(folder);
    m_port = int(freePort());
    const std::string dir = folder.string();
    writeFile(keyFile(), kPrivateNamedKey);
    chmod(keyFile().c_str(), 0600);
    writeFile(folder / "dyn.db", "$TTL 120\n@ IN SOA ns.dyn.test. admin.dyn.test. 1 3600 600 "
                                 "86400 120\n@ IN NS ns.dyn.test.\nns IN A 127.0.0.1\n");
    writeFile(folder / "named.conf",
              "include \"" + keyFile() + "\";\noptions { directory \"" + dir + "\"; pid-file \"" +
                  dir + "/named.pid\"; session-keyfile \"" + dir +
                  "/session.key\"; listen-on port " + std::to_string(m_port) +
                  " { 127.0.0.1; }; listen-on-v6 { none; }; recursion no; dnssec-validation no; "
                  "};\nzone \"dyn.test\" { type primary; file \"" +
                  dir + "/dyn.db\"; allow-update { key velmora-key; }; };\n");
    m_pid = fork();
    if (m_pid == 0)
    {
      const std::string log = dir + "/named.log";
      if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr))
        _exit(126);
      execl("/usr/sbin/named", "named", "-g", "-c", (dir + "/named.conf").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && m_pid > 0; i++)
    {
      if (!ask("SOA", "dyn.test").empty())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *error = "named does not answer: " + readFile(folder / "named.log");
    return false;
  }

  // Ends named (TERM, then KILL after 10 s).
  void stop()
  {
    if (m_pid <= 0)
      return;
    kill(m_pid, SIGTERM);
    int status;
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(m_pid, &status, WNOHANG) == 0)
    {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }

  // dig +short's answer for the records of type at name.
  std::string ask(const std::string &type, const std::string &name) const
  {
    return runCommand("dig @127.0.0.1 -p " + std::to_string(m_port) + " +tries=1 +time=2 +short " +
                      type + " '" + name + "' 2>/dev/null");
  }

  // Changes the zone with nsupdate (commands as nsupdate reads them, "send" included).
  void update(const std::string &commands) const
  {
    runCommand("nsupdate -k " + keyFile(),
               "server 127.0.0.1 " + std::to_string(m_port) + "\n" + commands);
  }

  int port() const { return m_port; }
  std::string keyFile() const { return (m_folder / "velmora.key").string(); }

private:
  std::filesystem::path m_folder;
  int m_port = 0;
  pid_t m_pid = -1;
};

} // namespace velmora::test

#endif
