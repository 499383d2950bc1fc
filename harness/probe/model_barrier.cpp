// The model of a barrier: a thread waits until the round it arrived in is
// complete; the last to arrive completes it and goes on at once.

#include "models.h"

namespace sched
{

namespace
{

struct Barrier {
    unsigned count = 0; // threads per round
    unsigned arrived = 0;
    unsigned round = 0;
    int last_releaser = -1;
};

Barrier barriers[max_objects];
// The round that each thread waits to see completed.
unsigned rounds[max_threads];

bool round_done(int self, int barrier)
{
    return barriers[object_slot(barrier)].round != rounds[self];
}

// Nobody holds a barrier.
int nobody(int /*self*/, int /*barrier*/)
{
    return -1;
}

int releaser(int /*self*/, int barrier)
{
    return barriers[object_slot(barrier)].last_releaser;
}

} // namespace

const Model barrier_model{round_done, nobody, releaser, false};

void barrier_count(int barrier, unsigned count)
{
    if (barrier < 0 || barrier >= max_objects)
        return;
    Barrier &b = barriers[barrier];
    b.count = count;
    b.arrived = 0;
}

bool barrier_arrive(int self, int barrier)
{
    Barrier &b = barriers[barrier];
    rounds[self] = b.round;
    if (++b.arrived < b.count)
        return false;
    b.arrived = 0;
    b.round++;
    b.last_releaser = self;
    return true;
}

} // namespace sched
