// The scheduled halves of a mutex lock and of a condition wait, shared by
// the POSIX wrappers (wrap_mutex.cpp, wrap_cond.cpp) and the C11 ones
// (wrap_c11.cpp): glibc's C11 mutex and condition are its POSIX ones
// underneath, so one model serves both.
#pragma once

#include "harness/probe/calls.h"
#include "harness/probe/record.h"

#include <pthread.h>

namespace probe
{

// A mutex lock under the scheduler, until due: 0, EDEADLK (its own
// error-checking mutex), ETIMEDOUT, or the real lock's error.
int scheduled_lock(pthread_mutex_t *mutex, int object, wire::Call call, long long due, Fields &details);

// A condition wait under the scheduler, until due: 0 or ETIMEDOUT.
int scheduled_wait(pthread_mutex_t *mutex, int object, int mutex_object, wire::Call call, long long due,
                   Fields &details);

} // namespace probe
