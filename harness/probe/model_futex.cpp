// The model of a futex word: a wait goes on once a wake of its word has
// woken it (or at its deadline, which the core decides). A wake wakes up
// to its count of the waiters whose bitset meets its own, longest waiting
// first, and which one, when it wakes one of several, is a choice. A wake
// that nobody waits for is lost, as the kernel's is; the wrapper checks the
// word before a wait, as the kernel does, so that a wait whose word has
// already changed never begins.

#include "core.h"
#include "models.h"

namespace sched
{

namespace
{

// Per thread, of its latest futex wait.
bool woken[max_threads];
int waker_thread[max_threads];
unsigned bitsets[max_threads];
long long wait_order[max_threads];
long long waits = 0; // futex waits begun, for the order of waiters

bool was_woken(int self, int /*futex*/)
{
    return woken[self];
}

// Nobody holds a futex word.
int nobody(int /*self*/, int /*futex*/)
{
    return -1;
}

int waker_of(int self, int /*futex*/)
{
    return woken[self] ? waker_thread[self] : -1;
}

// The threads waiting on futex for a wake that meets bitset, longest
// waiting first.
int futex_waiters(int futex, unsigned bitset, int *waiters)
{
    const core::Core &c = core::core;
    int n = 0;
    for (int i = 0; i < c.threads; i++) {
        const core::Slot &s = c.slots[i];
        if (s.live && s.op == Op::Futex && s.target == futex && !woken[i] && (bitsets[i] & bitset) != 0)
            waiters[n++] = i;
    }
    by_wait_order(waiters, n, wait_order);
    return n;
}

void wake(int self, int waiter)
{
    woken[waiter] = true;
    waker_thread[waiter] = self;
}

} // namespace

const Model futex_model{was_woken, nobody, waker_of, false};

void futex_waiting(int self, int /*futex*/, unsigned bitset)
{
    if (self >= max_threads)
        return;
    woken[self] = false;
    waker_thread[self] = -1;
    bitsets[self] = bitset;
    core::core.slots[self].waker = -1;
    wait_order[self] = ++waits;
}

bool futex_woken(int self)
{
    return self < max_threads && woken[self];
}

int futex_wake(int self, int futex, int count, unsigned bitset)
{
    int waiters[max_threads];
    int n = futex_waiters(futex, bitset, waiters);
    if (count <= 0 || n == 0)
        return 0;
    if (count >= n) {
        for (int k = 0; k < n; k++)
            wake(self, waiters[k]);
        return n;
    }
    // Fewer than all: one by one, each a choice among those left.
    for (int k = 0; k < count; k++) {
        const int chosen = n == 1 ? waiters[0] : core::decide(self, Choice::Signal, waiters, n);
        wake(self, chosen);
        n = futex_waiters(futex, bitset, waiters);
    }
    return count;
}

} // namespace sched
