// Reader-writer locks with holder bookkeeping in debug builds.
#include "service/service_lock.h"

void service_rwlock_init(service_rwlock *l)
{
  pthread_rwlock_init(&l->lock, nullptr);
  l->writing = 0;
  l->writer = pthread_t();
  l->readers = 0;
}

void service_rwlock_destroy(service_rwlock *l)
{
  assert(!l->writing && l->readers == 0);
  pthread_rwlock_destroy(&l->lock);
}

void service_rwlock_read(service_rwlock *l)
{
  pthread_rwlock_rdlock(&l->lock);
#ifndef NDEBUG
  l->readers++;
#endif
}

void service_rwlock_write(service_rwlock *l)
{
  pthread_rwlock_wrlock(&l->lock);
#ifndef NDEBUG
  l->writer = pthread_self();
  l->writing = 1;
#endif
}

void service_rwlock_unlock(service_rwlock *l)
{
#ifndef NDEBUG
  // While anyone reads, no thread can be writing, so `writing` with this thread as the writer
  // identifies a write hold.
  if (l->writing && pthread_equal(l->writer, pthread_self()))
    l->writing = 0;
  else
  {
    assert(l->readers > 0);
    l->readers--;
  }
#endif
  pthread_rwlock_unlock(&l->lock);
}

int service_rwlock_held_for_writing(const service_rwlock *l)
{
#ifndef NDEBUG
  return l->writing && pthread_equal(l->writer, pthread_self()) ? 1 : 0;
#else
  (void)l;
  return 1;
#endif
}

int service_rwlock_held(const service_rwlock *l)
{
#ifndef NDEBUG
  return l->readers > 0 || service_rwlock_held_for_writing(l) ? 1 : 0;
#else
  (void)l;
  return 1;
#endif
}
