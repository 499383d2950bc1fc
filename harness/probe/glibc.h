// What the probe reads of glibc's internals (glibc 2.36; the fields are
// not part of its interface): a stream's buffer and buffering, a mutex's
// kind, a condition's clock, whether an object is shared between
// processes. Each read is here, and nowhere else.
#pragma once

#include "harness/probe/scheduler.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace probe::glibc
{

// The buffering flags in FILE::_flags (libio.h, not installed).
constexpr int stream_unbuffered = 0x0002;
constexpr int stream_line_buffered = 0x0200;

// How many bytes wait in the stream's buffer.
inline long waiting(FILE *stream)
{
    if (stream->_IO_write_base == nullptr)
        return 0;
    return static_cast<long>(stream->_IO_write_ptr - stream->_IO_write_base);
}

// How the stream is buffered, as the record says it.
inline const char *buffering(FILE *stream)
{
    if ((stream->_flags & stream_unbuffered) != 0)
        return "none";
    if ((stream->_flags & stream_line_buffered) != 0)
        return "line";
    return "full";
}

// A mutex's kind from its __kind: robust, priority inheritance and
// protection are bits above the base kind.
inline bool mutex_modelled(const pthread_mutex_t *m)
{
    return (m->__data.__kind & 0x70) == 0;
}

inline sched::MutexKind mutex_kind(const pthread_mutex_t *m)
{
    const int base = m->__data.__kind & 3;
    return base == PTHREAD_MUTEX_RECURSIVE    ? sched::MutexKind::Recursive
           : base == PTHREAD_MUTEX_ERRORCHECK ? sched::MutexKind::ErrorCheck
                                              : sched::MutexKind::Normal;
}

// Whether an object is shared between processes: a mutex's __kind has
// bit 7 for it (a robust mutex has it too, as glibc wakes its waiters
// without the private flag), a condition's __wrefs bit 0, a read-write lock's
// __shared is non-zero, and a semaphore's futex flags (the int after its
// 64-bit value) are non-zero.
inline bool mutex_shared(const pthread_mutex_t *m)
{
    return (m->__data.__kind & 0x80) != 0;
}

inline bool cond_shared(const pthread_cond_t *c)
{
    return (c->__data.__wrefs & 1U) != 0;
}

inline bool rwlock_shared(const pthread_rwlock_t *r)
{
    return r->__data.__shared != 0;
}

inline bool semaphore_shared(const sem_t *s)
{
    int flags = 0;
    std::memcpy(&flags, reinterpret_cast<const char *>(s) + sizeof(unsigned long long), sizeof flags);
    return flags != 0;
}

// The clock a condition's timed waits read: glibc keeps it in bit 1 of
// __wrefs (bit 0 says whether the condition is shared between processes).
constexpr unsigned cond_clock_bit = 2;

inline clockid_t cond_clock(const pthread_cond_t *cond)
{
    return (cond->__data.__wrefs & cond_clock_bit) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

} // namespace probe::glibc
