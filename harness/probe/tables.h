// The probe's tables: the threads it started (by handle, to name a thread
// that a call names), the synchronisation objects (named by kind in order
// of first use: m1, c1, s1, b1, rw1, o1) and the streams whose lock the
// scheduler tracks.
#pragma once

#include "harness/probe/wire.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>

namespace probe
{

constexpr int max_threads = 256; // threads whose handle is kept, to name them

// Workers created so far; a worker's index is its number in this count.
extern std::atomic<int> workers_created;
// The handle of each thread by index (0: main).
extern std::atomic<unsigned long> handles[max_threads];

// The index of the thread with this handle, or -1 for one the probe did
// not see start. The latest thread wins, since glibc reuses handles.
int index_of(pthread_t thread);

using Kind = wire::ObjectKind;

// The object at address, named on first use; -1 when the table is full
// (under the scheduler that ends the run, which could not model it). An
// address used again after a destroy (or an init) is a new object.
int object_of(const void *address, Kind kind);
// The object's life at address has ended: the next use is a new object.
void forget_object(const void *address, Kind kind);
// Its name in the record, "?" for none.
const char *object_name(int index);

// The stream's index for the scheduler: stdout 0, stderr 1, then any other
// in order of first use. The table is written without a lock: call it only
// while holding the scheduler's turn (or with the scheduler off, where it
// is never called).
int stream_index(FILE *stream);
// A stream by index, and a stream itself, as the record names it.
const char *stream_name(int stream);
const char *stream_word(const FILE *stream);

} // namespace probe
