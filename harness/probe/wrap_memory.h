// The probe's side of the memory runtime (wrap_memory.cpp).
#pragma once

#include <cstdint>

namespace probe
{

// The calling thread's stack, told to the scheduler's model of memory:
// in a worker's trampoline, and for main at the start.
void note_own_stack(int index);
// Whether the program calls the memory runtime (it was compiled with
// -fsanitize=thread and linked against libprobe-memory.so).
bool memory_runtime_loaded();
// Where the program was loaded: the amount by which its symbols' values
// are moved (0 for a program not built position-independent).
uintptr_t load_bias();
// The start of the program's heap (the first break), or 0 when unknown.
uintptr_t heap_start();
// The library functions that the program imports and that read or write
// the memory they are handed without the runtime's hooks, as a list
// ("memcpy,strlen"), empty when there are none.
const char *unseen_memory_calls();
// The calling thread is ending: its stack is no one's any more.
void forget_own_stack(int index);

} // namespace probe
