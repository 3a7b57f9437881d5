// The service's reader-writer locks: scoped guards, and in debug builds a way for a function
// to check that its caller holds the lock it needs.
//
// Owns nothing beyond the lock record itself; any thread may use it. A pthread rwlock does not
// tell who holds it, so service_rwlock also records the thread holding it for writing and the
// number of readers. The bookkeeping runs only in debug builds (NDEBUG unset); release builds
// keep the fields (one layout for every build) and never touch them.
//
// Prefer the guards; call service_rwlock_read/write/unlock by hand only where a lock is handed
// across scopes on purpose.
#ifndef VELMORA_SERVICE_SERVICE_LOCK_H
#define VELMORA_SERVICE_SERVICE_LOCK_H

#include <atomic>
#include <cassert>
#include <pthread.h>

struct service_rwlock
{
  pthread_rwlock_t lock;
  std::atomic<int> writing;      // debug builds: a thread holds it for writing
  std::atomic<pthread_t> writer; // debug builds: that thread, while `writing`
  std::atomic<int> readers;      // debug builds: read holds outstanding
};

void service_rwlock_init(service_rwlock *l);
void service_rwlock_destroy(service_rwlock *l);
void service_rwlock_read(service_rwlock *l);
void service_rwlock_write(service_rwlock *l);
void service_rwlock_unlock(service_rwlock *l);

// Debug builds: 1 when the calling thread holds `l` for writing, else 0. Release builds: 1.
int service_rwlock_held_for_writing(const service_rwlock *l);
// Debug builds: 1 when the calling thread holds `l` for writing or any thread holds it for
// reading (readers are counted, not named), else 0. Release builds: 1.
int service_rwlock_held(const service_rwlock *l);

// Checks a function's precondition in debug builds; compiles to nothing in release builds.
#define SERVICE_ASSERT_WRITE_HELD(l) assert(service_rwlock_held_for_writing(l))
#define SERVICE_ASSERT_HELD(l) assert(service_rwlock_held(l))

// Holds `l` for reading for the guard's scope.
struct service_read_guard
{
  explicit service_read_guard(service_rwlock &l) : lock(l) { service_rwlock_read(&lock); }
  ~service_read_guard() { service_rwlock_unlock(&lock); }
  service_read_guard(const service_read_guard &) = delete;
  service_read_guard &operator=(const service_read_guard &) = delete;
  service_rwlock &lock;
};

// Holds `l` for writing for the guard's scope.
struct service_write_guard
{
  explicit service_write_guard(service_rwlock &l) : lock(l) { service_rwlock_write(&lock); }
  ~service_write_guard() { service_rwlock_unlock(&lock); }
  service_write_guard(const service_write_guard &) = delete;
  service_write_guard &operator=(const service_write_guard &) = delete;
  service_rwlock &lock;
};

// Holds a pthread mutex for the guard's scope.
struct service_mutex_guard
{
  explicit service_mutex_guard(pthread_mutex_t &m) : mutex(m) { pthread_mutex_lock(&mutex); }
  ~service_mutex_guard() { pthread_mutex_unlock(&mutex); }
  service_mutex_guard(const service_mutex_guard &) = delete;
  service_mutex_guard &operator=(const service_mutex_guard &) = delete;
  pthread_mutex_t &mutex;
};

#endif
