// Threads started outside the schedule (wrap_unseen.cpp).
#pragma once

namespace probe
{

// Under the scheduler, records that a thread was started outside it: via
// names how ("clone", "pthread_create"), and the library that holds
// return_address, the caller's, is named with it. A sanitizer runtime's
// threads are not recorded.
void note_unseen_thread(const void *return_address, const char *via);

// Under the scheduler, looks at the process's threads (sched::unknown_thread)
// and records, once, a thread that none of the probe's calls saw start: a
// clone made without the C library's wrapper, say. Made at a moment when
// it is cheap and matters: the process's end, a deadlock, and a spin on
// sched_yield. Not made while a sanitizer runtime is loaded, whose own
// threads it could not tell apart.
void look_for_unknown_threads();

// Whether a sanitizer runtime is loaded; found once, at the probe's start.
void find_sanitizer();

} // namespace probe
