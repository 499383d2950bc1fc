// Fairness for the scheduler core: a thread that gives way again and
// again (it yields, sleeps, or retries a call that changed nothing for
// it) while another thread waits to go is made to let that thread go
// first. This is the priority relation of the fair scheduler of Musuvathi
// and Qadeer ("Fair stateless model checking", PLDI 2008): when a thread t
// gives way, every thread that has waited to go since t last gave way
// (continuously, or because t's own steps kept it from going) and that
// has not gone since then is given priority over t, until it goes. A
// search that follows this relation ends on a program that ends under a
// fair scheduler, where without it a thread spinning on a flag keeps the
// turn for ever.
//
// The core calls these on the thread that holds the turn; they allocate
// nothing and make no system call.
#pragma once

namespace sched::fair
{

// How a thread gives way.
enum class Way {
    Yield, // sched_yield: it says that it has nothing to do
    Sleep, // a sleep: only threads that can go now take priority over it
    Retry, // a call that changed nothing for the caller: a failed try, a
           // signal, a pthread_once already done; it counts only when the
           // thread made no other call since it last gave way
};

// A fresh start: no priorities, no thread has given way.
void reset();
// Thread from is at a point (or has ended) after a step of its own: what
// can go now, against what could at the previous point.
void observe(int from);
// Thread self is at a point (counted for Way::Retry).
void point_made(int self);
// Thread self gives way now.
void gave_way(int self, Way way);
// Thread chosen goes next.
void scheduled(int chosen);
// Whether thread t must let another go first: a thread that took
// priority over it waits to go.
bool held_back(int t);

} // namespace sched::fair
