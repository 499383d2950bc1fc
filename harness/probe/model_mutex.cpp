// The model of a mutex: normal, error-checking or recursive, held by one
// thread at a time.

#include "models.h"

namespace sched
{

namespace
{

struct Mutex {
    MutexKind kind = MutexKind::Normal;
    int holder = -1;
    int count = 0; // a recursive mutex's depth
    int last_releaser = -1;
};

Mutex mutexes[max_objects];

// Free, or its own if it is recursive or error-checking (the lock then
// returns EDEADLK, or takes it once more).
bool free_or_own(int self, int mutex)
{
    const Mutex &m = mutexes[object_slot(mutex)];
    return m.holder == -1 || (m.holder == self && m.kind != MutexKind::Normal);
}

int holder(int /*self*/, int mutex)
{
    return mutexes[object_slot(mutex)].holder;
}

int releaser(int /*self*/, int mutex)
{
    return mutexes[object_slot(mutex)].last_releaser;
}

} // namespace

const Model mutex_model{free_or_own, holder, releaser, false};

void mutex_kind(int mutex, MutexKind kind)
{
    if (mutex >= 0 && mutex < max_objects)
        mutexes[mutex].kind = kind;
}

bool mutex_held_by(int mutex, int self)
{
    return mutex >= 0 && mutex < max_objects && mutexes[mutex].holder == self;
}

void mutex_locked(int self, int mutex)
{
    Mutex &m = mutexes[mutex];
    m.holder = self;
    m.count++;
}

void mutex_unlocked(int self, int mutex)
{
    Mutex &m = mutexes[mutex];
    if (m.holder != self || m.count == 0)
        return;
    if (--m.count == 0) {
        m.holder = -1;
        m.last_releaser = self;
    }
}

} // namespace sched
