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
// The thread whose stack holds address, or -1; and how far below the
// stack's top the address lies.
int stack_holding(uintptr_t address, uintptr_t &depth);
// Marks the word at address, in owner's stack, as touched by another thread.
void insert(uintptr_t address, int owner);

// Spinning. Since its last write or other call, each thread's reads are
// kept with their place, call site and value; a read that repeats one of
// them, value and all, goes round a loop that nothing has changed, and
// the thread waits (Op::Spin) until another thread writes one of the
// places it read, makes a call of another kind, or ends.
//
// The name of each kind of access at its point (memory_hooks.h's kinds).
const char *access_name(int kind);
// Whether self's read of size bytes at address from pc, which finds
// value, repeats one since its last progress; then it is to spin.
bool read_repeats(int self, uintptr_t address, unsigned long size, const void *pc, uint64_t value);
// self is about to wait at its Op::Spin point.
void spin_begins(int self);
// self was let go: its reads start anew.
void spin_ends(int self);
// self read something that changes with no write to memory (a clock):
// its reads start anew.
void saw_change(int self);
// self wrote size bytes at address: its reads start anew, and a thread
// that spins on them may go on.
void written(int self, uintptr_t address, unsigned long size);
// self is at a point of call (null: it ends); a call that is no access
// counts as progress for self and lets every spinning thread go on.
void arrived(int self, const char *call);

} // namespace sched::memory
