// The fair scheduler's priority relation (fairness.h), after Musuvathi and
// Qadeer, "Fair stateless model checking" (PLDI 2008). For each thread t it
// keeps, since t last gave way: the threads that have waited to go all
// along, the threads that t's own steps kept from going, and the threads
// that have gone. When t gives way again, those that waited and did not
// go take priority over t; a thread loses the priority it holds over
// others as soon as it goes.

#include "harness/probe/fairness.h"

#include "core.h"

#include <cstdint>

namespace sched::fair
{

namespace
{

// A set of threads, by number, without allocation.
struct Set {
    static constexpr int words = max_threads / 64;
    uint64_t bits[words]{};

    bool has(int t) const { return (bits[t / 64] >> (t % 64) & 1U) != 0; }
    void add(int t) { bits[t / 64] |= uint64_t{1} << (t % 64); }
    void remove(int t) { bits[t / 64] &= ~(uint64_t{1} << (t % 64)); }
};

Set operator&(Set a, const Set &b)
{
    for (int w = 0; w < Set::words; w++)
        a.bits[w] &= b.bits[w];
    return a;
}

Set operator|(Set a, const Set &b)
{
    for (int w = 0; w < Set::words; w++)
        a.bits[w] |= b.bits[w];
    return a;
}

Set operator-(Set a, const Set &b)
{
    for (int w = 0; w < Set::words; w++)
        a.bits[w] &= ~b.bits[w];
    return a;
}

// What happened since a thread last gave way.
struct Window {
    bool open = false; // it has given way at least once
    Set waited;        // threads that have waited to go all along
    Set kept;          // threads that its own steps kept from going
    Set went;          // threads that have gone
    int points = 0;    // its own points
};

struct State {
    Window windows[max_threads];
    Set over[max_threads]; // over[t]: the threads that take priority over t
    Set waiting;           // what waited to go at the latest point
};

State state;

int threads()
{
    return core::core.threads;
}

bool timed()
{
    return core::core.settings.timing == Timing::Timed;
}

// A thread waits to go when it can go now, or (timed) once the clock
// moves on to its sleep's end or its deadline.
Set waiting_now()
{
    Set s;
    for (int i = 0; i < threads(); i++)
        if (core::can_go(i) || (timed() && core::waits_for_time(i)))
            s.add(i);
    return s;
}

Set able_now()
{
    Set s;
    for (int i = 0; i < threads(); i++)
        if (core::can_go(i))
            s.add(i);
    return s;
}

} // namespace

void reset()
{
    state = State();
}

void observe(int from)
{
    const Set waiting = waiting_now();
    for (int t = 0; t < threads(); t++)
        if (state.windows[t].open)
            state.windows[t].waited = state.windows[t].waited & waiting;
    if (from >= 0 && from < max_threads)
        state.windows[from].kept = state.windows[from].kept | (state.waiting - waiting);
    state.waiting = waiting;
}

void point_made(int self)
{
    if (self >= 0 && self < max_threads)
        state.windows[self].points++;
}

void gave_way(int self, Way way)
{
    if (self < 0 || self >= max_threads)
        return;
    observe(self);
    Window &w = state.windows[self];
    const bool counts = w.open && (way != Way::Retry || w.points <= 1);
    if (counts) {
        Set starved = (w.waited | w.kept) - w.went;
        if (way == Way::Sleep)
            starved = starved & able_now(); // sleeps end in the order of their ends
        starved.remove(self);
        state.over[self] = state.over[self] | starved;
    }
    w.open = true;
    w.waited = state.waiting;
    w.waited.remove(self);
    w.kept = Set();
    w.went = Set();
    w.points = 0;
}

void scheduled(int chosen)
{
    if (chosen < 0 || chosen >= max_threads)
        return;
    for (int t = 0; t < threads(); t++) {
        state.windows[t].went.add(chosen);
        state.over[t].remove(chosen);
    }
}

bool held_back(int t)
{
    if (t < 0 || t >= max_threads)
        return false;
    const Set &over = state.over[t];
    // A sleeper is not held back by another sleeper: their sleeps end in
    // the order of their ends.
    const bool sleeps = core::waits_for_time(t);
    for (int u = 0; u < threads(); u++) {
        if (!over.has(u))
            continue;
        if (core::can_go(u) || (timed() && !sleeps && core::waits_for_time(u)))
            return true;
    }
    return false;
}

} // namespace sched::fair
