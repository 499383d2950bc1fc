// The tables of threads, objects and streams.

#include "harness/probe/tables.h"
#include "harness/probe/raw.h"
#include "harness/probe/reentry.h"

#include "harness/probe/glibc.h"
#include "harness/probe/scheduler.h"
#include "harness/probe/settings.h"

#include <sched.h>
#include <semaphore.h>

#include <cstdint>
#include <cstdio>

namespace probe
{

std::atomic<int> workers_created{0};
std::atomic<unsigned long> handles[max_threads];

int index_of(pthread_t thread)
{
    int last = workers_created.load();
    if (last >= max_threads)
        last = max_threads - 1;
    for (int i = last; i >= 0; i--)
        if (handles[i].load(std::memory_order_relaxed) == static_cast<unsigned long>(thread))
            return i;
    return -1;
}

namespace
{

// The synchronisation objects. The table holds sched::max_objects; one
// more is recorded as "?".
struct Object {
    std::atomic<uintptr_t> address{0};
    Kind kind = Kind::Mutex;
    bool gone = false;
    char name[16]{};
};

Object objects[sched::max_objects];
int object_count = 0;
int kind_counts[static_cast<int>(Kind::COUNT)] = {};
std::atomic_flag objects_lock = ATOMIC_FLAG_INIT;

// A lock of the probe's own, for the table: no call that it wraps. A
// signal handler that interrupts its holder finds the thread marked
// (reentry.h), and so never comes here to wait for it.
class TableLock
{
  public:
    TableLock()
    {
        while (objects_lock.test_and_set(std::memory_order_acquire))
            raw::call(SYS_sched_yield);
    }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    ~TableLock() { objects_lock.clear(std::memory_order_release); }

  private:
    InProbe mark_; // made before the lock is taken, ended after it is let go
};

int find_object(const void *address, Kind kind)
{
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (int i = object_count - 1; i >= 0; i--)
        if (objects[i].address.load(std::memory_order_relaxed) == a && objects[i].kind == kind &&
            !objects[i].gone)
            return i;
    return -1;
}

// An object shared between processes is refused by name: the scheduler
// sees one process's side of it only.
void refuse_shared(Kind kind, const void *address)
{
    if (kind == Kind::Mutex && glibc::mutex_shared(static_cast<const pthread_mutex_t *>(address)))
        refuse("a mutex shared between processes (PTHREAD_PROCESS_SHARED) is not modelled by the scheduler");
    if (kind == Kind::Cond && glibc::cond_shared(static_cast<const pthread_cond_t *>(address)))
        refuse("a condition variable shared between processes (PTHREAD_PROCESS_SHARED) is not modelled by "
               "the scheduler");
    if (kind == Kind::Rwlock && glibc::rwlock_shared(static_cast<const pthread_rwlock_t *>(address)))
        refuse("a read-write lock shared between processes (PTHREAD_PROCESS_SHARED) is not modelled by the "
               "scheduler");
    if (kind == Kind::Semaphore && glibc::semaphore_shared(static_cast<const sem_t *>(address)))
        refuse("a semaphore shared between processes (sem_init with pshared 1, or sem_open) is not "
               "modelled by the scheduler");
}

// What the scheduler is told of an object when it is first seen.
void registered(int index, Kind kind, const void *address)
{
    if (!sched::on())
        return;
    if (kind == Kind::Mutex && !glibc::mutex_modelled(static_cast<const pthread_mutex_t *>(address)))
        refuse("robust and priority-inheritance mutexes are not modelled by the scheduler");
    refuse_shared(kind, address);
    if (kind == Kind::Mutex) {
        const auto *m = static_cast<const pthread_mutex_t *>(address);
        sched::mutex_kind(index, glibc::mutex_kind(m));
    } else if (kind == Kind::Semaphore) {
        int value = 0;
        sem_getvalue(const_cast<sem_t *>(static_cast<const sem_t *>(address)), &value);
        sched::semaphore_value(index, value);
    }
}

} // namespace

int object_of(const void *address, Kind kind)
{
    TableLock lock;
    int found = find_object(address, kind);
    if (found >= 0)
        return found;
    if (object_count >= sched::max_objects) {
        if (sched::on())
            refuse("more than 256 mutexes, conditions, semaphores, barriers, read-write locks and once "
                   "controls: the scheduler cannot model them");
        return -1;
    }
    const int index = object_count++;
    Object &o = objects[index];
    o.address.store(reinterpret_cast<uintptr_t>(address), std::memory_order_relaxed);
    o.kind = kind;
    const int number = ++kind_counts[static_cast<int>(kind)];
    std::snprintf(o.name, sizeof o.name, "%s%d", wire::kind_prefix[static_cast<int>(kind)], number);
    registered(index, kind, address);
    return index;
}

void forget_object(const void *address, Kind kind)
{
    TableLock lock;
    const int found = find_object(address, kind);
    if (found >= 0)
        objects[found].gone = true;
}

const char *object_name(int index)
{
    return index >= 0 && index < sched::max_objects ? objects[index].name : "?";
}

namespace
{

// The streams other than stdout and stderr, by index.
FILE *tracked_streams[sched::max_streams];

} // namespace

int stream_index(FILE *stream)
{
    if (stream == stdout)
        return 0;
    if (stream == stderr)
        return 1;
    for (int i = 2; i < sched::max_streams; i++) {
        if (tracked_streams[i] == stream)
            return i;
        if (tracked_streams[i] == nullptr) {
            tracked_streams[i] = stream;
            return i;
        }
    }
    return sched::max_streams - 1;
}

const char *stream_name(int stream)
{
    return stream == 0 ? wire::stdout_word : stream == 1 ? wire::stderr_word : wire::other_stream;
}

const char *stream_word(const FILE *stream)
{
    return stream == stdout ? wire::stdout_word : stream == stderr ? wire::stderr_word : wire::other_stream;
}

} // namespace probe
