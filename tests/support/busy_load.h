// Threads that keep processors busy while a test runs, so that its own threads are scheduled
// as on a busy machine (late, in varying order). No GoogleTest here.
#ifndef VELMORA_TESTS_SUPPORT_BUSY_LOAD_H
#define VELMORA_TESTS_SUPPORT_BUSY_LOAD_H

#include <atomic>
#include <thread>
#include <vector>

namespace velmora::test {

class BusyLoad
{
public:
  explicit BusyLoad(int threads = 2)
  {
    for (int i = 0; i < threads; i++)
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (running_)
          spin = spin + 1;
      });
  }
  ~BusyLoad() { stop(); }
  BusyLoad(const BusyLoad &) = delete;
  BusyLoad &operator=(const BusyLoad &) = delete;

  void stop()
  {
    running_ = false;
    for (std::thread &thread : threads_)
      if (thread.joinable())
        thread.join();
  }

private:
  std::atomic<bool> running_{true};
  std::vector<std::thread> threads_;
};

} // namespace velmora::test

#endif
