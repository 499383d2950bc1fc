// The model of pthread_join: a join waits until its target has ended.

#include "core.h"
#include "models.h"

namespace sched
{

namespace
{

// A join of itself, of a detached or unknown thread, or of one that has
// ended returns at once, with the target's result or an error.
bool joinable_now(int self, int target)
{
    const core::Core &c = core::core;
    return target < 0 || target >= c.threads || target == self || c.slots[target].detached ||
           !c.slots[target].live;
}

// The thread joined is the one waited for, and its end is the release.
int joined(int /*self*/, int target)
{
    return target;
}

} // namespace

const Model join_model{joinable_now, joined, joined, true};

void detached(int target)
{
    if (target >= 0 && target < core::core.threads)
        core::core.slots[target].detached = true;
}

} // namespace sched
