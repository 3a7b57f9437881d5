// The service's lock records: who holds them, as the debug checks see it, and the guards.
#include "service/ipp/ipp_jobs.h"
#include "service/ipp_service.h"
#include "service/service_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Exercises the service's reader-writer lock records: the guards set and clear the "held" and
// "held for writing" queries, a hold counts only for the thread that took it, and in debug builds
// functions that need a printer's write lock abort without it. Release builds are expected to
// report every lock as held for writing. Lock ties init and destroy of a service_rwlock to a
// scope.
struct Lock
{
  service_rwlock l{};
  Lock() { service_rwlock_init(&l); }
  ~Lock() { service_rwlock_destroy(&l); }
};

#ifndef NDEBUG

TEST(ServiceLock, HoldsFollowTheGuards)
{
  Lock lock;
  EXPECT_EQ(service_rwlock_held(&lock.l), 0);
  EXPECT_EQ(service_rwlock_held_for_writing(&lock.l), 0);
  {
    service_write_guard guard(lock.l);
    EXPECT_EQ(service_rwlock_held_for_writing(&lock.l), 1);
    EXPECT_EQ(service_rwlock_held(&lock.l), 1);
  }
  EXPECT_EQ(service_rwlock_held(&lock.l), 0);
  {
    service_read_guard guard(lock.l);
    EXPECT_EQ(service_rwlock_held(&lock.l), 1);
    EXPECT_EQ(service_rwlock_held_for_writing(&lock.l), 0);
  }
  EXPECT_EQ(service_rwlock_held(&lock.l), 0);
}

TEST(ServiceLock, AnotherThreadsWriteHoldIsNotOurs)
{
  Lock lock;
  service_write_guard guard(lock.l);
  int seen = -1;
  // The query runs on a second thread while this thread holds the write guard, so a 0 here shows
  // holds are recorded per thread.
  std::thread other([&] { seen = service_rwlock_held_for_writing(&lock.l); });
  other.join();
  EXPECT_EQ(seen, 0);
}

// A function that needs its printer's lock stops a debug build when called without it.
TEST(ServiceLockDeathTest, StateChangeWithoutThePrinterLockStops)
{
  dnsservice printer{};
  service_rwlock_init(&printer.rwlock);
  job j{};
  j.dnsservice = &printer;
  // EXPECT_DEATH runs the call in a child process, which must die with "held_for_writing" in its
  // error output; here no lock is held at all.
  EXPECT_DEATH(set_job_state_locked(&j, IPP_JSTATE_CANCELED), "held_for_writing");
  {
    service_read_guard guard(printer.rwlock);
    // A read hold is not enough: only a write hold satisfies the check.
    EXPECT_DEATH(expire_stalled_job_locked(&printer, 0), "held_for_writing");
  }
  {
    service_write_guard guard(printer.rwlock);
    set_job_state_locked(&j, IPP_JSTATE_CANCELED);
  }
  EXPECT_EQ(j.state, IPP_JSTATE_CANCELED);
  service_rwlock_destroy(&printer.rwlock);
}

#else

TEST(ServiceLock, ReleaseBuildsCheckNothing)
{
  Lock lock;
  // With NDEBUG the query reports 1 even for a lock nobody holds, so every check built on it
  // passes.
  EXPECT_EQ(service_rwlock_held_for_writing(&lock.l), 1);
}

#endif

} // namespace
