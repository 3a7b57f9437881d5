// Independent HTTP load for the IPP benchmarks: wrk and h2load (Debian's wrk and
// nghttp2-client), run as child processes against a URL over HTTP/1.1 keep-alive, plain or
// https, posting a file with Content-Type application/ipp (or getting the URL), and their
// requests per second read from what they print; and nginx, started privately on a free
// loopback port with its configuration, PID and logs in a folder of its own, serving one
// static file, as the machine's limit. Everything runs for a bounded time and every process
// started here is stopped by its PID. Used from the benchmark's main thread.
#ifndef VELMORA_BENCH_HTTP_LOAD_H
#define VELMORA_BENCH_HTTP_LOAD_H

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/loopback.h"

extern char **environ;

namespace bench {

// A child may run this much longer than its own duration before it is killed.
constexpr int LOAD_GRACE_SECONDS = 20;

// The figure of one run of a load tool.
struct load_result
{
  double rate = 0;  // requests per second (0: no figure)
  long errors = 0;  // failed requests, non-2xx answers and socket errors
  std::string note; // why there is no figure
};

// Whether an executable is on the PATH.
inline bool have_program(const char *name)
{
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/usr/sbin";
  path += ":/usr/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
      return true;
  return false;
}

// Runs argv with its output (stdout and stderr) into output_file; waits at most
// timeout_seconds, then kills it. The exit status, or -1 when it did not start or was killed.
inline int run_program(const std::vector<std::string> &args, const std::string &output_file,
                       int timeout_seconds)
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0)
    return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0)
  {
    if (std::chrono::steady_clock::now() > deadline)
    {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_text(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after label in text, or -1.
inline double number_after(const std::string &text, const std::string &label)
{
  size_t at = text.find(label);
  if (at == std::string::npos)
    return -1;
  return std::atof(text.c_str() + at + label.size());
}

// One load tool's run: `tool` is "wrk" or "h2load"; body_file is posted with Content-Type
// application/ipp, or the URL is got when it is empty.
class load_client
{
public:
  // work_dir holds the tool's script and output.
  load_client(std::string tool, std::string work_dir)
      : tool_(std::move(tool)), dir_(std::move(work_dir))
  {
    available_ = have_program(tool_.c_str());
  }
  const std::string &name() const { return tool_; }
  bool available() const { return available_; }

  // Runs connections keep-alive connections for seconds against url; header, when not
  // empty, is one more header field ("Name: value") of every request.
  load_result run(const std::string &url, const std::string &body_file, int connections,
                  int seconds, const std::string &header = "") const
  {
    load_result r;
    if (!available_)
    {
      r.note = tool_ + " is not installed";
      return r;
    }
    const std::string out = dir_ + "/" + tool_ + ".out";
    // Two client threads at most: the machine's cores are for the server.
    const std::string threads = std::to_string(connections < 2 ? 1 : 2);
    std::vector<std::string> args;
    if (tool_ == "wrk")
    {
      const std::string script = dir_ + "/post.lua";
      {
        std::ofstream lua(script, std::ios::trunc);
        if (!body_file.empty())
          lua << "local f = assert(io.open(\"" << body_file << "\", \"rb\"))\n"
              << "wrk.method = \"POST\"\n"
              << "wrk.body = f:read(\"*a\")\n"
              << "f:close()\n"
              << "wrk.headers[\"Content-Type\"] = \"application/ipp\"\n";
        const size_t colon = header.find(':');
        if (colon != std::string::npos)
          lua << "wrk.headers[\"" << header.substr(0, colon) << "\"] = \""
              << header.substr(header.find_first_not_of(' ', colon + 1)) << "\"\n";
      }
      args = {"wrk",
              "-t",
              threads,
              "-c",
              std::to_string(connections),
              "-d",
              std::to_string(seconds) + "s",
              "--timeout",
              "10s",
              "-s",
              script,
              url};
    }
    else
    {
      args = {"h2load", "--h1",
              "-t",     threads,
              "-c",     std::to_string(connections),
              "-m",     "1",
              "-D",     std::to_string(seconds)};
      if (!body_file.empty())
      {
        args.insert(args.end(), {"-d", body_file, "-H", "Content-Type: application/ipp"});
      }
      if (!header.empty())
        args.insert(args.end(), {"-H", header});
      args.push_back(url);
    }
    int status = run_program(args, out, seconds + LOAD_GRACE_SECONDS);
    const std::string text = read_text(out);
    unlink(out.c_str());
    if (status != 0)
    {
      r.note = tool_ + " failed (" + std::to_string(status) + ")";
      return r;
    }
    if (tool_ == "wrk")
    {
      r.rate = number_after(text, "Requests/sec:");
      double non2xx = number_after(text, "Non-2xx or 3xx responses:");
      if (non2xx > 0)
        r.errors += (long)non2xx;
      if (text.find("Socket errors:") != std::string::npos)
        for (const char *kind : {"connect ", "read ", "write ", "timeout "})
        {
          double n = number_after(text.substr(text.find("Socket errors:")), kind);
          if (n > 0)
            r.errors += (long)n;
        }
    }
    else
    {
      // "finished in 4.00s, 12345.67 req/s, ..." and "requests: N total, N started, N done,
      // N succeeded, N failed, N errored, N timeout"; "status codes: N 2xx, ..."
      size_t at = text.find("finished in ");
      if (at != std::string::npos)
        r.rate = number_after(text.substr(at), "s, ");
      for (const char *kind : {"succeeded, ", "failed, "}) // "N failed", "N errored"
      {
        double n = number_after(text, kind);
        if (n > 0)
          r.errors += (long)n;
      }
      // Answers other than 2xx: "status codes: N 2xx, N 3xx, N 4xx, N 5xx".
      for (const char *kind : {"2xx, ", "3xx, ", "4xx, "})
      {
        double n = number_after(text, kind);
        if (n > 0)
          r.errors += (long)n;
      }
    }
    if (r.rate <= 0)
      r.note = tool_ + " printed no rate";
    return r;
  }

private:
  std::string tool_, dir_;
  bool available_ = false;
};

// A private nginx on a free port of 127.0.0.1 serving a static file of a given size at
// /static, and one of second_size bytes at /second when that is not 0 (over POST too: the
// 405 nginx gives a POST to a static file is turned into the file). Its configuration, PID file,
// logs and temporary folders lie in dir, an existing folder that the destructor removes.
class private_nginx
{
public:
  private_nginx(const std::string &dir, size_t file_size, size_t second_size = 0) : dir_(dir)
  {
    if (!have_program("nginx"))
    {
      note_ = "nginx is not installed";
      return;
    }
    // The workers run as another user: the folder and the file are readable by all.
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/www").c_str(), 0755);
    for (const auto &[name, size] : {std::pair<const char *, size_t>{"static", file_size},
                                     std::pair<const char *, size_t>{"second", second_size}})
    {
      if (!size)
        continue;
      std::ofstream file(dir_ + "/www/" + name, std::ios::binary | std::ios::trunc);
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; i++)
        bytes[i] = (char)(i * 131 + 7);
      file << bytes;
    }
    port_ = velmora::test::freePort();
    {
      std::ofstream conf(dir_ + "/nginx.conf", std::ios::trunc);
      conf << "worker_processes auto;\n"
           << "pid " << dir_ << "/nginx.pid;\n"
           << "error_log " << dir_ << "/error.log warn;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           << "  access_log off;\n"
           << "  sendfile on;\n"
           << "  tcp_nodelay on;\n"
           << "  keepalive_requests 100000000;\n"
           << "  keepalive_timeout 60s;\n"
           << "  default_type application/ipp;\n";
      for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << kind << "_temp_path " << dir_ << "/" << kind << ";\n";
      conf << "  server {\n"
           << "    listen 127.0.0.1:" << port_ << ";\n"
           << "    root " << dir_ << "/www;\n"
           << "    location = /static { error_page 405 =200 $uri; }\n"
           << "    location = /second { error_page 405 =200 $uri; }\n"
           << "  }\n"
           << "}\n";
    }
    const std::string conf = dir_ + "/nginx.conf", error_log = dir_ + "/error.log";
    const char *argv[] = {"nginx", "-p",         dir_.c_str(), "-e",          error_log.c_str(),
                          "-c",    conf.c_str(), "-g",         "daemon off;", nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string out = dir_ + "/nginx.out";
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    int spawned = posix_spawnp(&pid_, "nginx", &files, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0)
    {
      pid_ = -1;
      note_ = "nginx did not start";
      return;
    }
    for (int i = 0; i < 50; i++)
    {
      int fd = velmora::test::connectLoopback((unsigned)port_);
      if (fd >= 0)
      {
        close(fd);
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    note_ = "nginx did not listen: " + read_text(out);
    stop();
  }
  ~private_nginx()
  {
    stop();
    int rc = system(("rm -rf '" + dir_ + "'").c_str());
    (void)rc;
  }
  private_nginx(const private_nginx &) = delete;
  private_nginx &operator=(const private_nginx &) = delete;

  // Its port (0 when it does not run) and why it does not.
  int port() const { return pid_ > 0 ? port_ : 0; }
  const std::string &note() const { return note_; }

  // Stops the master (which stops its workers) by its PID; waits for it.
  void stop()
  {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGQUIT);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid_, nullptr, WNOHANG) == 0)
    {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

private:
  std::string dir_, note_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The resident set size of this process in kB (VmRSS), or -1.
inline long resident_kb()
{
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

} // namespace bench

#endif
