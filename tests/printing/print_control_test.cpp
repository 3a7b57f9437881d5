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

// Two jobs' documents share the budget's document memory: what one holds the other can't
// take, the refusal names the reason, and all of it comes back when a job ends.
TEST(MupdfJob, JobsShareTheDocumentMemoryOfTheBudget)
{
  PrintMemoryBudget budget(100u << 20, 24u << 20);
  PrintJobControl firstControl(&budget), secondControl(&budget);
  {
    MupdfJob first(PRINT_JOB_MAX_MEMORY, &firstControl);
    MupdfJob second(PRINT_JOB_MAX_MEMORY, &secondControl);
    ASSERT_TRUE(first.ctx() && second.ctx());
    fz_buffer *big = fz_new_buffer(first.ctx(), 16u << 20);
    EXPECT_GE(budget.documentsInUse(), 16u << 20);
    EXPECT_LE(budget.documentsInUse(), 24u << 20);
    volatile bool thrown = false;
    fz_try(second.ctx()) fz_drop_buffer(second.ctx(), fz_new_buffer(second.ctx(), 12u << 20));
    fz_catch(second.ctx()) thrown = true;
    EXPECT_TRUE(thrown) << "16 + 12 MiB is more than the 24 MiB of all documents";
    EXPECT_TRUE(second.refused());
    EXPECT_NE(second.reason("x").find("more memory than printing has free"), std::string::npos);
    EXPECT_FALSE(first.refused());
    fz_drop_buffer(first.ctx(), big);
  }
  EXPECT_EQ(budget.documentsInUse(), 0u);
}

// The pools are a share of what the service may use, never more than their fixed most.
TEST(PrintMemoryBudget, LimitsAreAShareOfTheServiceMemory)
{
  struct Case
  {
    std::uint64_t service;
    std::size_t pages, documents;
  } cases[] = {
      {0, PRINT_MEMORY_BUDGET, PRINT_DOCUMENT_MEMORY},
      {std::uint64_t{400} << 20, std::size_t{100} << 20, std::size_t{100} << 20},
      {std::uint64_t{2} << 30, std::size_t{512} << 20, std::size_t{512} << 20},
      {std::uint64_t{64} << 30, PRINT_MEMORY_BUDGET, PRINT_DOCUMENT_MEMORY},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.service);
    PrintMemoryLimits limits = printMemoryLimits(c.service);
    EXPECT_EQ(limits.pages, c.pages);
    EXPECT_EQ(limits.documents, c.documents);
  }
}

} // namespace
