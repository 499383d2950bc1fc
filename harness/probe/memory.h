// The scheduler's model of shared memory (model_memory.cpp): which
// accesses are scheduling points, and when two accesses are dependent.
// It allocates nothing and makes no system call.
#pragma once

#include "harness/probe/scheduler.h"

#include <cstdint>

namespace sched::memory
{

// One access to memory, as a step of a thread.
struct Access {
    int thread = 0;
    uintptr_t address = 0;
    unsigned long size = 0;
    bool writes = false;
};

// Two steps are dependent (their order can matter) when they are the same
// thread's, or when they touch a byte in common and at least one writes.
bool dependent(const Access &a, const Access &b);

// Thread's stack lies in [low, high).
void stack_of(int thread, uintptr_t low, uintptr_t high);
// Thread has ended: its stack and the words of it that others touched are
// forgotten.
void thread_gone(int thread);
// Whether self's access of size bytes at address is a scheduling point:
// every access but one to self's own stack at a word that no other thread
// has touched.
bool is_point(int self, uintptr_t address, unsigned long size);
// Marks the word at address, in owner's stack, as touched by another thread.
void insert(uintptr_t address, int owner);

} // namespace sched::memory
