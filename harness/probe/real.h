// The functions that the wrappers forward to, each looked up once, on its
// first use (a wrapper can run before the probe's constructor), by one
// rule: the next definition after the probe's (RTLD_NEXT), at a given
// symbol version where the C library keeps an older one beside it. A
// function that cannot be found ends the process with the probe's refusal.
#pragma once

#include "harness/probe/raw.h"
#include "harness/probe/wire.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace probe
{

template <typename F> class Real
{
  public:
    constexpr explicit Real(const char *name, const char *version = nullptr) : name_(name), version_(version)
    {
    }
    Real(const Real &) = delete;
    Real &operator=(const Real &) = delete;

    F get()
    {
        F f = slot_.load(std::memory_order_acquire);
        if (f == nullptr) {
            void *found = version_ != nullptr ? dlvsym(RTLD_NEXT, name_, version_) : dlsym(RTLD_NEXT, name_);
            if (found == nullptr) {
                const char msg[] = "probe: a wrapped function cannot be found\n";
                raw::call(SYS_write, 2, raw::word(msg), sizeof msg - 1);
                _exit(wire::refusal_status);
            }
            f = reinterpret_cast<F>(found);
            slot_.store(f, std::memory_order_release);
        }
        return f;
    }

  private:
    const char *name_;
    const char *version_;
    std::atomic<F> slot_{nullptr};
};

// The condition calls have an older version beside the current one, which
// a plain lookup may find.
constexpr const char *cond_version = "GLIBC_2.3.2";

namespace real
{
// The thread, print, sleep and process calls: the constructor looks them
// up at once (look_up_all), so that a missing one shows at the start.
inline Real<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)> create{"pthread_create"};
inline Real<int (*)(pthread_t, void **)> join{"pthread_join"};
inline Real<int (*)(pthread_t)> detach{"pthread_detach"};
inline Real<int (*)(pthread_attr_t *)> attr_init{"pthread_attr_init"};
inline Real<int (*)(pthread_attr_t *, int)> attr_setdetachstate{"pthread_attr_setdetachstate"};
inline Real<int (*)(pthread_t)> cancel{"pthread_cancel"};
inline Real<int (*)(int, int *)> setcancelstate{"pthread_setcancelstate"};
inline Real<int (*)(int, int *)> setcanceltype{"pthread_setcanceltype"};
inline Real<void (*)(void *)> thread_exit{"pthread_exit"};
inline Real<int (*)(const timespec *, timespec *)> nanosleep{"nanosleep"};
inline Real<int (*)(clockid_t, int, const timespec *, timespec *)> clock_nanosleep{"clock_nanosleep"};
inline Real<int (*)(const char *)> puts{"puts"};
inline Real<int (*)(const char *, va_list)> vprintf{"vprintf"};
inline Real<void (*)(const char *)> perror{"perror"};
inline Real<void (*)(FILE *)> flockfile{"flockfile"};
inline Real<void (*)(FILE *)> funlockfile{"funlockfile"};
inline Real<void (*)(int)> exit{"exit"};
inline Real<void (*)()> testcancel{"pthread_testcancel"};

// The mutex calls that the condition waits make too. The other wrappers'
// functions are declared beside them (wrap_*.cpp), looked up on first use.
inline Real<int (*)(pthread_mutex_t *)> mutex_lock{"pthread_mutex_lock"};
inline Real<int (*)(pthread_mutex_t *)> mutex_unlock{"pthread_mutex_unlock"};
} // namespace real

// Looks up the calls that the constructor needs at once.
void look_up_all();

} // namespace probe
