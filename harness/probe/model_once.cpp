// The model of pthread_once: the first thread to get there runs the
// routine; the others wait until it is done.

#include "models.h"

namespace sched
{

namespace
{

enum class OnceState { NotBegun, Running, Done };

struct Once {
    OnceState state = OnceState::NotBegun;
    int runner = -1;
    int last_releaser = -1;
};

Once onces[max_objects];

bool not_running(int self, int once)
{
    const Once &o = onces[object_slot(once)];
    return o.state != OnceState::Running || o.runner == self;
}

int runner(int /*self*/, int once)
{
    return onces[object_slot(once)].runner;
}

int releaser(int /*self*/, int once)
{
    return onces[object_slot(once)].last_releaser;
}

} // namespace

const Model once_model{not_running, runner, releaser, false};

bool once_begin(int self, int once)
{
    Once &o = onces[once];
    if (o.state != OnceState::NotBegun)
        return false;
    o.state = OnceState::Running;
    o.runner = self;
    return true;
}

void once_abandoned(int once)
{
    Once &o = onces[once];
    o.state = OnceState::NotBegun;
    o.runner = -1;
}

void once_done(int self, int once)
{
    Once &o = onces[once];
    o.state = OnceState::Done;
    o.runner = -1;
    o.last_releaser = self;
}

} // namespace sched
