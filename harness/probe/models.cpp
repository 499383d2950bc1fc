// The registry of the models: the one place that maps a thread's op at its
// point to the rules of what it waits for.

#include "models.h"

namespace sched
{

namespace
{

bool always(int /*self*/, int /*target*/)
{
    return true;
}

bool not_by_itself(int /*self*/, int /*target*/)
{
    return false;
}

int nobody(int /*self*/, int /*target*/)
{
    return -1;
}

// Nothing that can block, and a new thread not yet run: they may always go.
const Model go_model{always, nobody, nobody, false};
// A sleep: only time (or a cancellation request, as it is a cancellation
// point) lets it go on.
const Model sleep_model{not_by_itself, nobody, nobody, true};

// One row per Op, in its order.
const Model *const models[] = {
    &go_model,        // Go
    &go_model,        // Start
    &join_model,      // Join
    &stream_model,    // Lock
    &sleep_model,     // Sleep
    &mutex_model,     // Mutex
    &cond_model,      // CondWait
    &semaphore_model, // Semaphore
    &barrier_model,   // Barrier
    &read_model,      // ReadLock
    &write_model,     // WriteLock
    &once_model,      // Once
    &futex_model,     // Futex
    &spin_model,      // Spin
    &go_model,        // Yield
};
static_assert(sizeof models / sizeof models[0] == op_count, "one model per Op, in its order");

} // namespace

const Model &model_of(Op op)
{
    return *models[static_cast<int>(op)];
}

} // namespace sched
