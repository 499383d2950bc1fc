// Memory that threads share, as the scheduler sees it: the stacks of the
// threads it runs, the words of a stack that another thread has touched,
// and when two accesses are dependent.
//
// An access to a thread's own stack is that thread's alone, and no
// scheduling point, unless another thread has touched the same word
// through a pointer: such words are kept in a fixed table, cleared when
// the stack's thread ends, so that a stack reused by a later thread starts
// private again.

#include "harness/probe/memory.h"

#include "harness/probe/models.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace sched::memory
{

namespace
{

struct Range {
    uintptr_t low = 0;
    uintptr_t high = 0; // 0: no stack known
};

Range stacks[max_threads];

constexpr int table_size = 1024; // shared stack words, a power of two
constexpr uintptr_t word_bits = 3;

struct Entry {
    uintptr_t word = 0; // 0: free
    int owner = -1;
};

Entry table[table_size];
int used = 0;
bool overflowed = false;

size_t slot_of(uintptr_t word)
{
    return static_cast<size_t>((word * 0x9E3779B97F4A7C15ULL) >> 20) & (table_size - 1);
}

int stack_owner(uintptr_t address)
{
    for (int t = 0; t < max_threads; t++)
        if (stacks[t].high != 0 && address >= stacks[t].low && address < stacks[t].high)
            return t;
    return -1;
}

// Removes every entry of owner and rebuilds the probe sequences.
void clear_owner(int owner)
{
    Entry kept[table_size];
    int n = 0;
    for (auto &e : table) {
        if (e.word != 0 && e.owner != owner)
            kept[n++] = e;
        e = Entry{};
    }
    used = 0;
    for (int i = 0; i < n; i++)
        insert(kept[i].word << word_bits, kept[i].owner);
}

} // namespace

void insert(uintptr_t address, int owner)
{
    const uintptr_t word = address >> word_bits;
    if (word == 0)
        return;
    if (used >= table_size / 2) {
        overflowed = true; // then every access to a stack is a point
        return;
    }
    for (size_t i = slot_of(word);; i = (i + 1) & (table_size - 1)) {
        if (table[i].word == word)
            return;
        if (table[i].word == 0) {
            table[i] = {word, owner};
            used++;
            return;
        }
    }
}

void stack_of(int thread, uintptr_t low, uintptr_t high)
{
    if (thread < 0 || thread >= max_threads)
        return;
    stacks[thread] = {low, high};
}

void thread_gone(int thread)
{
    if (thread < 0 || thread >= max_threads)
        return;
    stacks[thread] = Range{};
    clear_owner(thread);
}

int stack_holding(uintptr_t address, uintptr_t &depth)
{
    const int owner = stack_owner(address);
    depth = owner >= 0 ? stacks[owner].high - address : 0;
    return owner;
}

bool is_point(int self, uintptr_t address, unsigned long size)
{
    const int owner = stack_owner(address);
    if (owner < 0)
        return true; // static data and the heap: anyone's
    if (owner != self) {
        for (uintptr_t a = address; a < address + size; a += uintptr_t{1} << word_bits)
            insert(a, owner);
        insert(address + size - 1, owner);
        return true;
    }
    if (overflowed)
        return true;
    for (uintptr_t a = address & ~((uintptr_t{1} << word_bits) - 1); a < address + size;
         a += uintptr_t{1} << word_bits) {
        const uintptr_t word = a >> word_bits;
        for (size_t i = slot_of(word); table[i].word != 0; i = (i + 1) & (table_size - 1))
            if (table[i].word == word)
                return true;
    }
    return false;
}

namespace
{

const char *const access_names[] = {"read", "write", "atomic-load", "atomic-store", "atomic-update"};
constexpr int kinds = sizeof access_names / sizeof access_names[0];

struct Read {
    uintptr_t address = 0;
    unsigned long size = 0;
    const void *pc = nullptr;
    uint64_t value = 0;
};

constexpr int kept_reads = 16;

struct Spinner {
    Read reads[kept_reads];
    int count = 0;
    bool spinning = false;
    bool released = false;
    int releaser = -1;
};

Spinner spinners[max_threads];

bool is_access(const char *call)
{
    return std::any_of(std::begin(access_names), std::end(access_names),
                       [call](const char *name) { return call == name; });
}

void release(int thread, int by)
{
    Spinner &s = spinners[thread];
    if (s.spinning && !s.released) {
        s.released = true;
        s.releaser = by;
    }
}

bool spin_satisfied(int self, int /*target*/)
{
    return spinners[self].released;
}

int spin_holder(int /*self*/, int /*target*/)
{
    return -1;
}

int spin_releaser(int self, int /*target*/)
{
    return spinners[self].releaser;
}

} // namespace

const char *access_name(int kind)
{
    return kind >= 0 && kind < kinds ? access_names[kind] : access_names[kinds - 1];
}

bool read_repeats(int self, uintptr_t address, unsigned long size, const void *pc, uint64_t value)
{
    if (self < 0 || self >= max_threads)
        return false;
    Spinner &s = spinners[self];
    for (int i = 0; i < s.count; i++) {
        const Read &r = s.reads[i];
        if (r.address == address && r.size == size && r.pc == pc) {
            if (r.value == value)
                return true;
            s.count = 0; // it changed: the loop made progress
            break;
        }
    }
    if (s.count == kept_reads)
        s.count = 0;
    s.reads[s.count++] = {address, size, pc, value};
    return false;
}

void spin_begins(int self)
{
    Spinner &s = spinners[self];
    s.spinning = true;
    s.released = false;
    s.releaser = -1;
}

void spin_ends(int self)
{
    Spinner &s = spinners[self];
    s.spinning = false;
    s.count = 0;
}

void saw_change(int self)
{
    if (self >= 0 && self < max_threads)
        spinners[self].count = 0;
}

void written(int self, uintptr_t address, unsigned long size)
{
    if (self >= 0 && self < max_threads) {
        spinners[self].count = 0;
        spinners[self].spinning = false;
    }
    for (int t = 0; t < max_threads; t++) {
        if (t == self || !spinners[t].spinning)
            continue;
        const Spinner &s = spinners[t];
        for (int i = 0; i < s.count; i++)
            if (s.reads[i].address < address + size && address < s.reads[i].address + s.reads[i].size) {
                release(t, self);
                break;
            }
    }
}

void arrived(int self, const char *call)
{
    if (call != nullptr && is_access(call))
        return;
    if (self >= 0 && self < max_threads) {
        spinners[self].count = 0;
        spinners[self].spinning = false;
    }
    for (int t = 0; t < max_threads; t++)
        if (t != self)
            release(t, self);
}

bool dependent(const Access &a, const Access &b)
{
    if (a.thread == b.thread)
        return true;
    const bool overlap = a.address < b.address + b.size && b.address < a.address + a.size;
    return overlap && (a.writes || b.writes);
}

} // namespace sched::memory

namespace sched
{

// A thread that spins waits for a write, a call or an end of another
// thread; it is no cancellation point.
const Model spin_model = {memory::spin_satisfied, memory::spin_holder, memory::spin_releaser, false};

} // namespace sched
