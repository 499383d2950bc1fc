// The model of a condition variable: a waiter goes on once a signal or a
// broadcast has woken it (or spuriously, or at its deadline, which the
// core decides). A signal wakes one waiter, by a choice among those that
// wait; a signal that nobody waits for is lost.

#include "core.h"
#include "models.h"

namespace sched
{

namespace
{

// Per thread, of its latest condition wait.
bool signalled[max_threads]; // a signal ended it
int signaller[max_threads];  // the thread that signalled it
long long wait_order[max_threads];
long long waits = 0; // condition waits begun, for the order of waiters

bool woken(int self, int /*cond*/)
{
    return signalled[self];
}

// Nothing holds a condition.
int nobody(int /*self*/, int /*cond*/)
{
    return -1;
}

int waker_of(int self, int /*cond*/)
{
    return signalled[self] ? signaller[self] : -1;
}

// The threads waiting on cond for a signal, longest waiting first.
int cond_waiters(int cond, int *waiters)
{
    const core::Core &c = core::core;
    int n = 0;
    for (int i = 0; i < c.threads; i++) {
        const core::Slot &s = c.slots[i];
        if (s.live && s.op == Op::CondWait && s.target == cond && !signalled[i])
            waiters[n++] = i;
    }
    by_wait_order(waiters, n, wait_order);
    return n;
}

void wake(int self, int waiter)
{
    signalled[waiter] = true;
    signaller[waiter] = self;
}

} // namespace

const Model cond_model{woken, nobody, waker_of, true};

void cond_waiting(int self, int /*cond*/)
{
    signalled[self] = false;
    signaller[self] = -1;
    core::core.slots[self].waker = -1;
    wait_order[self] = ++waits;
}

bool cond_signalled(int self)
{
    return signalled[self];
}

void cond_signal(int self, int cond, bool all)
{
    int waiters[max_threads];
    const int n = cond_waiters(cond, waiters);
    if (n == 0)
        return; // nobody waits: the signal is lost
    if (all) {
        for (int k = 0; k < n; k++)
            wake(self, waiters[k]);
        return;
    }
    if (n == 1) {
        wake(self, waiters[0]);
        return;
    }
    wake(self, core::decide(self, Choice::Signal, waiters, n));
}

} // namespace sched
