// The model of a read-write lock: many readers or one writer. A reader
// goes before a writer that waits (glibc's default preference).

#include "models.h"

namespace sched
{

namespace
{

struct Rwlock {
    int writer = -1;
    int readers = 0;
    int last_releaser = -1;
};

Rwlock rwlocks[max_objects];

bool readable(int self, int rwlock)
{
    const Rwlock &l = rwlocks[object_slot(rwlock)];
    return l.writer == -1 || l.writer == self; // readers go before waiting writers
}

bool writable(int self, int rwlock)
{
    const Rwlock &l = rwlocks[object_slot(rwlock)];
    return (l.writer == -1 && l.readers == 0) || l.writer == self;
}

int writer(int /*self*/, int rwlock)
{
    return rwlocks[object_slot(rwlock)].writer;
}

int releaser(int /*self*/, int rwlock)
{
    return rwlocks[object_slot(rwlock)].last_releaser;
}

} // namespace

const Model read_model{readable, writer, releaser, false};
const Model write_model{writable, writer, releaser, false};

bool rwlock_written_by(int rwlock, int self)
{
    return rwlock >= 0 && rwlock < max_objects && rwlocks[rwlock].writer == self;
}

void rwlock_locked(int self, int rwlock, bool write)
{
    Rwlock &l = rwlocks[rwlock];
    if (write)
        l.writer = self;
    else
        l.readers++;
}

void rwlock_unlocked(int self, int rwlock)
{
    Rwlock &l = rwlocks[rwlock];
    if (l.writer == self)
        l.writer = -1;
    else if (l.readers > 0)
        l.readers--;
    l.last_releaser = self;
}

} // namespace sched
