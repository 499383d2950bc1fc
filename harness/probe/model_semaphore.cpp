// The model of a semaphore: a wait goes on while its value is above zero.

#include "models.h"

namespace sched
{

namespace
{

struct Semaphore {
    long value = 0;
    int last_releaser = -1;
};

Semaphore semaphores[max_objects];

bool posted(int /*self*/, int sem)
{
    return semaphores[object_slot(sem)].value > 0;
}

// Nobody holds a semaphore.
int nobody(int /*self*/, int /*sem*/)
{
    return -1;
}

int releaser(int /*self*/, int sem)
{
    return semaphores[object_slot(sem)].last_releaser;
}

} // namespace

const Model semaphore_model{posted, nobody, releaser, true};

void semaphore_value(int sem, long value)
{
    if (sem >= 0 && sem < max_objects)
        semaphores[sem].value = value;
}

void semaphore_taken(int sem)
{
    semaphores[sem].value--;
}

void semaphore_posted(int self, int sem)
{
    semaphores[sem].value++;
    semaphores[sem].last_releaser = self;
}

} // namespace sched
