// The printing memory budget and the job control: shares wait for room, a share larger than
// the budget runs alone, waiting ends on cancel and at the time limit, the control's abort
// flag is set on cancel and at the deadline, and the bounded MuPDF context refuses what is
// beyond its limit.
#include "printing/mupdf_job.h"
#include "printing/print_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(PrintMemoryBudget, SharesWaitForRoomAndTheLargestRunsAlone)
{
  PrintMemoryBudget budget(100);
  PrintJobControl control(&budget);
  ASSERT_EQ(budget.acquire(60, &control), 60u);
  std::atomic<bool> got{false};
  std::thread second([&] {
    std::size_t n = budget.acquire(50, &control);
    got = true;
    budget.release(n);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got) << "60 + 50 is more than the budget";
  budget.release(60);
  second.join();
  EXPECT_TRUE(got);
  // Larger than the whole budget: waits until nothing else is reserved, then takes it alone.
  ASSERT_EQ(budget.acquire(10, &control), 10u);
  std::atomic<bool> alone{false};
  std::thread big([&] {
    std::size_t n = budget.acquire(500, &control);
    alone = n == 500 && budget.inUse() == 500;
    budget.release(n);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(budget.inUse(), 10u);
  budget.release(10);
  big.join();
  EXPECT_TRUE(alone);
  EXPECT_EQ(budget.peak(), 500u);
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(PrintMemoryBudget, WaitingEndsOnCancelAndAtTheTimeLimit)
{
  PrintMemoryBudget budget(100);
  PrintJobControl holder(&budget);
  ASSERT_EQ(budget.acquire(100, &holder), 100u);
  PrintJobControl canceled(&budget);
  std::size_t got = 1;
  std::thread waiter([&] { got = budget.acquire(10, &canceled); });
  std::this_thread::sleep_for(50ms);
  canceled.cancel();
  waiter.join();
  EXPECT_EQ(got, 0u);
  PrintJobControl late(&budget, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(budget.acquire(10, &late), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(budget.inUse(), 100u);
  budget.release(100);
}

TEST(PrintJobControl, AbortFlagIsSetOnCancelAndAtTheDeadline)
{
  int flag = 0;
  {
    PrintJobControl control;
    control.watch(&flag);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(flag, 0);
    std::thread other([&] { control.cancel(); });
    other.join();
    control.unwatch();
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(control.stopped());
  }
  flag = 0;
  PrintJobControl timed(nullptr, 200ms);
  timed.watch(&flag);
  for (int i = 0; i < 100 && !flag; ++i)
    std::this_thread::sleep_for(20ms);
  timed.unwatch();
  EXPECT_EQ(flag, 1);
  EXPECT_TRUE(timed.expired());
  // The first reason given is kept.
  timed.fail("first");
  timed.fail("second");
  EXPECT_EQ(timed.failure(), "first");
}

TEST(MupdfJob, AllocationsBeyondTheLimitFailTheCallNotTheProcess)
{
  MupdfJob job(8u << 20, nullptr);
  fz_context *ctx = job.ctx();
  ASSERT_TRUE(ctx);
  std::size_t base = job.inUse();
  fz_buffer *small = fz_new_buffer(ctx, 1 << 20);
  EXPECT_GE(job.inUse(), base + (1u << 20));
  volatile bool thrown = false;
  fz_try(ctx) fz_drop_buffer(ctx, fz_new_buffer(ctx, 16u << 20));
  fz_catch(ctx) thrown = true;
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(job.refused());
  EXPECT_EQ(job.reason("x"), "the document needs more memory than a print job may use");
  fz_drop_buffer(ctx, small);
  EXPECT_EQ(job.inUse(), base);
  EXPECT_LE(job.peak(), 8u << 20);
}

} // namespace
