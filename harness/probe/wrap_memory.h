// The probe's side of the memory runtime (wrap_memory.cpp).
#pragma once

namespace probe
{

// The calling thread's stack, told to the scheduler's model of memory:
// in a worker's trampoline, and for main at the start.
void note_own_stack(int index);
// Whether the program calls the memory runtime (it was compiled with
// -fsanitize=thread and linked against libprobe-memory.so).
bool memory_runtime_loaded();
// The calling thread is ending: its stack is no one's any more.
void forget_own_stack(int index);

} // namespace probe
