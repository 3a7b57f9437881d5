// A private cupsd for the benchmarks' side-by-side figures: bench/private_cupsd.sh starts one
// on 127.0.0.1 with its files in a folder of its own and a queue named "bench" (it needs root;
// without it there is no scheduler and port() is 0). Used from the benchmark's main thread.
#ifndef VELMORA_BENCH_PRIVATE_CUPSD_H
#define VELMORA_BENCH_PRIVATE_CUPSD_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

class private_cupsd
{
public:
  // Starts the scheduler with its files in dir. The script's lines other than the port are
  // printed after prefix, or dropped when prefix is null.
  explicit private_cupsd(const std::string &dir, const char *prefix = "  cupsd: ") : dir_(dir)
  {
    const char *source = std::getenv("VELMORA_SOURCE_DIR");
    script_ = std::string(source ? source : ".") + "/bench/private_cupsd.sh";
    if (FILE *p = popen(("'" + script_ + "' start '" + dir_ + "' 2>&1").c_str(), "r"))
    {
      char line[256];
      while (fgets(line, sizeof(line), p))
        if (sscanf(line, "PORT %d", &port_) != 1 && prefix)
          printf("%s%s", prefix, line);
      pclose(p);
    }
  }
  ~private_cupsd() { stop(); }
  private_cupsd(const private_cupsd &) = delete;
  private_cupsd &operator=(const private_cupsd &) = delete;

  // Its port on 127.0.0.1; 0 when it did not start.
  int port() const { return port_; }

  // Stops the scheduler (once; nothing when it did not start).
  void stop()
  {
    if (port_ <= 0)
      return;
    port_ = 0;
    int rc = system(("'" + script_ + "' stop '" + dir_ + "'").c_str());
    (void)rc;
  }

private:
  std::string dir_, script_;
  int port_ = 0;
};

} // namespace bench

#endif
