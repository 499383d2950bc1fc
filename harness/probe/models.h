// The modelled kinds of object, one file each (model_*.cpp), behind one
// registry: for a thread waiting at its point on one, whether it can go,
// who holds what it waits for, who released it, and whether the wait is a
// cancellation point. Each model owns its objects' state, which the calls
// of scheduler.h that it defines mirror.
//
// To model one more kind of wait: an Op in scheduler.h, a Model in a file
// of its own, and its row in model_of() (models.cpp).
#pragma once

#include "harness/probe/scheduler.h"

namespace sched
{

struct Model {
    // Whether what self waits for on target is there, leaving time and
    // cancellation aside.
    bool (*satisfied)(int self, int target);
    // The thread that self waits for, or -1.
    int (*holder)(int self, int target);
    // The thread whose release let self go on, once it can, or -1.
    int (*releaser)(int self, int target);
    // A cancellation request ends the wait: it is a cancellation point.
    bool cancellation_point;
};

// The model of a wait, for each Op.
const Model &model_of(Op op);

extern const Model join_model;      // model_join.cpp
extern const Model stream_model;    // model_stream.cpp
extern const Model mutex_model;     // model_mutex.cpp
extern const Model cond_model;      // model_cond.cpp
extern const Model semaphore_model; // model_semaphore.cpp
extern const Model barrier_model;   // model_barrier.cpp
extern const Model read_model;      // model_rwlock.cpp
extern const Model write_model;     // model_rwlock.cpp
extern const Model once_model;      // model_once.cpp
extern const Model futex_model;     // model_futex.cpp
extern const Model spin_model;      // model_memory.cpp

// A model's object index, clamped into the table: a wait's target is a
// valid index unless the probe's table was full (then the run is refused).
inline int object_slot(int target)
{
    return target >= 0 && target < max_objects ? target : 0;
}

// Sorts the n threads of waiters by the order in which they began to wait
// (order[thread], smaller first): the order in which a wake-up that
// wakes one of them offers them, longest-waiting first. An insertion sort,
// for a handful of threads and no allocation.
inline void by_wait_order(int *waiters, int n, const long long *order)
{
    for (int a = 1; a < n; a++)
        for (int b = a; b > 0 && order[waiters[b]] < order[waiters[b - 1]]; b--) {
            const int t = waiters[b];
            waiters[b] = waiters[b - 1];
            waiters[b - 1] = t;
        }
}

} // namespace sched
